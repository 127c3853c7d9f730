// The player's actions: the record button, export and the update check.
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <system_error>

#include "archive/showdown_archive.h"
#include "common/defaults.h"
#include "desktop_app/isolated_runtime.h"
#include "desktop_app/watcher_control.h"
#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/recorder_desktop.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "update_check/update_check.h"

namespace dl::desktop {
namespace {

// Starts and stops the recorder, writes one Showdown's archive to disk, and reports whether an
// update exists. The recorder start and the online check go through run_background, each with one
// callback for its result and one for its failure; a stop and an export run to their end inside
// the call. A start holds busy_ until one of its two callbacks clears it. Failures of recording
// and export end in show_error, those of the update check on the update label.
QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- recording ------------------------------------------------------------------

void RecorderDesktop::toggle_recording() {
  // A press during a start is dropped, so a second start cannot be launched beside the first.
  if (busy_) return;
  if (const auto pid = recorder_pid()) {
    // Stop: on this thread; the stop waits for the tree to end.
    try {
      terminate_process_tree(*pid);
    } catch (const Failure& error) {
      // A failed stop returns here, before the pid file is removed and before the notice that
      // recording has stopped.
      show_error(error);
      return;
    } catch (const std::exception& error) {
      show_error(as_failure(error));
      return;
    }
    std::error_code ec;
    // The error_code overload does not throw: a pid file that is already gone, or cannot be
    // deleted, does not turn a finished stop into a failure.
    std::filesystem::remove(pid_file_, ec);
    set_notice("Recording stopped. Existing Showdowns remain safely stored.");
    QTimer::singleShot(400, this, [this]() { refresh_runtime(false); });
    return;
  }

  // The start below dereferences both optionals and relies on this check. It comes before busy_ is
  // set, so a refused start leaves the button usable.
  if (!game_dir_ || !game_build_ || !game_build_->supported) {
    show_error(
        Failure(kind::RuntimeError, "A supported Quorvel Showdown installation is required"));
    return;
  }
  busy_ = true;
  record_button_->setText("PREPARING\u2026");
  record_button_->setEnabled(false);
  set_notice("Preparing the isolated replay runtime. The original game files are not modified.");
  // The start works on copies of the game facts as they are now.
  run_background<ProcessId>(
      "start-watcher",
      [data_dir = data_dir_, game_dir = *game_dir_, build = *game_build_, program = program_]() {
        return start_watcher(data_dir, game_dir, build, program);
      },
      [this](ProcessId pid) { after_watcher_started(pid); },
      [this](const Failure& error) { after_watcher_failed(error); });
}

void RecorderDesktop::after_watcher_started(ProcessId pid) {
  busy_ = false;
  record_button_->setEnabled(true);
  set_notice(QString::fromUtf8("Recorder is active in the background \u00b7 PID ") +
             QString::number(pid));
  refresh_runtime(false);
}

// Has to clear busy_ just as the success path does; otherwise toggle_recording would return at its
// first line on every later press.
void RecorderDesktop::after_watcher_failed(const Failure& error) {
  busy_ = false;
  record_button_->setEnabled(true);
  show_error(error);
}

// ---- export -----------------------------------------------------------------------

void RecorderDesktop::export_archive(const std::string& archive_showdown_id) {
  // An id of "abc" gives exports/abc.duskledger.json under the data directory.
  const std::filesystem::path output =
      data_dir_ / "exports" / (archive_showdown_id + ".duskledger.json");
  try {
    // The archive is built completely before the write begins, so a failed build leaves an earlier
    // export of the same Showdown untouched.
    const Json archive = build_showdown_archive(database_, data_dir_, archive_showdown_id);
    atomic_write_json(output, archive);
  } catch (const Failure& error) {
    show_error(error);
    return;
  } catch (const std::exception& error) {
    show_error(as_failure(error));
    return;
  }
  // The file is already written here; the notice depends only on whether its folder could be
  // opened.
  if (open_folder(output.parent_path())) {
    set_notice("Exported " + QString::fromStdString(output.filename().string()), QString("moss"));
  }
}

// ---- update check -------------------------------------------------------------------

void RecorderDesktop::check_updates() {
  update_label_->setText("Checking the DuskLedger release manifest\u2026");
  set_role(update_label_, "tone", "cyan");
  const RecorderRelease release{options_.config.recorder_version, options_.config.release_channel};
  run_background<Json>(
      "update-check",
      [url = options_.update_manifest_url, release]() {
        return check_for_updates(url, DEFAULT_UPDATE_TIMEOUT, release);
      },
      [this](const Json& result) { after_update_check(result); },
      [this](const Failure& error) { after_update_error(error); });
}

void RecorderDesktop::after_update_check(const Json& result) {
  const ToneText line = update_line(result);
  update_label_->setText(qtext(line.text));
  set_role(update_label_, "tone", qtext(line.tone));
}

// Falls back to the manifest on disk, evaluated for the same version and channel as the online
// check. A status of "current" would read "Bundled manifest: current."; one that is not a string
// is shown as its JSON text.
void RecorderDesktop::after_update_error(const Failure& error) {
  const RecorderRelease release{options_.config.recorder_version, options_.config.release_channel};
  try {
    const Json evaluation =
        evaluate_update_manifest(load_json_file(options_.bundled_manifest), release);
    const Json& status = evaluation.get("status");
    update_label_->setText("Online check unavailable. Bundled manifest: " +
                           qtext(status.is_string() ? status.as_string() : canonical_json(status)) +
                           ".");
    set_role(update_label_, "tone", "amber");
  } catch (const std::exception&) {
    // Reports the online failure that led here, not the exception just caught from the bundled
    // manifest.
    update_label_->setText("Update check failed: " + qtext(error.message()));
    set_role(update_label_, "tone", "coral");
  }
}

}  // namespace dl::desktop
