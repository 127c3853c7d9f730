// DesktopController: what the window's actions and refreshes do, without the
// toolkit. It holds the window's state (the game facts of the last discovery,
// the `busy` flag, the record button's action) and decides, for every press
// and every answer of background work, what runs next and what is shown.
//
// It meets the rest of the program through three seams:
//   - DesktopOperations: the slow work (journal reads and writes, files,
//     processes, the network), each a plain function run on a background thread;
//   - BackgroundTasks:   runs such a function off the window's thread and
//     hands its outcome back to it (the window's BackgroundRunner, or a queue in
//     tests);
//   - DesktopScreen:     draws the views the controller computes, asks yes/no,
//     opens folders and addresses, and arranges timers.
//
// Threads: every member runs on the window's thread, and so do the
// continuations it gives to BackgroundTasks. Only DesktopOperations run
// elsewhere, and they never touch the controller or the screen.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop_app/discovery.h"
#include "desktop_app/watcher_control.h"
#include "desktop_app/window/notification_watch.h"
#include "desktop_app/window/showdown_page_view.h"
#include "desktop_app/window/stats_texts.h"
#include "desktop_app/window/status_texts.h"
#include "desktop_app/window/window_settings.h"
#include "failure/failure.h"
#include "journal/history_index.h"
#include "journal/history_stats.h"
#include "private_sync/credentials.h"

namespace dl::desktop {

// ---- facts read off the window's thread ------------------------------------------

// The private-sync card's inputs: a failure kind when the credentials or the
// sync status could not be read; else the binding code (nothing: no
// credentials) and the journal's sync status.
struct SyncFacts {
  std::optional<std::string> failure_kind;
  std::optional<std::string> binding_code;
  Json status;
  // The pending upload that failed last (failing_upload), if any.
  std::optional<FailingUpload> failing;
};

// The latest-Showdown card's inputs. `read` is false when the journal could not
// be read (the card then keeps what it shows).
struct LatestFacts {
  bool read = true;
  std::optional<ShowdownSummary> newest;
  std::int64_t battles = 0;
  // The newest Showdowns as read (newest first): the ones recorded whole are announced.
  std::vector<ShowdownSummary> recent;
};

// What one status refresh reads.
struct RefreshFacts {
  bool worker_running = false;
  // The health log's latest replay or capture error, when it is the newest of its kind.
  std::optional<HealthProblem> health;
  // Where the replay runner is looked for, when it is not there.
  std::optional<std::filesystem::path> missing_runner;
  LatestFacts latest;
  SyncFacts sync;
};

// The list of local Showdowns: the newest rows, and how many there are in all.
struct ShowdownListing {
  std::vector<ShowdownSummary> rows;
  std::int64_t total = 0;
};

// One read of the history: a page of the query, how far the index is built,
// and the trainers the filter offers.
struct HistoryListing {
  HistoryPage page;
  HistoryIndexState state;
  std::vector<std::string> trainers;
};

// The player's search, filters and sort over My Showdowns.
struct ShowdownQuery {
  std::string search;
  std::optional<HistoryResult> result;
  HistoryPeriod period = HistoryPeriod::all;
  std::optional<std::string> trainer_id;
  HistorySort sort = HistorySort::newest;

