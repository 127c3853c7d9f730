// The player's actions: the record button, private sync (connect, pause,
// resume, open the library, forget), export and the update check.
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <system_error>

#include "desktop_app/isolated_runtime.h"
#include "desktop_app/watcher_control.h"
#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/recorder_desktop.h"
#include "export_showdown_archive/showdown_archive.h"
#include "private_sync/credentials.h"
#include "private_sync/service_client.h"
#include "recorder/journal.h"
#include "recorder/sync_state.h"
#include "recorder/update_check.h"

namespace dl::desktop {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Switches private sync on or off in the journal through a short connection.
void write_private_sync_enabled(const std::filesystem::path& database, bool enabled) {
  Database db = connect_database(database);
  set_private_sync_enabled(db, enabled);
  db.close();
}

}  // namespace

// ---- recording ------------------------------------------------------------------

void RecorderDesktop::toggle_recording() {
  if (busy_) return;
  if (const auto pid = recorder_pid()) {
    // Stop: on this thread; the stop waits for the tree to end.
    try {
      stop_watcher(*pid);
    } catch (const Failure& error) {
      show_error(error);
      return;
    } catch (const std::exception& error) {
      show_error(Failure(failure_kind(error), error.what()));
      return;
    }
    std::error_code ec;
    std::filesystem::remove(pid_file_, ec);
    set_notice("Recording stopped. Existing Showdowns remain safely stored.");
    QTimer::singleShot(400, this, [this]() { refresh_runtime(false); });
    return;
  }

  if (!game_dir_ || !game_build_ || !game_build_->supported) {
    show_error(Failure("RuntimeError", "A supported Quorvel Showdown installation is required"));
    return;
  }
  busy_ = true;
  record_button_->setText("PREPARING\u2026");
  record_button_->setEnabled(false);
  set_notice("Preparing the isolated replay runtime. The original game files are not modified.");
  // The start works on copies of the game facts as they are now.
  WatcherStart start{data_dir_, *game_dir_, *game_build_};
  run_background<platform::ProcessId>(
      "start-watcher", [start]() { return start_watcher(start); },
      [this](platform::ProcessId pid) { after_watcher_started(pid); },
      [this](const Failure& error) { after_watcher_failed(error); });
}

void RecorderDesktop::after_watcher_started(platform::ProcessId pid) {
  busy_ = false;
  record_button_->setEnabled(true);
  set_notice(QString::fromUtf8("Recorder is active in the background \u00b7 PID ") +
             QString::number(pid));
  refresh_runtime(false);
}

void RecorderDesktop::after_watcher_failed(const Failure& error) {
  busy_ = false;
  record_button_->setEnabled(true);
  show_error(error);
}

// ---- private sync -------------------------------------------------------------------

void RecorderDesktop::toggle_private_sync() {
  if (busy_) return;
  std::optional<private_sync::Credentials> credentials;
  try {
    credentials = private_sync::load_credentials(sync_credential_path_);
    Database db = connect_database(database_);
    const bool enabled = private_sync_enabled(db);
    if (credentials) {
      set_private_sync_enabled(db, !enabled);
      db.close();
      if (enabled) {
        set_notice("Private sync paused. Local recording continues.", QString("amber"));
      } else {
        set_notice("Private sync resumed.", QString("moss"));
      }
      refresh_sync_status();
      return;
    }
    db.close();
  } catch (const Failure& error) {
    show_error(error);
    return;
  } catch (const std::exception& error) {
    show_error(Failure(failure_kind(error), error.what()));
    return;
  }

  // Without credentials: register this PC.
  busy_ = true;
  sync_toggle_button_->setText("CONNECTING\u2026");
  sync_toggle_button_->setEnabled(false);
  run_background<std::string>(
      "register",
      [base = options_.api_base_url, version = options_.config.recorder_version,
       path = sync_credential_path_, database = database_]() {
        const auto registration = private_sync::register_device(base, version);
        const auto credential = private_sync::save_credentials(path, registration, base);
        write_private_sync_enabled(database, true);
        return credential.binding_code;
      },
      [this](std::string binding_code) { after_private_sync_registered(binding_code); },
      [this](const Failure& error) { after_private_sync_failed(error); });
}

void RecorderDesktop::after_private_sync_registered(const std::string& binding_code) {
  busy_ = false;
  sync_toggle_button_->setEnabled(true);
  set_notice(QString::fromUtf8("Private sync connected \u00b7 binding code ") + qtext(binding_code),
             QString("moss"));
  refresh_sync_status();
}

void RecorderDesktop::after_private_sync_failed(const Failure& error) {
  busy_ = false;
  sync_toggle_button_->setEnabled(true);
  show_error(error);
  refresh_sync_status();
}

