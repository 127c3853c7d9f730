// RecorderDesktop: the desktop window. A fixed sidebar (brand, navigation,
// privacy note) beside three scrollable views (Overview, My Showdowns,
// Settings), built once at start-up; a periodic status refresh that follows
// the game, the watch worker, the journal and private sync; and the player's
// actions: record, private sync, export, update check.
//
// Threads: everything here runs on the window's thread. Slow work (discovery,
// starting the watch worker, registration, browser handoff, revocation, the
// update check) runs through the BackgroundRunner and comes back as a queued
// call; no background thread touches a widget. The `busy` flag keeps the long
// actions from overlapping; only this thread reads or writes it.
//
// The journal is only ever read through short connections that are closed
// before the refresh returns (journal_reads.h), and written only by the brief
// pause, resume and forget actions.
//
// Every element has an objectName (the names below), so tests and tools
// find it; every colour comes from the one style sheet (palette.h).
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "desktop_app/discovery.h"
#include "desktop_app/watcher_control.h"
#include "desktop_app/window/background_runner.h"
#include "desktop_app/window/status_texts.h"
#include "failure/failure.h"
#include "recorder/config.h"

class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace dl::desktop {

// What the window is given by the entry point (no process-wide settings).
struct WindowOptions {
  RecorderConfig config;  // the version configuration
  // The data directory; empty: local_data_dir().
  std::filesystem::path data_dir;
  // Base address of the web service for registration (DUSKLEDGER_API_BASE_URL
  // or the built-in default, trailing "/" removed).
  std::string api_base_url;
  // The vendor website; "OPEN WEBSITE" opens its page at /recorder.
  std::string website_url;
  // The release manifest's address; empty: the configuration's.
  std::string update_manifest_url;
  // The packaged manifest used when the online check fails; empty:
  // bundled_path("update-manifest.json").
  std::filesystem::path bundled_manifest;
  // The periodic refresh: first after `first_refresh_ms`, then every `refresh_period_ms`.
  int first_refresh_ms = 1500;
  int refresh_period_ms = 2500;
  // The program that runs the watch worker; nothing: this running executable.
  std::optional<WorkerProgram> worker_program;
  // Test seam: called on the background thread before each background
  // operation runs, with its name ("discover", "start-watcher", "register",
  // "handoff", "revoke", "update-check"). Production leaves it empty.
  std::function<void(std::string_view operation)> background_started;
};

// Keys of the three views.
inline constexpr const char* VIEW_OVERVIEW = "overview";
inline constexpr const char* VIEW_SHOWDOWNS = "showdowns";
inline constexpr const char* VIEW_SETTINGS = "settings";

// The notice line's first text on a system whose data directory is not the
// Windows default place.
QString default_notice_text(const std::filesystem::path& data_dir);

class RecorderDesktop : public QWidget {
 public:
  // The start-up steps: window properties, data directory (created), the
  // one-time migration (its failure propagates: the window does not open),
  // the layout, the overview, discovery in the background, the first refresh.
  explicit RecorderDesktop(WindowOptions options, QWidget* parent = nullptr);
  ~RecorderDesktop() override;