  // A search or any filter is set.
  bool narrowed() const;
  // Neither, sorted newest: the plain list of the most recently seen.
  bool plain() const { return !narrowed() && sort == HistorySort::newest; }
  bool operator==(const ShowdownQuery&) const = default;
};

// A period as UTC bounds (since inclusive, until exclusive; nothing: open).
struct PeriodRange {
  std::optional<std::string> since;
  std::optional<std::string> until;
};
// Turns a period of the player's local time into UTC bounds, as of now. The
// window gives the desktop's own calendar; tests give a fixed one.
using PeriodBounds = std::function<PeriodRange(HistoryPeriod)>;
// The plain fallback without a desktop: the periods of the UTC calendar, weeks from Monday.
PeriodRange utc_period_bounds(HistoryPeriod period);

// What the My Showdowns list shows.
struct ShowdownListState {
  // Every row shown, in order; nothing: the journal could not be read (the
  // list is empty and says nothing).
  std::optional<std::vector<ShowdownSummary>> rows;
  // How many rows at the front were shown before, unchanged (the next page
  // came, or only the lines changed); 0: a new list.
  std::size_t kept = 0;
  std::int64_t total = 0;  // Showdowns in the journal
  std::string count_line;
  std::string indexing_line;  // empty once the index is current
  bool plain = true;          // the plain list (no search, no filter, newest first)
  bool more = false;          // a next page can be read
  std::vector<std::string> trainers;
};

// What pause or resume found: whether this PC has credentials, and the
// journal's switch before the toggle (flipped only when it has).
struct SyncToggle {
  bool connected = false;
  bool was_enabled = false;
};

// The update check's outcome: the online evaluation, or the online failure and
// what the packaged manifest said (its evaluated status), if it could be read.
struct UpdateOutcome {
  std::optional<Json> evaluation;
  std::optional<Failure> online_failure;
  std::optional<std::string> bundled_status;
};

// The slow work, each run on a background thread unless said otherwise. Each
// may throw a Failure (any other exception reaches the controller as one).
struct DesktopOperations {
  std::function<DiscoveryResult()> discover;
  // A folder the player chose (or the one remembered), checked as discovery
  // checks a Steam library's game folder: nothing when it does not hold the
  // game; else the folder and its build.
  std::function<std::optional<DiscoveryResult>(const std::filesystem::path& folder)>
      check_game_folder;
  std::function<RefreshFacts()> read_facts;
  std::function<SyncFacts()> read_sync;
  // The 20 most recently seen Showdowns, newest first, and the number of all.
  std::function<ShowdownListing()> read_showdowns;
  // One page of the history for a query (its `after` the cursor of the page
  // before), after a short catch-up of the index; with the index's state and
  // the trainers to filter by. No journal: an empty listing.
  std::function<HistoryListing(const HistoryQuery& query)> read_history;
  // The figures across the Showdowns a query's filters keep (history_stats),
  // from what the index holds, writing nothing. No journal: nothing counted.
  std::function<HistoryStats(const HistoryQuery& query)> read_stats;
  // Builds at most `most` more Showdowns of the history index; the state reached.
  std::function<HistoryIndexState(std::int64_t most)> index_history;
  // One Showdown's record as far as it has come (build_showdown_so_far).
  std::function<Json(const std::string& archive_showdown_id)> read_showdown;
  std::function<std::optional<ProcessId>()> find_worker;
  // Ends the worker's tree and deletes the pid file.
  std::function<void(ProcessId)> stop_worker;
  std::function<ProcessId(const std::filesystem::path& game_dir, const BuildResult& build)>
      start_worker;
  // Pause or resume when credentials exist; changes nothing otherwise.
  std::function<SyncToggle()> toggle_sync;
  // Registers this PC, stores its credentials, switches sync on; the binding code.
  std::function<std::string()> register_device;
  // The one-time address of the private library.
  std::function<std::string()> request_handoff;
  // Runs on the window's thread: the small credentials file, read before the
  // question is asked.
  std::function<std::optional<private_sync::Credentials>()> load_credentials;
  std::function<bool(const private_sync::Credentials&)> revoke_device;
  // Switches sync off and deletes the credentials file; fails with what went
  // wrong (the file's failure first), after doing what it could.
  std::function<void()> forget_locally;
  // Builds and writes the archive; the file written.
  std::function<std::filesystem::path(const std::string& archive_showdown_id)> export_archive;
  // EXPORT AS…: builds the same archive and writes it to the file the player
  // chose, durably (a file of its own beside it, then renamed into place).
  std::function<void(const std::string& archive_showdown_id, const std::filesystem::path& output)>
      export_archive_to;
  // Where exports are written (named when they cannot be).
  std::filesystem::path exports_dir;
  // SYNC NOW: every pending upload made due, then one upload attempt; its
  // result object ({"status": "uploaded" | "idle" | "retrying" | ...}).
  std::function<Json()> sync_now;
  std::function<UpdateOutcome()> check_updates;
  // Run on the window's thread at start: the window's small settings file.
  // Left empty, the defaults hold.
  std::function<WindowSettings()> read_settings;
  std::function<void(const WindowSettings&)> write_settings;
};

// What a reading of the sync card's facts says about the uploads: failing
// when sync is on and the latest upload's error is stored.
SyncHealth sync_health(const SyncFacts& facts);

// A caught exception as the Failure the window shows (as_failure of
// failure.h; anything that is not even a std::exception as a RuntimeError).
// The one conversion of the window, for its background work and its own
// thread alike.
Failure caught_failure(const std::exception_ptr& error);

// ---- the seams of the window ---------------------------------------------------------

// One piece of background work: `work` runs on a background thread and returns
// what to do on the window's thread; a failure goes to `failed` there instead.
struct BackgroundTask {
  std::string name;
  std::function<std::function<void()>()> work;
  std::function<void(const Failure&)> failed;
};

class BackgroundTasks {
 public:
  virtual ~BackgroundTasks() = default;
  virtual void run(BackgroundTask task) = 0;
};

enum class ActionButton { record, sync_toggle, open_library, sync_now };

class DesktopScreen {
 public:
  virtual ~DesktopScreen() = default;
  virtual void show_runtime(const RuntimeView& view) = 0;
  virtual void show_latest(const LatestView& view) = 0;
  virtual void show_sync(const SyncView& view) = 0;
  // The Showdown list, its lines and its next page.
  virtual void show_showdowns(const ShowdownListState& state) = 0;
  // A Showdown's own page, shown in place of the list (again, as it changes).
  virtual void show_showdown_page(const ShowdownPageView& view) = 0;
  // Back from the page to the list.
  virtual void close_showdown_page() = 0;
  // The Stats page, shown in place of the list (again, once its figures came),
  // and back from it; the one-line summary over the list.
  virtual void show_stats_page(const StatsPageView& /*view*/) {}
  virtual void close_stats_page() {}
  virtual void show_stats_summary(const std::string& /*line*/) {}
  virtual void show_notice(const Notice& notice) = 0;
  virtual void show_update_line(const ToneText& line) = 0;
  // A new text and/or enabled state of one action button.
  virtual void show_button(ActionButton button, const std::optional<std::string>& text,
                           std::optional<bool> enabled) = 0;
  // A folder picked by the player; nothing when they cancelled.
  virtual std::optional<std::filesystem::path> choose_folder(const std::string& /*title*/) {
    return std::nullopt;
  }
  // A file to save to, picked by the player (the dialog opens at `suggested`,
  // offering files of `filter`); nothing when they cancelled.
  virtual std::optional<std::filesystem::path> choose_save_file(
      const std::string& /*title*/, const std::filesystem::path& /*suggested*/,
      const std::string& /*filter*/) {
    return std::nullopt;
  }
  // The modal yes/no question; true for yes.
  virtual bool confirm(const std::string& title, const std::string& text) = 0;
  // In the system's file browser / the default web browser; the failure when
  // it could not be done (only https addresses are ever opened).
  virtual std::optional<Failure> open_folder(const std::filesystem::path& folder) = 0;
  virtual std::optional<Failure> open_address(const std::string& address) = 0;
  // Calls `call` on the window's thread after `delay_ms`, unless the window is gone.
  virtual void after(int delay_ms, std::function<void()> call) = 0;
  // The system tray, where the desktop has one; a screen without a tray
  // shows none of these.
  virtual void show_tray(const TrayView& /*view*/) {}
  virtual void show_notification(const DesktopNotification& /*notification*/) {}
  // The Settings view's notification switch.
  virtual void show_notifications_setting(bool /*enabled*/) {}
};

// The monotonic clock, a seam for the notification of a failing sync.
using MonotonicClock = std::function<MonotonicTime()>;

// ---- the controller ---------------------------------------------------------------------

struct RefreshTiming {
  int first_ms = 1500;
  int period_ms = 2500;
  int after_stop_ms = 400;
};

class DesktopController {
 public:
  // `local_time` shows stored times in the player's zone (the window's desktop).
  // `periods` turns the list's period filter into UTC bounds (the player's calendar).
  DesktopController(DesktopOperations operations, DesktopScreen& screen, BackgroundTasks& tasks,
                    RefreshTiming timing = {}, LocalTimeText local_time = utc_time_text,
                    MonotonicClock clock = {}, PeriodBounds periods = {});

