// Evidence files, the opponent slate and pre-battle jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/evidence.h"
#include "capture/snapshot.h"
#include "common/digest.h"
#include "common/json.h"
#include "journal/journal.h"
#include "tests/capture/capture_fixtures.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

using namespace capture_test;

// Drives the evidence functions against a scratch data directory and a real journal database, then
// reads back the files, events and jobs they leave. The helpers build opponents and saves as JSON,
// and the fixture supplies the journal with one Showdown whose id names the evidence folder and
// starts the event keys. Slate tests first store a slate with preserve_prefetched_slate, since the
// later opponent checks read that file and not the save. Whole files are compared as indented
// text, which also pins the order of members, while digests are recomputed from the parts they
// cover.
const std::string SIX_EMPTY = "[null, null, null, null, null, null]";

// Trinkets and team are pasted in as JSON text, so they have to be valid JSON themselves. The
// round is 2 whatever slate day the opponent is later filed under. display_name and run_id are
// there to be dropped: the evidence tests expect opponentData without them.
Json opponent(const std::string& trainer, const std::string& trinkets, const std::string& team) {
  return J(R"({"round": 2, "trainer_id": ")" + trainer + R"(", "trinket_ids": )" + trinkets +
           R"(, "team": )" + team + R"(, "display_name": "Rival Rae", "run_id": "ghost-run"})");
}

// Builds a save that carries what evidence must not keep: run_id, account_id and a slate. Its
// save_seq of 11 is the number later tests raise to 12 to get a different input.
Json save_with(const Json& pending) {
  Json save = J(R"({"run_id": "run-1", "account_id": "acc-9", "round": 2, "save_seq": 11,
                    "trainer_id": "me", "team": [{"species_id": "sprig", "level": 2}, null, null,
                    null, null, null], "pending_battle_opponent": {},
                    "prefetched_slate": {"2": {"trainer_id": "x"}}, "gold": 4})");
  // Replaces the empty object already in the text, so the member keeps its place between team and
  // prefetched_slate.
  save.set("pending_battle_opponent", pending);
  return save;
}

// A journal with one Showdown in a scratch data directory.
class EvidenceTest : public ::testing::Test {
 protected:
  // Opens the database here because its path depends on dir_, then registers the one Showdown. The
  // tests take its archive_showdown_id from showdown_ instead of spelling it out.
  void SetUp() override {
    db_.emplace(connect_database(data_dir() / "recorder.sqlite3", dl::test::journal_meta()));
    showdown_ = ensure_showdown(*db_, std::string(64, 'a'), 2, 1, std::string(64, 'b'),
                                std::string(64, 'c'));
  }
  fs::path data_dir() const { return dir_.path(); }
  // Works out the path without creating the folder, which lets tests ask whether a failed call
  // left anything behind.
  fs::path folder() const { return evidence_dir(data_dir(), showdown_); }
  Database& db() { return *db_; }

  // Declared first and so destroyed last: the database object goes away before the directory that
  // holds its file.
  test::ScratchDir dir_;
  std::optional<Database> db_;
  ShowdownRow showdown_;
};

TEST(PlayerData, IsSanitizedWithTheOpponentEmptiedInPlaceAndTheSlateRemoved) {
  Json save = J(R"({"run_id": "r", "round": 1, "pending_battle_opponent": {"trainer_id": "x"},
                    "prefetched_slate": {"1": {}}, "account_id": "a",
                    "nested": {"Token": "t", "keep": 1}, "gold": 3})");
  // Comparing indented text instead of parsed values makes the position count: the emptied
  // opponent must stay after round and not move to the end. The nested Token shows that the
  // cleaning goes down into inner objects.
  EXPECT_EQ(indented_json(player_data(save)),
            indented_json(J(R"({"round": 1, "pending_battle_opponent": {},
                                "nested": {"keep": 1}, "gold": 3})")));
  // A save without a pending opponent gets one, as the last member.
  EXPECT_EQ(indented_json(player_data(J(R"({"round": 1, "gold": 3})"))),
            indented_json(J(R"({"round": 1, "gold": 3, "pending_battle_opponent": {}})")));
}

