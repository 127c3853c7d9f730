// Finding the game's files, reading them stably, and identifying a run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture/save_files.h"
#include "capture/stable_read.h"
#include "common/json.h"
#include "failure/failure.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

using test::failure_of;

using test::ScratchDir;
using test::write_text;

// A wait that never sleeps; counts the waits and runs an action at each one.
struct FakeWait {
  // Doubles as the argument for on_wait, so it still holds the number of earlier pauses while the
  // action runs.
  int waits = 0;
  std::function<void(int)> on_wait;
  // The returned callable captures this, so the FakeWait must stay alive and in place until the
  // read is done. Each test keeps it as a local beside the call.
  StableReadWait fn() {
    return [this](std::chrono::duration<double> delay) {
      // The tests pass 0.03 as a literal, so that literal and the constant have to be changed
      // together.
      EXPECT_DOUBLE_EQ(delay.count(), STABLE_READ_DELAY_SECONDS);
      // Calling an empty std::function throws, so tests that set no action need this check. The
      // first pause passes 0, because the count goes up only afterwards.
      if (on_wait) on_wait(waits);
      ++waits;
    };
  }
};

TEST(StableRead, ReturnsTheObjectWhenBothReadsAgree) {
  ScratchDir dir;
  write_text(dir / "run_save.json", R"({"round": 2, "team": []})");
  FakeWait wait;
  Json value = read_stable_json(dir / "run_save.json", 8, 0.03, wait.fn());
  EXPECT_EQ(value.get("round").as_int64(), 2);
  EXPECT_EQ(wait.waits, 1);  // one pause between the two reads
}

TEST(StableRead, ReadsAgainUntilTheFileSettles) {
  ScratchDir dir;
  fs::path file = dir / "run_save.json";
  write_text(file, R"({"save_seq": 0})");
  FakeWait wait;
  // The game rewrites the file during the pause of the first three attempts.
  wait.on_wait = [&](int n) {
    if (n < 3) write_text(file, R"({"save_seq": )" + std::to_string(n + 1) + "}");
  };
  // Attempts one to three read 0, 1 and 2 first, and the pause replaces each with 1, 2 and 3, so
  // the pairs differ. The fourth attempt reads 3, its pause (n = 3) writes nothing, and the second
  // read agrees.
  Json value = read_stable_json(file, 8, 0.03, wait.fn());
  EXPECT_EQ(value.get("save_seq").as_int64(), 3);
  EXPECT_EQ(wait.waits, 4);  // differing reads retry at once, without an extra pause
}

TEST(StableRead, GivesUpWithTheLastErrorAfterEveryAttempt) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string content;  // empty: no file at all
    // Only the start is compared, which leaves the rest of the parser's or system's wording free
    // to change.
    std::string message_start;
    int waits;
  };
  // Content that settles but is unusable costs two pauses per attempt, one between the reads and
  // one after the error: 8 x 2 = 16, the last attempt included. A missing file fails at the first
  // read, so only the pause after the error remains, giving 8.
  const std::vector<Case> cases = {
      {"array", "[1, 2]",
       "RuntimeError: Could not read a stable run_save.json: Expected object in run_save.json", 16},
      {"number", "7",
       "RuntimeError: Could not read a stable run_save.json: Expected object in run_save.json", 16},
      {"truncated", R"({"round": 2, "te)",
       "RuntimeError: Could not read a stable run_save.json: ", 16},
      {"missing", "",
       "RuntimeError: Could not read a stable run_save.json: [Errno 2] No such file or directory",
       8},
  };
  for (const Case& c : cases) {
    // The message shows just the file name, so each case gets its own folder and keeps the name
    // run_save.json. The "missing" case then cannot find a file left by an earlier one.
    fs::path file = dir / c.name / "run_save.json";
    fs::create_directories(file.parent_path());
    if (!c.content.empty()) write_text(file, c.content);
    FakeWait wait;
    std::string failure = failure_of([&] { read_stable_json(file, 8, 0.03, wait.fn()); });
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(failure.rfind(c.message_start, 0), 0u) << c.name << ": " << failure;
    EXPECT_EQ(wait.waits, c.waits) << c.name;
  }
}

TEST(StableRead, EndsInNoneWhenTheFileNeverSettles) {
  ScratchDir dir;
  fs::path file = dir / "run_save.bak.json";
  write_text(file, "{}");
  FakeWait wait;
  // The pairs are {} and n = 0, then n = 0 and n = 1, and so on, so the two reads differ in all
  // eight attempts. Differing reads record no error, which is why the message ends in None.
  wait.on_wait = [&](int n) { write_text(file, R"({"n": )" + std::to_string(n) + "}"); };
  EXPECT_EQ(failure_of([&] { read_stable_json(file, 8, 0.03, wait.fn()); }),
            "RuntimeError: Could not read a stable run_save.bak.json: None");
  EXPECT_EQ(wait.waits, 8);
}

TEST(StableRead, KeepsAnEarlierErrorWhenLaterAttemptsOnlyDiffer) {
  ScratchDir dir;
  fs::path file = dir / "run_save.json";
  FakeWait wait;
  // First attempt: no file. Then the file appears and keeps changing.
  wait.on_wait = [&](int n) { write_text(file, R"({"n": )" + std::to_string(n) + "}"); };
  // Of the three attempts, the first finds no file and its pause creates one. The next two read 0
  // then 1, and 1 then 2. A mere difference must not erase the recorded Errno 2.
  std::string failure = failure_of([&] { read_stable_json(file, 3, 0.03, wait.fn()); });
  EXPECT_EQ(failure.rfind("RuntimeError: Could not read a stable run_save.json: [Errno 2]", 0), 0u)
      << failure;
}

