/*
 * Runs one observation pass: reads the current and backup save, checks and condenses them without
 * the journal, then writes snapshot, events, replay jobs and evidence. With an ObservationMemo,
 * saves and prepared results carry over from pass to pass, so unchanged files are not prepared
 * again. The stage picks the replay step: "pre-battle-ready" ensures a waiting job, "post-battle"
 * releases it, and recover_advanced_day_jobs releases those still waiting from earlier days. Apart
 * from the sighting, rows are committed together at the end, while evidence files are written at
 * once, so a failed pass can leave files without rows.
 */
#include "capture/observe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "capture/evidence.h"
#include "capture/save_files.h"
#include "capture/snapshot.h"
#include "common/digest.h"
#include "common/time.h"
#include "failure/failure.h"

namespace fs = std::filesystem;

namespace dl {
namespace {

// Has to match the status ensure_prebattle_job inserts; with another text, no job would be found
// for release.
constexpr const char* WAITING = "waiting-for-post-battle";
constexpr std::size_t SKIPPED_DETAIL_CHARS = 1000;
constexpr const char* STATE_CHANGE_UNRESOLVED =
    "State changes are observed; refresh, purchase, sale, merge, and movement semantics are not "
    "inferred";
constexpr const char* REWARD_UNRESOLVED = "No unique selected option was statically observable";

// An integer that fits the journal's INTEGER columns.
std::optional<std::int64_t> fitting_integer(const Json& value) {
  // JSON integers can exceed 64 bits, so being an integer is not enough; one that does not fit
  // gives nothing instead of a cut value.
  if (!value.is_integer() || !value.as_integer().fits()) return std::nullopt;
  return value.as_integer().value;
}

std::string seq_text(std::int64_t value) { return std::to_string(value); }

// The previous value plus one, for the post-battle victory test; nothing when
// the backup holds something that is not a number.
std::optional<Json> plus_one(const Json* value) {
  if (value == nullptr) return Json(0);  // a backup without wins counts as -1
  if (auto integer = fitting_integer(*value)) {
    // Adding one to the largest value would overflow a signed integer, which is undefined.
    if (*integer == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return Json(static_cast<long long>(*integer + 1));
  }
  if (value->is_float()) return Json(value->as_float() + 1.0);
  return std::nullopt;
}

// Both sides have to be numbers; the callers test the types before they compare.
bool greater(const Json& a, const Json& b) { return compare_numbers(a, b) > 0; }
bool less(const Json& a, const Json& b) { return compare_numbers(a, b) < 0; }

std::string post_battle_result(const Json& current, const Json& backup) {
  // A victory needs exactly one more win than the backup: 3 to 4 counts, 3 to 5 does not and falls
  // through to the lives. A backup without wins expects 0. Wins come first, so a save with one
  // more win and fewer lives is still a victory.
  std::optional<Json> expected_wins = plus_one(backup.find("wins"));
  const Json* current_wins = current.find("wins");
  if (expected_wins && current_wins && *current_wins == *expected_wins) return "victory";
  const Json& current_lives = current.get("lives");
  const Json& backup_lives = backup.get("lives");
  if (current_lives.is_integer() && backup_lives.is_integer() &&
      less(current_lives, backup_lives)) {
    return "defeat";
  }
  return "unknown";
}

std::string next_day_result(const Json& wins_before, const Json& wins_after,
                            const Json& lives_before, const Json& lives_after) {
  // Accepts a rise of any size, unlike the post-battle test, because several battles can lie
  // between the two saves: wins going from 2 to 4 count as a victory. Equal wins and equal lives
  // give "unknown".
  if (wins_before.is_integer() && wins_after.is_integer() && greater(wins_after, wins_before)) {
    return "victory";
  }
  if (lives_before.is_integer() && lives_after.is_integer() && less(lives_after, lives_before)) {
    return "defeat";
  }
  return "unknown";
}

const char* confidence_of(const std::string& result) {
  return result == "unknown" ? "low" : "high";
}

// The day an event history entry belongs to: its own day truncated to an
// integer when it is a number that fits, else the pass's day.
std::int64_t entry_day(const Json& value, std::int64_t pass_day) {
  if (auto integer = fitting_integer(value)) return *integer;
  if (value.is_float()) {
    // 3.9 becomes 3. The bounds lie just inside the 64-bit range, since converting a double beyond
    // it is undefined; infinity, NaN and larger values fall back to the pass's day.
    double truncated = std::trunc(value.as_float());
    if (std::isfinite(truncated) && truncated >= -9.2e18 && truncated <= 9.2e18) {
      return static_cast<std::int64_t>(truncated);
    }
  }
  return pass_day;
}

// The text elements of a trinket list; anything else (also a list that is not
// an array) contributes nothing.
std::vector<std::string> trinket_texts(const Json& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const Json& element : value.as_array()) {
    if (element.is_string()) texts.push_back(element.as_string());
  }
  return texts;
}

// Trinkets the current save holds more often than the backup, each repeated by
// its surplus, in order of first occurrence in the current save.
std::vector<std::string> added_trinkets(const Json& backup, const Json& current) {
  // Counts matter because a trinket can be held twice. With a backup of A, B and a current list of
  // B, A, B, C the order is B, A, C and the surpluses are 1, 0 and 1, so the result is B, C. Lost
  // trinkets are not reported.
  std::map<std::string, long> before;
  for (const std::string& t : trinket_texts(backup.get("trinket_ids"))) ++before[t];
  std::vector<std::string> order;
  std::map<std::string, long> after;
  for (const std::string& t : trinket_texts(current.get("trinket_ids"))) {
    // The old count is what gets tested, so a name joins the order at its first occurrence.
    if (after[t]++ == 0) order.push_back(t);
  }
  std::vector<std::string> added;
  for (const std::string& t : order) {
    // Looking up a name the backup lacks creates a count of 0, which makes its whole current count
    // surplus.
    for (long surplus = after[t] - before[t]; surplus > 0; --surplus) added.push_back(t);
  }
  return added;
}

void record_event_choices(Database& db, const ShowdownRow& showdown, const Json& current,
                          std::int64_t day) {
  const Json history = compact_event_history(current.get("event_history"));
  const JsonArray& entries = history.as_array();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const Json& entry = entries[index];
    // The history is walked in full on each pass. Index plus digest gives an entry the same key as
    // long as it keeps its place and content, and keeps two identical choices at different places
    // apart.
    add_event(db, showdown.id,
              showdown.archive_showdown_id + ":event-choice:" + std::to_string(index) + ":" +
                  canonical_digest(entry),
              "event_choice_observed", entry_day(entry.get("day"), day), "observed", "high", entry);
  }
}

void record_reward_choice(Database& db, const ShowdownRow& showdown, const Json& current,
                          const Json& backup, const Json& backup_reward, std::int64_t day,
                          std::int64_t save_seq) {
  // Refers into backup_reward, which stays unchanged; the members below are set on a copy. The
  // options have to be an array, since the search goes straight into it.
  const Json& options = backup_reward.get("options");
  std::vector<std::string> matches;
  for (const std::string& trinket : added_trinkets(backup, current)) {
    if (std::find(options.as_array().begin(), options.as_array().end(), Json(trinket)) !=
        options.as_array().end()) {
      matches.push_back(trinket);
    }
  }
  // Exactly one gained trinket among the options is taken as the choice. None, or two at once,
  // leaves the selection null and explains that in "unresolved", with the confidence lowered to
  // medium.
  bool selected = matches.size() == 1;
  Json payload = backup_reward;
  payload.set("selectedOption", selected ? Json(matches.front()) : Json());
  payload.set("selectionEvidence", selected ? Json("trinket-list-delta") : Json());
  payload.set("unresolved", selected ? Json() : Json(REWARD_UNRESOLVED));
  add_event(db, showdown.id,
            showdown.archive_showdown_id + ":reward-choice:" + std::to_string(day) + ":" +
                seq_text(save_seq) + ":" + canonical_digest(payload),
            "reward_choice_observed", day, "observed", selected ? "high" : "medium", payload);
}

void record_state_change(Database& db, const ShowdownRow& showdown, const Json& current,
                         const Json& backup, std::int64_t day, std::int64_t save_seq) {
  Json changes = changed_fields(compact_shop_state(backup), compact_shop_state(current));
  if (changes.size() == 0) return;
  // Across a change of round the differences would mix two days, so none are recorded.
  if (!(current.get("round") == backup.get("round"))) return;
  const Json* backup_seq = backup.find("save_seq");
  Json before_seq = backup_seq ? *backup_seq : Json(0);
  // A backup save_seq that is not a number cannot be ordered: no change is claimed.
  if (!before_seq.is_number() || !greater(Json(static_cast<long long>(save_seq)), before_seq)) {
    return;
  }
  // The event states what differs and leaves "action" null: the saves show a before and an after,
  // not the steps between them.
  Json payload = Json::object({
      {"saveSeqBefore", backup.get("save_seq")},
      {"saveSeqAfter", static_cast<long long>(save_seq)},
      {"changes", std::move(changes)},
      {"action", nullptr},
      {"unresolved", STATE_CHANGE_UNRESOLVED},
  });
  add_event(db, showdown.id,
            showdown.archive_showdown_id + ":showdown-state-change:" + std::to_string(day) + ":" +
                seq_text(save_seq) + ":" + canonical_digest(payload),
            "showdown_state_changed", day, "observed", "high", payload);
}

// Stage "post-battle": make sure the day has a job, record the result and
// release the day's waiting jobs. Returns the replay status of the pass.
Json handle_post_battle(Database& db, const fs::path& data_dir, const ShowdownRow& showdown,
                        const Json& current, const Json& backup, std::int64_t day,
                        std::int64_t save_seq) {
  // Asked before the recovery below, which adds a job itself and would make the answer true on
  // every pass.
  bool had_job = db.query_one("SELECT 1 FROM replay_jobs WHERE showdown_id = ? AND day = ? LIMIT 1",
                              {showdown.id, day})
                     .has_value();
  if (!had_job) {
    // The battle was over before a pass caught its opponent, so the backup serves as the
    // pre-battle source. If it holds no pending opponent, this throws and the pass ends without
    // its commit.
    ensure_prebattle_job(db, data_dir, showdown, day, backup, "post-battle-backup-recovery");
  }
  std::string result = post_battle_result(current, backup);
  // The key holds day and sequence but not the result, so one save stands for one result event,
  // however often it is seen.
  add_event(db, showdown.id,
            showdown.archive_showdown_id + ":round-result:" + std::to_string(day) + ":" +
                seq_text(save_seq),
            "round_result", day, "observed", confidence_of(result),
            Json::object({
                {"result", result},
                {"wins", current.get("wins")},
                {"lives", current.get("lives")},
            }));
  // Restricted to waiting jobs, so one that has moved on is not put back to "ready". A job created
  // just above is released here in the same pass.
  std::int64_t released = db.execute(
      "UPDATE replay_jobs SET status = 'ready', updated_at = ? "
      "WHERE showdown_id = ? AND day = ? AND status = ?",
      {utc_now(), showdown.id, day, std::string(WAITING)});
  if (released > 0) return "ready";
  // Says that the day had a job and none was waiting; the job's actual status is not looked at.
  if (had_job) return "complete";
  return nullptr;
}

}  // namespace