  // The window's settings, discovery in the background, and the first periodic refresh.
  void start();

  // ---- state --------------------------------------------------------------------------
  bool busy() const { return busy_; }
  const std::optional<std::filesystem::path>& game_dir() const { return game_dir_; }
  const std::optional<BuildResult>& game_build() const { return game_build_; }
  RuntimeState runtime_state() const { return runtime_state_; }
  RecordAction record_action() const { return record_action_; }
  // Refreshes whose reads have come back: every kind, and the periodic ones.
  int refresh_count() const { return refresh_count_; }
  int periodic_refresh_count() const { return periodic_refresh_count_; }
  // True while no short background work (reads, writes, a stop, an export) is
  // out; the long actions (discovery, start, registration, handoff, revocation,
  // update check) do not count.
  bool settled() const { return short_work_ == 0; }
  bool notifications_enabled() const { return settings_.notifications; }
  const std::optional<std::filesystem::path>& chosen_game_folder() const {
    return settings_.game_folder;
  }

  // ---- refreshes ---------------------------------------------------------------------
  // periodic: arrange the next periodic refresh once this one has come back.
  void refresh_runtime(bool periodic = false);
  void refresh_sync_status();
  // The list's first page of the query as it stands (the plain list: the 20
  // most recently seen). Runs when the view is shown and on REFRESH only.
  void refresh_showdowns();

