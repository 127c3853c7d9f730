#include "recorder/watch.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>

#include "capture/evidence.h"
#include "capture/observe.h"
#include "capture/terminal.h"
#include "common/time.h"
#include "failure/failure.h"
#include "journal/journal.h"
#include "journal/kept_journal.h"
#include "journal/sync_state.h"
#include "recorder/config.h"
#include "recorder/outbox_thread.h"
#include "recorder/save_lookout.h"
#include "replay/replay.h"

namespace dl {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double SYNC_SCAN_SECONDS = 2.0;
constexpr std::size_t HEALTH_DETAIL_LIMIT = 1000;

// An interrupt during the pause is not caught: the process ends as interrupted.
void pause_between_passes(double seconds) {
  if (std::isnan(seconds) || seconds < 0)
    throw Failure(kind::ValueError, "sleep length must be non-negative");
  const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(seconds, 1e9)));
  if (platform::sleep_unless_interrupted(length)) platform::end_as_interrupted();
}

void print_line(std::ostream& stream, const Json& value) {
  stream << canonical_json(value) << '\n';
  stream.flush();
}

std::string seconds_text(double seconds) { return format_float(seconds); }

// The loop's memory between passes.
struct LoopState {
  // The journal connection kept from pass to pass (closed after a failure).
  KeptJournal journal;
  // The save pair of the last pass, not parsed again while its bytes stay.
  ObservationMemo memo;
  std::optional<platform::ChildProcess> replay_worker;
  std::optional<platform::ChildProcess> sync_worker;
  std::optional<Clock::time_point> last_sync_scan;
  // The Showdown whose save pair the last successful check for runs that
  // ended unwatched saw; none before the first.
  std::optional<std::string> checked_run;
  // The outbox pass, on its own thread so that the saves are read meanwhile.
  OutboxPassThread outbox;
  // What the last terminal pass looked at, so that an unchanged one is left out.
  TerminalMemo terminal;
  // Reads the saves whenever the loop is late to.
  SaveLookout lookout;
};

void drop_exited_workers(LoopState& state) {
  platform::reap_adopted_orphans();
  if (state.replay_worker && platform::has_exited(*state.replay_worker))
    state.replay_worker.reset();
  if (state.sync_worker && platform::has_exited(*state.sync_worker)) state.sync_worker.reset();
}

void maybe_start_replay_worker(const WatchOptions& options, LoopState& state) {
  if (state.replay_worker || !options.isolated_game_dir || !options.native_lib_dir) return;
  // Ready jobs whose evidence is unusable are set aside by the replay worker;
  // starting workers for them alone would start one on every pass.
  if (!has_processable_ready_job(options.observe.database, options.observe.data_dir)) return;
  state.replay_worker = launch_replay_worker(options);
  print_line(std::cout,
             Json::object({{"status", "replay-worker-started"},
                           {"pid", static_cast<std::int64_t>(state.replay_worker->pid())}}));
}

void start_sync_worker_if_pending(const WatchOptions& options, LoopState& state) {
  if (state.sync_worker || !has_pending_upload(state.journal.connection())) return;
  state.sync_worker =
      options.start_sync_worker ? options.start_sync_worker(options) : launch_sync_worker(options);
}

// The sync scan: every 2.0 s after the previous one returned, one outbox pass,
// then a sync worker when an upload is pending. The pass runs on its own
// thread; a later pass takes its outcome. A failed pass fails the pass that
// takes it, and leaves the scan time as it was, so the next pass scans again.
void maybe_scan_outbox(const WatchOptions& options, LoopState& state) {
  if (std::optional<OutboxPassThread::Outcome> outcome = state.outbox.take_outcome()) {
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    state.last_sync_scan = outcome->finished;
    start_sync_worker_if_pending(options, state);
    return;
  }
  if (state.outbox.running()) return;
  if (state.last_sync_scan &&
      Clock::now() - *state.last_sync_scan < std::chrono::duration<double>(SYNC_SCAN_SECONDS)) {
    return;
  }
  if (!options.enqueue_syncable_showdowns) {
    state.last_sync_scan = Clock::now();
    start_sync_worker_if_pending(options, state);
    return;
  }
  state.outbox.start(options.enqueue_syncable_showdowns, options.observe.database,
                     options.observe.data_dir);
}