Json changed_fields(const Json& before, const Json& after) {
  // Names come from both sides, so fields that appeared or vanished are found too. The set visits
  // a shared name once and in sorted order.
  std::set<std::string> names;
  for (const Json* side : {&before, &after}) {
    if (!side->is_object()) continue;
    for (const auto& member : side->as_object()) names.insert(member.first);
  }
  Json changes = Json::object();
  for (const std::string& name : names) {
    const Json& a = before.get(name);
    const Json& b = after.get(name);
    if (a == b) continue;
    changes.set(name, Json::object({{"before", a}, {"after", b}}));
  }
  return changes;
}

void record_progress_events(Database& db, const ShowdownRow& showdown, const Json& current,
                            const Json& backup, std::int64_t day, std::int64_t save_seq) {
  record_event_choices(db, showdown, current, day);

  Json current_reward = compact_reward(current.get("pending_reward"));
  if (!current_reward.is_null()) {
    add_event(db, showdown.id,
              showdown.archive_showdown_id + ":reward-options:" + std::to_string(day) + ":" +
                  canonical_digest(current_reward),
              "reward_options_observed", day, "observed", "high", current_reward);
  }

  Json backup_reward = compact_reward(backup.get("pending_reward"));
  // The backup still offers a reward and the current save does not, so a choice was made in
  // between. While the offer is open, the options event above is what gets recorded.
  if (!backup_reward.is_null() && current_reward.is_null()) {
    record_reward_choice(db, showdown, current, backup, backup_reward, day, save_seq);
  }

  record_state_change(db, showdown, current, backup, day, save_seq);
}