void RecorderDesktop::open_my_showdowns() {
  if (busy_) return;
  busy_ = true;
  open_library_button_->setText("CONNECTING BROWSER\u2026");
  open_library_button_->setEnabled(false);
  run_background<std::string>(
      "handoff",
      [path = sync_credential_path_]() {
        const auto credential = private_sync::load_credentials(path);
        if (!credential) {
          throw Failure("RuntimeError", "Enable private sync before opening My Showdowns");
        }
        return private_sync::request_handoff(*credential);
      },
      [this](std::string address) { after_browser_handoff(address); },
      [this](const Failure& error) { after_browser_handoff_failed(error); });
}

void RecorderDesktop::after_browser_handoff(const std::string& address) {
  busy_ = false;
  open_library_button_->setText("OPEN MY SHOWDOWNS");
  open_library_button_->setEnabled(true);
  if (open_address(address)) {
    set_notice("Browser connected with a one-time private handoff.", QString("moss"));
  }
}

void RecorderDesktop::after_browser_handoff_failed(const Failure& error) {
  busy_ = false;
  open_library_button_->setText("OPEN MY SHOWDOWNS");
  open_library_button_->setEnabled(true);
  show_error(error);
}

void RecorderDesktop::forget_device() {
  std::optional<private_sync::Credentials> credentials;
  try {
    credentials = private_sync::load_credentials(sync_credential_path_);
  } catch (const std::exception& error) {
    // Credentials this Windows user cannot open cannot revoke anything; the
    // player may still remove them from this PC to connect again.
    const auto answer = QMessageBox::question(
        this, "Forget this device",
        "The private sync credentials on this PC cannot be opened for this Windows user, so the "
        "device cannot be revoked from here. Remove them from this PC? Local Showdowns will not "
        "be deleted.");
    if (answer != QMessageBox::Yes) {
      show_error(Failure(failure_kind(error), error.what()));
      return;
    }
    after_device_forgotten(true);
    return;
  }
  if (!credentials) {
    set_notice("This Recorder is not connected to private sync.", QString("muted"));
    return;
  }
  const auto answer = QMessageBox::question(
      this, "Forget this device",
      "Revoke this Recorder's upload access? Local Showdowns will not be deleted.");
  if (answer != QMessageBox::Yes) return;
  busy_ = true;
  run_background<bool>(
      "revoke", [credential = *credentials]() { return private_sync::revoke_device(credential); },
      [this](bool revoked) { after_device_forgotten(revoked); },
      [this](const Failure& error) { after_private_sync_failed(error); });
}

void RecorderDesktop::after_device_forgotten(bool revoked) {
  busy_ = false;
  if (!revoked) {
    show_error(Failure("RuntimeError",
                       "The device could not be revoked; credentials were kept so you can retry"));
    return;
  }
  // The credentials no longer open anything, so they go even when the
  // journal cannot be written; that failure is then what the notice says.
  std::optional<Failure> journal_failure;
  try {
    write_private_sync_enabled(database_, false);
  } catch (const Failure& error) {
    journal_failure = error;
  } catch (const std::exception& error) {
    journal_failure = Failure(failure_kind(error), error.what());
  }
  std::error_code ec;
  std::filesystem::remove(sync_credential_path_, ec);
  if (ec) {
    show_error(os_failure(ec.value(), sync_credential_path_.string()));
  } else if (journal_failure) {
    show_error(*journal_failure);
  } else {
    set_notice("This device was forgotten. Local Showdowns remain on this PC.", QString("moss"));
  }
  refresh_sync_status();
}

// ---- export -----------------------------------------------------------------------

void RecorderDesktop::export_archive(const std::string& archive_showdown_id) {
  const std::filesystem::path output =
      data_dir_ / "exports" / (archive_showdown_id + ".duskledger.json");
  try {
    const Json archive = build_showdown_archive(database_, data_dir_, archive_showdown_id);
    atomic_write_json(output, archive);
  } catch (const Failure& error) {
    show_error(error);
    return;
  } catch (const std::exception& error) {
    show_error(Failure(failure_kind(error), error.what()));
    return;
  }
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
      [this](Json result) { after_update_check(result); },
      [this](const Failure& error) { after_update_error(error); });
}

void RecorderDesktop::after_update_check(const Json& result) {
  const ToneText line = update_line(result);
  update_label_->setText(qtext(line.text));
  set_role(update_label_, "tone", qtext(line.tone));
}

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
    update_label_->setText("Update check failed: " + qtext(error.message()));
    set_role(update_label_, "tone", "coral");
  }
}

}  // namespace dl::desktop