// Follows one evidence file through three calls. The first writes it; the other two return a
// digest of what they were given and the path of the file that is already there.
TEST_F(EvidenceTest, PreBattleEvidenceIsWrittenOnceAndItsDigestCoversOnlyTheInputs) {
  Json rival = opponent("rival", R"(["t2", "t1"])", SIX_EMPTY);
  Json save = save_with(rival);
  auto [digest, path] = preserve_prebattle_evidence(data_dir(), showdown_, 2, save, rival,
                                                    "current-save", "live-pending-opponent");
  EXPECT_EQ(path, folder() / "day-2-prebattle.json");
  Json written = load_json_file(path);
  // The capture time cannot be known in advance, so it is copied from the file itself. The
  // trinkets are expected as t2, t1: evidence keeps the order given, although the identity
  // comparison further down ignores it.
  EXPECT_EQ(indented_json(written), indented_json(Json::object({
                                        {"schemaVersion", 2},
                                        {"showdownId", showdown_.archive_showdown_id},
                                        {"day", 2},
                                        {"capturedAt", written.get("capturedAt")},
                                        {"captureMethod", "current-save"},
                                        {"opponentProvenance", "live-pending-opponent"},
                                        {"playerData", player_data(save)},
                                        {"opponentData", J(R"({"round": 2, "trainer_id": "rival",
                                      "trinket_ids": ["t2", "t1"], "team": )" +
                                                           SIX_EMPTY + "}")},
                                    })));
  // Capture method, provenance and time are outside the digest, so the same two inputs found by
  // another route count as the same evidence.
  EXPECT_EQ(digest,
            canonical_digest(Json::object({{"playerData", written.get("playerData")},
                                           {"opponentData", written.get("opponentData")}})));
  // Looks at the raw bytes, since parsing the JSON would not show whether the final newline is
  // there.
  EXPECT_EQ(read_file_bytes(path).back(), '\n');
  // The temporary name must be gone once the call returns; a leftover would look like an
  // interrupted write to the cleanup at start.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // Same inputs under another method: same digest. Other inputs: new digest, file untouched.
  std::string before = read_file_bytes(path);
  auto again = preserve_prebattle_evidence(data_dir(), showdown_, 2, save, rival,
                                           "post-battle-backup-recovery", "mismatch");
  EXPECT_EQ(again.first, digest);
  // save_seq survives the cleaning and is part of playerData, so going from 11 to 12 is enough to
  // change the digest.
  save.set("save_seq", 12);
  auto changed = preserve_prebattle_evidence(data_dir(), showdown_, 2, save, rival, "current-save",
                                             "live-pending-opponent");
  EXPECT_NE(changed.first, digest);
  EXPECT_EQ(changed.second, path);
  // The digest returned last therefore describes the new input, while the file still holds the
  // first one with save_seq 11.
  EXPECT_EQ(read_file_bytes(path), before);
}

TEST_F(EvidenceTest, PreBattleEvidenceWithoutOpponentWritesNothing) {
  // An empty object counts as no opponent, just like null, an array or a text.
  for (const char* value : {"{}", "null", "[1]", "\"rival\""}) {
    EXPECT_EQ(failure_of([&] {
                preserve_prebattle_evidence(data_dir(), showdown_, 2, save_with(J("{}")), J(value),
                                            "current-save", "live-pending-opponent");
              }),
              "ValueError: Pre-battle evidence has no opponent")
        << value;
  }
  // The opponent is checked before the folder is made, so a refused call leaves no empty
  // directory.
  EXPECT_FALSE(fs::exists(folder()));
}

