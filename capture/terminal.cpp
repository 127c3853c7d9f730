/*
 * Closes Showdowns whose runs have ended, working from the end-of-run records in the offline
 * journal. Records are walked from newest to oldest, matched to a stored Showdown through a
 * fingerprint of their run id, and handed to one finalizing routine. That routine preserves
 * evidence, fills in a missing final-day replay job where it can, adds events for the result, the
 * end and any gaps, and marks the row complete. It commits its own work on success and leaves the
 * rollback to its caller when it throws. A remembered variant skips passes when nothing has
 * changed, and a recovery entry point applies a single record from a given file.
 */
#include "capture/terminal.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "capture/evidence.h"
#include "capture/save_files.h"
#include "capture/snapshot.h"
#include "capture/stable_read.h"
#include "common/digest.h"
#include "common/time.h"
#include "failure/failure.h"
#include "journal/completeness.h"
#include "platform/platform.h"

namespace dl {
namespace {

namespace fs = std::filesystem;

// Both strings go into the preserved evidence as well as the event payload, so the two accounts of
// a fallback board agree.
constexpr const char* FALLBACK_METHOD = "terminal-prefetch-fallback";
constexpr const char* FALLBACK_PROVENANCE = "prefetched-slate-mapping-confirmed-on-live-day";
constexpr const char* GAP_REASON =
    "Required source was not durably captured before the active save pair was removed";

Json idle(const char* reason) { return Json::object({{"status", "idle"}, {"reason", reason}}); }

// "victory", "defeat" or "unknown" from the game's outcome text.
std::string terminal_result(const Json& outcome) {
  if (outcome.is_string()) {
    const std::string& text = outcome.as_string();
    if (text == "won" || text == "victory") return "victory";
    if (text == "lost" || text == "defeat") return "defeat";
  }
  return "unknown";
}

// A value as the health detail writes it; an absent outcome reads "None".
std::string detail_text(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return value.as_string();
  if (value.is_bool()) return value.as_bool() ? "True" : "False";
  return canonical_json(value);
}

// Without a day, an event of this type on any day of the Showdown counts; with one, only that
// day's does.
bool has_event(Database& db, std::int64_t showdown_id, const char* type,
               std::optional<std::int64_t> day = std::nullopt) {
  if (day) {
    return db
        .query_one(
            "SELECT 1 FROM events WHERE showdown_id = ? AND event_type = ? AND day = ? LIMIT 1",
            {showdown_id, std::string(type), *day})
        .has_value();
  }
  return db
      .query_one("SELECT 1 FROM events WHERE showdown_id = ? AND event_type = ? LIMIT 1",
                 {showdown_id, std::string(type)})
      .has_value();
}

// True when the Showdown is "complete" with a latest day of at least `day`.
bool is_closed_through(Database& db, std::int64_t showdown_id, std::int64_t day) {
  return db
      .query_one("SELECT 1 FROM showdowns WHERE id = ? AND status = 'complete' AND latest_day >= ?",
                 {showdown_id, day})
      .has_value();
}

// The range check comes before the conversion, so an integer too wide for 64 bits yields no day.
// Zero, negative and non-integer days yield none either; the upper limit is left to the caller.
std::optional<std::int64_t> final_day_of(const Json& terminal) {
  const Json& day = terminal.get("day");
  if (!day.is_integer() || !day.as_integer().fits() || day.as_int64() <= 0) return std::nullopt;
  return day.as_int64();
}

// The Showdown has ended, so every battle up to its final day is over: a job
// whose post-battle save was never seen (the watch worker was down, or the
// game skipped the save) would otherwise wait for ever.
void release_waiting_jobs(Database& db, std::int64_t showdown_id, std::int64_t final_day) {
  // Only jobs still waiting are touched, so one in any other status keeps it. With a final day of
  // 9, waiting jobs for days 1 to 9 become ready.
  db.execute(
      "UPDATE replay_jobs SET status = 'ready', updated_at = ? "
      "WHERE showdown_id = ? AND status = 'waiting-for-post-battle' AND day <= ?",
      {utc_now(), showdown_id, final_day});
}

}  // namespace

std::vector<Json> close_ended_showdowns_remembered(const TerminalArgs& args, KeptJournal& kept,
                                                   TerminalMemo& memo,
                                                   std::chrono::milliseconds settle_time) {
  const auto journal_path = latest_offline_journal(args.userdata_dir);
  // Taken before the pass: if the journal is rewritten while the pass runs, the remembered
  // identity is the older one and the next call looks again.
  const std::optional<platform::FileIdentity> identity =
      journal_path ? settled_identity(*journal_path, settle_time) : std::nullopt;
  // A pass is skipped only if the path, the file version and the database mark all agree. The mark
  // matters because new rows can make an unchanged journal record match a Showdown it did not
  // match before.
  if (identity && memo.valid && memo.file == *journal_path &&
      same_file_version(memo.identity, *identity) && memo.journal_mark == kept.others_mark()) {
    return {idle("terminal-journal-unchanged")};
  }
  // Cleared before the work starts, so a pass that throws is not remembered and the next call
  // tries again. A journal with no settled identity likewise leaves the memo invalid.
  memo.valid = false;
  std::vector<Json> results = close_ended_showdowns(args, &kept);
  if (identity) {
    // Taken after the pass: its own commits leave the mark as it is.
    memo = TerminalMemo{true, *journal_path, *identity, kept.others_mark()};
  }
  return results;
}

std::vector<Json> close_ended_showdowns(const TerminalArgs& args, KeptJournal* kept,
                                        const std::string* running_showdown) {
  const auto journal_path = latest_offline_journal(args.userdata_dir);
  if (!journal_path) return {idle("no-active-save-or-terminal-journal")};
  const Json journal =
      read_stable_json(*journal_path, STABLE_READ_ATTEMPTS, STABLE_READ_DELAY_SECONDS, sleep_wait,
                       MAX_TERMINAL_JOURNAL_BYTES);
  const Json& records = journal.get("records");
  if (!records.is_array()) return {idle("terminal-journal-has-no-records")};
  const std::string journal_sha256 = sha256_file(*journal_path);
  // Holds the connection opened here when the caller has none to lend. It must outlive the
  // reference below, which points into it.
  std::optional<Database> opened;
  Database& db =
      kept ? kept->connection() : opened.emplace(connect_database(args.database, args.meta));
  std::vector<Json> results;
  // Because the walk goes from newest to oldest, only the newest record of each Showdown is used;
  // older ones for the same Showdown are dropped, even if that newest one is then skipped or
  // fails.
  std::set<std::int64_t> seen;
  std::optional<Failure> first_failure;
  bool newest_matched = false;
  const JsonArray& list = records.as_array();
  // Later array entries are taken as newer, hence the reverse walk.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const Json& record = *it;
    if (!record.is_object()) continue;
    const Json* run_id = &record.get("run_id");
    if (!(run_id->is_string() && !run_id->as_string().empty())) {
      // The record's own run id comes first; the one inside match_entry is used when that is
      // absent, empty or not a string.
      run_id = &record.get("match_entry").get("run_id");
    }
    if (!(run_id->is_string() && !run_id->as_string().empty())) continue;
    const auto showdown = find_showdown(db, source_run_fingerprint(run_id->as_string()));
    if (!showdown || !seen.insert(showdown->id).second) continue;
    // With a run in progress, its own Showdown is left alone and so is one that is no longer
    // capturing. This test comes before the newest-match rule, so that rule cannot reopen the work
    // on a closed Showdown here.
    if (running_showdown != nullptr &&
        (showdown->archive_showdown_id == *running_showdown || showdown->status != "capturing")) {
      continue;
    }
    // The newest matching record is closed on every pass; an older one only
    // while its Showdown is still capturing (its run ended while nobody
    // watched, and a later run took over the save pair).
    if (newest_matched && showdown->status != "capturing") continue;
    // Set before the attempt, so a newest match that fails still counts as the newest. With A
    // complete, B capturing and C complete, from newest to oldest and no run in progress, A and B
    // are finalized and C is skipped.
    newest_matched = true;
    try {
      results.push_back(finalize_terminal_record(db, args, *showdown,
                                                 compact_terminal_record(record), journal_sha256,
                                                 TERMINAL_SOURCE_LOCAL));
    } catch (const Failure& failure) {
      // One bad record must not keep the others open; its own work is undone.
      db.rollback();
      // Only the first failure is kept, and it is thrown after the walk. Showdowns finalized in
      // the same pass are already committed by then and stay closed, though their results are not
      // returned.
      if (!first_failure) first_failure = failure;
    }
  }
  if (first_failure) throw *first_failure;
  if (results.empty()) return {idle("terminal-record-does-not-match-a-captured-showdown")};
  return results;
}

