// The varied history is a journal the recorder could have written: every
// payload canonical, every digest the digest of what it names, every key of
// its own Showdown, every time within the Showdown's span, the unfinished
// copies without anything of an end, and each copy's archive built whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "archive/showdown_archive.h"
#include "common/json.h"
#include "common/time.h"
#include "journal/data_layout.h"
#include "journal/database.h"
#include "replay/replay.h"
#include "tests/support/test_support.h"
#include "tools/history/recorded_history.h"

namespace dl {
namespace {

// Walks the journal one Showdown at a time. The row's span, latest day and status are read first,
// then its events, snapshots, summaries, replay jobs and evidence files are held against them.
// What the events and summaries yield finally decides whether an archive is built for it.
TEST(VariedHistory, EveryRowIsOneTheRecorderCouldHaveWritten) {
  test::ScratchDir dir;
  const auto data_dir = dir.path() / "data";
  const auto made =
      history::add_varied_history(data_dir, 150, 31, history::EvidenceCopies::hard_linked);
  ASSERT_EQ(made.size(), 150U);
  Database db = open_plain_connection(database_path(data_dir));

  // Counts Showdowns by status. Looking up a status that did not occur gives 0, so the checks at
  // the end fail plainly when one is absent.
  std::map<std::string, int> statuses;
  std::set<std::string> archived;  // one copy of each status and outcome is built
  for (const Row& showdown : db.query("SELECT * FROM showdowns ORDER BY id")) {
    const std::int64_t id = showdown.integer("id");
    const std::string archive_id = showdown.text("archive_showdown_id");
    SCOPED_TRACE(archive_id);
    // Times are parsed before they are compared, so the order is that of the moments and not of
    // their text.
    const SystemTime first_seen = parse_utc(showdown.text("first_seen_at"));
    const SystemTime last_seen = parse_utc(showdown.text("last_seen_at"));
    const std::int64_t latest_day = showdown.integer("latest_day");
    const bool ended = showdown.text("status") == "complete";
    ++statuses[showdown.text("status")];
    EXPECT_LE(first_seen, last_seen);

    // Stays empty unless a `showdown_ended` event is found. The check after the event loop and the
    // kind of archive both depend on it.
    std::optional<std::string> outcome;
    for (const Row& event :
         db.query("SELECT * FROM events WHERE showdown_id = ? ORDER BY id", {id})) {
      const std::string& payload = event.text("payload_json");
      // Parsing the payload and writing it again must give the stored text exactly, so a stray
      // space or a different member order fails.
      EXPECT_EQ(canonical_json(parse_json(payload)), payload) << event.text("event_key");
      // The colon belongs to the check: without it, an id that merely begins with this one would
      // pass too.
      EXPECT_TRUE(event.text("event_key").starts_with(archive_id + ":"));
      const SystemTime at = parse_utc(event.text("observed_at"));
      EXPECT_LE(first_seen, at);
      EXPECT_LE(at, last_seen);
      // An event may have no day, and then there is nothing to compare.
      if (const auto day = event.optional_integer("day")) EXPECT_LE(*day, latest_day);
      const std::string& type = event.text("event_type");
      if (type == "showdown_ended") {
        const Json terminal = parse_json(payload);
        outcome = terminal.get("outcome").as_string();
        EXPECT_EQ(terminal.get("day"), Json(static_cast<long long>(latest_day)));
      }
      if (!ended) {
        EXPECT_NE(type, "showdown_ended");
        EXPECT_NE(type, "capture_gap");
        EXPECT_EQ(event.text("event_key").find(":terminal:"), std::string::npos);
      }
    }
    // Holds in both directions: a complete Showdown without an end event fails, and so does an end
    // event on an unfinished one.
    EXPECT_EQ(ended, outcome.has_value());

    for (const Row& snapshot : db.query("SELECT * FROM snapshots WHERE showdown_id = ?", {id})) {
      const Json payload = parse_json(snapshot.text("payload_json"));
      EXPECT_EQ(canonical_json(payload), snapshot.text("payload_json"));
      EXPECT_EQ(canonical_digest(payload), snapshot.text("content_sha256"));
      EXPECT_LE(snapshot.integer("day"), latest_day);
    }
    std::int64_t summaries = 0;
    for (const Row& summary :
         db.query("SELECT * FROM battle_summaries WHERE showdown_id = ?", {id})) {
      ++summaries;
      const Json recap = parse_json(summary.text("payload_json"));
      EXPECT_EQ(canonical_json(recap), summary.text("payload_json"));
      // Recaps have a digest function of their own; `canonical_digest`, used for the snapshots
      // above, is not the one to apply here.
      EXPECT_EQ(recap_digest(recap), summary.text("recap_sha256"));
      EXPECT_LE(summary.integer("day"), latest_day);
      EXPECT_LE(first_seen, parse_utc(summary.text("created_at")));
    }
    for (const Row& job : db.query("SELECT * FROM replay_jobs WHERE showdown_id = ?", {id})) {
      const std::filesystem::path evidence = job.text("evidence_path");
      EXPECT_TRUE(std::filesystem::exists(evidence)) << evidence;
      // The evidence file must lie directly in the folder named after its Showdown, so a copy that
      // still points at another's evidence is caught.
      EXPECT_EQ(evidence.parent_path().filename().string(), archive_id);
      EXPECT_LE(job.integer("day"), latest_day);
    }
    // The iterator throws when the folder is missing, so each Showdown needs an evidence folder,
    // even an unfinished one.
    for (const auto& file :
         std::filesystem::directory_iterator(data_dir / EVIDENCE_FOLDER / archive_id)) {
      const std::string name = file.path().filename().string();
      // Drops the four characters of "day-" and reads the digits that follow, stopping at the
      // first other character: "day-12-x" gives 12. A name without a digit there makes `stoll`
      // throw.
      if (name.starts_with("day-")) EXPECT_LE(std::stoll(name.substr(4)), latest_day) << name;
      if (!ended) EXPECT_EQ(name.find("terminal"), std::string::npos) << name;
    }

    // An archive needs every day replayed (one run of the history keeps a
    // day unreplayed, as a replay that never ran would).
    const std::string kind = showdown.text("status") + "/" + outcome.value_or("");
    // The order of the two conditions matters. With 8 summaries for a latest day of 9, the first
    // is false and the kind is not inserted, so a later Showdown of that kind can still be built.
    // Inserting first would use the kind up without building anything.
    if (summaries == latest_day && archived.insert(kind).second) {
      SCOPED_TRACE(kind);
      const Json archive = build_showdown_archive(database_path(data_dir), data_dir, archive_id);
      EXPECT_EQ(archive.get("showdown").get("showdownId"), Json(archive_id));
      EXPECT_EQ(archive.get("showdown").get("latestObservedDay"),
                Json(static_cast<long long>(latest_day)));
      EXPECT_EQ(archive.get("showdown").get("completionStatus"),
                Json(ended ? "completed" : "in-progress"));
    }
  }
  // Without both statuses present, the branches on `ended` above would have been checked from one
  // side only.
  EXPECT_GT(statuses["complete"], 0);
  EXPECT_GT(statuses["capturing"], 0);
  // Won, lost and an outcome the recorder does not know, each built.
  EXPECT_TRUE(archived.contains("complete/won"));
  EXPECT_TRUE(archived.contains("complete/lost"));
  EXPECT_TRUE(archived.contains("complete/abandoned"));
  // An unfinished Showdown has no outcome, so its kind ends at the slash.
  EXPECT_TRUE(archived.contains("capturing/"));
}

}  // namespace
}  // namespace dl
