// RecorderDesktop: the desktop window. A fixed sidebar (brand, navigation,
// privacy note) beside three scrollable views (Overview, My Showdowns,
// Settings), built once at start-up from card widgets (overview_cards.h,
// settings_cards.h) and the Showdown list (showdown_list.h).
//
// The window only draws. What a press or a refresh does is decided by the
// DesktopController (desktop_controller.h, no toolkit there); the window is its
// screen: it shows the view values the controller computes on the cards, asks
// the yes/no question, opens folders and addresses, and keeps the timers.
// Every journal read and write, every file written and every archive built
// runs through the BackgroundRunner, off the window's thread.
//
// Every element has an objectName, so tests and tools find it; every colour
// comes from the one style sheet (palette.h).
#pragma once

#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_app/discovery.h"
#include "desktop_app/watcher_control.h"
#include "desktop_app/window/background_runner.h"
#include "desktop_app/window/desktop_controller.h"
#include "desktop_app/window/status_texts.h"
#include "recorder/config.h"

class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace dl::desktop {

class StatusCard;
class LatestCard;
class SyncCard;
class NoticeLine;
class UpdateCard;
class StorageCard;
class ShowdownListModel;
class ShowdownListView;
class ShowdownFinder;
class ShowdownPage;
class StatsPage;
class NotificationsCard;
class RecorderTray;

// What the window is given by the entry point. The shell reads the environment
// and the running program once and passes them here; the window reads none.
struct WindowOptions {
  RecorderConfig config;  // the version configuration
  // The data directory (required; the shell's is local_data_dir()).
  std::filesystem::path data_dir;
  // LOCALAPPDATA as the shell read it; only the notice line's wording uses it.
  std::optional<std::filesystem::path> local_app_data;
  // Base address of the web service for registration (DUSKLEDGER_API_BASE_URL
  // or the built-in default, trailing "/" removed).
  std::string api_base_url;
  // The vendor website; "OPEN WEBSITE" opens its page at /recorder.
  std::string website_url;
  // The release manifest's address; empty: the configuration's.
  std::string update_manifest_url;
  // The packaged manifest used when the online check fails (the shell's is
  // bundled_path("update-manifest.json")).
  std::filesystem::path bundled_manifest;
  // The periodic refresh: first after `first_refresh_ms`, then every `refresh_period_ms`.
  int first_refresh_ms = 1500;
  int refresh_period_ms = 2500;
  // The program that runs the watch worker (required; the shell's is
  // running_program()).
  std::optional<WorkerProgram> worker_program;
  // Test seam: called on the background thread before each background
  // operation runs, with its name ("discover", "start-watcher", "register",
  // "handoff", "revoke", "update-check", and "read", "stop-watcher",
  // "sync-switch", "forget", "export" for the short ones). Production leaves it empty.
  std::function<void(std::string_view operation)> background_started;
};

// A stored UTC time in the desktop's own time zone ("2026-03-01 19:04"); a
// text that is no time comes back as it is.
std::string desktop_local_time(const std::string& utc_text);
// A period of the list's filter on the desktop's own calendar (its zone and
// first day of the week) as UTC bounds, as of now.
PeriodRange desktop_period_bounds(HistoryPeriod period);
// The desktop's calendar for the Stats page's weeks and months: its zone's
// offset from UTC now and the locale's first day of the week (stats_views.cpp).
StatsCalendar desktop_stats_calendar();

// Keys of the three views.
inline constexpr const char* VIEW_OVERVIEW = "overview";
inline constexpr const char* VIEW_SHOWDOWNS = "showdowns";
inline constexpr const char* VIEW_SETTINGS = "settings";

class RecorderDesktop : public QWidget, private DesktopScreen {
 public:
  // The start-up steps: window properties, data directory (created), the
  // one-time migration (its failure propagates: the window does not open),
  // the layout, the overview, discovery in the background, the first refresh.
  explicit RecorderDesktop(WindowOptions options, QWidget* parent = nullptr);
  ~RecorderDesktop() override;

