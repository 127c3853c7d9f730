#include "desktop_app/window/desktop_controller.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/time.h"
#include "journal/data_layout.h"

namespace dl::desktop {

Failure caught_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return as_failure(caught);
  } catch (...) {
    return Failure(kind::RuntimeError, "unknown failure");
  }
}

SyncHealth sync_health(const SyncFacts& facts) {
  if (facts.failure_kind) return SyncHealth::unknown;
  // Without credentials, or paused, nothing is uploaded: nothing can be failing.
  if (!facts.binding_code || facts.status.get("enabled") != Json(true)) return SyncHealth::fine;
  const Json& error = facts.status.get("lastError");
  return error.is_string() && !error.as_string().empty() ? SyncHealth::failing : SyncHealth::fine;
}

bool ShowdownQuery::narrowed() const {
  return search.find_first_not_of(" \t\r\n") != std::string::npos || result.has_value() ||
         period != HistoryPeriod::all || trainer_id.has_value();
}

PeriodRange utc_period_bounds(HistoryPeriod period) {
  using namespace std::chrono;
  const auto today = floor<days>(system_clock::now());
  const year_month_day date{today};
  const auto text = [](sys_days day) {
    return format_utc(time_point_cast<microseconds>(sys_time<microseconds>(day)));
  };
  switch (period) {
    case HistoryPeriod::all: return {};
    case HistoryPeriod::today: return {text(today), text(today + days{1})};
    case HistoryPeriod::this_week: {
      // Weeks start on Monday.
      const sys_days monday = today - (weekday{today} - Monday);
      return {text(monday), text(monday + days{7})};
    }
    case HistoryPeriod::this_month: {
      const sys_days first{date.year() / date.month() / 1};
      return {text(first), text(sys_days{(date.year() / date.month() / 1) + months{1}})};
    }
    case HistoryPeriod::this_year: {
      return {text(sys_days{date.year() / January / 1}),
              text(sys_days{(date.year() + years{1}) / January / 1})};
    }
  }
  return {};
}

namespace {

// The Showdowns each background step of the indexing builds: a step reports
// its progress every second or so on a long history.
constexpr std::int64_t INDEX_SLICE = 200;

ShowdownSummary summary_of(const HistoryRow& row) {
  ShowdownSummary summary;
  summary.archive_showdown_id = row.archive_showdown_id;
  summary.status = row.status;
  summary.latest_day = row.days;
  summary.first_seen_at = row.first_seen_at;
  summary.ended = row.result != HistoryResult::in_progress;
  summary.outcome = row.result == HistoryResult::won    ? "victory"
                    : row.result == HistoryResult::lost ? "defeat"
                    : summary.ended                     ? "unknown"
                                                        : "";
  summary.wins = row.wins;
  summary.lives = row.lives;
  summary.completeness = row.capture_completeness.value_or("");
  summary.ended_at = row.ended_at;
  summary.trainer_id = row.trainer_id;
  for (const TeamUnit& unit : row.final_team) summary.final_team.push_back(unit.unit_id);
  return summary;
}

}  // namespace

DesktopController::DesktopController(DesktopOperations operations, DesktopScreen& screen,
                                     BackgroundTasks& tasks, RefreshTiming timing,
                                     LocalTimeText local_time, MonotonicClock clock,
                                     PeriodBounds periods)
    : ops_(std::move(operations)),
      screen_(screen),
      tasks_(tasks),
      timing_(timing),
      local_time_(local_time ? std::move(local_time) : LocalTimeText(utc_time_text)),
      clock_(clock ? std::move(clock) : MonotonicClock(std::chrono::steady_clock::now)),
      periods_(periods ? std::move(periods) : PeriodBounds(utc_period_bounds)) {}