// Taking the front is valid because each normal return of the pass holds at least one entry, an
// idle one if nothing was closed. For several closed Showdowns it is the one with the newest
// record.
Json observe_terminal(const TerminalArgs& args, KeptJournal* kept) {
  return close_ended_showdowns(args, kept).front();
}

Json finalize_terminal_record(Database& db, const TerminalArgs& args, const ShowdownRow& showdown,
                              const Json& terminal, const std::string& source_sha,
                              const std::string& source_status) {
  // Both day checks come before any evidence or row is written, so a record refused here leaves
  // nothing behind.
  const auto final_day = final_day_of(terminal);
  if (!final_day) throw Failure(kind::ValueError, "Terminal record has no valid final day");
  // Every day up to the final one is accounted for, one by one: a day far
  // beyond any real run would make that work (and its gap events) unbounded.
  if (*final_day > MAX_DAY) {
    throw Failure(kind::ValueError, "Terminal record's final day " + std::to_string(*final_day) +
                                        " is beyond the last day a Showdown can reach (" +
                                        std::to_string(MAX_DAY) + ")");
  }
  const std::int64_t day = *final_day;
  const std::string& id = showdown.archive_showdown_id;

  // Evidence goes first because its hash becomes part of the event keys and of the payload below.
  // It is written outside the database, so a later rollback does not remove it.
  const auto [terminal_sha, evidence_path] =
      preserve_terminal_evidence(args.data_dir, showdown, terminal, source_sha, source_status);
  const bool fallback_created = ensure_terminal_fallback_job(db, args, showdown, day);
  release_waiting_jobs(db, showdown.id, day);

  // A result already recorded for the final day stands, and the journal only fills the gap. An
  // outcome of "won" gives "victory" with high confidence; an unrecognized one is still recorded,
  // as "unknown" with low confidence.
  if (!has_event(db, showdown.id, "round_result", day)) {
    const std::string result = terminal_result(terminal.get("outcome"));
    add_event(db, showdown.id,
              id + ":round-result:" + std::to_string(day) + ":terminal:" + terminal_sha,
              "round_result", day, "observed", result == "unknown" ? "low" : "high",
              Json::object({{"result", result},
                            {"wins", terminal.get("wins")},
                            {"lives", terminal.get("lives")},
                            {"captureMethod", "terminal-journal"}}));
  }

  // Taken after the fallback job and the result event, so that what they just added is there to be
  // counted. Moving it earlier could report as missing something this very pass supplies.
  const Completeness account = account_for(db, showdown.id, expected_days(db, showdown.id, day));
  Json payload = terminal.is_object() ? terminal : Json::object();
  payload.set("captureCompleteness", account.label());
  payload.set("expectedCapturedDays", days_json(account.expected));
  payload.set("missingPreBattleDays", days_json(account.missing_pre_battle));
  payload.set("missingResultDays", days_json(account.missing_result));
  payload.set("missingSummaryDays", days_json(account.missing_summary));
  payload.set("terminalEvidenceSha256", terminal_sha);
  payload.set("terminalSourceStatus", source_status);
  payload.set("terminalFallbackReplayCreated", fallback_created);
  const bool inserted = add_event(db, showdown.id, id + ":showdown-ended:" + terminal_sha,
                                  "showdown_ended", day, "observed", "high", payload);

  // The union of the three lists gives one gap event per day, however many sources that day lacks.
  // If pre-battle data is missing for days 2 and 3 and a result for day 3, there are two events,
  // and day 3 has both flags set.
  std::set<std::int64_t> gap_days(account.missing_pre_battle.begin(),
                                  account.missing_pre_battle.end());
  gap_days.insert(account.missing_result.begin(), account.missing_result.end());
  gap_days.insert(account.missing_summary.begin(), account.missing_summary.end());
  auto listed = [](const Days& days, std::int64_t wanted) {
    return std::find(days.begin(), days.end(), wanted) != days.end();
  };
  for (std::int64_t gap : gap_days) {
    add_event(db, showdown.id, id + ":capture-gap:" + std::to_string(gap), "capture_gap", gap,
              "derived", "high",
              Json::object({{"missingPreBattle", listed(account.missing_pre_battle, gap)},
                            {"missingResult", listed(account.missing_result, gap)},
                            {"missingSummary", listed(account.missing_summary, gap)},
                            {"reason", GAP_REASON}}));
  }

  // Shared by both commit paths below. MAX keeps latest_day from moving backwards: a stored 7 with
  // a final day of 5 stays 7.
  const auto close_showdown = [&] {
    db.execute(
        "UPDATE showdowns SET status = 'complete', latest_day = MAX(latest_day, ?), last_seen_at = "
        "? "
        "WHERE id = ?",
        {day, utc_now(), showdown.id});
  };
  // Both conditions are needed. A row that is complete but has latest_day 8 when the final day is
  // 9 would really change, so it takes the full commit.
  if (!db.has_uncommitted_changes() && is_closed_through(db, showdown.id, day)) {
    // Closing again a Showdown that is closed already: nothing above wrote
    // anything and the row changes only by its last_seen_at. That refresh is
    // kept, but it is not worth a sync of the journal four times a second
    // while no run is in progress: it is committed unsynced.
    db.rollback();
    db.commit_unsynced(close_showdown);
  } else {
    close_showdown();
    // Tied to the new showdown_ended event, so repeated passes over the same record do not repeat
    // the health entry.
    if (inserted) {
      add_health_event(db, "info", "showdown-ended",
                       "day=" + std::to_string(day) +
                           ";outcome=" + detail_text(terminal.get("outcome")) +
                           ";completeness=" + account.label());
    }
    db.commit();
  }
  return Json::object({{"status", "complete"},
                       {"showdownId", id},
                       {"day", day},
                       {"outcome", terminal.get("outcome")},
                       {"captureCompleteness", account.label()},
                       {"missingPreBattleDays", days_json(account.missing_pre_battle)},
                       {"missingResultDays", days_json(account.missing_result)},
                       {"missingSummaryDays", days_json(account.missing_summary)},
                       {"terminalEvidence", evidence_path.string()},
                       {"terminalEventInserted", inserted},
                       {"terminalFallbackReplayCreated", fallback_created}});
}

