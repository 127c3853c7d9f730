#include "replay/replay.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <system_error>
#include <vector>

#include "common/time.h"
#include "failure/failure.h"
#include "journal/completeness.h"
#include "journal/data_layout.h"
#include "journal/journal.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace dl {
namespace fs = std::filesystem;
namespace {

constexpr const char* REPLAY_CAPTURE_METHOD = "deterministic-client-replay";

// One job as selected, with its Showdown's public id.
struct SelectedJob {
  std::int64_t id = 0;
  std::int64_t showdown_id = 0;
  std::int64_t day = 0;
  std::string status;
  std::string updated_at;
  std::int64_t attempts = 0;
  std::string evidence_path;
  std::string archive_showdown_id;
};

std::string day_text(std::int64_t day) { return std::to_string(day); }

// Ready jobs (and failed ones with --retry-failed) in creation order, and every
// "running" job: whether its worker is gone is decided by its lock.
std::vector<SelectedJob> candidate_jobs(Database& db, bool retry_failed) {
  const std::int64_t retry = retry_failed ? 1 : 0;
  std::vector<SelectedJob> jobs;
  for (
      const Row& row : db.query(
          "SELECT j.id, j.showdown_id, j.day, j.status, j.updated_at, j.attempts, j.evidence_path, "
          "s.archive_showdown_id FROM replay_jobs AS j JOIN showdowns AS s ON s.id = j.showdown_id "
          "WHERE j.status IN ('ready', 'running') OR (? = 1 AND j.status = 'failed') "
          "ORDER BY j.created_at, j.id",
          {retry})) {
    jobs.push_back({row.integer("id"), row.integer("showdown_id"), row.integer("day"),
                    row.text("status"), row.text("updated_at"), row.integer("attempts"),
                    row.text("evidence_path"), row.text("archive_showdown_id")});
  }
  return jobs;
}

// Usable evidence: a regular file inside the data directory.
fs::path checked_evidence(const std::string& evidence_path, const fs::path& data_dir) {
  const fs::path resolved = require_within(evidence_path, data_dir);
  std::error_code error;
  if (!fs::is_regular_file(resolved, error)) {
    throw Failure(kind::FileNotFoundError, "Recorded replay evidence is missing");
  }
  return resolved;
}

// The job's lock, or an empty one while a live worker holds it. A worker takes
// it with `children_keep_it`, so that a runner left behind by a killed worker
// still holds it until the runner ends too.
platform::FileLock lock_job(const fs::path& data_dir, std::int64_t job_id, bool children_keep_it) {
  const fs::path path = replay_job_lock_path(data_dir, job_id);
  platform::create_folders_durably(path.parent_path());
  return platform::try_lock_file(path, children_keep_it);
}

// True when a "running" job has no live worker: nobody holds its lock.
bool worker_is_gone(const fs::path& data_dir, std::int64_t job_id) {
  return static_cast<bool>(lock_job(data_dir, job_id, false));
}

// Marks the job "running" unless another worker changed it since it was read.
bool claim_job(Database& db, const SelectedJob& job) {
  const std::int64_t changed = db.execute(
      "UPDATE replay_jobs SET status = 'running', attempts = attempts + 1, updated_at = ?, "
      "last_error = NULL WHERE id = ? AND status = ? AND updated_at = ?",
      {utc_now(), job.id, job.status, job.updated_at});
  db.commit();
  return changed == 1;
}

// A job whose workers keep dying before they record anything would otherwise
// be taken again for ever: it fails like any other replay failure.
bool give_up_on_job(Database& db, const SelectedJob& job) {
  const std::string failure = "RuntimeError: Replay worker ended without recording a result " +
                              std::to_string(job.attempts) + " times";
  const std::int64_t changed = db.execute(
      "UPDATE replay_jobs SET status = 'failed', updated_at = ?, last_error = ? "
      "WHERE id = ? AND status = 'running' AND updated_at = ?",
      {utc_now(), failure, job.id, job.updated_at});
  if (changed == 1) {
    add_health_event(db, "error", "replay-failed",
                     cut_text("day=" + day_text(job.day) + ";" + failure, HEALTH_DETAIL_CHARS));
  }
  db.commit();
  return changed == 1;
}

struct ClaimedJob {
  SelectedJob job;
  fs::path evidence;
  platform::FileLock lock;  // held until the job's result is recorded
};

// Claiming: the oldest eligible job whose evidence is in place, now "running",
// with its lock held. A "running" job is eligible once its worker is gone.
std::optional<ClaimedJob> take_job(const ReplayOptions& options) {
  Database db = connect_database(options.database, options.meta);
  std::optional<Failure> first_refusal;
  for (const SelectedJob& job : candidate_jobs(db, options.retry_failed)) {
    fs::path evidence;
    try {
      evidence = checked_evidence(job.evidence_path, options.data_dir);
    } catch (const Failure& refusal) {
      // Left as it is; the jobs behind it go on.
      if (job.status != "running" && !first_refusal) first_refusal = refusal;
      continue;
    }
    // The lock comes before the claim, so that a job marked "running" by a
    // live worker is locked for as long as it can be seen running.
    platform::FileLock lock = lock_job(options.data_dir, job.id, true);
    if (!lock) continue;
    if (job.status == "running" && job.attempts >= MAX_ORPHANED_ATTEMPTS) {
      give_up_on_job(db, job);
      continue;
    }
    if (!claim_job(db, job)) continue;
    db.close();
    return ClaimedJob{job, evidence, std::move(lock)};
  }
  db.close();
  if (first_refusal) throw *first_refusal;
  return std::nullopt;
}

Json load_recap(const fs::path& path) {
  Json recap = load_json_file(path);
  if (!recap.is_object()) {
    throw Failure(kind::ValueError, "Replay recap is not a JSON object: " + path.string());
  }
  return recap;
}

// Replaying: both runs, and the recap they agree on.
Json run_both_replays(const ReplayOptions& options, const ClaimedJob& claimed) {
  const fs::path out_dir =
      replay_output_dir(options.data_dir, claimed.job.archive_showdown_id, claimed.job.day);
  // replays/<id>/ and day-<N>/ are durable before any recap in them is.
  platform::create_folders_durably(out_dir);
  platform::FileSystem& files = platform::file_system();

  std::vector<Json> recaps;
  for (int run_number = 1; run_number <= DETERMINISTIC_REPLAYS; ++run_number) {
    ReplayRunnerInvocation run;
    run.runner = options.runner;
    run.game_dir = options.isolated_game_dir;
    run.native_lib_dir = options.native_lib_dir;
    run.input = claimed.evidence;
    run.output = out_dir / ("showdown-" + std::to_string(run_number) + ".json");
    run.timeout_seconds = options.replay_timeout;
    run.margin = options.time_margin;
    // A recap left by an earlier attempt must never pass for this run's.
    try {
      files.remove(run.output);
    } catch (const Failure&) {
      // Whatever stands there, the runner's own write replaces or refuses it.
    }
    run_replay_runner(run);
    // The runner writes without flushing; the recap must be on disk before
    // the battle summary that stands for it is committed.
    files.flush_file_at(run.output);
  }
  files.flush_folder(out_dir);
  for (int run_number = 1; run_number <= DETERMINISTIC_REPLAYS; ++run_number) {
    recaps.push_back(load_recap(out_dir / ("showdown-" + std::to_string(run_number) + ".json")));
  }
  if (!(without_observation_time(recaps[0]) == without_observation_time(recaps[1]))) {
    throw Failure(kind::RuntimeError,
                  "Deterministic replay mismatch between showdown 1 and showdown 2");
  }
  return recaps[0];
}

// Storing: the battle summary, its events and the job's completion, in one commit.
void store_replay(const ReplayOptions& options, const SelectedJob& job, const Json& recap,
                  const std::string& digest) {
  Database db = connect_database(options.database, options.meta);
  store_battle_summary(db, {job.showdown_id, job.archive_showdown_id}, job.day, recap);
  db.execute(
      "UPDATE replay_jobs SET status = 'complete', updated_at = ?, last_error = NULL WHERE id = ?",
      {utc_now(), job.id});
  add_health_event(db, "info", "replay-ok", "day=" + day_text(job.day) + ";sha=" + digest);
  db.commit();
  db.close();
}

// The failure path: the job becomes "failed" with a "replay-failed" health row,
// or "ready" again when the data folder's disk had no room (see replay.h).
// When even that cannot be written, the job stays "running" and is taken again
// once this worker has ended; the caller still gets the original failure.
void record_replay_failure(const ReplayOptions& options, const SelectedJob& job,
                           const std::string& failure) {
  try {
    const bool no_room = options.free_space(options.data_dir) < REPLAY_ROOM_BYTES;
    Database db = connect_database(options.database, options.meta);
    db.execute("UPDATE replay_jobs SET status = ?, updated_at = ?, last_error = ? WHERE id = ?",
               {std::string(no_room ? "ready" : "failed"), utc_now(),
                cut_text(failure, LAST_ERROR_CHARS), job.id});
    add_health_event(db, "error", "replay-failed",
                     cut_text("day=" + day_text(job.day) + ";" + failure, HEALTH_DETAIL_CHARS));
    db.commit();
    db.close();
  } catch (const std::exception& error) {
    std::cerr << "replay failure could not be recorded: " << failure_text(error) << "\n";
  }
}

}  // namespace