void DesktopController::start() {
  if (ops_.read_settings) {
    try {
      settings_ = ops_.read_settings();
      settings_saved_ = settings_;
    } catch (...) {
      // A damaged settings file keeps the defaults until the player chooses again.
      show_error(caught_failure(std::current_exception()), ViewPlace::settings);
    }
  }
  screen_.show_notifications_setting(settings_.notifications);
  update_tray();
  scan_again();
  screen_.after(timing_.first_ms, [this]() { refresh_runtime(true); });
}

void DesktopController::show_error(const Failure& error, ViewPlace place) {
  notify(failure_notice(error), place);
}

void DesktopController::notify(Notice notice, ViewPlace place) {
  notice.place = place;
  screen_.show_notice(notice);
}

void DesktopController::refuse_while_busy(ViewPlace place) {
  notify(another_action_running_notice(), place);
}

// ---- the tray and the desktop notifications --------------------------------------------

void DesktopController::update_tray() {
  screen_.show_tray(
      tray_view(runtime_state_, tray_latest_, long_action_ == LongAction::starting, stopping_));
}

void DesktopController::announce(const DesktopNotification& notification) {
  // What happens while they are off is still noted as told: turning them on
  // again does not bring back old news.
  if (settings_.notifications) screen_.show_notification(notification);
}

void DesktopController::watch_for_news(const RefreshFacts& facts) {
  if (!facts.latest.read) return;
  for (const ShowdownSummary& showdown : watch_.newly_whole(facts.latest.recent)) {
    announce(recorded_whole_notification(showdown));
  }
}

void DesktopController::set_notifications(bool enabled) {
  settings_.notifications = enabled;
  screen_.show_notifications_setting(enabled);
  write_settings();
}

void DesktopController::write_settings() {
  if (!ops_.write_settings) return;
  // One write at a time, the latest choice last: two writes on two threads
  // could land in either order and leave an older choice in the file.
  if (settings_writing_) {
    settings_pending_ = true;
    return;
  }
  settings_writing_ = true;
  background<WindowSettings>(
      "settings", true,
      [write = ops_.write_settings, wanted = settings_]() {
        write(wanted);
        return wanted;
      },
      [this](const WindowSettings& written) {
        settings_writing_ = false;
        settings_saved_ = written;
        if (std::exchange(settings_pending_, false)) write_settings();
      },
      [this](const Failure& error) {
        settings_writing_ = false;
        settings_pending_ = false;
        // The file holds what it held: so does the switch.
        settings_ = settings_saved_;
        screen_.show_notifications_setting(settings_.notifications);
        show_error(error, ViewPlace::settings);
      });
}

// ---- refreshes ---------------------------------------------------------------------

void DesktopController::refresh_runtime(bool periodic) {
  const std::uint64_t asked = ++facts_asked_;
  auto come_back = [this, periodic]() {
    ++refresh_count_;
    if (periodic) {
      ++periodic_refresh_count_;
      // The next periodic refresh is arranged only once this one has come
      // back: one cycle, never two reads of it at once.
      screen_.after(timing_.period_ms, [this]() { refresh_runtime(true); });
    }
  };
  background<RefreshFacts>(
      "read", true, ops_.read_facts,
      [this, asked, come_back, periodic](const RefreshFacts& facts) {
        if (asked > facts_shown_) {
          facts_shown_ = asked;
          apply_facts(facts);
        }
        come_back();
        // An open page follows a Showdown still being played.
        if (periodic && page_id_) read_page();
      },
      // The reads catch what they can; anything else leaves the cards as
      // they were and keeps the cycle.
      [come_back](const Failure&) { come_back(); });
}