std::vector<std::int64_t> recover_advanced_day_jobs(Database& db, const ShowdownRow& showdown,
                                                    const Json& current, std::int64_t current_day) {
  // Strictly earlier days: the current day's job is left to the post-battle step. The rows are
  // fetched in full before the loop updates the same table.
  std::vector<Row> jobs = db.query(
      "SELECT id, day FROM replay_jobs WHERE showdown_id = ? AND status = ? AND day < ? "
      "ORDER BY day, id",
      {showdown.id, std::string(WAITING), current_day});
  std::vector<std::int64_t> days;
  for (const Row& job : jobs) {
    std::int64_t job_day = job.integer("day");
    // The latest snapshot of the job's day is the last known state before its result, and so the
    // base for the comparison.
    std::optional<Row> snapshot = db.query_one(
        "SELECT payload_json FROM snapshots WHERE showdown_id = ? AND day = ? "
        "ORDER BY id DESC LIMIT 1",
        {showdown.id, job_day});
    // With nothing to compare, the job stays waiting and is tried again on a later pass.
    if (!snapshot) continue;
    Json before = parse_json(snapshot->text("payload_json"));
    Json wins_before = before.get("wins");
    Json lives_before = before.get("lives");
    Json wins_after = current.get("wins");
    Json lives_after = current.get("lives");
    std::string result = next_day_result(wins_before, wins_after, lives_before, lives_after);
    // Marked "derived" because the result is inferred from a later day. A job of day 3 seen on day
    // 5 gets a key ending in "round-result:3:next-day:5", which keeps it apart from a result
    // observed after the battle.
    add_event(db, showdown.id,
              showdown.archive_showdown_id + ":round-result:" + std::to_string(job_day) +
                  ":next-day:" + std::to_string(current_day),
              "round_result", job_day, "derived", confidence_of(result),
              Json::object({
                  {"result", result},
                  {"winsBefore", wins_before},
                  {"winsAfter", wins_after},
                  {"livesBefore", lives_before},
                  {"livesAfter", lives_after},
                  {"captureMethod", "next-day-state-delta"},
                  {"observedNextDay", static_cast<long long>(current_day)},
              }));
    // Released even when the result is "unknown": the replay input is already preserved, and the
    // outcome is recorded beside it.
    db.execute(
        "UPDATE replay_jobs SET status = 'ready', updated_at = ?, last_error = NULL "
        "WHERE id = ?",
        {utc_now(), job.integer("id")});
    // Every released job reports its day, so two jobs of one day list it twice.
    days.push_back(job_day);
  }
  return days;
}