  // ---- the list's search, filters, sort and pages ---------------------------------------
  const ShowdownQuery& showdown_query() const { return query_; }
  // A new search, filter or sort: the list is read again from its first page.
  void apply_showdown_query(const ShowdownQuery& query);
  // Escape in the search field: the search goes, the filters stay.
  void clear_showdown_search();
  // The next page after the rows shown, when there is one and none is being read.
  void show_more_showdowns();
  bool more_showdowns() const { return next_.has_value(); }
  // How far the history index is built, as last read; and whether building
  // it goes on in the background.
  const HistoryIndexState& history_index() const { return index_state_; }
  bool indexing() const { return indexing_; }

  // ---- actions ----------------------------------------------------------------------
  // `from` is the view whose button was pressed: its answer is shown there too.
  void record_pressed();  // the record button, by the action of its state
  void scan_again();
  // CHOOSE GAME FOLDER…: asks the player for the folder, then choose_game_folder.
  void choose_game_folder_pressed();
  // Uses `folder` as the game folder when it holds the game, and remembers it
  // in the window's settings; otherwise says so and keeps what was known.
  void choose_game_folder(const std::filesystem::path& folder);
  void toggle_recording();
  void toggle_private_sync();
  // SYNC NOW, offered while a pending upload has failed: tries at once.
  void sync_now();
  void open_my_showdowns(ViewPlace from = ViewPlace::overview);
  void forget_device(ViewPlace from = ViewPlace::settings);
  void export_archive(const std::string& archive_showdown_id,
                      ViewPlace from = ViewPlace::showdowns);
  // EXPORT AS…: asks the player where, then writes the archive there; a
  // cancelled dialog does nothing.
  void export_archive_as(const std::string& archive_showdown_id,
                         ViewPlace from = ViewPlace::showdowns);
  void check_updates(ViewPlace from = ViewPlace::settings);
  void show_error(const Failure& error, ViewPlace place = ViewPlace::overview);
  // The Settings view's switch: desktop notifications on or off, kept in the
  // settings file. A failed write shows the failure and the switch as it was.
  void set_notifications(bool enabled);

  // ---- a Showdown's page ----------------------------------------------------------
  // Opens the page of a Showdown of the list and reads its record in the background.
  void open_showdown(const std::string& archive_showdown_id);
  // Selects a day of the open page (clamped to its days); nothing is read again.
  void select_page_day(std::int64_t day);
  // Moves the selection by `step` days (the arrows of the day strip).
  void step_page_day(int step);
  // Back to the list, which is read again.
  void close_showdown();
  // ---- the Stats page --------------------------------------------------------------
  // Opens the Stats page in place of the list and adds up, in the background,
  // the Showdowns the list's filters keep (its search is not counted).
  void open_stats();
  // Back to the list as it was.
  void close_stats();
  bool stats_open() const { return stats_open_; }

  // The page shown, if any, and its selected day.
  const std::optional<std::string>& open_page() const { return page_id_; }
  std::optional<std::int64_t> page_day() const { return page_day_; }

