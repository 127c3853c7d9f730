/*
 * Builds evidence documents from saves, digests the parts that identify them, and adds the
 * matching events and replay jobs. ensure_prebattle_job chains the steps: the live opponent is
 * compared with the slate file, the outcome becomes the provenance in the pre-battle file, and the
 * input digest then keys both the event and the job. That comparison finds something only after
 * preserve_prefetched_slate has written the slate on this or an earlier pass. The digests leave
 * out the capture time, so equal input gives an equal digest although the documents around it
 * differ.
 */
#include "capture/evidence.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "capture/snapshot.h"
#include "common/sanitize.h"
#include "common/time.h"
#include "failure/failure.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

// Yields the same unpadded form as slate_day, so the text works as a key into the slate's
// opponents as well as in event keys.
std::string day_text(std::int64_t day) { return std::to_string(day); }

// True when anything (file, folder, link) is at the path. Write-once evidence
// is never rewritten, compared or repaired once something is there.
bool something_exists(const fs::path& path) {
  // symlink_status looks at the link itself, so a dangling link counts as something there; the
  // error code keeps a failed look from throwing.
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void write_once(const fs::path& path, const Json& value) {
  if (!something_exists(path)) atomic_write_json(path, value);
}

// A slate member name read as a decimal integer (optional sign, digits).
// Returns the normalized text of a day above 0, or nothing.
std::optional<std::string> slate_day(const std::string& name) {
  std::string_view text = name;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Must precede the digit test, which holds for an empty range: a lone "+" would otherwise pass
  // as a number.
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Dropping leading zeros gives each day one spelling: "+03" and "3" both become "3", while "000"
  // has no other digit and is refused as zero.
  std::size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return std::nullopt;  // zero
  if (negative) return std::nullopt;
  return std::string(text.substr(first));
}

// Ascending order of normalized decimal day texts of any length.
bool day_text_less(const std::string& a, const std::string& b) {
  // Without leading zeros the longer text is the larger number, so "9" sorts before "10", which
  // plain text order would reverse. Nothing is converted, so a day beyond 64 bits still sorts
  // correctly.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

Json player_data(const Json& save) {
  // Works on a sanitized copy; a save that is not an object becomes an empty one so that the two
  // edits below have something to act on. With opponent and slate taken out, a change in either
  // leaves the player side and its digest as they were.
  Json data = sanitize(save);
  if (!data.is_object()) data = Json::object();
  data.set("pending_battle_opponent", Json::object());
  data.erase("prefetched_slate");
  return data;
}

// Must digest the same two members, prepared the same way, as preserve_prebattle_evidence.
// Otherwise one input would get two digests, and with them two event keys and two replay jobs.
std::string prebattle_input_sha256(const Json& player_source, const Json& opponent) {
  return canonical_digest(Json::object({
      {"playerData", player_data(player_source)},
      {"opponentData", sanitize(opponent)},
  }));
}

DigestAndPath preserve_prebattle_evidence(const fs::path& data_dir, const ShowdownRow& showdown,
                                          std::int64_t day, const Json& player_source,
                                          const Json& opponent, const std::string& capture_method,
                                          const std::string& opponent_provenance,
                                          const std::optional<std::string>& known_input_sha256) {
  if (!is_nonempty_object(opponent)) {
    throw Failure(kind::ValueError, "Pre-battle evidence has no opponent");
  }
  // Written once: when the file is there and the digest known, nothing is left to compute.
  fs::path path = prebattle_evidence_path(data_dir, showdown, day);
  // The given digest is passed on unchecked, so it has to belong to this very player source and
  // opponent. When the file is missing, the digest is computed afresh below and the given one goes
  // unused.
  if (known_input_sha256 && something_exists(path)) return {*known_input_sha256, path};
  Json player = player_data(player_source);
  Json opponent_data = sanitize(opponent);
  // Taken before the document is built, because that step moves both values away. Capture method
  // and provenance stay outside the digest, so the same input reached by another route keeps its
  // digest.
  std::string input_sha256 = canonical_digest(Json::object({
      {"playerData", player},
      {"opponentData", opponent_data},
  }));
  Json evidence = Json::object({
      {"schemaVersion", PREBATTLE_EVIDENCE_SCHEMA_VERSION},
      {"showdownId", showdown.archive_showdown_id},
      {"day", day},
      {"capturedAt", utc_now()},
      {"captureMethod", capture_method},
      {"opponentProvenance", opponent_provenance},
      {"playerData", std::move(player)},
      {"opponentData", std::move(opponent_data)},
  });
  // A file already there keeps its first content, while the digest returned is that of the input
  // passed now.
  write_once(path, evidence);
  return {input_sha256, path};
}

fs::path preserve_latest_player_evidence(const fs::path& data_dir, const ShowdownRow& showdown,
                                         std::int64_t day, const Json& current) {
  Json player = player_data(current);
  // Computed while player still holds its data, which the document below takes over by move. It
  // covers the player data alone, so two captures of an unchanged player differ in time and
  // sequence but share this digest.
  std::string player_sha256 = canonical_digest(player);
  Json evidence = Json::object({
      {"schemaVersion", LATEST_PLAYER_EVIDENCE_SCHEMA_VERSION},
      {"sourceStatus", SOURCE_STATUS_LOCAL},
      {"showdownId", showdown.archive_showdown_id},
      {"day", day},
      {"sourceSaveSeq", current.get("save_seq")},
      {"capturedAt", utc_now()},
      {"playerDataSha256", player_sha256},
      {"playerData", std::move(player)},
  });
  fs::path path = latest_player_evidence_path(data_dir, showdown, day);
  atomic_write_json(path, evidence);
  return path;
}

std::optional<fs::path> preserve_prefetched_slate(Database& db, const fs::path& data_dir,
                                                  const ShowdownRow& showdown,
                                                  const Json& current) {
  const Json& slate = current.get("prefetched_slate");
  // A save without a slate is an ordinary case, not a failure: neither file nor event results.
  if (!is_nonempty_object(slate)) return std::nullopt;

  Json opponents = Json::object();
  std::vector<std::string> days;
  for (const auto& [name, value] : slate.as_object()) {
    std::optional<std::string> day = slate_day(name);
    if (!day || !is_nonempty_object(value)) continue;
    // Tested before the entry is set, so a day joins the list once even when two member names
    // normalize to it.
    if (!opponents.contains(*day)) days.push_back(*day);
    // A repeated day (e.g. "3" and "03") keeps its first place and the later value.
    opponents.set(*day, Json::object({
                            {"identity", compact_opponent_identity(value)},
                            {"opponentData", sanitize(value)},
                        }));
  }
  // Reached when no member qualified, as with a slate holding just "0" or names that are not
  // numbers; no empty evidence file is left to block a later, usable slate.
  if (days.empty()) return std::nullopt;

  const Json* complete_value = current.find("slate_prefetch_complete");
  // Counts as complete on a JSON true alone; a missing member, 1 or "true" gives false.
  bool complete = complete_value && complete_value->is_bool() && complete_value->as_bool();
  // The flag is part of the digest, so a slate seen first as partial and later as complete gets a
  // second digest and event key, although the file keeps the first version.
  std::string slate_sha256 = canonical_digest(Json::object({
      {"complete", complete},
      {"opponents", opponents},
  }));
  Json evidence = Json::object({
      {"schemaVersion", SLATE_EVIDENCE_SCHEMA_VERSION},
      {"sourceStatus", SOURCE_STATUS_LOCAL},
      {"showdownId", showdown.archive_showdown_id},
      {"capturedAt", utc_now()},
      {"slateSha256", slate_sha256},
      {"complete", complete},
      {"opponents", std::move(opponents)},
  });
  fs::path path = evidence_dir(data_dir, showdown) / SLATE_EVIDENCE_NAME;
  write_once(path, evidence);

  // Sorting affects the event's day list alone; the file was built from the save's own member
  // order. The days go into JSON from their text, so their length is not limited by a 64-bit
  // integer.
  std::sort(days.begin(), days.end(), day_text_less);
  Json day_numbers = Json::array();
  for (const std::string& day : days) day_numbers.push_back(Json::integer_from_text(day));
  // Filed under day 0 because a slate spans several days. The key ends in the digest, so an
  // unchanged slate gives the same key on a later pass.
  add_event(db, showdown.id, showdown.archive_showdown_id + ":prefetched-slate:" + slate_sha256,
            "opponent_slate_prefetched", 0, "observed", "high",
            Json::object({
                {"complete", complete},
                {"days", std::move(day_numbers)},
                {"slateSha256", slate_sha256},
            }));
  return path;
}

std::optional<std::string> verify_live_opponent_against_slate(Database& db,
                                                              const fs::path& data_dir,
                                                              const ShowdownRow& showdown,
                                                              std::int64_t day,
                                                              const Json& opponent) {
  fs::path path = evidence_dir(data_dir, showdown) / SLATE_EVIDENCE_NAME;
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  Json slate = load_json_file(path);
  // Keys were normalized when the slate was stored, so day 3 finds an entry the save had named
  // "03". The reference points into slate, which has to outlive it.
  const Json& entry = slate.get("opponents").get(day_text(day));
  if (!entry.is_object()) return std::nullopt;

  Json expected = entry.get("identity");
  Json observed = compact_opponent_identity(opponent);
  // Compared before both identities are moved into the digest below. The full opponent data plays
  // no part, so a difference outside the compact identity still counts as a match.
  bool matched = expected == observed;
  std::string comparison_sha256 = canonical_digest(Json::object({
      {"expected", std::move(expected)},
      {"observed", std::move(observed)},
  }));
  std::string kind = matched ? "prefetch-confirmed" : "prefetch-mismatch";
  // Outcome and digest are both in the key, so a day that first mismatches and later matches
  // yields two distinct events.
  add_event(
      db, showdown.id,
      showdown.archive_showdown_id + ":" + kind + ":" + day_text(day) + ":" + comparison_sha256,
      matched ? "opponent_prefetch_confirmed" : "opponent_prefetch_mismatch", day, "observed",
      "high",
      Json::object({
          {"matched", matched},
          {"comparisonSha256", comparison_sha256},
          {"comparedFields", Json(JsonArray{"round", "trainerId", "trinketRefs", "teamSlots"})},
      }));
  return std::string(matched ? "confirmed-by-live-opponent" : "mismatch");
}

Json pre_battle_board_payload(const Json& player_source, const Json& opponent,
                              const std::string& capture_method,
                              const std::string& opponent_provenance) {
  Json player_slots = board_summary(player_source.get("team"), "player");
  Json opponent_slots = board_summary(opponent.get("team"), "opponent");
  return Json::object({
      {"boardOrientations", BOARD_ORIENTATIONS},
      {"captureMethod", capture_method},
      {"opponentProvenance", opponent_provenance},
      {"playerTrainerId", player_source.get("trainer_id")},
      {"opponentTrainerId", opponent.get("trainer_id")},
      {"playerSlots", std::move(player_slots)},
      {"opponentSlots", std::move(opponent_slots)},
  });
}

bool insert_replay_job(Database& db, std::int64_t showdown_id, std::int64_t day,
                       const std::string& input_sha256, const std::string& status,
                       const fs::path& evidence_path) {
  std::string now = utc_now();
  // OR IGNORE leaves an existing job untouched, including its status: a job already released is
  // not set back to waiting when the same input is seen again. The changed row count tells the two
  // cases apart.
  return db.execute(
             "INSERT OR IGNORE INTO replay_jobs (showdown_id, day, input_sha256, status, "
             "evidence_path, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
             {showdown_id, day, input_sha256, status, evidence_path.string(), now, now}) > 0;
}

DigestAndPath ensure_prebattle_job(Database& db, const fs::path& data_dir,
                                   const ShowdownRow& showdown, std::int64_t day,
                                   const Json& source, const std::string& capture_method,
                                   const std::optional<std::string>& known_input_sha256) {
  const Json& opponent = source.get("pending_battle_opponent");
  if (!is_nonempty_object(opponent)) {
    throw Failure(kind::ValueError, "Pre-battle source has no opponent");
  }
  // Runs before the evidence is written because its outcome is stored there as provenance. Without
  // a slate entry for the day, the fallback text says the opponent was seen live and not
  // cross-checked.
  std::string provenance = verify_live_opponent_against_slate(db, data_dir, showdown, day, opponent)
                               .value_or("live-pending-opponent");
  auto [input_sha256, path] = preserve_prebattle_evidence(
      data_dir, showdown, day, source, opponent, capture_method, provenance, known_input_sha256);
  add_event(db, showdown.id,
            showdown.archive_showdown_id + ":pre-battle:" + day_text(day) + ":" + input_sha256,
            "pre_battle_board", day, "observed", "high",
            pre_battle_board_payload(source, opponent, capture_method, provenance));
  // The status text has to equal WAITING in capture/observe.cpp, whose updates release jobs by
  // that exact value.
  insert_replay_job(db, showdown.id, day, input_sha256, "waiting-for-post-battle", path);
  return {input_sha256, path};
}

DigestAndPath preserve_terminal_evidence(const fs::path& data_dir, const ShowdownRow& showdown,
                                         const Json& terminal, const std::string& source_sha256,
                                         const std::string& source_status) {
  // Covers the terminal record alone; the journal digest and source status go into the document
  // without changing what is returned.
  std::string terminal_sha256 = canonical_digest(terminal);
  Json evidence = Json::object({
      {"schemaVersion", TERMINAL_EVIDENCE_SCHEMA_VERSION},
      {"sourceStatus", source_status},
      {"showdownId", showdown.archive_showdown_id},
      {"capturedAt", utc_now()},
      {"sourceJournalSha256", source_sha256},
      {"terminal", terminal},
  });
  fs::path path = evidence_dir(data_dir, showdown) / TERMINAL_EVIDENCE_NAME;
  write_once(path, evidence);
  return {terminal_sha256, path};
}

std::size_t remove_stale_evidence_temporaries(const std::filesystem::path& data_dir,
                                              std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code error;
  // Read from the file clock, the one last_write_time uses, so the two can be subtracted.
  const auto now = fs::file_time_type::clock::now();
  // A missing evidence folder sets the error and ends the loop at once, giving 0.
  for (fs::directory_iterator showdown(data_dir / EVIDENCE_FOLDER, error), end;
       !error && showdown != end; showdown.increment(error)) {
    std::error_code inner;
    if (!showdown->is_directory(inner)) continue;
    for (fs::directory_iterator file(showdown->path(), inner); !inner && file != end;
         file.increment(inner)) {
      // Separate from the folder's error code, so one file that cannot be examined is skipped
      // without ending the walk through its folder.
      std::error_code look;
      if (file->path().extension() != ".tmp" || !file->is_regular_file(look)) continue;
      const auto written = file->last_write_time(look);
      // With the default of 60 seconds a file 20 seconds old stays, and so does one dated in the
      // future, whose age is negative.
      if (look || now - written < min_age) continue;
      if (fs::remove(file->path(), look)) ++removed;
    }
  }
  return removed;
}

}  // namespace dl