// Unlike pre-battle evidence, this file follows the newest save. Day 0 is accepted as a day here.
TEST_F(EvidenceTest, LatestPlayerEvidenceIsRewrittenEveryTime) {
  Json save = save_with(J("{}"));
  fs::path path = preserve_latest_player_evidence(data_dir(), showdown_, 0, save);
  EXPECT_EQ(path, folder() / "day-0-latest-player.json");
  Json written = load_json_file(path);
  Json player = player_data(save);
  // The digest is taken over the cleaned player data as stored, not over the raw save, so it can
  // be checked from the file alone.
  EXPECT_EQ(indented_json(written), indented_json(Json::object({
                                        {"schemaVersion", 1},
                                        {"sourceStatus", "client-observed-local"},
                                        {"showdownId", showdown_.archive_showdown_id},
                                        {"day", 0},
                                        {"sourceSaveSeq", 11},
                                        {"capturedAt", written.get("capturedAt")},
                                        {"playerDataSha256", canonical_digest(player)},
                                        {"playerData", player},
                                    })));
  EXPECT_FALSE(written.get("playerData").contains("run_id"));
  EXPECT_FALSE(written.get("playerData").contains("account_id"));

  save.set("gold", 99);
  // Without a save_seq the file must read null, not the 11 left by the first write.
  save.erase("save_seq");
  preserve_latest_player_evidence(data_dir(), showdown_, 0, save);
  written = load_json_file(path);
  EXPECT_EQ(written.get("playerData").get("gold").as_int64(), 99);
  EXPECT_TRUE(written.get("sourceSaveSeq").is_null());
}

// A usable entry needs a name that reads as a whole number above zero and an opponent that is a
// non-empty object. These slates miss one or the other, or are not an object at all.
TEST_F(EvidenceTest, SlateWithoutUsableDaysLeavesNoFileAndNoEvent) {
  for (
      const char* slate :
      {R"({"0": {"trainer_id": "a"}, "-2": {"trainer_id": "b"}, "x": {"trainer_id": "c"}, "3": {}})",
       R"({})", R"([{"trainer_id": "a"}])",
       R"({"1.5": {"trainer_id": "a"}, "": {"trainer_id": "b"}})",
       R"({"1": "rival", "2": [1], "+0": {"trainer_id": "z"}})"}) {
    // Starts from a new save for each slate, so the slate set below is the one being tried.
    Json save = save_with(J("{}"));
    save.set("prefetched_slate", J(slate));
    EXPECT_FALSE(preserve_prefetched_slate(db(), data_dir(), showdown_, save).has_value()) << slate;
  }
  // The slates share one folder and one journal, so a single look after the loop covers them
  // together.
  EXPECT_FALSE(fs::exists(folder() / "prefetched-slate.json"));
  EXPECT_TRUE(events(db()).empty());
}

TEST_F(EvidenceTest, SlateNormalizesDayNamesAndRecordsItsDigest) {
  Json save = save_with(J("{}"));
  Json three = opponent("c3", R"(["z", "a"])", SIX_EMPTY);
  Json later_three = opponent("c3-later", "[]", SIX_EMPTY);
  // Both 03 and +3 mean day 3. The later one wins the value but takes over the place of the first,
  // so the stored order is 3, 2 with c3-later under 3, and x is dropped.
  save.set("prefetched_slate", Json::object({{"03", three},
                                             {"2", opponent("c2", "[]", SIX_EMPTY)},
                                             {"+3", later_three},
                                             {"x", three}}));
  save.set("slate_prefetch_complete", "true");  // text, not the boolean
  auto path = preserve_prefetched_slate(db(), data_dir(), showdown_, save);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, folder() / "prefetched-slate.json");
  Json slate = load_json_file(*path);
  Json opponents = Json::object({
      {"3", Json::object({{"identity", compact_opponent_identity(later_three)},
                          {"opponentData", J(R"({"round": 2, "trainer_id": "c3-later",
                                                "trinket_ids": [], "team": )" +
                                             SIX_EMPTY + "}")}})},
      {"2", Json::object({{"identity", compact_opponent_identity(opponent("c2", "[]", SIX_EMPTY))},
                          {"opponentData", J(R"({"round": 2, "trainer_id": "c2",
                                                "trinket_ids": [], "team": )" +
                                             SIX_EMPTY + "}")}})},
  });
  // Completeness is part of the slate's digest, while the capture time is not: the same slate seen
  // again later gives the same digest.
  std::string slate_sha =
      canonical_digest(Json::object({{"complete", false}, {"opponents", opponents}}));
  EXPECT_EQ(indented_json(slate), indented_json(Json::object({
                                      {"schemaVersion", 1},
                                      {"sourceStatus", "client-observed-local"},
                                      {"showdownId", showdown_.archive_showdown_id},
                                      {"capturedAt", slate.get("capturedAt")},
                                      {"slateSha256", slate_sha},
                                      {"complete", false},
                                      {"opponents", opponents},
                                  })));
  auto slate_events = events(db());
  ASSERT_EQ(slate_events.size(), 1u);
  // The digest in the key is what tells slates apart, so storing the same slate twice ends in one
  // event.
  EXPECT_EQ(slate_events[0].key, showdown_.archive_showdown_id + ":prefetched-slate:" + slate_sha);
  EXPECT_EQ(slate_events[0].type, "opponent_slate_prefetched");
  // The slate belongs to no single battle day and is filed under day 0. The days it covers are in
  // the payload, sorted as 2, 3 although the file lists 3 first.
  EXPECT_EQ(slate_events[0].day, 0);
  EXPECT_EQ(slate_events[0].source_kind, "observed");
  EXPECT_EQ(slate_events[0].confidence, "high");
  EXPECT_EQ(slate_events[0].payload_json,
            R"({"complete":false,"days":[2,3],"slateSha256":")" + slate_sha + R"("})");
}