void report_failure(const WatchOptions& options, LoopState& state, const std::exception& error) {
  // A failed pass is undone as if its connection had been closed without commit.
  state.journal.close();
  const std::string text = failure_text(error);
  record_health_error(options.observe.database, options.observe.meta, text);
  print_line(std::cerr, Json::object({{"status", "error"}, {"error", text}}));
}

TerminalArgs terminal_args(const WatchOptions& options) {
  return {options.observe.userdata_dir, options.observe.data_dir, options.observe.database,
          options.observe.meta};
}

// While no run is in progress: close finished Showdowns, then the same worker
// starts and outbox scan as a normal pass.
void terminal_pass(const WatchOptions& options, LoopState& state) {
  for (const Json& result :
       close_ended_showdowns_remembered(terminal_args(options), state.journal, state.terminal)) {
    if (result.get("terminalEventInserted") == Json(true)) print_line(std::cout, result);
  }
  maybe_start_replay_worker(options, state);
  maybe_scan_outbox(options, state);
}

// The terminal pass runs only while no save pair exists. A run that ended
// while no worker watched, with the next run's save pair already there when
// watching begins, would stay "capturing" for as long as that pair exists. So
// the terminal journal is also read at start and whenever the observed run
// changes, closing only Showdowns still capturing other than the running one.
// A failure is reported like a failed pass and the check is tried again on
// the next pass (the observation itself is already committed).
void close_runs_ended_unwatched(const WatchOptions& options, LoopState& state,
                                const Json& observation) {
  const Json& running = observation.get("showdownId");
  if (!running.is_string() || state.checked_run == running.as_string()) return;
  try {
    for (const Json& result :
         close_ended_showdowns(terminal_args(options), &state.journal, &running.as_string())) {
      if (result.get("terminalEventInserted") == Json(true)) print_line(std::cout, result);
    }
    state.checked_run = running.as_string();
  } catch (const std::exception& error) {
    report_failure(options, state, error);
  }
}

// The pairs the lookout kept since the loop's last read, recorded in the
// order read; the lookout stays at work while they are written, and is
// stopped when none is left, before the loop reads itself. A pair that fails
// to be recorded fails like a pass, and the pairs after it are let go: the
// journal that refused one most likely refuses them all, and the loop's own
// read comes next.
void record_pairs_read_meanwhile(const WatchOptions& options, LoopState& state) {
  for (std::vector<SaveLookout::KeptPair> kept = state.lookout.disarm(); !kept.empty();
       kept = state.lookout.disarm()) {
    state.lookout.arm();
    for (const SaveLookout::KeptPair& read : kept) {
      try {
        const Json result =
            record_observation(options.observe, read.pair, read.prepared, &state.journal);
        if (result.get("snapshotInserted") == Json(true)) print_line(std::cout, result);
        close_runs_ended_unwatched(options, state, result);
      } catch (const std::exception& error) {
        report_failure(options, state, error);
        state.lookout.disarm();
        return;
      }
    }
  }
}

void one_pass(const WatchOptions& options, LoopState& state) {
  record_pairs_read_meanwhile(options, state);
  try {
    drop_exited_workers(state);
    ObservationMemo& memo = state.memo;
    bool changed = false;
    try {
      changed = read_observation(options.observe, sleep_wait, memo);
    } catch (...) {
      state.lookout.arm_after_read({}, {}, {});
      throw;
    }
    state.lookout.arm_after_read(memo.pair.current_path, memo.current.bytes, memo.backup.bytes);
    const Json result = record_read_observation(options.observe, memo, changed, &state.journal);
    if (result.get("snapshotInserted") == Json(true)) print_line(std::cout, result);
    close_runs_ended_unwatched(options, state, result);
    maybe_start_replay_worker(options, state);
    maybe_scan_outbox(options, state);
  } catch (const Failure& failure) {
    if (!failure.is(kind::FileNotFoundError)) {
      report_failure(options, state, failure);
      return;
    }
    try {
      terminal_pass(options, state);
    } catch (const std::exception& error) {
      report_failure(options, state, error);
    }
  } catch (const std::exception& error) {
    report_failure(options, state, error);
  }
}

}  // namespace