  // ---- state, for the entry point and tests ---------------------------------
  bool busy() const { return busy_; }
  const QString& current_view() const { return current_view_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& database() const { return database_; }
  const std::filesystem::path& pid_file() const { return pid_file_; }
  const std::optional<std::filesystem::path>& game_dir() const { return game_dir_; }
  const std::optional<BuildResult>& game_build() const { return game_build_; }
  RuntimeState runtime_state() const { return runtime_state_; }
  // Refreshes run so far: every kind, and the periodic ones alone.
  int refresh_count() const { return refresh_count_; }
  int periodic_refresh_count() const { return periodic_refresh_count_; }

  // ---- views -------------------------------------------------------------------
  void show_view(const QString& key);

  // ---- live status ------------------------------------------------------------
  // periodic: arrange the next periodic refresh afterwards.
  void refresh_runtime(bool periodic = false);
  void refresh_latest();
  void refresh_showdowns();
  void refresh_sync_status();
  void show_error(const Failure& error);

  // ---- actions -------------------------------------------------------------------
  void scan_again();
  void toggle_recording();
  void toggle_private_sync();
  void open_my_showdowns();
  void forget_device();
  void export_archive(const std::string& archive_showdown_id);
  void check_updates();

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
  void build_settings();

  // notice line: a text alone keeps the colour; with a tone it changes it.
  void set_notice(const QString& text, const std::optional<QString>& tone = std::nullopt);
  void apply_runtime_view(const RuntimeView& view);
  void apply_sync_view(const SyncView& view);
  void schedule_periodic_refresh(int delay_ms);
  std::optional<ProcessId> recorder_pid() const;

  template <typename Result>
  void run_background(const char* name, std::function<Result()> operation,
                      std::function<void(Result)> on_result,
                      std::function<void(const Failure&)> on_failure = {});

  void after_game_discovery(const DiscoveryResult& result);
  void after_watcher_started(ProcessId pid);
  void after_watcher_failed(const Failure& error);
  void after_private_sync_registered(const std::string& binding_code);
  void after_private_sync_failed(const Failure& error);
  void after_browser_handoff(const std::string& address);
  void after_browser_handoff_failed(const Failure& error);
  void after_device_forgotten(bool revoked);
  void after_update_check(const Json& result);
  void after_update_error(const Failure& error);
  void record_button_pressed();
  // Through the desktop's file browser and web browser; a failure goes to
  // the notice line and gives false. Only https addresses are opened.
  bool open_folder(const std::filesystem::path& folder);
  bool open_address(const std::string& address);

  WindowOptions options_;
  WorkerProgram program_;
  std::filesystem::path data_dir_;
  std::filesystem::path database_;
  std::filesystem::path pid_file_;
  std::filesystem::path sync_credential_path_;
  std::optional<std::filesystem::path> game_dir_;
  std::optional<BuildResult> game_build_;
  QString current_view_ = VIEW_OVERVIEW;
  bool busy_ = false;
  RuntimeState runtime_state_ = RuntimeState::looking;
  RecordAction record_action_ = RecordAction::toggle_recording;
  int refresh_count_ = 0;
  int periodic_refresh_count_ = 0;

  // named elements
  QFrame* sidebar_ = nullptr;
  std::map<QString, QPushButton*> nav_buttons_;
  QFrame* content_ = nullptr;
  std::map<QString, QFrame*> view_containers_;
  std::map<QString, QWidget*> views_;
  QFrame* status_card_ = nullptr;
  QLabel* status_dot_ = nullptr;
  QLabel* status_title_ = nullptr;
  QLabel* status_detail_ = nullptr;
  QPushButton* record_button_ = nullptr;
  QLabel* latest_title_ = nullptr;
  QLabel* latest_detail_ = nullptr;
  QLabel* sync_title_ = nullptr;
  QLabel* sync_detail_ = nullptr;
  QLabel* binding_label_ = nullptr;
  QPushButton* sync_toggle_button_ = nullptr;
  QPushButton* open_library_button_ = nullptr;
  QLabel* notice_ = nullptr;
  QFrame* showdown_list_ = nullptr;
  QLabel* update_label_ = nullptr;

  // Last member: destroyed first, so no outcome is queued on a window that is going.
  std::unique_ptr<BackgroundRunner> runner_;
};

template <typename Result>
void RecorderDesktop::run_background(const char* name, std::function<Result()> operation,
                                     std::function<void(Result)> on_result,
                                     std::function<void(const Failure&)> on_failure) {
  if (!on_failure) on_failure = [this](const Failure& error) { show_error(error); };
  runner_->run<Result>(
      [seam = options_.background_started, name, operation = std::move(operation)]() {
        if (seam) seam(name);
        return operation();
      },
      std::move(on_result), std::move(on_failure));
}

}  // namespace dl::desktop
