// Start-up, and the window as the controller's screen: views onto the cards,
// the question box, the desktop's browsers and the timers.
#include "desktop_app/window/recorder_desktop.h"

#include <QApplication>
#include <QDate>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <system_error>

#include "desktop_app/window/accessible_parts.h"
#include "desktop_app/window/desktop_operations.h"
#include "desktop_app/window/overview_cards.h"
#include "desktop_app/window/palette.h"
#include "desktop_app/window/settings_cards.h"
#include "desktop_app/window/showdown_list.h"
#include "desktop_app/window/showdown_page.h"
#include "desktop_app/window/tray_icon.h"
#include "journal/data_layout.h"
#include "migration/migration.h"
#include "platform/platform.h"

namespace dl::desktop {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

std::string desktop_local_time(const std::string& utc_text) {
  const QDateTime instant = QDateTime::fromString(qtext(utc_text), Qt::ISODateWithMs);
  if (!instant.isValid()) return utc_text;
  return instant.toLocalTime().toString("yyyy-MM-dd HH:mm").toStdString();
}

PeriodRange desktop_period_bounds(HistoryPeriod period) {
  const QDate today = QDate::currentDate();
  QDate first;
  QDate after;
  switch (period) {
    case HistoryPeriod::all: return {};
    case HistoryPeriod::today:
      first = today;
      after = today.addDays(1);
      break;
    case HistoryPeriod::this_week: {
      // From the first day of the week as the player's locale counts it.
      const int start = static_cast<int>(QLocale::system().firstDayOfWeek());
      first = today.addDays(-((today.dayOfWeek() - start + 7) % 7));
      after = first.addDays(7);
      break;
    }
    case HistoryPeriod::this_month:
      first = QDate(today.year(), today.month(), 1);
      after = first.addMonths(1);
      break;
    case HistoryPeriod::this_year:
      first = QDate(today.year(), 1, 1);
      after = first.addYears(1);
      break;
  }
  // Local midnights (the start of the day where a clock change skips it) in UTC.
  const auto utc = [](const QDate& day) {
    return QDateTime(day.startOfDay()).toUTC().toString("yyyy-MM-ddTHH:mm:ssZ").toStdString();
  };
  return {utc(first), utc(after)};
}

RecorderDesktop::RecorderDesktop(WindowOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  if (options_.data_dir.empty() || !options_.worker_program) {
    throw Failure(kind::ValueError, "The window needs its data directory and worker program");
  }
  install_accessible_parts();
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

  // 2-3. The data directory; nothing opens the journal yet.
  data_dir_ = options_.data_dir;
  prepare_data_dir(data_dir_);

  // 4. The one-time migration, before anything is shown; a failure ends start-up.
  migration::migrate(data_dir_, database_path(data_dir_));

  // 5. What the controller works with.
  DesktopPlaces places;
  places.data_dir = data_dir_;
  places.config = options_.config;
  places.program = *options_.worker_program;
  places.api_base_url = options_.api_base_url;
  places.update_manifest_url = options_.update_manifest_url.empty()
                                   ? options_.config.update_manifest_url
                                   : options_.update_manifest_url;
  places.bundled_manifest = options_.bundled_manifest;
  places.calendar = desktop_stats_calendar;
  runner_ = std::make_unique<BackgroundRunner>(this, options_.background_started);
  DesktopScreen& screen = *this;
  controller_ = std::make_unique<DesktopController>(
      desktop_operations(places), screen, *runner_,
      RefreshTiming{options_.first_refresh_ms, options_.refresh_period_ms, 400}, desktop_local_time,
      MonotonicClock{}, desktop_period_bounds);

  // 7. The elements, then the overview. The tray, where the desktop has one,
  // with the Settings switch of its notifications.
  tray_available_ = QSystemTrayIcon::isSystemTrayAvailable();
  build_layout();
  // For a screen reader: a window (not a filler), its captions and titles headings.
  present_as(this, QAccessible::Window);
  present_headings(this);
  show_view(VIEW_OVERVIEW);
  if (tray_available_) {
    TrayActions actions;
    actions.open = [this]() { bring_to_front(); };
    // The record button's own path, so the tray starts and stops as it does.
    actions.record = [this]() { controller_->record_pressed(); };
    // As the close box: the window goes, and with it the program; a running
    // watch worker goes on recording.
    actions.quit = [this]() {
      close();
      QCoreApplication::quit();
    };
    tray_ = new RecorderTray(this, std::move(actions),
                             tray_view(RuntimeState::looking, latest_view_empty()));
  }

  // 8-9. Discovery in the background, and the periodic refresh.
  controller_->start();
}

RecorderDesktop::~RecorderDesktop() {
  // Outcomes of background work still under way are dropped from here on.
  runner_.reset();
}

void RecorderDesktop::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The window itself holds the keyboard at first, so that no button shows a
  // focus mark before the player presses Tab.
  if (focusWidget() == nullptr) setFocus(Qt::OtherFocusReason);
}

std::filesystem::path RecorderDesktop::database() const { return database_path(data_dir_); }

std::filesystem::path RecorderDesktop::pid_file() const { return pid_file_path(data_dir_); }

// ---- the controller's screen ----------------------------------------------------------

void RecorderDesktop::show_runtime(const RuntimeView& view) { status_card_->apply(view); }

void RecorderDesktop::show_latest(const LatestView& view) { latest_card_->apply(view); }

void RecorderDesktop::show_sync(const SyncView& view) { sync_card_->apply(view); }