void DesktopController::apply_runtime(bool worker_running) {
  const bool found = game_dir_.has_value();
  const bool supported = game_build_ && game_build_->supported;
  // The worker is looked at only for a found, supported game. Until the
  // first discovery has answered, nothing is known yet: still looking (a
  // large pack takes long to check, and "not found" would be wrong).
  const RuntimeState state =
      discovered_ ? choose_runtime_state(found, supported, worker_running) : RuntimeState::looking;
  RuntimeView view = runtime_view(state, game_dir_ ? game_dir_->string() : std::string(),
                                  game_build_ ? game_build_->steam_build : std::nullopt);
  // A start under way keeps its button's busy text until it ends.
  if (long_action_ == LongAction::starting) view.button_text = PREPARING_TEXT;
  // Failures while recording are said on the card, not only in the log.
  if (health_ && (state == RuntimeState::recording || state == RuntimeState::ready)) {
    view.problem = health_problem_view(*health_);
  }
  // A runner that is not installed explains every replay that fails: said first.
  if (missing_runner_ && (state == RuntimeState::recording || state == RuntimeState::ready)) {
    view.problem = runner_missing_view(*missing_runner_);
  }
  runtime_state_ = view.state;
  record_action_ = view.action;
  screen_.show_runtime(view);
  update_tray();
}

void DesktopController::apply_facts(const RefreshFacts& facts) {
  health_ = facts.health;
  missing_runner_ = facts.missing_runner;
  apply_runtime(facts.worker_running);
  if (facts.latest.read) {
    tray_latest_ = facts.latest.newest
                       ? latest_view(*facts.latest.newest, facts.latest.battles, local_time_)
                       : latest_view_empty();
    screen_.show_latest(tray_latest_);
    update_tray();
  }
  watch_for_news(facts);
  apply_sync(facts.sync);
}

void DesktopController::apply_sync(const SyncFacts& facts) {
  SyncView view = facts.failure_kind ? sync_view_attention(*facts.failure_kind)
                  : !facts.binding_code
                      ? sync_view_not_connected()
                      : sync_view_connected(*facts.binding_code, facts.status, facts.failing);
  // The buttons of a registration or handoff under way keep their busy text
  // and stay disabled until it ends.
  if (long_action_ == LongAction::registering) view.toggle_text = CONNECTING_TEXT;
  if (long_action_ == LongAction::handoff) view.library_enabled.reset();
  screen_.show_sync(view);
  if (watch_.sync_failure_due(sync_health(facts), clock_())) {
    announce(sync_failing_notification(facts.status.get("lastError").as_string()));
  }
}

void DesktopController::refresh_sync_status() {
  background<SyncFacts>(
      "read", true, ops_.read_sync, [this](const SyncFacts& facts) { apply_sync(facts); },
      [this](const Failure& error) {
        apply_sync(SyncFacts{error.kind(), std::nullopt, Json(), std::nullopt});
      });
}

void DesktopController::refresh_showdowns() { read_listing(false); }

void DesktopController::apply_showdown_query(const ShowdownQuery& query) {
  query_ = query;
  read_listing(false);
}

void DesktopController::clear_showdown_search() {
  if (query_.search.empty()) return;
  query_.search.clear();
  read_listing(false);
}

void DesktopController::show_more_showdowns() {
  if (!next_ || reading_more_) return;
  read_listing(true);
}

HistoryQuery DesktopController::history_query(const std::optional<std::string>& after) const {
  HistoryQuery query;
  query.search = query_.search;
  query.result = query_.result;
  if (query_.period != HistoryPeriod::all) {
    const PeriodRange range = periods_(query_.period);
    query.since = range.since;
    query.until = range.until;
  }
  query.trainer_id = query_.trainer_id;
  query.sort = query_.sort;
  query.limit = HISTORY_PAGE_SIZE;
  query.after = after;
  return query;
}