// Builds the final day's replay job from the player's last evidence and the opponent slate fetched
// in advance, and returns true only if it created one. Its rows are left uncommitted for the
// caller to commit or roll back.
bool ensure_terminal_fallback_job(Database& db, const TerminalArgs& args,
                                  const ShowdownRow& showdown, std::int64_t day) {
  // A job in any status blocks the fallback, so a directly captured battle is never doubled by a
  // derived one.
  if (db.query_one("SELECT 1 FROM replay_jobs WHERE showdown_id = ? AND day = ? LIMIT 1",
                   {showdown.id, day})) {
    return false;
  }
  // The slate must have been confirmed at least once, and a single mismatch on any day rules it
  // out, whatever was confirmed besides.
  if (has_event(db, showdown.id, "opponent_prefetch_mismatch")) return false;
  if (!has_event(db, showdown.id, "opponent_prefetch_confirmed")) return false;
  const fs::path player_path = latest_player_evidence_path(args.data_dir, showdown, day);
  const fs::path slate_path = evidence_dir(args.data_dir, showdown) / SLATE_EVIDENCE_NAME;
  if (!platform::is_regular_file(player_path) || !platform::is_regular_file(slate_path)) {
    return false;
  }
  const Json player_evidence = load_json_file(player_path);
  const Json slate = load_json_file(slate_path);
  const Json& player = player_evidence.get("playerData");
  // The player evidence must be for the final day itself; a board from another round would pair
  // the wrong team with this opponent.
  if (!player.is_object() || !(player.get("round") == Json(day))) return false;
  // The slate keys its opponents by the day in decimal text, so day 7 is looked up as "7".
  const Json& entry = slate.get("opponents").get(std::to_string(day));
  if (!entry.is_object()) return false;
  const Json& opponent = entry.get("opponentData");
  if (!opponent.is_object()) return false;

  // The hash returned here ties the event key and the replay job to the same preserved input.
  const auto [input_sha256, evidence_path] = preserve_prebattle_evidence(
      args.data_dir, showdown, day, player, opponent, FALLBACK_METHOD, FALLBACK_PROVENANCE);
  add_event(
      db, showdown.id,
      showdown.archive_showdown_id + ":pre-battle:" + std::to_string(day) + ":" + input_sha256,
      "pre_battle_board", day, "derived", "medium",
      pre_battle_board_payload(player, opponent, FALLBACK_METHOD, FALLBACK_PROVENANCE));
  // Queued as ready at once, since the run is over and no post-battle save is left to wait for.
  insert_replay_job(db, showdown.id, day, input_sha256, "ready", evidence_path);
  return true;
}

// Here the file itself is the terminal record, not a journal with a list of records, and it is
// applied to the latest Showdown row. The separate source status sets it apart from records found
// in the local journal.
Json recover_terminal(const TerminalArgs& args, const fs::path& path) {
  const Json terminal = read_stable_json(path, STABLE_READ_ATTEMPTS, STABLE_READ_DELAY_SECONDS,
                                         sleep_wait, MAX_TERMINAL_JOURNAL_BYTES);
  Database db = connect_database(args.database, args.meta);
  auto latest = latest_showdown_row(db);
  if (!latest)
    throw Failure(kind::RuntimeError, "No captured Showdown is available for terminal recovery");
  const std::string file_sha256 = sha256_file(path);
  return finalize_terminal_record(db, args, showdown_from_row(*latest), terminal, file_sha256,
                                  TERMINAL_SOURCE_RECOVERY);
}

}  // namespace dl