void record_recorder_start(const std::filesystem::path& database, const JournalMeta& meta) {
  Database db = connect_database(database, meta);
  add_health_event(db, "info", "recorder-started",
                   "version=" + meta.recorder_version + ";channel=" + meta.release_channel);
  db.commit();
}

void record_health_error(const std::filesystem::path& database, const JournalMeta& meta,
                         const std::string& failure_text) {
  try {
    Database db = connect_database(database, meta);
    add_health_event(db, "error", "capture-failed", cut_text(failure_text, HEALTH_DETAIL_LIMIT));
    db.commit();
  } catch (...) {
    // The error line still reports the failure; a journal that cannot take the row is left alone.
  }
}

bool has_pending_upload(const std::filesystem::path& database) {
  return pending_upload_count(database) > 0;
}

bool has_pending_upload(Database& db) {
  return db.query_one("SELECT EXISTS (SELECT 1 FROM upload_outbox WHERE status = 'pending') AS x")
             ->integer("x") != 0;
}

std::vector<std::string> worker_process_command(const std::filesystem::path& executable,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> argv{platform::path_to_utf8(executable), "--worker"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> replay_worker_arguments(const WatchOptions& options) {
  return {"process",
          "--data-dir",
          platform::path_to_utf8(options.observe.data_dir),
          "--db",
          platform::path_to_utf8(options.observe.database),
          "--isolated-game-dir",
          platform::path_to_utf8(options.isolated_game_dir.value_or(std::filesystem::path())),
          "--native-lib-dir",
          platform::path_to_utf8(options.native_lib_dir.value_or(std::filesystem::path())),
          "--replay-timeout",
          seconds_text(options.replay_timeout)};
}

std::vector<std::string> sync_worker_arguments(const WatchOptions& options) {
  return {"sync",
          "--data-dir",
          platform::path_to_utf8(options.observe.data_dir),
          "--db",
          platform::path_to_utf8(options.observe.database),
          "--sync-timeout",
          seconds_text(options.sync_timeout)};
}

platform::ChildProcess launch_replay_worker(const WatchOptions& options) {
  return platform::spawn_detached(
      worker_process_command(options.executable, replay_worker_arguments(options)),
      {options.executable.parent_path(), std::nullopt, std::nullopt});
}

platform::ChildProcess launch_sync_worker(const WatchOptions& options) {
  return platform::spawn_detached(
      worker_process_command(options.executable, sync_worker_arguments(options)),
      {options.executable.parent_path(), std::nullopt, std::nullopt});
}

void watch(const WatchOptions& options) {
  platform::install_interrupt_handler();
  // Replay runners whose worker has already ended stay in this process's tree,
  // so that ending the tree ends them too.
  platform::adopt_orphaned_descendants();
  record_recorder_start(options.observe.database, options.observe.meta);
  // Writes cut short by a crash or a kill leave their temporaries behind.
  remove_stale_evidence_temporaries(options.observe.data_dir);
  Json watching = Json::object({{"status", "watching"}});
  for (const auto& [key, value] : options.version_information.as_object()) watching.set(key, value);
  watching.set("database", platform::path_to_utf8(options.observe.database));
  watching.set("intervalSeconds", options.interval);
  print_line(std::cout, watching);

  LoopState state{.journal = KeptJournal(options.observe.database, options.observe.meta),
                  .lookout = SaveLookout(options.observe.userdata_dir,
                                         std::chrono::duration<double>(options.interval))};
  while (true) {
    one_pass(options, state);
    if (platform::interrupt_requested()) return;
    if (options.after_pass && !options.after_pass()) return;
    pause_between_passes(options.interval);
  }
}

}  // namespace dl