void DesktopController::read_listing(bool next_page) {
  // A first page replaces whatever is out; a next page continues the list
  // shown, and is dropped when a first page was asked for meanwhile.
  const std::uint64_t asked = next_page ? list_asked_ : ++list_asked_;
  if (next_page) reading_more_ = true;
  HistoryQuery query = history_query(next_page ? next_ : std::nullopt);
  background<HistoryListing>(
      "read", true, [read = ops_.read_history, query]() { return read(query); },
      [this, asked, next_page](const HistoryListing& listing) {
        if (next_page) reading_more_ = false;
        // An older reading back late, or a next page of a list read anew meanwhile: dropped.
        if (asked < list_shown_ || (next_page && asked != list_asked_)) return;
        list_shown_ = asked;
        const std::size_t kept = next_page ? list_rows_.size() : 0;
        if (!next_page) list_rows_.clear();
        for (const HistoryRow& row : listing.page.rows) list_rows_.push_back(summary_of(row));
        list_read_ = true;
        next_ = listing.page.next;
        list_total_ = listing.page.total;
        list_matching_ = listing.page.matching;
        trainers_ = listing.trainers;
        index_state_ = listing.state;
        show_listing(kept);
        if (!next_page) read_stats();
        if (!index_state_.current()) keep_indexing();
      },
      [this, asked, next_page](const Failure& error) {
        if (next_page) reading_more_ = false;
        if (asked < list_shown_ || (next_page && asked != list_asked_)) return;
        list_shown_ = asked;
        if (next_page) {
          // The rows shown stay; the notice line says why no more came.
          show_error(error, ViewPlace::showdowns);
          return;
        }
        list_rows_.clear();
        list_read_ = false;
        next_.reset();
        // The list stays empty; the notice line says why.
        show_listing(0);
        show_error(error, ViewPlace::showdowns);
      });
}

void DesktopController::show_listing(std::size_t kept) {
  ShowdownListState state;
  if (list_read_) state.rows = list_rows_;
  state.kept = kept;
  state.total = list_total_;
  state.plain = query_.plain();
  state.more = next_.has_value();
  state.trainers = trainers_;
  if (list_read_) {
    state.count_line = history_count_line(static_cast<std::int64_t>(list_rows_.size()),
                                          list_matching_, list_total_, query_.narrowed());
    state.indexing_line = history_indexing_line(index_state_);
  }
  screen_.show_showdowns(state);
}

void DesktopController::keep_indexing() {
  if (indexing_ || !ops_.index_history) return;
  indexing_ = true;
  // Not short work: a long history takes a while, and nothing waits for it.
  background<HistoryIndexState>(
      "index", false, [index = ops_.index_history]() { return index(INDEX_SLICE); },
      [this](const HistoryIndexState& state) {
        indexing_ = false;
        index_state_ = state;
        if (state.current() && !query_.plain()) {
          // What the list shows was read from a partial index: read it once
          // more, whole. (The plain list is the journal's own, whole already.)
          read_listing(false);
          return;
        }
        if (list_read_) show_listing(list_rows_.size());
        if (!state.current()) {
          keep_indexing();
          return;
        }
        // The plain list's rows are whole; the figures over it come from the
        // index, which is whole only now.
        read_stats();
      },
      [this](const Failure& error) {
        // The list keeps what it has; the next reading of it tries again.
        indexing_ = false;
        show_error(error, ViewPlace::showdowns);
      });
}

// ---- discovery -----------------------------------------------------------------------

void DesktopController::scan_again() {
  // The folder the player chose is looked at first; where it no longer holds
  // the game (moved, uninstalled), the Steam libraries as always.
  std::function<DiscoveryResult()> discover = ops_.discover;
  if (settings_.game_folder && ops_.check_game_folder) {
    discover = [check = ops_.check_game_folder, folder = *settings_.game_folder,
                steam = ops_.discover]() {
      if (auto found = check(folder)) return *found;
      return steam();
    };
  }
  background<DiscoveryResult>(
      "discover", false, discover,
      [this](const DiscoveryResult& result) { after_game_discovery(result); },
      [this](const Failure& error) {
        show_error(error);
        if (!discovered_) {
          // A failed first discovery has answered too: the card says what is known.
          discovered_ = true;
          refresh_runtime(false);
        }
      });
}

void DesktopController::choose_game_folder_pressed() {
  if (const auto folder = screen_.choose_folder(CHOOSE_GAME_FOLDER_TITLE)) {
    choose_game_folder(*folder);
  }
}

