// The Showdown archive: envelope, lifecycle events, validation block and the privacy scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/showdown_archive.h"
#include "archive/showdown_record.h"
#include "common/digest.h"
#include "common/json.h"
#include "common/time.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/test_support.h"

namespace dl {
namespace {

using namespace archive_test;
using game_sim::BattleResult;
using game_sim::ShowdownScript;
using test::member_names;

// Works on its own copy, so the archive passed in keeps its export time.
Json without_export_time(Json archive) {
  archive.erase("exportedAt");
  return archive;
}

// Each test gets an empty directory and its own journal. The member order matters: journal_ is
// built from dir_.path(), so dir_ must be constructed first, and it is then destroyed last.
// build() reads the database and evidence afresh on each call, so a test can change the journal
// between two builds and compare the outcomes.
class ShowdownArchiveTest : public ::testing::Test {
 protected:
  Json build() {
    return build_showdown_archive(journal_.database(), journal_.data_dir(), journal_.id());
  }
  std::string build_failure() {
    return failure_of([&] { build(); });
  }

  test::ScratchDir dir_;
  ArchiveJournal journal_{dir_.path()};
};

// Rebuilds the expected archive from the journal's own rows, so the check follows whatever events
// the capture code wrote and needs no fixed list of them. The run is ended before the summaries
// are stored, which makes the validation block depend on the later refresh of the terminal event.
TEST_F(ShowdownArchiveTest, ArchiveOfAnEndedShowdownWrapsTheRecordWithEveryLifecycleEvent) {
  journal_.play(ShowdownScript{.days = 3, .outcome = BattleResult::Defeat, .end_run = true});
  journal_.summarize_all_days();
  // Taken before the build to give the export time a lower bound.
  const std::string before = utc_now();
  const Json archive = build();

  EXPECT_EQ(
      member_names(archive),
      (std::vector<std::string>{"archiveSchemaVersion", "kind", "exportedAt", "recorderVersion",
                                "showdown", "lifecycleEvents", "validation"}));
  EXPECT_EQ(archive.get("archiveSchemaVersion"), Json(2));
  EXPECT_EQ(archive.get("kind"), Json("duskledger-showdown-archive"));
  const std::string exported = archive.get("exportedAt").as_string();
  // Parsing and formatting must give back the same text, which shows that exportedAt is already in
  // the normal UTC form.
  EXPECT_EQ(format_utc(parse_utc(exported)), exported);
  EXPECT_GE(parse_utc(exported), parse_utc(before));

  Database db = open_plain_connection(journal_.database());
  EXPECT_EQ(archive.get("recorderVersion"),
            Json(db.query_one("SELECT value FROM recorder_meta WHERE key = 'recorder_version'")
                     ->text("value")));
  // The record inside the archive must equal one built on its own from the same journal, so the
  // envelope neither adds to it nor alters it.
  EXPECT_EQ(
      canonical_json(archive.get("showdown")),
      canonical_json(build_showdown(journal_.database(), journal_.data_dir(), journal_.id())));

  // Row id order is insertion order, and the archive must list its events in that same order for
  // the comparison by index to hold.
  const auto rows = db.query(
      "SELECT event_key, event_type, day, source_kind, confidence, observed_at, payload_json "
      "FROM events ORDER BY id");
  const JsonArray& events = archive.get("lifecycleEvents").as_array();
  // An assertion that stops the test, because the loop indexes both lists with one counter.
  ASSERT_EQ(events.size(), rows.size());
  // The whole archive as one text, so that the search for event keys below covers the payloads and
  // the record as well as the event fields.
  const std::string text = canonical_json(archive);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Json& event = events[i];
    SCOPED_TRACE(row.text("event_key"));
    EXPECT_EQ(member_names(event),
              (std::vector<std::string>{"eventId", "eventType", "day", "sourceKind", "confidence",
                                        "observedAt", "payload"}));
    // The event is named by the first 24 hex characters of its key's SHA-256, which identifies it
    // without showing the key.
    EXPECT_EQ(event.get("eventId"), Json(sha256_bytes(row.text("event_key")).substr(0, 24)));
    EXPECT_EQ(event.get("eventType"), Json(row.text("event_type")));
    const auto day = row.optional_integer("day");
    // An event without a day must carry an explicit null; the member itself stays, as the name
    // list above requires.
    EXPECT_EQ(event.get("day"), day ? Json(static_cast<long long>(*day)) : Json());
    EXPECT_EQ(event.get("sourceKind"), Json(row.text("source_kind")));
    EXPECT_EQ(event.get("confidence"), Json(row.text("confidence")));
    EXPECT_EQ(event.get("observedAt"), Json(row.text("observed_at")));
    // Compared with the stored text directly, so this also requires the journal to hold payloads
    // in canonical form.
    EXPECT_EQ(canonical_json(event.get("payload")), row.text("payload_json"));
    // The key itself never leaves the journal.
    EXPECT_EQ(text.find(row.text("event_key")), std::string::npos);
  }
  const std::vector<std::string> types = [&] {
    std::vector<std::string> list;
    for (const Json& event : events) list.push_back(event.get("eventType").as_string());
    return list;
  }();
  // The loop above would pass on an empty journal. This list makes sure that each stage of a
  // finished run left at least one event.
  for (const char* type :
       {"showdown_initialized", "pre_battle_board", "round_result", "battle_summary",
        "showdown_ended", "capture_completed_after_terminal"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
  }

  // Closed before the replays, brought up to date by them.
  EXPECT_EQ(canonical_json(archive.get("validation")),
            R"({"captureCompleteness":"complete","expectedBattleDays":[1,2,3],)"
            R"("missingPreBattleDays":[],"missingResultDays":[],"missingSummaryDays":[]})");
  // canonical_json sorts member names, so the order in which they are written needs this separate
  // check.
  EXPECT_EQ(
      member_names(archive.get("validation")),
      (std::vector<std::string>{"captureCompleteness", "expectedBattleDays", "missingPreBattleDays",
                                "missingResultDays", "missingSummaryDays"}));
}

// Walks through the sources of the validation block by adding terminal events one after another to
// the same journal. Each new event takes over from the one before, so the steps depend on their
// order.
TEST_F(ShowdownArchiveTest, ValidationBlockComesFromTheNewestEndedPayload) {
  journal_.play(ShowdownScript{.days = 4});
  journal_.summarize_all_days();
  // No terminal event: the record's days, nothing missing.
  EXPECT_EQ(canonical_json(build().get("validation")),
            R"({"captureCompleteness":"complete","expectedBattleDays":[1,2,3,4],)"
            R"("missingPreBattleDays":[],"missingResultDays":[],"missingSummaryDays":[]})");

  // The payload's expectedCapturedDays appears in the archive as expectedBattleDays. The values
  // disagree with the record on purpose: days 2 to 4 and "partial" can have come from this payload
  // alone.
  journal_.add(
      "showdown-ended:first", "showdown_ended", 4,
      J(R"({"captureCompleteness":"partial","expectedCapturedDays":[2,3,4],)"
        R"("missingPreBattleDays":[4],"missingResultDays":[],"missingSummaryDays":[3,4]})"));
  EXPECT_EQ(canonical_json(build().get("validation")),
            R"({"captureCompleteness":"partial","expectedBattleDays":[2,3,4],)"
            R"("missingPreBattleDays":[4],"missingResultDays":[],"missingSummaryDays":[3,4]})");

  // A later ended event supplies the block; members it lacks read as empty lists.
  journal_.add("showdown-ended:second", "showdown_ended", 4,
               J(R"({"captureCompleteness":"complete","expectedCapturedDays":"none"})"));
  // expectedCapturedDays is text here, not a list, so the expected days fall back to the record's
  // 1 to 4. The gaps of the first event are not carried over.
  EXPECT_EQ(canonical_json(build().get("validation")),
            R"({"captureCompleteness":"complete","expectedBattleDays":[1,2,3,4],)"
            R"("missingPreBattleDays":[],"missingResultDays":[],"missingSummaryDays":[]})");

  // An ended payload that is not an object counts as an empty one.
  journal_.add("showdown-ended:third", "showdown_ended", 4, J("[1]"));
  // With nothing usable in the payload, both the days and the completeness must come from the
  // record.
  const Json archive = build();
  EXPECT_EQ(archive.get("validation").get("expectedBattleDays"), J("[1,2,3,4]"));
  EXPECT_EQ(archive.get("validation").get("captureCompleteness"),
            archive.get("showdown").get("captureCompleteness"));
}

TEST_F(ShowdownArchiveTest, RecorderVersionIsNullWithoutItsMetaRow) {
  journal_.play(ShowdownScript{.days = 1});
  journal_.summarize_all_days();
  // Shows that the version is there at first, so the null below is the effect of deleting the row.
  EXPECT_TRUE(build().get("recorderVersion").is_string());
  journal_.sql("DELETE FROM recorder_meta WHERE key = 'recorder_version'");
  EXPECT_TRUE(build().get("recorderVersion").is_null());
}

TEST_F(ShowdownArchiveTest, ExportingTwiceDiffersOnlyInTheExportTime) {
  journal_.play(ShowdownScript{.days = 2});
  journal_.summarize_all_days();
  // Both builds read an unchanged journal, so any other difference would come from the build
  // itself.
  const Json first = build();
  const Json second = build();
  EXPECT_EQ(canonical_json(without_export_time(first)),
            canonical_json(without_export_time(second)));
}

TEST_F(ShowdownArchiveTest, SaveMembersThatArePrivateNeverReachTheArchive) {
  // The game's saves carry account ids, display names and faced run ids; the
  // capture engine sanitizes them, so a real Showdown passes the scan.
  journal_.play(ShowdownScript{.days = 3, .end_run = true});
  journal_.summarize_all_days();
  // "no failure" is what failure_of returns when the action did not throw.
  EXPECT_EQ(build_failure(), "no failure");
}

// The steps share one journal. Notes 1 and 2 are deleted after their check so that the next build
// cannot stop at an old finding; note 3 is harmless and stays, and note 4 stays to compete with
// the key planted in the recap.
TEST_F(ShowdownArchiveTest, PrivacyFindingsStopTheBuild) {
  journal_.play(ShowdownScript{.days = 2});
  journal_.summarize_all_days();
  // Without a build that passes at the start, the failures below could have another cause.
  ASSERT_EQ(build_failure(), "no failure");

  // The key is matched without regard to case but reported as it is written, here with a capital
  // T.
  journal_.add("note:1", "showdown_state_changed", 1, J(R"({"changed":{"Token":"abc"}})"));
  EXPECT_EQ(build_failure(), "ValueError: Archive contains a private field (Token)");
  journal_.sql("DELETE FROM events WHERE event_key LIKE '%:note:1'");

  // The doubled backslashes are JSON escapes inside a raw string, so the value holds single ones.
  // The message names the rule and leaves out the path.
  journal_.add("note:2", "showdown_state_changed", 1,
               J(R"({"where":["C:\\Users\\Someone\\Documents"]})"));
  EXPECT_EQ(build_failure(), "ValueError: Archive contains a private field (local account path)");
  journal_.sql("DELETE FROM events WHERE event_key LIKE '%:note:2'");

  // The same folders with forward slashes are not taken for a local account path.
  journal_.add("note:3", "showdown_state_changed", 1,
               J(R"({"where":"C:/Users/Someone/Documents"})"));
  EXPECT_EQ(build_failure(), "no failure");

  // A key in the record comes before a path in a later lifecycle event.
  journal_.add("note:4", "showdown_state_changed", 1, J(R"({"where":"D:\\Games\\Accounts\\me"})"));
  EXPECT_EQ(build_failure(), "ValueError: Archive contains a private field (local account path)");
  // Starts from the stored recap, so everything except durationMs stays valid and the build gets
  // as far as the scan.
  Json recap = parse_json(open_plain_connection(journal_.database())
                              .query_one("SELECT payload_json FROM battle_summaries WHERE day = 1")
                              ->text("payload_json"));
  // durationMs is passed on to the day record as it is, which carries the planted key into the
  // record part of the archive.
  recap.set("durationMs", J(R"({"Device_ID": "d-1"})"));
  journal_.store_summary(1, recap);
  EXPECT_EQ(build_failure(), "ValueError: Archive contains a private field (Device_ID)");

  // The record alone is not scanned.
  EXPECT_EQ(
      failure_of([&] { build_showdown(journal_.database(), journal_.data_dir(), journal_.id()); }),
      "no failure");
}

TEST(FindSensitiveValueTest, WalksInWritingOrderAndStopsAtTheFirstFinding) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  // Key names must match as a whole: "Token" is found but "tokens" is not. A path needs a drive
  // letter, backslashes and a users or accounts folder with something after it, so "C:\Users"
  // alone passes. The Kelvin sign literals are split because the e after the last hex escape would
  // otherwise be read as one more hex digit.
  const std::vector<Case> cases = {
      {R"({"a": 1, "b": [true, null, 2.5, "plain"]})", std::nullopt},
      {R"({"Token": 1})", "Token"},
      {R"({"RUN_ID": null})", "RUN_ID"},
      {R"({"_local_owner_user_id": 1})", "_local_owner_user_id"},
      {R"({"tokens": 1, "runid": 2, "user": 3})", std::nullopt},
      {R"(["C:\\Users\\Someone\\Documents"])", "local account path"},
      {R"("c:\\USERS\\x")", "local account path"},
      {R"({"p": "E:\\steam\\userdata\\accounts\\12\\save"})", "local account path"},
      {R"({"p": "C:/Users/Someone/Documents"})", std::nullopt},
      {R"({"p": "C:\\Users"})", std::nullopt},
      {R"({"p": "\\\\server\\users"})", std::nullopt},
      // Keys are never tested against the path rule.
      {R"({"C:\\Users\\x\\": 1})", std::nullopt},
      // Depth first, in writing order: the value of "a" before the key "email".
      {R"({"a": {"b": ["x", {"secret": 1}]}, "email": 2})", "secret"},
      {R"({"a": "C:\\Users\\me\\f", "password": 1})", "local account path"},
      {R"({"z": [{"y": [{"Faced_User_IDs": []}]}]})", "Faced_User_IDs"},
      // The Kelvin sign lower-cases to "k".
      {"{\"to\xe2\x84\xaa"
       "en\": 1}",
       "to\xe2\x84\xaa"
       "en"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_sensitive_value(J(c.json)), c.expected) << c.json;
  }
}

TEST(LifecycleEventIdTest, IsTheFirst24HexCharactersOfTheKeysDigest) {
  // A fixed value, the start of the well-known SHA-256 of "abc", so the test does not rest on the
  // project's own digest code alone. The second case has a two-byte UTF-8 character in the key.
  EXPECT_EQ(lifecycle_event_id("abc"), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(lifecycle_event_id("showdown-x:pre-battle:1:\xc3\xa9"),
            sha256_bytes("showdown-x:pre-battle:1:\xc3\xa9").substr(0, 24));
}

}  // namespace
}  // namespace dl
