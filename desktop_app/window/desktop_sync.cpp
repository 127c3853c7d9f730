// The private-sync card and its actions: connect this PC, pause and resume,
// open the private library through a one-time browser handoff, and forget
// the device.
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <system_error>

#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/recorder_desktop.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "platform/platform.h"
#include "private_sync/credentials.h"
#include "private_sync/service_client.h"
#include "recorder/config.h"

namespace dl::desktop {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Switches private sync on or off in the journal through a short connection.
void write_private_sync_enabled(const std::filesystem::path& database, const JournalMeta& meta,
                                bool enabled) {
  // Opened for this one write, because the function runs inside the background registration job as
  // well as directly from after_device_forgotten.
  Database db = connect_database(database, meta);
  set_private_sync_enabled(db, enabled);
  db.close();
}

}  // namespace

// ---- private sync card ----------------------------------------------------------

void RecorderDesktop::refresh_sync_status() {
  // Declared outside the try block because the views below it need both values. The reads run
  // directly in the calling thread, and a failure in either one leads to the attention view.
  std::optional<private_sync::Credentials> credentials;
  Json status;
  try {
    credentials = private_sync::load_credentials(sync_credential_path_);
    status = sync_status(database_);
  } catch (const std::exception& error) {
    apply_sync_view(sync_view_attention(failure_kind(error)));
    return;
  }
  // Missing credentials are a normal state, not a failure; the status already read is then left
  // unused.
  if (!credentials) {
    apply_sync_view(sync_view_not_connected());
    return;
  }
  apply_sync_view(sync_view_connected(credentials->binding_code(), status));
}

// Title, tone and detail are set each time. The optional fields change a widget when they hold a
// value; an unset one leaves it as the previous view left it.
void RecorderDesktop::apply_sync_view(const SyncView& view) {
  sync_title_->setText(qtext(view.title));
  set_role(sync_title_, "tone", qtext(view.title_tone));
  sync_detail_->setText(qtext(view.detail));
  if (view.binding) binding_label_->setText(qtext(*view.binding));
  if (view.toggle_text) sync_toggle_button_->setText(qtext(*view.toggle_text));
  if (view.toggle_fill) set_role(sync_toggle_button_, "fill", qtext(*view.toggle_fill));
  if (view.library_enabled) open_library_button_->setEnabled(*view.library_enabled);
}

// ---- private sync -------------------------------------------------------------------

void RecorderDesktop::toggle_private_sync() {
  // A click while a background job runs is dropped, not queued.
  if (busy_) return;
  // With stored credentials this flips the switch in the journal at once and returns. Without them
  // it falls through to the registration job below.
  std::optional<private_sync::Credentials> credentials;
  try {
    credentials = private_sync::load_credentials(sync_credential_path_);
    Database db = connect_database(database_, journal_meta(options_.config));
    // The state before the flip, which also picks the notice: true here means that false is stored
    // and the text says paused.
    const bool enabled = private_sync_enabled(db);
    if (credentials) {
      set_private_sync_enabled(db, !enabled);
      db.close();
      if (enabled) {
        set_notice("Private sync paused. Local recording continues.", QString("amber"));
      } else {
        set_notice("Private sync resumed.", QString("moss"));
      }
      // Runs after the connection above is closed, and reads the journal again so that the card
      // shows what was stored.
      refresh_sync_status();
      return;
    }
    // Closed before the registration job opens a connection of its own to the same journal.
    db.close();
  } catch (const Failure& error) {
    // This handler stands before the general one so that a Failure is shown as it is, without
    // conversion.
    show_error(error);
    return;
  } catch (const std::exception& error) {
    show_error(as_failure(error));
    return;
  }

  // Without credentials: register this PC.
  busy_ = true;
  // The button stays disabled until one of the two result handlers below runs; both enable it
  // again and clear busy_.
  sync_toggle_button_->setText("CONNECTING\u2026");
  sync_toggle_button_->setEnabled(false);
  // The job captures copies of its inputs and not the window, so it touches no member or widget.
  // The two handlers after it do that with its result.
  run_background<std::string>(
      "register",
      [base = options_.api_base_url, version = options_.config.recorder_version,
       path = sync_credential_path_, database = database_, meta = journal_meta(options_.config)]() {
        const Json registration = private_sync::register_device(base, version);
        const Json credential = private_sync::save_credentials(path, registration, base);
        // Comes after the credentials are saved, so the switch is not turned on for a registration
        // that could not be stored.
        write_private_sync_enabled(database, meta, true);
        const Json& binding = credential.get("bindingCode");
        return binding.is_string() ? binding.as_string() : std::string();
      },
      [this](const std::string& binding_code) { after_private_sync_registered(binding_code); },
      [this](const Failure& error) { after_private_sync_failed(error); });
}

