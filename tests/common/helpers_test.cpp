/*
 * Checks the helpers that the rest of the program leans on: digests, UTC times, removal of
 * sensitive JSON keys, atomic JSON writes and the failure kinds. Expected values are mostly
 * literal text, so a change in output format shows up here even if writer and reader still agree.
 * Tests that touch the disk work in a TempDir of their own. The last atomic-write test also
 * changes process-wide limits and signal handling, and restores both before it ends.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/digest.h"
#include "common/json.h"
#include "common/sanitize.h"
#include "common/time.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl {
namespace {

namespace fs = std::filesystem;

// Owns a folder for one test and removes it with its contents on scope exit. The name joins the
// run's random seed with the object's own address, so two live instances in one process never
// share a folder.
struct TempDir {
  fs::path path =
      fs::temp_directory_path() /
      ("dl-common-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_bytes("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, FileDigestMatchesBytesAcrossChunkBoundaries) {
  TempDir dir;
  // Sizes sit around multiples of 1 MiB: empty, exactly one, one plus 7 bytes, and one byte short
  // of three.
  for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 7,
                           3 * (std::size_t{1} << 20) - 1}) {
    std::string bytes(size, '\0');
    // The product alone repeats every 256 bytes; mixing in i >> 9 stretches the period to 131072.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const fs::path file = dir.path / ("f" + std::to_string(size));
    // The unnamed stream is destroyed at the end of this statement, which flushes the file before
    // it is hashed.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    EXPECT_EQ(sha256_file(file), sha256_bytes(bytes)) << size;
  }
}

TEST(Digest, MissingFileIsFileNotFoundError) {
  try {
    sha256_file("/nonexistent-folder-for-test/x.bin");
    FAIL();
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError");
    EXPECT_TRUE(failure.is(kind::OSError));
  }
}

TEST(Time, WholeSecondsHaveNoFractionAndMicrosecondsSixDigits) {
  using namespace std::chrono;
  SystemTime whole = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(format_utc(whole), "2026-01-02T03:04:05Z");
  EXPECT_EQ(format_utc(whole + microseconds{120}), "2026-01-02T03:04:05.000120Z");
  EXPECT_EQ(parse_utc("2026-01-02T03:04:05.000120Z"), whole + microseconds{120});
  EXPECT_EQ(parse_utc("2026-01-02T03:04:05Z"), whole);
  EXPECT_THROW(parse_utc("2026-01-02 03:04:05"), Failure);
  const std::string now = utc_now();
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
  EXPECT_NO_THROW(parse_utc(now));
}

TEST(Sanitize, DropsSensitiveNamesInAnyCaseAtEveryDepth) {
  Json value = parse_json(R"({
    "Email": "a@b", "trainer_id": 7, "RUN_ID": "r", "Run_Id": "r",
    "nested": [{"token": "t", "keep": [{"_local_owner_user_id": 1, "faced_run_ids": [], "x": 1}]}],
    "note": "my email is a@b"
  })");
  // Only keys are judged: the note keeps its address because it is a value. Output keys are
  // sorted, so trainer_id moves last.
  EXPECT_EQ(canonical_json(sanitize(value)),
            R"({"nested":[{"keep":[{"x":1}]}],"note":"my email is a@b","trainer_id":7})");
  // U+212A KELVIN SIGN lower-cases to "k": "To\u212Aen" names the token.
  EXPECT_TRUE(
      is_sensitive_key("TO\xE2\x84\xAA"
                       "EN"));
  EXPECT_FALSE(is_sensitive_key("t\xC3\xB6ken"));
  // Pins the list's length, so adding or removing a key means updating this number.
  EXPECT_EQ(SENSITIVE_KEYS.size(), 14u);
  for (auto key : SENSITIVE_KEYS) EXPECT_TRUE(is_sensitive_key(key));
}

TEST(AtomicWriteJson, CreatesFoldersWritesIndentedTextWithOneLineBreak) {
  TempDir dir;
  const fs::path target = dir.path / "a" / "b" / "day-3-prebattle.json";
  atomic_write_json(target, Json::object({{"b", 1}, {"a", JsonArray{}}}));
  EXPECT_EQ(read_file_bytes(target), "{\n  \"b\": 1,\n  \"a\": []\n}\n");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  // Replaces an existing file and a left-over temporary file.
  std::ofstream(target.string() + ".tmp") << "stale";
  atomic_write_json(target, Json(5));
  EXPECT_EQ(read_file_bytes(target), "5\n");
  EXPECT_EQ(load_json_file(target), Json(5));
}

TEST(AtomicWriteJson, FailureLeavesTargetUnchanged) {
  TempDir dir;
  const fs::path target = dir.path / "t.json";
  atomic_write_json(target, Json(1));
  // A file-size limit of one byte makes the temporary's write fail half way.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; ignored, the oversized write returns an error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit one_byte = old_limit;
  // Only the soft limit drops, because an unprivileged process could not raise the hard one again.
  one_byte.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &one_byte), 0);
  // EXPECT rather than ASSERT, so the limit and handler are restored even when this check fails.
  EXPECT_THROW(atomic_write_json(target, Json(22)), Failure);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read_file_bytes(target), "1\n");
  // The half-written temporary is gone with the failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Failure, KindsFormAFamilyAndTextsAreCutByCodePoint) {
  Failure failure(kind::FileNotFoundError, "gone");
  EXPECT_EQ(failure.text(), "FileNotFoundError: gone");
  EXPECT_TRUE(failure.is(kind::OSError));
  EXPECT_FALSE(failure.is(kind::ValueError));
  EXPECT_TRUE(kind_is_a("sqlite3.IntegrityError", kind::SqliteError));
  EXPECT_TRUE(kind_is_a("JSONDecodeError", kind::ValueError));
  EXPECT_EQ(cut_text("abcdef", 4), "abcd");
  // Each character here takes two bytes, so a limit of 2 keeps four bytes.
  EXPECT_EQ(cut_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(cut_text("ab", 10), "ab");
  EXPECT_EQ(
      platform::failure_for(std::make_error_code(std::errc::no_such_file_or_directory), "x").text(),
      "FileNotFoundError: [Errno 2] No such file or directory: 'x'");
  EXPECT_EQ(find_kind("sqlite3.OperationalError"), &kind::SqliteOperationalError);
  EXPECT_EQ(find_kind("NoSuchError"), nullptr);
  EXPECT_FALSE(kind_is_a("NoSuchError", kind::OSError));
}

}  // namespace
}  // namespace dl