TEST_F(EvidenceTest, ALaterSlateAddsAnEventButKeepsTheFirstFile) {
  Json save = save_with(J("{}"));
  save.set("prefetched_slate", Json::object({{"1", opponent("c1", "[]", SIX_EMPTY)}}));
  save.set("slate_prefetch_complete", false);
  auto path = preserve_prefetched_slate(db(), data_dir(), showdown_, save);
  std::string first = read_file_bytes(*path);
  preserve_prefetched_slate(db(), data_dir(), showdown_, save);  // same slate: nothing new
  EXPECT_EQ(events(db()).size(), 1u);

  // The opponents stay the same, but complete goes from false to true. That gives another digest,
  // another event key and so a second event.
  save.set("slate_prefetch_complete", true);
  preserve_prefetched_slate(db(), data_dir(), showdown_, save);
  auto slate_events = events(db(), "opponent_slate_prefetched");
  ASSERT_EQ(slate_events.size(), 2u);
  EXPECT_TRUE(slate_events[1].payload().get("complete").as_bool());
  // The file still says complete is false; the later state is found in the second event.
  EXPECT_EQ(read_file_bytes(*path), first);
}

TEST_F(EvidenceTest, LiveOpponentCheckComparesCompactIdentities) {
  const std::string team = R"([{"species_id": "gloom", "level": 3}, null, null, null, null, null])";
  // Filed under day 2 below, with a round of 2 as well. The round is one of the compared fields,
  // so the live opponents keep the same value.
  Json slate_entry = opponent("rival", R"(["a", "b"])", team);
  Json save = save_with(J("{}"));
  save.set("prefetched_slate", Json::object({{"2", slate_entry}}));

  // No slate evidence yet: nothing to compare with.
  EXPECT_FALSE(verify_live_opponent_against_slate(db(), data_dir(), showdown_, 2, slate_entry));
  preserve_prefetched_slate(db(), data_dir(), showdown_, save);

  // A day the slate does not list.
  EXPECT_FALSE(verify_live_opponent_against_slate(db(), data_dir(), showdown_, 4, slate_entry));

  // Same opponent with trinkets in another order and private members changed: confirmed.
  Json live = opponent("rival", R"(["b", "a"])", team);
  // The display name is not among the four compared fields, so changing it must not matter.
  live.set("display_name", "Someone Else");
  EXPECT_EQ(verify_live_opponent_against_slate(db(), data_dir(), showdown_, 2, live),
            "confirmed-by-live-opponent");
  // One more unit on the team: mismatch.
  Json stronger = opponent("rival", R"(["a", "b"])",
                           R"([{"species_id": "gloom", "level": 3}, {"species_id": "x", "level": 1},
                               null, null, null, null])");
  EXPECT_EQ(verify_live_opponent_against_slate(db(), data_dir(), showdown_, 2, stronger),
            "mismatch");

  auto confirmed = events(db(), "opponent_prefetch_confirmed");
  auto mismatched = events(db(), "opponent_prefetch_mismatch");
  ASSERT_EQ(confirmed.size(), 1u);
  ASSERT_EQ(mismatched.size(), 1u);
  // The digest covers the pair in fixed roles, the slate's identity as expected and the live one
  // as observed. Compact identities are used, so a change of display name would give the same
  // digest.
  std::string confirm_sha =
      canonical_digest(Json::object({{"expected", compact_opponent_identity(slate_entry)},
                                     {"observed", compact_opponent_identity(live)}}));
  EXPECT_EQ(confirmed[0].key,
            showdown_.archive_showdown_id + ":prefetch-confirmed:2:" + confirm_sha);
  EXPECT_EQ(confirmed[0].day, 2);
  EXPECT_EQ(
      confirmed[0].payload_json,
      R"({"comparedFields":["round","trainerId","trinketRefs","teamSlots"],"comparisonSha256":")" +
          confirm_sha + R"(","matched":true})");
  // Tests just the start of the key: kind and day are pinned here, the digest after them is not.
  EXPECT_EQ(mismatched[0].key.rfind(showdown_.archive_showdown_id + ":prefetch-mismatch:2:", 0),
            0u);
  EXPECT_FALSE(mismatched[0].payload().get("matched").as_bool());
}