TEST(StableRead, AcceptsByteOrderMarksAndUtf16) {
  ScratchDir dir;
  write_text(dir / "bom.json", "\xEF\xBB\xBF{\"round\": 1}");
  // FF FE marks little-endian UTF-16, so each character below is written low byte first. A zero
  // high byte is enough because the text is pure ASCII.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string(R"({"round": 3})")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  write_text(dir / "utf16.json", utf16);
  FakeWait wait;
  EXPECT_EQ(read_stable_json(dir / "bom.json", 8, 0.03, wait.fn()).get("round").as_int64(), 1);
  EXPECT_EQ(read_stable_json(dir / "utf16.json", 8, 0.03, wait.fn()).get("round").as_int64(), 3);
}

void set_mtime(const fs::path& file, std::chrono::nanoseconds offset) {
  // Being static, the base is taken once, so offsets given in separate calls can be compared. It
  // lies an hour back, so files given an offset look older than ones just written.
  static const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The file clock's tick differs between platforms and may be coarser than a nanosecond, hence
  // the explicit cast.
  fs::last_write_time(file,
                      base + std::chrono::duration_cast<fs::file_time_type::duration>(offset));
}

TEST(LatestSave, TakesTheMostRecentlyModifiedAccountEvenBySubSecondMargins) {
  ScratchDir dir;
  fs::path a = dir / "accounts" / "alpha" / "run_save.json";
  fs::path b = dir / "accounts" / "beta" / "run_save.json";
  write_text(a, "{}");
  write_text(b, "{}");
  write_text(dir / "accounts" / "alpha" / "run_save.bak.json", "{}");
  // The two saves differ by one microsecond, which a comparison in whole seconds would treat as a
  // tie. The backup keeps its fresh write time, about an hour newer than both, and still must not
  // be picked.
  set_mtime(a, std::chrono::microseconds(5));
  set_mtime(b, std::chrono::microseconds(4));
  EXPECT_EQ(latest_save(dir.path()), a);
  EXPECT_EQ(backup_save_path(latest_save(dir.path())),
            dir / "accounts" / "alpha" / "run_save.bak.json");
  set_mtime(b, std::chrono::microseconds(6));
  EXPECT_EQ(latest_save(dir.path()), b);
}

TEST(LatestSave, FailsWhenNoAccountHoldsASave) {
  ScratchDir dir;
  const std::string expected = "FileNotFoundError: No run_save.json was found";
  EXPECT_EQ(failure_of([&] { latest_save(dir.path()); }), expected);  // no accounts folder
  fs::create_directories(dir / "accounts" / "alpha");
  write_text(dir / "accounts" / "alpha" / "run_save.bak.json", "{}");  // a backup alone
  write_text(dir / "accounts" / "run_save.json", "{}");  // not inside an account folder
  write_text(dir / "accounts" / "alpha" / "deeper" / "run_save.json", "{}");  // too deep
  EXPECT_EQ(failure_of([&] { latest_save(dir.path()); }), expected);
  EXPECT_EQ(failure_of([&] { latest_save(dir / "missing"); }), expected);
}

TEST(LatestOfflineJournal, IsChosenAmongAllAccountsIndependentlyOfTheSave) {
  ScratchDir dir;
  // Having no journal is a normal result here, an empty optional, whereas latest_save throws when
  // it finds nothing.
  EXPECT_FALSE(latest_offline_journal(dir.path()).has_value());
  fs::path save = dir / "accounts" / "alpha" / "run_save.json";
  fs::path old_journal = dir / "accounts" / "alpha" / "offline_journal.json";
  fs::path new_journal = dir / "accounts" / "beta" / "offline_journal.json";
  write_text(save, "{}");
  write_text(old_journal, "{}");
  write_text(new_journal, "{}");
  set_mtime(save, std::chrono::seconds(30));
  set_mtime(old_journal, std::chrono::seconds(1));
  set_mtime(new_journal, std::chrono::seconds(2));
  // The journals are compared only with each other: beta wins with 2 s against 1 s, although alpha
  // holds the save and that save is newer than both.
  EXPECT_EQ(latest_offline_journal(dir.path()), new_journal);
  EXPECT_EQ(latest_save(dir.path()), save);
}

TEST(GameSession, RequiresANonEmptyTextRunId) {
  // Covers the id being absent, empty, null, a number and an array. A number is not converted to
  // text.
  for (const char* save : {R"({})", R"({"run_id": ""})", R"({"run_id": null})", R"({"run_id": 17})",
                           R"({"run_id": ["r"]})"}) {
    EXPECT_EQ(failure_of([&] { require_game_session_id(parse_json(save)); }),
              "ValueError: Save has no valid game session identifier")
        << save;
  }
  EXPECT_EQ(require_game_session_id(parse_json(R"({"run_id": "run-7f3a"})")), "run-7f3a");
}

TEST(GameSession, FingerprintIsStableAndSeparatesRuns) {
  // SHA-256 of "duskledger-showdown-recorder-v1:run-7f3a", fixed for all machines and versions.
  EXPECT_EQ(source_run_fingerprint("run-7f3a"),
            "b79a2024da2958da7cbb8bd734d6f3a6f8f5ece41d0593eaf9b673c85326ac3f");
  // The ids differ only in their last character.
  EXPECT_NE(source_run_fingerprint("run-7f3a"), source_run_fingerprint("run-7f3b"));
}

}  // namespace
}  // namespace dl
