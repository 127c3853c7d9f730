// Replay processing: one replay worker takes one replay job, runs the replay
// runner twice over the job's pre-battle evidence, requires both battle recaps
// to agree apart from their observation times, and stores the recap as the
// day's battle summary with its events, in one commit.
//
// Job selection, beyond taking the oldest eligible job:
// - A job whose evidence path leaves the data directory, or whose evidence
//   file is missing, is left exactly as it is and passed over, so that it
//   cannot hold up the jobs behind it. Only when every eligible job is such a
//   job does the worker fail, with the oldest one's failure. A job passed over
//   becomes processable again by itself once its evidence is back in place.
// - Each job has a lock file (data_layout's replay_job_lock_path). A worker
//   takes the job's lock before it marks the job "running" and holds it until
//   the job's result is recorded; the replay runner it starts inherits the
//   lock (POSIX), so a runner that outlives a killed worker still holds it.
//   Two workers therefore never replay one job at once: the second finds the
//   lock taken and passes the job over.
// - A "running" job whose lock is free has lost its worker (killed, or ended
//   without recording a result) and is eligible again for any worker, the
//   watch loop's included, like a ready one. After MAX_ORPHANED_ATTEMPTS such
//   starts it is marked "failed" instead ("replay-failed" health row), so that
//   a job that kills its worker every time cannot restart it for ever.
// - A replay that fails while the data folder's disk has no room left (less
//   than REPLAY_ROOM_BYTES free) is not the job's fault: the runner could not
//   write its recaps, or the journal its result. The job goes back to "ready"
//   rather than "failed" (last_error and the "replay-failed" health row as for
//   any failure), so the watch loop replays it once there is room again; a
//   failed job would wait for a hand-run with --retry-failed, and its day's
//   battle summary would be missing until then.
// - The claim itself is a conditional update on the status and update time
//   read, as a second guard.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "journal/database.h"
#include "journal/journal.h"
#include "replay/replay_runner.h"

namespace dl {

inline constexpr std::int64_t MAX_ORPHANED_ATTEMPTS = 10;
inline constexpr int DETERMINISTIC_REPLAYS = 2;
inline constexpr std::size_t LAST_ERROR_CHARS = 4000;
inline constexpr std::size_t HEALTH_DETAIL_CHARS = 1000;
// Far more than two recaps and the journal rows of one replay take.
inline constexpr std::uintmax_t REPLAY_ROOM_BYTES = std::uintmax_t{1} << 20;

// Bytes free to this process on the file system that holds `folder`; the
// largest value when that cannot be read (no room is then never assumed).
std::uintmax_t free_bytes(const std::filesystem::path& folder);

// What one replay worker needs; paths absolute.
struct ReplayOptions {
  std::filesystem::path data_dir;
  std::filesystem::path database;
  std::filesystem::path isolated_game_dir;
  std::filesystem::path native_lib_dir;
  double replay_timeout = DEFAULT_REPLAY_TIMEOUT;
  bool retry_failed = false;
  std::filesystem::path runner;  // the replay runner program (replay_runner_path)
  std::chrono::milliseconds time_margin = REPLAY_TIME_MARGIN;
  JournalMeta meta;
  // The free space of the data folder, read when a replay fails (tests fill the disk).
  std::function<std::uintmax_t(const std::filesystem::path&)> free_space = free_bytes;
};

// Runs at most one eligible replay job. Returns {"status": "idle",
// "processed": 0} or the completed result (status, processed, showdownId, day,
// recapSha256, deterministicReplays). A failure once the job is running marks
// it "failed" with a "replay-failed" health row and is then passed on.
Json process_ready(const ReplayOptions& options);

// True when a "ready" job, or a "running" job whose worker is gone, exists
// whose evidence is usable, that is one a worker started now would replay (the
// watch loop's reason to start one). A ready job
// whose evidence is unusable does not count, so that it does not make the
// watch loop start a worker on every pass only to see it fail.
bool has_processable_ready_job(const std::filesystem::path& database,
                               const std::filesystem::path& data_dir);

// "victory" for winnerTeamId 0, "defeat" for 1, else "unknown".
std::string replay_result(const Json& recap);

// Records the replay's round_result for the day, or upgrades the day's newest
// round_result when that one is "unknown" and the replay knows better. Returns
// whether it recorded or upgraded. Never overrides a known result. No commit.
bool ensure_replay_round_result(Database& db, std::int64_t showdown_id,
                                const std::string& archive_showdown_id, std::int64_t day,
                                const std::string& recap_sha, const Json& recap);

// The path made absolute with symbolic links resolved; fails with ValueError
// "Replay evidence path escapes the Recorder data directory" unless it lies in
// the resolved root (the root itself counts as inside).
std::filesystem::path require_within(const std::filesystem::path& path,
                                     const std::filesystem::path& root);

// The canonical digest of a recap without its observation times.
std::string recap_digest(const Json& recap);

// The Showdown a battle summary belongs to.
struct SummaryShowdown {
  std::int64_t id = 0;
  std::string archive_showdown_id;
};

// Stores the recap as the day's battle summary (replacing an earlier one),
// with its "battle_summary" event, the day's round result and the Showdown's
// completeness brought up to date; returns the recap's digest. No commit.
std::string store_battle_summary(Database& db, const SummaryShowdown& showdown, std::int64_t day,
                                 const Json& recap);

}  // namespace dl