SavePair read_save_pair(const fs::path& userdata_dir, const StableReadWait& wait) {
  SavePair pair;
  // Saves passed over in the search are collected as failures and reported later as one health
  // event. The backup path is derived from the save chosen here.
  pair.current_path = latest_save(userdata_dir, &pair.skipped);
  pair.backup_path = backup_save_path(pair.current_path);
  pair.current =
      read_stable_json(pair.current_path, STABLE_READ_ATTEMPTS, STABLE_READ_DELAY_SECONDS, wait);
  pair.backup =
      read_stable_json(pair.backup_path, STABLE_READ_ATTEMPTS, STABLE_READ_DELAY_SECONDS, wait);
  return pair;
}

PreparedObservation prepare_observation(const SavePair& pair) {
  std::string current_run = require_game_session_id(pair.current);
  std::string backup_run = require_game_session_id(pair.backup);
  // The two files are read one after the other, so they can belong to different runs; comparing
  // such a pair would invent wins, losses and changes.
  if (current_run != backup_run) {
    throw Failure(kind::ValueError, "Current and backup saves refer to different Showdowns");
  }
  std::optional<std::int64_t> day = fitting_integer(pair.current.get("round"));
  std::optional<std::int64_t> save_seq = fitting_integer(pair.current.get("save_seq"));
  // Day 0 is accepted as a Showdown that has not reached a battle. Later code builds keys and rows
  // from both numbers without testing them again.
  if (!day || *day < 0 || *day > MAX_DAY || !save_seq) {
    throw Failure(kind::ValueError, "Save has invalid day or save sequence");
  }
  PreparedObservation prepared;
  prepared.fingerprint = source_run_fingerprint(current_run);
  prepared.day = *day;
  prepared.save_seq = *save_seq;
  prepared.snapshot = normalized_snapshot(pair.current, pair.backup);
  prepared.stage = prepared.snapshot.get("stage").as_string();
  prepared.snapshot_json = canonical_json(prepared.snapshot);
  // Hashes the very text stored as payload_json, so a stored row can be checked against its
  // content_sha256.
  prepared.snapshot_sha256 = sha256_bytes(prepared.snapshot_json);
  // Computed here so that passes over unchanged saves can reuse it from the memo. Without an
  // opponent it stays empty, and ensure_prebattle_job then reports the missing opponent.
  if (prepared.stage == "pre-battle-ready" && *day > 0 &&
      is_nonempty_object(pair.current.get("pending_battle_opponent"))) {
    prepared.prebattle_input_sha256 =
        prebattle_input_sha256(pair.current, pair.current.get("pending_battle_opponent"));
  }
  return prepared;
}