TEST_F(EvidenceTest, UnreadableSlateEvidenceFailsTheCheck) {
  // Writes the file directly, because the function that stores slates would not produce broken
  // JSON. A missing file means nothing to compare, but one that cannot be parsed has to raise.
  test::write_text(folder() / "prefetched-slate.json", "{not json");
  std::string failure = failure_of([&] {
    verify_live_opponent_against_slate(db(), data_dir(), showdown_, 2,
                                       opponent("r", "[]", SIX_EMPTY));
  });
  // Compares the kind of failure alone, as the parser's own wording follows it.
  EXPECT_EQ(failure.rfind("JSONDecodeError: ", 0), 0u) << failure;
}

TEST_F(EvidenceTest, PreBattleJobIsIdempotentAndANewInputAddsASecondJob) {
  Json rival = opponent("rival", "[]", SIX_EMPTY);
  Json save = save_with(rival);
  auto first = ensure_prebattle_job(db(), data_dir(), showdown_, 2, save, "current-save");
  auto second = ensure_prebattle_job(db(), data_dir(), showdown_, 2, save, "current-save");
  // Compares digest and path together. The repeat reports the same pair as the first call, so a
  // caller can run it again without adding rows.
  EXPECT_EQ(first, second);
  auto boards = events(db(), "pre_battle_board");
  ASSERT_EQ(boards.size(), 1u);
  // The input digest ends the key. The same input meets its own event again, while a changed save
  // for the same day gets a new one.
  EXPECT_EQ(boards[0].key, showdown_.archive_showdown_id + ":pre-battle:2:" + first.first);
  EXPECT_EQ(boards[0].day, 2);
  EXPECT_EQ(boards[0].source_kind, "observed");
  EXPECT_EQ(boards[0].confidence, "high");
  // The stored payload has its members in canonical order. The expected object is sent through
  // canonical_json and parsed again to get that order, or the indented texts would differ in order
  // alone.
  EXPECT_EQ(indented_json(boards[0].payload()),
            indented_json(J(canonical_json(Json::object({
                {"boardOrientations", BOARD_ORIENTATIONS},
                {"captureMethod", "current-save"},
                {"opponentProvenance", "live-pending-opponent"},
                {"playerTrainerId", "me"},
                {"opponentTrainerId", "rival"},
                {"playerSlots", board_summary(save.get("team"), "player")},
                {"opponentSlots", board_summary(rival.get("team"), "opponent")},
            })))));
  auto job_rows = jobs(db());
  ASSERT_EQ(job_rows.size(), 1u);
  EXPECT_EQ(job_rows[0].day, 2);
  EXPECT_EQ(job_rows[0].input_sha256, first.first);
  // A new job waits for the save after the battle, with no attempts counted and no error.
  EXPECT_EQ(job_rows[0].status, "waiting-for-post-battle");
  EXPECT_EQ(job_rows[0].evidence_path, (folder() / "day-2-prebattle.json").string());
  EXPECT_EQ(job_rows[0].attempts, 0);
  EXPECT_FALSE(job_rows[0].last_error.has_value());

  // The pre-battle save written again with a higher save_seq.
  std::string evidence_before = read_file_bytes(first.second);
  // Part of the player data, so the change from 11 to 12 yields a new input digest for day 2.
  save.set("save_seq", 12);
  auto third = ensure_prebattle_job(db(), data_dir(), showdown_, 2, save, "current-save");
  EXPECT_NE(third.first, first.first);
  EXPECT_EQ(events(db(), "pre_battle_board").size(), 2u);
  job_rows = jobs(db());
  ASSERT_EQ(job_rows.size(), 2u);
  // Jobs are told apart by their input digest, not by their file: both point to the day 2
  // evidence, which keeps the first input.
  EXPECT_EQ(job_rows[1].evidence_path, job_rows[0].evidence_path);
  EXPECT_EQ(read_file_bytes(first.second), evidence_before);

  // Player data of the evidence never holds the slate or the opponent.
  Json player = load_json_file(first.second).get("playerData");
  EXPECT_FALSE(player.contains("prefetched_slate"));
  EXPECT_EQ(canonical_json(player.get("pending_battle_opponent")), "{}");
  EXPECT_EQ(load_json_file(first.second).get("opponentData").get("trainer_id").as_string(),
            "rival");
}

