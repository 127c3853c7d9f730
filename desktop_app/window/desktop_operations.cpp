#include "desktop_app/window/desktop_operations.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "archive/showdown_archive.h"
#include "archive/showdown_record.h"
#include "common/defaults.h"
#include "common/time.h"
#include "desktop_app/window/journal_reads.h"
#include "journal/data_layout.h"
#include "journal/database.h"
#include "journal/history_index.h"
#include "journal/history_stats.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "platform/platform.h"
#include "private_sync/outbox.h"
#include "private_sync/service_client.h"
#include "replay/replay_runner.h"
#include "update_check/update_check.h"

namespace dl::desktop {
namespace {

namespace fs = std::filesystem;

// Switches private sync on or off in the journal through a short connection.
void write_private_sync_enabled(const fs::path& database, const JournalMeta& meta, bool enabled) {
  Database db = connect_database(database, meta);
  set_private_sync_enabled(db, enabled);
  db.close();
}

SyncFacts read_sync_facts(const fs::path& credentials, const fs::path& database) {
  SyncFacts facts;
  try {
    // Both are read before anything is shown.
    const auto loaded = private_sync::load_credentials(credentials);
    facts.status = sync_status(database);
    if (loaded) facts.binding_code = loaded->binding_code();
    if (loaded && facts.status.get("enabled") == Json(true))
      facts.failing = failing_upload(database);
  } catch (...) {
    facts = SyncFacts{caught_failure(std::current_exception()).kind(), std::nullopt, Json(),
                      std::nullopt};
  }
  return facts;
}

// The window's history reads: through a plain connection of their own,
// closed before they return, like every read of the window. Making the index
// and building it needs writing; a journal this user may only read still
// lists what the index already holds (and the plain list, from the journal).
HistoryListing read_history(const fs::path& database, const HistoryQuery& query,
                            std::int64_t catch_up) {
  HistoryListing listing;
  std::error_code ec;
  if (!fs::exists(database, ec)) return listing;
  const bool plain = !query.narrowed() && query.sort == HistorySort::newest && !query.after;
  try {
    Database db = open_plain_connection(database);
    // The plain list is the journal's own and needs no catch-up once the index
    // holds every Showdown: reading it (on every REFRESH, beside a game being
    // played) then writes nothing. While the index is being made, each reading
    // builds a few, as the other lists do every time.
    if (!plain || !history_index_state(db).current()) {
      try {
        ensure_history_index(db);
        HistoryCatchUp slice;
        slice.most = catch_up;
        catch_up_history_index(db, slice);
      } catch (const Failure&) {
        // Read what is there; a journal that cannot be read at all fails below.
        db.rollback();
      }
    }
    listing.page = query_history(db, query);
    listing.trainers = history_trainers(db);
    listing.state = history_index_state(db);
    db.close();
  } catch (const Failure&) {
    if (!plain) throw;
    // A journal the index cannot be made in (one migrated from the earlier
    // scheme before any worker set up its tables) still has its plain list:
    // the journal's own, as the window always read it; a journal that
    // cannot be read at all fails here too. There is nothing to index.
    listing = HistoryListing{};
    for (const ShowdownListRow& row : latest_rows(database, query.limit)) {
      listing.page.rows.push_back(history_row_of(row.summary, row.id));
    }
    listing.page.total = std::max<std::int64_t>(static_cast<std::int64_t>(listing.page.rows.size()),
                                                showdown_count(database));
    listing.page.matching = listing.page.total;
    listing.state = {listing.page.total, listing.page.total};
  }
  return listing;
}

HistoryIndexState index_history(const fs::path& database, std::int64_t most) {
  std::error_code ec;
  if (!fs::exists(database, ec)) return {};
  Database db = open_plain_connection(database);
  ensure_history_index(db);
  HistoryCatchUp slice;
  slice.most = most;
  const HistoryIndexState state = catch_up_history_index(db, slice);
  db.close();
  return state;
}

// The figures of a query's filters from what the history index holds. Like
// the plain list, this reading (after every REFRESH, beside a game being
// played) writes nothing: the window's background indexing builds the index,
// and the figures are read again once it is whole.
HistoryStats read_stats(const fs::path& database, const HistoryQuery& query,
                        const StatsCalendar& calendar) {
  std::error_code ec;
  if (!fs::exists(database, ec)) return {};
  Database db = open_plain_connection(database);
  HistoryStats stats = history_stats(db, query, system_now(), calendar);
  db.close();
  return stats;
}

// An empty journal is not a failure: newest stays unset and recent stays empty. A failed read sets
// the first field to false instead, which keeps the two cases apart.
LatestFacts read_latest_facts(const fs::path& database) {
  LatestFacts facts;
  try {
    const std::vector<ShowdownListRow> rows = latest_rows(database);
    if (!rows.empty()) {
      // Relies on latest_rows returning the newest row first.
      facts.newest = rows.front().summary;
      facts.battles = battle_count(database, rows.front().id);
    }
    for (const ShowdownListRow& row : rows) facts.recent.push_back(row.summary);
  } catch (...) {
    // The card keeps what it showed; the next refresh tries again.
    facts = LatestFacts{false, std::nullopt, 0, {}};
  }
  return facts;
}

}  // namespace

DesktopOperations desktop_operations(const DesktopPlaces& places) {
  const fs::path data_dir = places.data_dir;
  const fs::path database = database_path(data_dir);
  const fs::path pid_file = pid_file_path(data_dir);
  const fs::path credentials = credentials_path(data_dir);
  const WorkerProgram program = places.program;
  const JournalMeta meta = journal_meta(places.config);
  const RecorderRelease release = recorder_release(places.config);

  DesktopOperations ops;
  ops.discover = [builds = places.config.supported_steam_builds]() {
    return discover_game(builds);
  };
  ops.check_game_folder = [builds = places.config.supported_steam_builds](
                              const fs::path& folder) -> std::optional<DiscoveryResult> {
    if (!holds_game(folder)) return std::nullopt;
    return DiscoveryResult{folder, verify_game(folder, builds)};
  };
  ops.read_sync = [credentials, database]() { return read_sync_facts(credentials, database); };
  ops.read_facts = [pid_file, program, credentials, database]() {
    RefreshFacts facts;
    // Never fails: a pid file that cannot be read names no worker of ours.
    facts.worker_running = read_pid(pid_file, program).has_value();
    // The runner comes with the game's tools, not with the recorder: looked
    // at where the replay workers look for it.
    const fs::path runner = replay_runner_path(program.executable.parent_path());
    std::error_code ec;
    if (!fs::is_regular_file(runner, ec)) facts.missing_runner = runner;
    facts.latest = read_latest_facts(database);
    try {
      facts.health = health_problem(database);
    } catch (...) {
      // An unreadable journal shows on the other cards; the status card stays as it is.
    }
    facts.sync = read_sync_facts(credentials, database);
    return facts;
  };
  ops.read_showdowns = [database]() {
    ShowdownListing listing;
    for (ShowdownListRow& row : latest_rows(database))
      listing.rows.push_back(std::move(row.summary));
    listing.total = std::max<std::int64_t>(static_cast<std::int64_t>(listing.rows.size()),
                                           showdown_count(database));
    return listing;
  };
  ops.read_history = [database](const HistoryQuery& query) {
    // A few changed Showdowns are built before the page is read: the list
    // shows the latest facts, and the background indexing does the rest.
    return read_history(database, query, 8);
  };
  ops.index_history = [database](std::int64_t most) { return index_history(database, most); };
  ops.read_stats = [database, calendar = places.calendar](const HistoryQuery& query) {
    return read_stats(database, query, calendar ? calendar() : StatsCalendar{});
  };
  ops.read_showdown = [database, data_dir](const std::string& archive_showdown_id) {
    Json record = build_showdown_so_far(database, data_dir, archive_showdown_id);
    // Beside the record: what the game's saves said of each day, for the
    // days whose replay is missing.
    if (record.is_object()) {
      record.set(GAME_DAYS_MEMBER, game_day_results(database, archive_showdown_id));
    }
    return record;
  };
  ops.read_settings = [settings = window_settings_path(data_dir)]() {
    return read_window_settings(settings);
  };
  ops.write_settings = [settings = window_settings_path(data_dir)](const WindowSettings& chosen) {
    write_window_settings(settings, chosen);
  };
  ops.find_worker = [pid_file, program]() { return read_pid(pid_file, program); };
  ops.stop_worker = [pid_file](ProcessId pid) {
    terminate_process_tree(pid);
    // A missing file is no error.
    std::error_code ec;
    fs::remove(pid_file, ec);
  };
  ops.start_worker = [data_dir, program](const fs::path& game_dir, const BuildResult& build) {
    return start_watcher(data_dir, game_dir, build, program);
  };
  ops.toggle_sync = [credentials, database, meta]() {
    const auto loaded = private_sync::load_credentials(credentials);
    Database db = connect_database(database, meta);
    SyncToggle found{loaded.has_value(), private_sync_enabled(db)};
    if (found.connected) set_private_sync_enabled(db, !found.was_enabled);
    db.close();
    return found;
  };
  ops.register_device = [base = places.api_base_url, version = places.config.recorder_version,
                         credentials, database, meta]() {
    const Json registration = private_sync::register_device(base, version);
    const Json credential = private_sync::save_credentials(credentials, registration, base);
    write_private_sync_enabled(database, meta, true);
    const Json& binding = credential.get("bindingCode");
    return binding.is_string() ? binding.as_string() : std::string();
  };
  ops.request_handoff = [credentials]() {
    const auto credential = private_sync::load_credentials(credentials);
    if (!credential) throw Failure(kind::RuntimeError, ENABLE_SYNC_FIRST);
    return private_sync::request_handoff(*credential);
  };
  ops.load_credentials = [credentials]() { return private_sync::load_credentials(credentials); };
  ops.revoke_device = [](const private_sync::Credentials& credential) {
    return private_sync::revoke_device(credential);
  };
  ops.forget_locally = [credentials, database, meta]() {
    // The credentials no longer open anything, so they go even when the
    // journal cannot be written; that failure is then the one reported.
    std::optional<Failure> journal_failure;
    try {
      write_private_sync_enabled(database, meta, false);
    } catch (...) {
      journal_failure = caught_failure(std::current_exception());
    }
    std::error_code ec;
    fs::remove(credentials, ec);
    if (ec) throw platform::failure_for(ec, credentials);
    if (journal_failure) throw *journal_failure;
  };
  ops.export_archive = [database, data_dir](const std::string& archive_showdown_id) {
    const fs::path output = export_path(data_dir, archive_showdown_id);
    // Built in full before anything is written: a failed build leaves an
    // earlier export as it was.
    const Json archive = build_showdown_archive(database, data_dir, archive_showdown_id);
    atomic_write_json(output, archive);
    return output;
  };
  ops.export_archive_to = [database, data_dir](const std::string& archive_showdown_id,
                                               const fs::path& output) {
    const Json archive = build_showdown_archive(database, data_dir, archive_showdown_id);
    atomic_write_json(output, archive);
  };
  ops.exports_dir = exports_dir(data_dir);
  ops.sync_now = [credentials, database]() {
    // The player asked not to wait out the retry delay: the attempt is the
    // sync worker's own, on the oldest pending upload.
    make_pending_uploads_due(database, format_utc(system_now()));
    return private_sync::process_upload_once(database, credentials);
  };
  ops.check_updates = [url = places.update_manifest_url, bundled = places.bundled_manifest,
                       release]() {
    UpdateOutcome outcome;
    try {
      outcome.evaluation = check_for_updates(url, DEFAULT_UPDATE_TIMEOUT, release);
      return outcome;
    } catch (...) {
      outcome.online_failure = caught_failure(std::current_exception());
    }
    try {
      const Json evaluation =
          evaluate_update_manifest(load_json_file(bundled, SETTINGS_FILE_LIMIT), release);
      const Json& status = evaluation.get("status");
      outcome.bundled_status = status.is_string() ? status.as_string() : canonical_json(status);
    } catch (...) {
      // The online failure is what the line then shows.
    }
    return outcome;
  };
  return ops;
}

}  // namespace dl::desktop