namespace {

// Everything a pass writes, left uncommitted in `db`; returns the result.
Json write_observation(Database& db, const ObserveArgs& args, const SavePair& pair,
                       const PreparedObservation& prepared) {
  const Json& current = pair.current;
  const Json& backup = pair.backup;
  const std::int64_t day = prepared.day;
  const std::int64_t save_seq = prepared.save_seq;

  // Comes first because the rows below carry its id and their keys begin with its archive id.
  ShowdownRow showdown = ensure_showdown(db, prepared.fingerprint, day, args.steam_build,
                                         args.exe_sha256, args.pack_sha256);

  bool inserted = db.execute(
                      "INSERT OR IGNORE INTO snapshots (showdown_id, captured_at, save_seq, day, "
                      "stage, content_sha256, payload_json) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {showdown.id, utc_now(), save_seq, day, prepared.stage,
                       prepared.snapshot_sha256, prepared.snapshot_json}) > 0;
  // A snapshot already in the journal skips both writers. The slate has to be preserved before the
  // pre-battle step further down, which compares the live opponent with that file.
  if (inserted) {
    preserve_latest_player_evidence(args.data_dir, showdown, day, current);
    preserve_prefetched_slate(db, args.data_dir, showdown, current);
  }

  // Day 0, day 1 and later days each have their own event. The key leaves out the day, so days 2
  // and 7 share the key of "showdown_resumed".
  const char* first_seen = day == 0   ? "showdown_initialized"
                           : day == 1 ? "showdown_started"
                                      : "showdown_resumed";
  add_event(db, showdown.id, showdown.archive_showdown_id + ":" + first_seen, first_seen, day,
            "observed", "high", Json::object({{"firstObservedDay", static_cast<long long>(day)}}));