TEST_F(EvidenceTest, PreBattleJobFailuresAndWhatTheyLeave) {
  // The text says source, not evidence: the job function refuses by itself before it gets to
  // writing evidence, so no folder appears.
  EXPECT_EQ(failure_of([&] {
              ensure_prebattle_job(db(), data_dir(), showdown_, 2, save_with(J("{}")),
                                   "current-save");
            }),
            "ValueError: Pre-battle source has no opponent");
  EXPECT_FALSE(fs::exists(folder()));

  // A bad opponent team fails the board event after the evidence is on disk.
  Json bad = opponent("rival", "[]", "[null, null]");
  EXPECT_EQ(failure_of([&] {
              ensure_prebattle_job(db(), data_dir(), showdown_, 3, save_with(bad), "current-save");
            }),
            "ValueError: Expected exactly six team slots");
  EXPECT_TRUE(fs::exists(folder() / "day-3-prebattle.json"));
  // The order is evidence, then board event, then job. A failure in the middle step leaves the
  // file but neither of the two rows.
  EXPECT_TRUE(events(db(), "pre_battle_board").empty());
  EXPECT_TRUE(jobs(db()).empty());
}

// Day 2 meets the opponent the slate promised and day 3 meets another one. Without a stored slate
// both would be marked live-pending-opponent, as in the job test above.
TEST_F(EvidenceTest, PreBattleJobTakesTheProvenanceFromTheSlate) {
  Json rival = opponent("rival", "[]", SIX_EMPTY);
  Json save = save_with(rival);
  save.set("prefetched_slate",
           Json::object({{"2", rival}, {"3", opponent("c3", "[]", SIX_EMPTY)}}));
  // Has to come before the jobs, because the provenance is read from this stored slate.
  preserve_prefetched_slate(db(), data_dir(), showdown_, save);
  ensure_prebattle_job(db(), data_dir(), showdown_, 2, save, "current-save");
  Json stranger = opponent("stranger", "[]", SIX_EMPTY);
  // This save's own slate has an entry for day 2 alone, so the mismatch on day 3 can come only
  // from the stored file. A mismatch is recorded and does not stop the job.
  ensure_prebattle_job(db(), data_dir(), showdown_, 3, save_with(stranger), "current-save");
  EXPECT_EQ(load_json_file(folder() / "day-2-prebattle.json").get("opponentProvenance").as_string(),
            "confirmed-by-live-opponent");
  EXPECT_EQ(load_json_file(folder() / "day-3-prebattle.json").get("opponentProvenance").as_string(),
            "mismatch");
  auto boards = events(db(), "pre_battle_board");
  ASSERT_EQ(boards.size(), 2u);
  // Events come back in the order of their ids, so index 1 is the board of day 3.
  EXPECT_EQ(boards[1].payload().get("opponentProvenance").as_string(), "mismatch");
}

