// Start-up, the notice line, and the refreshes of the status card, the
// latest-Showdown card, the Showdown list and the private-sync card.
#include "desktop_app/window/recorder_desktop.h"

#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <system_error>

#include "desktop_app/watcher_control.h"
#include "desktop_app/window/journal_reads.h"
#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/palette.h"
#include "migration/migration.h"
#include "platform/platform.h"

namespace dl::desktop {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

QString default_notice_text(const std::filesystem::path& data_dir) {
  const QString prefix = "Records are always stored locally in ";
  // Where the data directory is the usual Windows place, say it the way
  // Windows users know it.
  if (native_path_rules() == PathRules::windows) {
    if (const auto local = platform::get_env("LOCALAPPDATA"); local && !local->empty()) {
      if (same_path(data_dir, std::filesystem::path(*local) / "DuskLedger" / "Recorder")) {
        return prefix + "%LOCALAPPDATA%\\DuskLedger\\Recorder";
      }
    }
  }
  // Elsewhere, the real place.
  return prefix + QString::fromStdString(data_dir.string());
}

RecorderDesktop::RecorderDesktop(WindowOptions options, QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      program_(options_.worker_program ? *options_.worker_program : running_program()),
      runner_(std::make_unique<BackgroundRunner>(this)) {
  // 1. The window itself: dark, titled, sized.
  setObjectName("RecorderDesktop");
  setWindowTitle(qtext("DuskLedger Recorder " + options_.config.recorder_version));
  resize(1080, 720);
  setMinimumSize(920, 620);
  setAttribute(Qt::WA_StyledBackground, true);
  // Focusable by click only: it takes the keyboard first (showEvent) but is
  // no stop of the Tab chain.
  setFocusPolicy(Qt::ClickFocus);
  setPalette(dark_palette());
  setFont(make_font(FontFamily::text, 13));
  setStyleSheet(style_sheet());

  // 2-3. The data directory and the journal's place; nothing opens the journal yet.
  data_dir_ = options_.data_dir.empty() ? local_data_dir() : options_.data_dir;
  std::error_code ec;
  std::filesystem::create_directories(data_dir_, ec);
  if (ec) throw platform::failure_for(ec, data_dir_);
  database_ = data_dir_ / "recorder.sqlite3";

  // 4. The one-time migration, before anything is shown; a failure ends start-up.
  migration::migrate(data_dir_, database_);

  // 5. The other places.
  pid_file_ = pid_file_path(data_dir_);
  sync_credential_path_ = data_dir_ / "private-sync-credentials.json";
  if (options_.update_manifest_url.empty()) {
    options_.update_manifest_url = options_.config.update_manifest_url;
  }
  if (options_.bundled_manifest.empty()) {
    options_.bundled_manifest = bundled_path("update-manifest.json");
  }

  // 7. The elements, then the overview.
  build_layout();
  show_view(VIEW_OVERVIEW);

  // 8-9. Discovery in the background, and the periodic refresh.
  scan_again();
  schedule_periodic_refresh(options_.first_refresh_ms);
}

void RecorderDesktop::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The window itself holds the keyboard at first, so that no button shows a
  // focus mark before the player presses Tab.
  if (focusWidget() == nullptr) setFocus(Qt::OtherFocusReason);
}

RecorderDesktop::~RecorderDesktop() {
  // Outcomes of background work still under way are dropped from here on.
  runner_.reset();
}

// ---- notice line --------------------------------------------------------------

void RecorderDesktop::set_notice(const QString& text, const std::optional<QString>& tone) {
  notice_->setText(text);
  if (tone) set_role(notice_, "tone", *tone);
}

void RecorderDesktop::show_error(const Failure& error) {
  set_notice(qtext(error.kind() + ": " + error.message()), QString("coral"));
}

// ---- status refresh -------------------------------------------------------------

void RecorderDesktop::schedule_periodic_refresh(int delay_ms) {
  QTimer::singleShot(delay_ms, this, [this]() { refresh_runtime(true); });
}

std::optional<ProcessId> RecorderDesktop::recorder_pid() const {
  // Never fails: a pid file that cannot be read names no worker of ours.
  return read_pid(pid_file_, program_);
}

void RecorderDesktop::refresh_runtime(bool periodic) {
  ++refresh_count_;
  if (periodic) ++periodic_refresh_count_;
  const bool found = game_dir_.has_value();
  const bool supported = game_build_ && game_build_->supported;
  // The worker is looked at only for a found, supported game.
  const bool running = found && supported && recorder_pid().has_value();
  const RuntimeState state = choose_runtime_state(found, supported, running);
  apply_runtime_view(runtime_view(state, game_dir_ ? game_dir_->string() : std::string(),
                                  game_build_ ? game_build_->steam_build : std::nullopt));
  refresh_latest();
  refresh_sync_status();
  if (periodic) schedule_periodic_refresh(options_.refresh_period_ms);
}

void RecorderDesktop::apply_runtime_view(const RuntimeView& view) {
  runtime_state_ = view.state;
  record_action_ = view.action;
  set_role(status_dot_, "tone", qtext(view.dot_tone));
  status_title_->setText(qtext(view.title));
  status_detail_->setText(qtext(view.detail));
  record_button_->setText(qtext(view.button_text));
  set_role(record_button_, "fill", qtext(view.button_fill));
}

void RecorderDesktop::refresh_latest() {
  try {
    const std::vector<ShowdownListRow> rows = latest_rows(database_);
    if (rows.empty()) {
      latest_title_->setText(NO_LATEST_TITLE);
      latest_detail_->setText(NO_LATEST_DETAIL);
      return;
    }
    const std::int64_t count = battle_count(database_, rows.front().id);
    const QString title = qtext(latest_title(rows.front().summary, count));
    const QString detail = qtext(latest_detail(rows.front().summary));
    latest_title_->setText(title);
    latest_detail_->setText(detail);
  } catch (const std::exception&) {
    // The card keeps what it showed; the next refresh tries again.
  }
}

void RecorderDesktop::refresh_showdowns() {
  auto* list = static_cast<QVBoxLayout*>(showdown_list_->layout());
  while (QLayoutItem* item = list->takeAt(0)) {
    if (QLayout* row = item->layout()) {
      while (QLayoutItem* inner = row->takeAt(0)) {
        delete inner->widget();
        delete inner;
      }
    }
    delete item->widget();
    delete item;
  }

  std::vector<ShowdownListRow> rows;
  try {
    rows = latest_rows(database_);
  } catch (const Failure& error) {
    // The list stays empty; the notice line says why.
    show_error(error);
    return;
  } catch (const std::exception& error) {
    show_error(as_failure(error));
    return;
  }

  if (rows.empty()) {
    auto* empty = make_label(showdown_list_, NO_SHOWDOWNS_TEXT, "muted",
                             make_font(FontFamily::text, 12), "showdown_list_empty");
    stack(list, empty, hv(0, 0, 20, 20));
    list->addStretch(1);
    return;
  }
  for (const ShowdownListRow& row : rows) {
    auto* card = new QFrame(showdown_list_);
    card->setObjectName("showdown_card");
    card->setProperty("card", "item");
    card->setProperty("archive_showdown_id", qtext(row.summary.archive_showdown_id));
    auto* grid = bare_grid(card);
    grid->setColumnStretch(0, 1);
    place(grid,
          make_label(card, qtext(showdown_card_caption(row.summary)), "cyan",
                     make_font(FontFamily::code, 10, true), "showdown_caption"),
          0, 0, 1, 1, hv(18, 18, 15, 4), Qt::AlignLeft);
    place(grid,
          make_label(card, qtext(showdown_card_name(row.summary)), "white",
                     make_font(FontFamily::text, 15, true), "showdown_name"),
          1, 0, 1, 1, hv(18, 18, 0, 15), Qt::AlignLeft);
    auto* export_button = make_button(card, "EXPORT ARCHIVE", "amber", "export_archive_button");
    export_button->setFixedWidth(140);
    const std::string id = row.summary.archive_showdown_id;
    connect(export_button, &QPushButton::clicked, this, [this, id]() { export_archive(id); });
    place(grid, export_button, 0, 1, 2, 1, hv(18, 18, 0, 0), Qt::AlignCenter);
    stack(list, card, hv(0, 0, 6, 6), Fill::width);
  }
  list->addStretch(1);
}

// ---- discovery --------------------------------------------------------------------

void RecorderDesktop::scan_again() {
  run_background<DiscoveryResult>(
      "discover",
      [builds = options_.config.supported_steam_builds]() { return discover_game(builds); },
      [this](const DiscoveryResult& result) { after_game_discovery(result); });
}

void RecorderDesktop::after_game_discovery(const DiscoveryResult& result) {
  game_dir_ = result.path;
  game_build_ = result.path ? result.build : std::nullopt;
  refresh_runtime(false);
}

void RecorderDesktop::record_button_pressed() {
  switch (record_action_) {
    case RecordAction::toggle_recording: toggle_recording(); break;
    case RecordAction::scan_again: scan_again(); break;
    case RecordAction::check_updates: check_updates(); break;
  }
}

// ---- opening folders and addresses ----------------------------------------------

bool RecorderDesktop::open_folder(const std::filesystem::path& folder) {
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
  if (QDesktopServices::openUrl(url)) return true;
  show_error(Failure(kind::OSError, "The folder could not be opened: " + folder.string()));
  return false;
}

bool RecorderDesktop::open_address(const std::string& address) {
  const QUrl url(qtext(address), QUrl::StrictMode);
  // Only web addresses: an answer from the network must never open a file or start a program.
  if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) {
    show_error(Failure(kind::ValueError, "Refusing to open an address that is not HTTPS"));
    return false;
  }
  if (QDesktopServices::openUrl(url)) return true;
  show_error(Failure(kind::OSError, "The web browser could not be opened"));
  return false;
}

}  // namespace dl::desktop