void RecorderDesktop::after_private_sync_registered(const std::string& binding_code) {
  busy_ = false;
  sync_toggle_button_->setEnabled(true);
  set_notice(QString::fromUtf8("Private sync connected \u00b7 binding code ") + qtext(binding_code),
             QString("moss"));
  refresh_sync_status();
}

// Ends both a failed registration and a failed revocation. The refresh matters because
// registration can fail halfway: if the credentials were saved but the journal write failed, the
// card must show what is now on disk.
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
        // Loaded afresh inside the job instead of relying on what the card last showed. If they
        // are missing, the exception reaches the failure handler, which restores the button.
        const auto credential = private_sync::load_credentials(path);
        if (!credential) {
          throw Failure(kind::RuntimeError, "Enable private sync before opening My Showdowns");
        }
        return private_sync::request_handoff(*credential);
      },
      [this](const std::string& address) { after_browser_handoff(address); },
      [this](const Failure& error) { after_browser_handoff_failed(error); });
}

void RecorderDesktop::after_browser_handoff(const std::string& address) {
  // Undoes the changes open_my_showdowns made to busy_ and the button; the failure handler below
  // repeats the same steps.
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

// Sorts out three cases before anything changes: credentials that cannot be opened, none at all,
// and usable ones. The first and the last ask the player to confirm.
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
      // Declining keeps the file and shows why it could not be opened.
      show_error(as_failure(error));
      return;
    }
    // Nothing was revoked at the service here; true just lets the handler go on to the local
    // removal.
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
  // The job works on its own copy of the credentials. The file stays in place until the service
  // has answered, so a failed request can be tried again.
  run_background<bool>(
      "revoke", [credential = *credentials]() { return private_sync::revoke_device(credential); },
      [this](bool revoked) { after_device_forgotten(revoked); },
      [this](const Failure& error) { after_private_sync_failed(error); });
}

void RecorderDesktop::after_device_forgotten(bool revoked) {
  busy_ = false;
  // False means the service did not revoke the device. Returning here keeps the file that a retry
  // needs and leaves the switch alone.
  if (!revoked) {
    show_error(Failure(kind::RuntimeError,
                       "The device could not be revoked; credentials were kept so you can retry"));
    return;
  }
  // The credentials no longer open anything, so they go even when the
  // journal cannot be written; that failure is then what the notice says.
  std::optional<Failure> journal_failure;
  // Turning the switch off is tried first, but a failure is just stored, so the removal below
  // still runs.
  try {
    write_private_sync_enabled(database_, journal_meta(options_.config), false);
  } catch (const Failure& error) {
    journal_failure = error;
  } catch (const std::exception& error) {
    journal_failure = as_failure(error);
  }
  std::error_code ec;
  // A file that is already missing sets no error and counts as removed.
  std::filesystem::remove(sync_credential_path_, ec);
  // One message is shown, the gravest first: a credentials file that stays behind, then a journal
  // that could not be written, then success.
  if (ec) {
    show_error(platform::failure_for(ec, sync_credential_path_));
  } else if (journal_failure) {
    show_error(*journal_failure);
  } else {
    set_notice("This device was forgotten. Local Showdowns remain on this PC.", QString("moss"));
  }
  // Runs after each of the three messages, so the card follows what is really left on disk.
  refresh_sync_status();
}

}  // namespace dl::desktop