void DesktopController::choose_game_folder(const std::filesystem::path& folder) {
  if (!ops_.check_game_folder) return;
  background<std::optional<DiscoveryResult>>(
      "discover", false, [check = ops_.check_game_folder, folder]() { return check(folder); },
      [this, folder](const std::optional<DiscoveryResult>& found) {
        if (!found) {
          screen_.show_notice(not_a_game_folder_notice(folder));
          return;
        }
        settings_.game_folder = folder;
        write_settings();
        screen_.show_notice(game_folder_chosen_notice(folder));
        after_game_discovery(*found);
      });
}

void DesktopController::after_game_discovery(const DiscoveryResult& result) {
  discovered_ = true;
  game_dir_ = result.path;
  game_build_ = result.path ? result.build : std::nullopt;
  refresh_runtime(false);
}

// ---- recording -----------------------------------------------------------------------

void DesktopController::record_pressed() {
  switch (record_action_) {
    case RecordAction::toggle_recording: toggle_recording(); break;
    case RecordAction::scan_again: scan_again(); break;
    case RecordAction::check_updates: check_updates(ViewPlace::overview); break;
  }
}

void DesktopController::toggle_recording() {
  // A stop under way answers for the button until it is done.
  if (busy_ || stopping_) {
    refuse_while_busy(ViewPlace::overview);
    return;
  }
  background<std::optional<ProcessId>>("read", true, ops_.find_worker,
                                       [this](const std::optional<ProcessId>& pid) {
                                         // Another action may have begun while the pid file was
                                         // read.
                                         if (busy_ || stopping_) return;
                                         if (pid) {
                                           stop_recording(*pid);
                                         } else {
                                           start_recording();
                                         }
                                       });
}

void DesktopController::stop_recording(ProcessId pid) {
  // A stop does not set `busy`: the other actions stay open while it runs.
  stopping_ = true;
  update_tray();
  background<bool>(
      "stop-watcher", true,
      [stop = ops_.stop_worker, pid]() {
        stop(pid);
        return true;
      },
      [this](bool) {
        stopping_ = false;
        update_tray();
        screen_.show_notice(recording_stopped_notice());
        screen_.after(timing_.after_stop_ms, [this]() { refresh_runtime(false); });
      },
      [this](const Failure& error) {
        stopping_ = false;
        update_tray();
        show_error(error);
      });
}

void DesktopController::start_recording() {
  if (!game_dir_ || !game_build_ || !game_build_->supported) {
    show_error(Failure(kind::RuntimeError, SUPPORTED_INSTALLATION_REQUIRED));
    return;
  }
  busy_ = true;
  long_action_ = LongAction::starting;
  screen_.show_button(ActionButton::record, std::string(PREPARING_TEXT), false);
  screen_.show_notice(preparing_notice());
  update_tray();
  // The start works on copies of the game facts as they are now.
  background<ProcessId>(
      "start-watcher", false,
      [start = ops_.start_worker, game_dir = *game_dir_, build = *game_build_]() {
        return start(game_dir, build);
      },
      [this](ProcessId pid) {
        busy_ = false;
        long_action_ = LongAction::none;
        screen_.show_button(ActionButton::record, std::nullopt, true);
        screen_.show_notice(recorder_active_notice(static_cast<std::int64_t>(pid)));
        // The worker just started is running: the card says so at once, and
        // the refresh that follows reads the rest.
        apply_runtime(true);
        refresh_runtime(false);
      },
      [this](const Failure& error) {
        busy_ = false;
        long_action_ = LongAction::none;
        // The card's own text comes back with the refresh.
        screen_.show_button(ActionButton::record, std::nullopt, true);
        update_tray();
        show_error(error);
        refresh_runtime(false);
      });
}

// ---- private sync ---------------------------------------------------------------------