void RecorderDesktop::show_showdowns(const ShowdownListState& state) {
  showdown_list_->set_narrowed(!state.plain);
  if (state.rows) {
    showdown_model_->set_listing(*state.rows, state.kept, state.total, state.plain);
  } else {
    showdown_model_->set_unread();
  }
  showdown_list_->set_more(state.more);
  if (!return_focus_to_.empty() && showdown_list_->focus_card(return_focus_to_)) {
    return_focus_to_.clear();
  }
  showdown_finder_->apply({state.count_line, state.indexing_line, state.trainers});
}

void RecorderDesktop::focus_search() {
  if (current_view_ != VIEW_SHOWDOWNS || controller_->open_page()) show_view(VIEW_SHOWDOWNS);
  SearchField* search = showdown_finder_->search_field();
  search->setFocus(Qt::ShortcutFocusReason);
  search->selectAll();
}

void RecorderDesktop::refresh_all() {
  controller_->refresh_runtime();
  if (current_view_ == VIEW_SHOWDOWNS && !controller_->open_page() && !controller_->stats_open()) {
    controller_->refresh_showdowns();
  }
}

void RecorderDesktop::show_showdown_page(const ShowdownPageView& view) {
  showdown_page_->apply(view);
  if (page_scroll_->isVisible() || current_view_ != VIEW_SHOWDOWNS) {
    page_scroll_->setVisible(true);
    list_scroll_->setVisible(false);
    return;
  }
  // Just opened: the page takes the list's place and the keyboard.
  list_scroll_->setVisible(false);
  page_scroll_->setVisible(true);
  static_cast<QScrollArea*>(page_scroll_)->verticalScrollBar()->setValue(0);
  showdown_page_->back_button()->setFocus(Qt::OtherFocusReason);
}

void RecorderDesktop::close_showdown_page() {
  page_scroll_->setVisible(false);
  list_scroll_->setVisible(true);
  // Back where the page was opened from: its card, now and once the list is read again.
  return_focus_to_ = showdown_page_->archive_showdown_id();
  showdown_list_->focus_card(return_focus_to_);
}

void RecorderDesktop::show_notice(const Notice& notice) {
  notice_->apply(notice);
  NoticeLine* here = notice.place == ViewPlace::showdowns  ? showdowns_notice_
                     : notice.place == ViewPlace::settings ? settings_notice_
                                                           : nullptr;
  if (here == nullptr) return;
  here->apply(notice);
  here->setVisible(true);
}

void RecorderDesktop::show_update_line(const ToneText& line) { update_card_->apply(line); }

void RecorderDesktop::show_button(ActionButton button, const std::optional<std::string>& text,
                                  std::optional<bool> enabled) {
  QPushButton* target = nullptr;
  switch (button) {
    case ActionButton::record: target = status_card_->record_button(); break;
    case ActionButton::sync_toggle: target = sync_card_->toggle_button(); break;
    case ActionButton::open_library: target = sync_card_->library_button(); break;
    case ActionButton::sync_now: target = sync_card_->sync_now_button(); break;
  }
  if (text) target->setText(qtext(*text));
  if (enabled) target->setEnabled(*enabled);
}

bool RecorderDesktop::confirm(const std::string& title, const std::string& text) {
  // Every question asked is about a destructive answer: No is the default.
  return QMessageBox::question(this, qtext(title), qtext(text), QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

std::optional<std::filesystem::path> RecorderDesktop::choose_folder(const std::string& title) {
  const QString chosen = QFileDialog::getExistingDirectory(this, qtext(title));
  if (chosen.isEmpty()) return std::nullopt;
  const QByteArray utf8 = chosen.toUtf8();
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::optional<std::filesystem::path> RecorderDesktop::choose_save_file(
    const std::string& title, const std::filesystem::path& suggested, const std::string& filter) {
  const QString chosen =
      QFileDialog::getSaveFileName(this, qtext(title), qtext(suggested.string()), qtext(filter));
  if (chosen.isEmpty()) return std::nullopt;
  const QByteArray utf8 = chosen.toUtf8();
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::optional<Failure> RecorderDesktop::open_folder(const std::filesystem::path& folder) {
  const QUrl url = QUrl::fromLocalFile(qtext(folder.string()));
  if (QDesktopServices::openUrl(url)) return std::nullopt;
  return Failure(kind::OSError, "The folder could not be opened: " + folder.string());
}

std::optional<Failure> RecorderDesktop::open_address(const std::string& address) {
  const QUrl url(qtext(address), QUrl::StrictMode);
  // Only web addresses: an answer from the network must never open a file or start a program.
  if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) {
    return Failure(kind::ValueError, "Refusing to open an address that is not HTTPS");
  }
  if (QDesktopServices::openUrl(url)) return std::nullopt;
  return Failure(kind::OSError, "The web browser could not be opened");
}

void RecorderDesktop::after(int delay_ms, std::function<void()> call) {
  QTimer::singleShot(delay_ms, this, std::move(call));
}

void RecorderDesktop::show_tray(const TrayView& view) {
  if (tray_ != nullptr) tray_->apply(view);
}

void RecorderDesktop::show_notification(const DesktopNotification& notification) {
  if (tray_ != nullptr) tray_->notify(notification);
}

void RecorderDesktop::show_notifications_setting(bool enabled) {
  if (notifications_card_ != nullptr) notifications_card_->apply(enabled);
}

void RecorderDesktop::bring_to_front() {
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

}  // namespace dl::desktop