std::uintmax_t free_bytes(const fs::path& folder) {
  std::error_code error;
  const fs::space_info space = fs::space(folder, error);
  return error ? std::numeric_limits<std::uintmax_t>::max() : space.available;
}

Json process_ready(const ReplayOptions& options) {
  std::optional<ClaimedJob> claimed = take_job(options);
  if (!claimed) return Json::object({{"status", "idle"}, {"processed", 0}});
  const SelectedJob& job = claimed->job;
  std::string digest;
  try {
    const Json recap = run_both_replays(options, *claimed);
    digest = recap_digest(recap);
    store_replay(options, job, recap, digest);
  } catch (const std::exception& error) {
    record_replay_failure(options, job, failure_text(error));
    throw;
  }
  return Json::object({{"status", "complete"},
                       {"processed", 1},
                       {"showdownId", job.archive_showdown_id},
                       {"day", job.day},
                       {"recapSha256", digest},
                       {"deterministicReplays", DETERMINISTIC_REPLAYS}});
}

bool has_processable_ready_job(const fs::path& database, const fs::path& data_dir) {
  // A read-only look on every pass of the watch loop: a plain connection, no
  // schema work and no meta writes. Without a journal there is no job.
  if (!platform::path_exists(database)) return false;
  Database db = open_plain_connection(database, JOURNAL_BUSY_TIMEOUT_MS);
  for (const Row& row : db.query("SELECT id, status, evidence_path FROM replay_jobs "
                                 "WHERE status IN ('ready', 'running') ORDER BY created_at, id")) {
    try {
      checked_evidence(row.text("evidence_path"), data_dir);
      if (row.text("status") == "ready" || worker_is_gone(data_dir, row.integer("id"))) return true;
    } catch (const Failure&) {
    }
  }
  return false;
}