void DesktopController::toggle_private_sync() {
  if (busy_) {
    refuse_while_busy(ViewPlace::overview);
    return;
  }
  background<SyncToggle>("sync-switch", true, ops_.toggle_sync, [this](const SyncToggle& found) {
    if (found.connected) {
      screen_.show_notice(found.was_enabled ? sync_paused_notice() : sync_resumed_notice());
      refresh_sync_status();
      return;
    }
    // Without credentials: register this PC, unless another long action began
    // while the switch was read.
    if (busy_) {
      refuse_while_busy(ViewPlace::overview);
      return;
    }
    busy_ = true;
    long_action_ = LongAction::registering;
    screen_.show_button(ActionButton::sync_toggle, std::string(CONNECTING_TEXT), false);
    // The button's text and state change together: enabled again, it reads
    // what it does now (sync on after a registration, still to connect after
    // a refused one), not "CONNECTING…" until the next reading comes back.
    auto finished = [this](bool connected) {
      busy_ = false;
      long_action_ = LongAction::none;
      const SyncView now = connected ? sync_view_connected("", Json::object({{"enabled", true}}))
                                     : sync_view_not_connected();
      screen_.show_button(ActionButton::sync_toggle, now.toggle_text, true);
    };
    background<std::string>(
        "register", false, ops_.register_device,
        [this, finished](const std::string& binding_code) {
          finished(true);
          screen_.show_notice(sync_connected_notice(binding_code));
          refresh_sync_status();
        },
        [this, finished](const Failure& error) {
          finished(false);
          show_error(error);
          refresh_sync_status();
        });
  });
}

void DesktopController::sync_now() {
  if (syncing_now_ || !ops_.sync_now) return;
  syncing_now_ = true;
  screen_.show_button(ActionButton::sync_now, std::string(SYNCING_TEXT), false);
  auto finished = [this]() {
    syncing_now_ = false;
    screen_.show_button(ActionButton::sync_now, std::string(SYNC_NOW_TEXT), true);
    refresh_sync_status();
  };
  background<Json>(
      "sync-now", true, ops_.sync_now,
      [this, finished](const Json& result) {
        screen_.show_notice(sync_now_notice(result));
        finished();
      },
      [this, finished](const Failure& error) {
        show_error(error);
        finished();
      });
}

void DesktopController::open_my_showdowns(ViewPlace from) {
  if (busy_) {
    refuse_while_busy(from);
    return;
  }
  busy_ = true;
  long_action_ = LongAction::handoff;
  screen_.show_button(ActionButton::open_library, std::string(CONNECTING_BROWSER_TEXT), false);
  auto finished = [this]() {
    busy_ = false;
    long_action_ = LongAction::none;
    screen_.show_button(ActionButton::open_library, std::string(OPEN_LIBRARY_TEXT), true);
  };
  background<std::string>(
      "handoff", false, ops_.request_handoff,
      [this, finished, from](const std::string& address) {
        finished();
        if (const auto failure = screen_.open_address(address)) {
          show_error(*failure, from);
        } else {
          notify(browser_connected_notice(), from);
        }
      },
      [this, finished, from](const Failure& error) {
        finished();
        show_error(error, from);
      });
}

void DesktopController::forget_device(ViewPlace from) {
  // The forgetting does not look at `busy`.
  std::optional<private_sync::Credentials> credentials;
  try {
    credentials = ops_.load_credentials();
  } catch (...) {
    const Failure error = caught_failure(std::current_exception());
    // Credentials this Windows user cannot open cannot revoke anything; the
    // player may still remove them from this PC to connect again.
    if (!screen_.confirm(FORGET_TITLE, FORGET_UNREADABLE_QUESTION)) {
      show_error(error, from);
      return;
    }
    forget_locally(from);
    return;
  }
  if (!credentials) {
    notify(not_connected_notice(), from);
    return;
  }
  if (!screen_.confirm(FORGET_TITLE, FORGET_QUESTION)) return;
  busy_ = true;
  background<bool>(
      "revoke", false,
      [revoke = ops_.revoke_device, credential = *credentials]() { return revoke(credential); },
      [this, from](bool revoked) { after_device_forgotten(revoked, from); },
      [this, from](const Failure& error) {
        busy_ = false;
        screen_.show_button(ActionButton::sync_toggle, std::nullopt, true);
        show_error(error, from);
        refresh_sync_status();
      });
}