  Json recovered = Json::array();
  // Day 0 has no battle behind it, so there is no progress to record and no earlier job to
  // recover.
  if (day > 0) {
    record_progress_events(db, showdown, current, backup, day, save_seq);
    for (std::int64_t recovered_day : recover_advanced_day_jobs(db, showdown, current, day)) {
      recovered.push_back(static_cast<long long>(recovered_day));
    }
  }

  // Stays null for a stage that neither branch below handles.
  Json replay_status;
  if (day == 0) {
    replay_status = "not-applicable";
  } else if (prepared.stage == "pre-battle-ready") {
    ensure_prebattle_job(db, args.data_dir, showdown, day, current, "current-save",
                         prepared.prebattle_input_sha256);
    replay_status = WAITING;
  } else if (prepared.stage == "post-battle") {
    replay_status = handle_post_battle(db, args.data_dir, showdown, current, backup, day, save_seq);
  }

  // Independent of whether the snapshot was new, so a save that keeps being skipped is reported
  // again on later passes.
  if (!pair.skipped.empty()) {
    std::string detail;
    for (const Failure& failure : pair.skipped) {
      detail += (detail.empty() ? "" : "; ") + failure_text(failure);
    }
    add_health_event(db, "error", "save-file-skipped", cut_text(detail, SKIPPED_DETAIL_CHARS));
  }
  // Tied to a new snapshot; an idle pass therefore adds no row here and can still count as one
  // that wrote the sighting alone.
  if (inserted) {
    add_health_event(db, "info", "capture-ok",
                     "day=" + std::to_string(day) + ";stage=" + prepared.stage +
                         ";sha=" + prepared.snapshot_sha256);
  }
  return Json::object({
      {"status", "ok"},
      {"showdownId", showdown.archive_showdown_id},
      {"day", static_cast<long long>(day)},
      {"stage", prepared.stage},
      {"snapshotInserted", inserted},
      {"snapshotSha256", prepared.snapshot_sha256},
      {"replayStatus", std::move(replay_status)},
      {"recoveredAdvancedDays", std::move(recovered)},
      {"database", args.database.string()},
  });
}

// Reads one save of the pair into `value` unless it is the file version
// read last time; returns whether its bytes changed.
bool refresh_save(const fs::path& path, ObservationMemo::SaveFile& file, Json& value,
                  const StableReadWait& wait, std::chrono::milliseconds settle_time) {
  // Taken before the read: the bytes read are then at least as new as it.
  const std::optional<platform::FileIdentity> identity = settled_identity(path, settle_time);
  // Skipping the read takes an identity now, one from the last read, and bytes to go with it; if
  // one is missing, the file is read.
  if (identity && file.identity && !file.bytes.empty() &&
      same_file_version(*identity, *file.identity)) {
    return false;
  }
  // Cleared before the read, so a read that throws leaves no identity standing for bytes that were
  // not obtained.
  file.identity.reset();
  const bool changed = refresh_stable_json(path, file.bytes, value, STABLE_READ_ATTEMPTS,
                                           STABLE_READ_DELAY_SECONDS, wait);
  // If the file changed during the read, this older identity will not match next time, and the
  // file is read again.
  file.identity = identity;
  return changed;
}

}  // namespace

