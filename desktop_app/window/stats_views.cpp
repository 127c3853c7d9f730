// The window's side of the Stats page: the page in its own scroller beside
// the list's and the Showdown page's (one of them shown), STATS beside the
// search, and the one-line summary over the list.
#include <QDateTime>
#include <QLocale>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/palette.h"
#include "desktop_app/window/recorder_desktop.h"
#include "desktop_app/window/showdown_list.h"
#include "desktop_app/window/stats_page.h"

namespace dl::desktop {

StatsCalendar desktop_stats_calendar() {
  StatsCalendar calendar;
  calendar.utc_offset = std::chrono::minutes(QDateTime::currentDateTime().offsetFromUtc() / 60);
  // Qt counts Monday 1 to Sunday 7; the calendar Sunday 0 to Saturday 6.
  const int first = static_cast<int>(QLocale::system().firstDayOfWeek());
  calendar.first_weekday = std::chrono::weekday(static_cast<unsigned>(first % 7));
  return calendar;
}

void RecorderDesktop::build_stats_page(QVBoxLayout* column, QWidget* view) {
  stats_summary_ =
      make_label(view, {}, "white", make_font(FontFamily::text, 12, true), "stats_summary_line");
  stats_summary_->setVisible(false);
  stack(column, stats_summary_, hv(28, 28, 0, 8), Fill::width);
  connect(showdown_finder_->stats_button(), &QPushButton::clicked, this,
          [this]() { controller_->open_stats(); });
  // Drawn beside the search, reached just before it: from the search, Tab
  // still goes on to the filters.
  QWidget::setTabOrder(showdown_finder_->stats_button(), showdown_finder_->search_field());

  const PageScroller page = add_page_scroller(view_containers_[VIEW_SHOWDOWNS], "stats_page");
  stats_page_ = new StatsPage(page.column->parentWidget());
  stats_page_->on_back([this]() { controller_->close_stats(); });
  stack(page.column, stats_page_, hv(28, 28, 26, 0), Fill::width, 1);
  stats_scroll_ = page.scroll;
}

void RecorderDesktop::show_stats_page(const StatsPageView& view) {
  stats_page_->apply(view);
  if (stats_scroll_->isVisible()) return;
  // Just opened: the page takes the list's place and the keyboard.
  list_scroll_->setVisible(false);
  stats_scroll_->setVisible(true);
  static_cast<QScrollArea*>(stats_scroll_)->verticalScrollBar()->setValue(0);
  stats_page_->back_button()->setFocus(Qt::OtherFocusReason);
}

void RecorderDesktop::close_stats_page() {
  const bool had_keyboard = stats_scroll_->isAncestorOf(focusWidget());
  stats_scroll_->setVisible(false);
  list_scroll_->setVisible(true);
  if (had_keyboard) showdown_finder_->stats_button()->setFocus(Qt::OtherFocusReason);
}

void RecorderDesktop::show_stats_summary(const std::string& line) {
  stats_summary_->setText(QString::fromStdString(line));
  stats_summary_->setVisible(!line.empty());
}

}  // namespace dl::desktop