  // ---- state, for the entry point and tests ---------------------------------
  bool busy() const { return controller_->busy(); }
  const QString& current_view() const { return current_view_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path database() const;
  std::filesystem::path pid_file() const;
  const std::optional<std::filesystem::path>& game_dir() const { return controller_->game_dir(); }
  const std::optional<BuildResult>& game_build() const { return controller_->game_build(); }
  RuntimeState runtime_state() const { return controller_->runtime_state(); }
  // Refreshes that have come back so far: every kind, and the periodic ones alone.
  int refresh_count() const { return controller_->refresh_count(); }
  int periodic_refresh_count() const { return controller_->periodic_refresh_count(); }
  // No short background work (a read, a write, a stop, an export) is out.
  bool settled() const { return controller_->settled(); }
  // The Showdowns of the list, newest first.
  ShowdownListModel* showdown_model() const { return showdown_model_; }
  // The open Showdown page's identifier and selected day, if a page is open.
  const std::optional<std::string>& open_page() const { return controller_->open_page(); }
  std::optional<std::int64_t> page_day() const { return controller_->page_day(); }
  // The icon in the system tray; nothing where the desktop has no tray.
  RecorderTray* tray() const { return tray_; }
  bool notifications_enabled() const { return controller_->notifications_enabled(); }

  // ---- views -------------------------------------------------------------------
  void show_view(const QString& key);
  // Shows the window in front, also when it was minimized or hidden (the tray's Open).
  void bring_to_front();

  // ---- live status and actions (the controller's) ---------------------------------
  // periodic: arrange the next periodic refresh afterwards.
  void refresh_runtime(bool periodic = false) { controller_->refresh_runtime(periodic); }
  void refresh_showdowns() { controller_->refresh_showdowns(); }
  void refresh_sync_status() { controller_->refresh_sync_status(); }
  void show_error(const Failure& error) { controller_->show_error(error); }
  void scan_again() { controller_->scan_again(); }
  void toggle_recording() { controller_->toggle_recording(); }
  void toggle_private_sync() { controller_->toggle_private_sync(); }
  void open_my_showdowns(ViewPlace from = ViewPlace::overview) {
    controller_->open_my_showdowns(from);
  }
  void forget_device() { controller_->forget_device(); }
  void export_archive(const std::string& id) { controller_->export_archive(id); }
  void check_updates(ViewPlace from = ViewPlace::settings) { controller_->check_updates(from); }
  void open_showdown(const std::string& id) { controller_->open_showdown(id); }
  void close_showdown() { controller_->close_showdown(); }
  void open_stats() { controller_->open_stats(); }
  void close_stats() { controller_->close_stats(); }
  bool stats_open() const { return controller_->stats_open(); }
  // Ctrl+F: the My Showdowns view, with the keyboard in its search field.
  void focus_search();
  // F5: the status, the sync card and, where it is shown, the list read again.
  void refresh_all();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // layout (desktop_views.cpp)
  void build_layout();
  QWidget* page(const QString& key);
  void heading(QVBoxLayout* column, QWidget* parent, const QString& eyebrow, const QString& title,
               const QString& subtitle);
  void build_sidebar(QGridLayout* grid);
  void build_overview();
  void build_showdowns();
  void build_showdown_page();
  // The Stats page beside the list and the page (stats_views.cpp).
  void build_stats_page(QVBoxLayout* column, QWidget* view);
  NoticeLine* add_view_notice(const QString& key);
  void build_settings();

  // DesktopScreen
  void show_runtime(const RuntimeView& view) override;
  void show_latest(const LatestView& view) override;
  void show_sync(const SyncView& view) override;
  void show_showdowns(const ShowdownListState& state) override;
  void show_showdown_page(const ShowdownPageView& view) override;
  void close_showdown_page() override;
  void show_stats_page(const StatsPageView& view) override;
  void close_stats_page() override;
  void show_stats_summary(const std::string& line) override;
  void show_notice(const Notice& notice) override;
  void show_update_line(const ToneText& line) override;
  void show_button(ActionButton button, const std::optional<std::string>& text,
                   std::optional<bool> enabled) override;
  bool confirm(const std::string& title, const std::string& text) override;
  std::optional<std::filesystem::path> choose_folder(const std::string& title) override;
  std::optional<std::filesystem::path> choose_save_file(const std::string& title,
                                                        const std::filesystem::path& suggested,
                                                        const std::string& filter) override;
  std::optional<Failure> open_folder(const std::filesystem::path& folder) override;
  std::optional<Failure> open_address(const std::string& address) override;
  void after(int delay_ms, std::function<void()> call) override;
  void show_tray(const TrayView& view) override;
  void show_notification(const DesktopNotification& notification) override;
  void show_notifications_setting(bool enabled) override;

  WindowOptions options_;
  std::filesystem::path data_dir_;
  QString current_view_ = VIEW_OVERVIEW;
  // The Showdown whose page was closed: its card takes the keyboard again
  // once the list is shown anew.
  std::string return_focus_to_;

  // named elements
  QFrame* content_ = nullptr;
  std::map<QString, QPushButton*> nav_buttons_;
  std::map<QString, QFrame*> view_containers_;
  StatusCard* status_card_ = nullptr;
  LatestCard* latest_card_ = nullptr;
  SyncCard* sync_card_ = nullptr;
  NoticeLine* notice_ = nullptr;
  // The My Showdowns and Settings views' own message lines, under their
  // content, shown once an action started there has something to say.
  NoticeLine* showdowns_notice_ = nullptr;
  NoticeLine* settings_notice_ = nullptr;
  UpdateCard* update_card_ = nullptr;
  StorageCard* storage_card_ = nullptr;
  ShowdownListModel* showdown_model_ = nullptr;
  ShowdownListView* showdown_list_ = nullptr;
  // Over the list: the search, the filters, the sort and the count lines.
  ShowdownFinder* showdown_finder_ = nullptr;
  QWidget* list_scroll_ = nullptr;
  QWidget* page_scroll_ = nullptr;
  ShowdownPage* showdown_page_ = nullptr;
  QWidget* stats_scroll_ = nullptr;
  StatsPage* stats_page_ = nullptr;
  QLabel* stats_summary_ = nullptr;  // the one-line summary over the list
  // Where the desktop has a system tray: the icon, and the Settings switch
  // of its notifications. Both stay nothing elsewhere.
  bool tray_available_ = false;
  RecorderTray* tray_ = nullptr;
  NotificationsCard* notifications_card_ = nullptr;

  std::unique_ptr<DesktopController> controller_;
  // Last member: destroyed first, so no outcome is queued on a window that is going.
  std::unique_ptr<BackgroundRunner> runner_;
};

}  // namespace dl::desktop