void DesktopController::after_device_forgotten(bool revoked, ViewPlace from) {
  busy_ = false;
  if (!revoked) {
    show_error(Failure(kind::RuntimeError, REVOCATION_REFUSED), from);
    return;
  }
  forget_locally(from);
}

void DesktopController::forget_locally(ViewPlace from) {
  background<bool>(
      "forget", true,
      [forget = ops_.forget_locally]() {
        forget();
        return true;
      },
      [this, from](bool) {
        notify(device_forgotten_notice(), from);
        refresh_sync_status();
      },
      [this, from](const Failure& error) {
        show_error(error, from);
        refresh_sync_status();
      });
}

// ---- export and the update check -------------------------------------------------------

void DesktopController::export_archive(const std::string& archive_showdown_id, ViewPlace from) {
  background<std::filesystem::path>(
      "export", true,
      [export_archive = ops_.export_archive, archive_showdown_id]() {
        return export_archive(archive_showdown_id);
      },
      [this, from](const std::filesystem::path& output) {
        // The file is written whether or not a file browser shows its folder:
        // the success is said, and the folder problem beside it.
        if (const auto failure = screen_.open_folder(output.parent_path())) {
          Notice notice =
              exported_folder_unopened_notice(output.filename().string(), output.parent_path());
          notice.advice += " (" + failure->text() + ")";
          notify(notice, from);
          return;
        }
        notify(exported_notice(output.filename().string()), from);
      },
      [this, from, folder = ops_.exports_dir](const Failure& error) {
        notify(export_failed_notice(error, folder), from);
      });
}

void DesktopController::export_archive_as(const std::string& archive_showdown_id, ViewPlace from) {
  if (!ops_.export_archive_to) return;
  const auto output = screen_.choose_save_file(
      EXPORT_AS_TITLE, ops_.exports_dir / (archive_showdown_id + EXPORT_SUFFIX), EXPORT_AS_FILTER);
  if (!output) return;
  background<bool>(
      "export", true,
      [export_archive_to = ops_.export_archive_to, archive_showdown_id, output = *output]() {
        export_archive_to(archive_showdown_id, output);
        return true;
      },
      // The player chose the place, so no folder is opened for them.
      [this, from, output = *output](bool) { notify(exported_to_notice(output), from); },
      [this, from, folder = output->parent_path()](const Failure& error) {
        notify(export_failed_notice(error, folder), from);
      });
}

void DesktopController::check_updates(ViewPlace from) {
  // The answer is on the Settings view's update line; a check started from
  // the Overview (the record button) also says it there.
  auto show = [this, from](const ToneText& line) {
    screen_.show_update_line(line);
    if (from == ViewPlace::overview) notify(update_line_notice(line), ViewPlace::overview);
  };
  screen_.show_update_line(update_line_checking());
  background<UpdateOutcome>(
      "update-check", false, ops_.check_updates,
      [show](const UpdateOutcome& outcome) {
        if (outcome.evaluation) {
          show(update_line(*outcome.evaluation));
        } else if (outcome.bundled_status) {
          show(update_line_bundled(*outcome.bundled_status));
        } else {
          show(update_line_failed(outcome.online_failure ? outcome.online_failure->message()
                                                         : std::string()));
        }
      },
      [show](const Failure& error) { show(update_line_failed(error.message())); });
}

// ---- a Showdown's page -------------------------------------------------------------

void DesktopController::open_showdown(const std::string& archive_showdown_id) {
  page_id_ = archive_showdown_id;
  page_record_.reset();
  page_day_.reset();
  page_problem_ = "Reading this Showdown\u2026";
  show_page();
  read_page();
}