Json record_observation(const ObserveArgs& args, const SavePair& pair,
                        const PreparedObservation& prepared, KeptJournal* kept,
                        bool* only_sighting) {
  std::optional<Database> opened;
  // A kept connection is used as it is and stays open; without one, a connection is opened for
  // this pass and closed after the commit.
  Database& db =
      kept ? kept->connection() : opened.emplace(connect_database(args.database, args.meta));
  Json result = write_observation(db, args, pair, prepared);
  // ensure_showdown has committed the sighting on its own; the rest of a
  // pass that wrote nothing else changed no row.
  if (only_sighting != nullptr) *only_sighting = db.uncommitted_row_changes() == 0;
  // Has to follow the row count above, which covers changes not yet committed.
  db.commit();
  if (opened) opened->close();
  return result;
}

bool read_observation(const ObserveArgs& args, const StableReadWait& wait, ObservationMemo& memo) {
  SavePair& pair = memo.pair;
  try {
    // Collected locally because the memo may be reset below, which would wipe failures stored in
    // it directly.
    std::vector<Failure> skipped;
    const fs::path current_path = latest_save(args.userdata_dir, &skipped);
    // Another file is now the latest, so bytes, identities and prepared results of the old one no
    // longer apply. The reference pair stays valid, since the reset assigns into the same object.
    if (current_path != pair.current_path) {
      memo = ObservationMemo{};
      pair.current_path = current_path;
      pair.backup_path = backup_save_path(current_path);
    }
    pair.skipped = std::move(skipped);
    bool changed =
        refresh_save(pair.current_path, memo.current, pair.current, wait, args.save_settle_time);
    // The call stands left of the "||" on purpose: the other way round, a changed current save
    // would skip reading the backup and leave an outdated one in the pair.
    changed =
        refresh_save(pair.backup_path, memo.backup, pair.backup, wait, args.save_settle_time) ||
        changed;
    if (changed || !memo.prepared) {
      // Dropped before preparing, so a failure cannot leave the result of older saves beside the
      // new ones.
      memo.prepared.reset();
      memo.prepared = prepare_observation(pair);
      changed = true;
    }
    return changed;
  } catch (...) {
    // After a failure the pair may be half updated, so everything is forgotten and the next pass
    // reads both files from the start.
    memo = ObservationMemo{};
    throw;
  }
}

Json record_read_observation(const ObserveArgs& args, ObservationMemo& memo, bool changed,
                             KeptJournal* kept) {
  // A pass over the bytes of a pass that wrote only the sighting most likely
  // writes only the sighting again: that one is committed without waiting for
  // the disk (a power cut can take a refreshed time, never a capture). Should
  // it find more to write (the journal was changed meanwhile), that is rolled
  // back and the pass is done again below with synced commits.
  if (kept != nullptr && !changed && memo.only_sighting) {
    Database& db = kept->connection();
    std::optional<Json> result;
    // The pass may run and then be rolled back, so its result counts only when this returns true;
    // otherwise the call below produces a new one.
    if (db.commit_unsynced_if_at_most(
            0, [&] { result = write_observation(db, args, memo.pair, *memo.prepared); })) {
      return std::move(*result);
    }
  }
  // Also notes whether this pass wrote the sighting alone, which decides how the next unchanged
  // pass is committed.
  return record_observation(args, memo.pair, *memo.prepared, kept, &memo.only_sighting);
}

Json observe(const ObserveArgs& args, const StableReadWait& wait, KeptJournal* kept,
             ObservationMemo* memo) {
  if (memo == nullptr) {
    SavePair pair = read_save_pair(args.userdata_dir, wait);
    PreparedObservation prepared = prepare_observation(pair);
    return record_observation(args, pair, prepared, kept);
  }
  // Either leaves a prepared result in the memo or throws, so the recording step can rely on
  // having one.
  const bool changed = read_observation(args, wait, *memo);
  return record_read_observation(args, *memo, changed, kept);
}

}  // namespace dl