 private:
  // Runs `work` in the background; `done` gets its result on the window's
  // thread, `failed` its failure (show_error when not given). Short work
  // counts for settled().
  template <typename Result>
  void background(const char* name, bool short_work, std::function<Result()> work,
                  std::function<void(Result)> done,
                  std::function<void(const Failure&)> failed = {});
  void apply_runtime(bool worker_running);
  // Shows `notice` on the Overview and on the view `place`.
  void notify(Notice notice, ViewPlace place);
  // A guarded press while a long action runs: it says so, where it was pressed.
  void refuse_while_busy(ViewPlace place);
  void apply_facts(const RefreshFacts& facts);
  void apply_sync(const SyncFacts& facts);
  void after_game_discovery(const DiscoveryResult& result);
  void start_recording();
  void stop_recording(ProcessId pid);
  void after_device_forgotten(bool revoked, ViewPlace from);
  void read_page();
  // The figures of the list's filters: the summary over the list, and the
  // Stats page when it is open.
  void read_stats();
  void show_page();
  // The index query of the list's query, after the cursor when given.
  HistoryQuery history_query(const std::optional<std::string>& after) const;
  void read_listing(bool next_page);
  void show_listing(std::size_t kept);
  // Builds the index a slice at a time until it is current, from a read that found it behind.
  void keep_indexing();
  void forget_locally(ViewPlace from);
  // The tray of the current state, latest card and start or stop under way.
  void update_tray();
  // Announces on the desktop, unless the player turned notifications off.
  void announce(const DesktopNotification& notification);
  void watch_for_news(const RefreshFacts& facts);
  void write_settings();

  DesktopOperations ops_;
  DesktopScreen& screen_;
  BackgroundTasks& tasks_;
  RefreshTiming timing_;
  LocalTimeText local_time_;
  MonotonicClock clock_;
  WindowSettings settings_;
  // What the settings file holds as far as the window knows, and whether a
  // write is out and another choice waits for it.
  WindowSettings settings_saved_;
  bool settings_writing_ = false;
  bool settings_pending_ = false;
  NotificationWatch watch_;
  LatestView tray_latest_ = latest_view_empty();

  std::optional<std::filesystem::path> game_dir_;
  std::optional<BuildResult> game_build_;
  bool busy_ = false;
  bool stopping_ = false;
  bool syncing_now_ = false;
  // The long action that holds `busy`, so that no refresh rewrites its button.
  enum class LongAction { none, starting, registering, handoff, revoking };
  LongAction long_action_ = LongAction::none;
  // The first discovery has answered: until then the card shows Looking.
  bool discovered_ = false;
  std::optional<HealthProblem> health_;
  std::optional<std::filesystem::path> missing_runner_;
  RuntimeState runtime_state_ = RuntimeState::looking;
  RecordAction record_action_ = RecordAction::toggle_recording;
  int refresh_count_ = 0;
  int periodic_refresh_count_ = 0;
  int short_work_ = 0;
  // Reads are numbered so that an older one that comes back late never
  // overwrites what a newer one showed.
  std::uint64_t facts_asked_ = 0;
  std::uint64_t facts_shown_ = 0;
  std::uint64_t list_asked_ = 0;
  std::uint64_t list_shown_ = 0;
  // The list: its query, the rows shown, the cursor of the next page, the
  // counts and the trainers of the last read, and the index's state.
  PeriodBounds periods_;
  ShowdownQuery query_;
  std::vector<ShowdownSummary> list_rows_;
  bool list_read_ = false;
  std::optional<std::string> next_;
  bool reading_more_ = false;
  std::int64_t list_total_ = 0;
  std::int64_t list_matching_ = 0;
  std::vector<std::string> trainers_;
  HistoryIndexState index_state_{0, 0};
  bool indexing_ = false;
  // The open page: its Showdown, the record read last, the selected day.
  std::optional<std::string> page_id_;
  std::optional<Json> page_record_;
  std::optional<std::int64_t> page_day_;
  std::string page_problem_;
  std::uint64_t page_asked_ = 0;
  std::uint64_t page_shown_ = 0;
  // The Stats page, and its reads (numbered as the list's are).
  bool stats_open_ = false;
  std::uint64_t stats_asked_ = 0;
  std::uint64_t stats_shown_ = 0;
};

template <typename Result>
void DesktopController::background(const char* name, bool short_work, std::function<Result()> work,
                                   std::function<void(Result)> done,
                                   std::function<void(const Failure&)> failed) {
  if (!failed) failed = [this](const Failure& error) { show_error(error); };
  if (short_work) ++short_work_;
  // Both ends count the short work down after their own step, which may start
  // the next piece of work first: settled() never flickers in between.
  auto finish = [this, short_work]() {
    if (short_work) --short_work_;
  };
  tasks_.run(BackgroundTask{
      name,
      [work = std::move(work), done = std::move(done), finish]() -> std::function<void()> {
        auto result = std::make_shared<Result>(work());
        return [done, result, finish]() {
          done(std::move(*result));
          finish();
        };
      },
      [failed = std::move(failed), finish](const Failure& error) {
        failed(error);
        finish();
      }});
}

}  // namespace dl::desktop