std::string replay_result(const Json& recap) {
  const Json* winner = recap.find("winnerTeamId");
  if (winner == nullptr || !winner->is_number()) return "unknown";
  const double team = winner->as_number();
  if (team == 0.0) return "victory";
  if (team == 1.0) return "defeat";
  return "unknown";
}

bool ensure_replay_round_result(Database& db, std::int64_t showdown_id,
                                const std::string& archive_showdown_id, std::int64_t day,
                                const std::string& recap_sha, const Json& recap) {
  const std::string result = replay_result(recap);
  const Json* winner = recap.find("winnerTeamId");
  const Json payload = Json::object({{"result", result},
                                     {"winnerTeamId", winner ? *winner : Json()},
                                     {"captureMethod", REPLAY_CAPTURE_METHOD},
                                     {"recapSha256", recap_sha}});
  const std::optional<Row> newest = db.query_one(
      "SELECT id, payload_json FROM events WHERE showdown_id = ? AND event_type = 'round_result' "
      "AND day = ? ORDER BY id DESC LIMIT 1",
      {showdown_id, day});
  if (newest) {
    const Json existing = parse_json(newest->text("payload_json"));
    const Json* known = existing.find("result");
    const bool was_unknown = known && known->is_string() && known->as_string() == "unknown";
    if (!was_unknown || result == "unknown") return false;
    db.execute(
        "UPDATE events SET source_kind = 'replayed', confidence = 'high', payload_json = ? "
        "WHERE id = ?",
        {canonical_json(payload), newest->integer("id")});
    return true;
  }
  return add_event(db, showdown_id,
                   archive_showdown_id + ":round-result:" + day_text(day) + ":replay:" + recap_sha,
                   "round_result", day, "replayed", result == "unknown" ? "low" : "high", payload);
}

fs::path require_within(const fs::path& path, const fs::path& root) {
  fs::path resolved, resolved_root;
  try {
    resolved = fs::weakly_canonical(fs::absolute(path));
    resolved_root = fs::weakly_canonical(fs::absolute(root));
  } catch (const fs::filesystem_error& error) {
    throw platform::failure_for(error.code(), path);
  }
  std::vector<fs::path> root_parts;
  for (const fs::path& part : resolved_root) {
    if (!part.empty()) root_parts.push_back(part);
  }
  std::size_t index = 0;
  for (const fs::path& part : resolved) {
    if (index == root_parts.size()) break;
    if (part.empty()) continue;
    if (part != root_parts[index]) break;
    ++index;
  }
  if (index != root_parts.size()) {
    throw Failure(kind::ValueError, "Replay evidence path escapes the Recorder data directory");
  }
  return resolved;
}

std::string store_battle_summary(Database& db, const SummaryShowdown& showdown, std::int64_t day,
                                 const Json& recap) {
  const std::string digest = recap_digest(recap);
  db.execute(
      "INSERT OR REPLACE INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, "
      "created_at) VALUES (?, ?, ?, ?, ?)",
      {showdown.id, day, digest, canonical_json(recap), utc_now()});
  add_event(
      db, showdown.id,
      showdown.archive_showdown_id + ":battle-summary:" + day_text(day) + ":" + digest,
      "battle_summary", day, "replayed", "high",
      Json::object({{"recapSha256", digest}, {"deterministicReplays", DETERMINISTIC_REPLAYS}}));
  ensure_replay_round_result(db, showdown.id, showdown.archive_showdown_id, day, digest, recap);
  refresh_terminal_completeness(db, showdown.id);
  return digest;
}

std::string recap_digest(const Json& recap) {
  return canonical_digest(without_observation_time(recap));
}

}  // namespace dl