TEST_F(EvidenceTest, TerminalEvidenceIsWrittenOnce) {
  Json terminal = J(R"({"endedAt": "2026-03-01T13:00:00Z", "outcome": "won", "day": 4})");
  auto [digest, path] =
      preserve_terminal_evidence(data_dir(), showdown_, terminal, std::string(64, 'd'));
  // Covers the terminal object alone, without the journal digest or the source status stored
  // beside it.
  EXPECT_EQ(digest, canonical_digest(terminal));
  EXPECT_EQ(path, folder() / "showdown-terminal.json");
  Json written = load_json_file(path);
  EXPECT_EQ(indented_json(written), indented_json(Json::object({
                                        {"schemaVersion", 1},
                                        {"sourceStatus", "client-observed-local"},
                                        {"showdownId", showdown_.archive_showdown_id},
                                        {"capturedAt", written.get("capturedAt")},
                                        {"sourceJournalSha256", std::string(64, 'd')},
                                        {"terminal", terminal},
                                    })));
  Json other = J(R"({"day": 5})");
  // The first call left out the last argument and got client-observed-local. This one passes
  // another status and another terminal, and neither reaches the file.
  auto second = preserve_terminal_evidence(data_dir(), showdown_, other, std::string(64, 'e'),
                                           "client-observed-transient-recovery");
  // As with pre-battle evidence, the digest is that of the argument: it describes day 5 while the
  // file keeps day 4.
  EXPECT_EQ(second.first, canonical_digest(other));
  EXPECT_EQ(load_json_file(path).get("terminal").get("day").as_int64(), 4);
}

TEST(EvidenceTemporaries, OnlyOldLeftoversOfInterruptedWritesAreRemovedAtStart) {
  test::ScratchDir dir;
  const fs::path folder = dir.path() / "evidence" / "showdown-a";
  fs::create_directories(folder);
  // Sets the age after writing, since writing would make the file new again. An old file is dated
  // one hour back, a new one keeps the current time.
  auto write = [&](const std::string& name, bool old) {
    test::write_text(folder / name, "{");
    if (old)
      fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  write("day-1-prebattle.json.tmp", true);
  write("day-2-latest-player.json.tmp", true);
  write("day-3-prebattle.json.tmp", false);  // a write in progress elsewhere
  // As old as the leftovers but without the .tmp ending, so age alone must not remove it.
  write("day-1-prebattle.json", true);
  fs::create_directories(folder / "old.tmp");  // not a file
  fs::create_directories(dir.path() / "evidence" / "loose.tmp");
  // Two of the three temporary files are old enough. The count also shows that the directories
  // ending in .tmp, in the Showdown folder and beside it, are not taken for files.
  EXPECT_EQ(remove_stale_evidence_temporaries(dir.path()), 2u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    left.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"day-1-prebattle.json", "day-3-prebattle.json.tmp",
                                            "old.tmp"}));
  // No evidence folder at all is nothing to do.
  test::ScratchDir empty;
  // The scan must return zero here instead of raising on the folder that does not exist.
  EXPECT_EQ(remove_stale_evidence_temporaries(empty.path()), 0u);
}

}  // namespace
}  // namespace dl