void DesktopController::read_page() {
  if (!page_id_) return;
  const std::uint64_t asked = ++page_asked_;
  const std::string id = *page_id_;
  background<Json>(
      "read", true, [read = ops_.read_showdown, id]() { return read(id); },
      [this, asked, id](const Json& record) {
        // A page closed or opened on another Showdown meanwhile, or a newer read: dropped.
        if (page_id_ != id || asked < page_shown_) return;
        page_shown_ = asked;
        page_record_ = record;
        page_problem_.clear();
        if (!page_day_) page_day_ = first_page_day(record);
        show_page();
      },
      [this, asked, id](const Failure& error) {
        if (page_id_ != id || asked < page_shown_) return;
        page_shown_ = asked;
        // A page already shown keeps what it shows when a later read fails.
        if (page_record_) return;
        page_problem_ = "This Showdown could not be read. " + error.text();
        show_page();
      });
}

void DesktopController::show_page() {
  if (!page_id_) return;
  ShowdownPageView view;
  if (page_record_) {
    view = showdown_page_view(*page_record_, page_day_, local_time_);
  } else {
    view.archive_showdown_id = *page_id_;
    view.title = "Showdown " + last_characters(*page_id_, 12);
  }
  view.problem = page_problem_;
  screen_.show_showdown_page(view);
}

void DesktopController::select_page_day(std::int64_t day) {
  if (!page_id_ || !page_record_) return;
  const Json& latest = page_record_->get("latestObservedDay");
  const std::int64_t last =
      latest.is_integer() && latest.as_integer().fits() ? latest.as_integer().value : 0;
  if (last < 1) return;
  page_day_ = std::clamp<std::int64_t>(day, 1, last);
  show_page();
}

void DesktopController::step_page_day(int step) {
  if (!page_day_) return;
  select_page_day(*page_day_ + step);
}

void DesktopController::close_showdown() {
  if (!page_id_) return;
  page_id_.reset();
  page_record_.reset();
  page_day_.reset();
  screen_.close_showdown_page();
  refresh_showdowns();
}

// ---- the Stats page ----------------------------------------------------------------

void DesktopController::open_stats() {
  stats_open_ = true;
  screen_.show_stats_page(stats_page_reading(
      stats_scope(query_.period, query_.trainer_id, query_.result, !query_.search.empty())));
  read_stats();
}

void DesktopController::close_stats() {
  if (!stats_open_) return;
  stats_open_ = false;
  screen_.close_stats_page();
}

void DesktopController::read_stats() {
  if (!ops_.read_stats) return;
  const std::uint64_t asked = ++stats_asked_;
  // The filters of the list, not its search: the figures are those the
  // `stats` command prints for the same filters.
  HistoryQuery query = history_query(std::nullopt);
  query.search.clear();
  const bool searched = !query_.search.empty();
  const std::string scope = stats_scope(query_.period, query_.trainer_id, query_.result, searched);
  background<HistoryStats>(
      "read", true, [read = ops_.read_stats, query]() { return read(query); },
      [this, asked, scope, searched](const HistoryStats& stats) {
        if (asked < stats_shown_) return;
        stats_shown_ = asked;
        screen_.show_stats_summary(stats_list_summary(stats.totals, searched));
        if (!stats_open_) return;
        StatsPageView view = stats_page_view(stats, scope);
        view.problem = stats_partial_line(index_state_);
        screen_.show_stats_page(view);
      },
      [this, asked, scope](const Failure& error) {
        if (asked < stats_shown_) return;
        stats_shown_ = asked;
        screen_.show_stats_summary({});
        if (!stats_open_) return;
        StatsPageView view = stats_page_reading(scope);
        view.problem = "The figures could not be read. " + error.text();
        screen_.show_stats_page(view);
      });
}

}  // namespace dl::desktop
