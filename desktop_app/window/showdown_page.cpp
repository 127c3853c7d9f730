/*
 * Builds the page of one Showdown out of Qt widgets and fills it from a view value. The
 * constructors lay out the widgets once; after that each call of ShowdownPage::apply pushes a new
 * view into the same widgets, and just the day buttons are made again, when the number of days
 * changes. Clicks and keys change nothing in the shown data: they go to the stored handlers, and a
 * new view comes back through apply. The checked state of the day buttons is what the keyboard
 * code reads to find the selected day, so the focus follows whatever view was applied last.
 */
#include "desktop_app/window/showdown_page.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "desktop_app/window/accessible_parts.h"
#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/overview_cards.h"
#include "desktop_app/window/palette.h"
#include "desktop_app/window/showdown_page_parts.h"

namespace dl::desktop {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }
QFont text_font(int size, bool bold = false) { return make_font(FontFamily::text, size, bold); }
QFont code_font(int size, bool bold = false) { return make_font(FontFamily::code, size, bold); }

// Puts a line break between the lines and none after the last, so no lines give an empty string.
QString joined(const std::vector<std::string>& lines) {
  QStringList parts;
  for (const std::string& line : lines) parts << qtext(line);
  return parts.join('\n');
}

}  // namespace

// ---- one board ---------------------------------------------------------------------------

BoardPanel::BoardPanel(QWidget* parent, const std::string& side) : QFrame(parent) {
  setObjectName(qtext(side + "_board"));
  setProperty("surface", "transparent");
  // A board is a list of its six slots, named by its caption.
  present_as(this, QAccessible::List);
  auto* column = bare_column(this);
  caption_ = make_label(this, {}, "cyan", code_font(10, true), qtext(side + "_board_caption"));
  stack(column, caption_, hv(0, 0, 0, 8));
  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(6);
  // Made in the order they are drawn (top row first, left to right), which
  // is the order Tab and a screen reader take them in.
  for (int row = 0; row < 2; ++row) {
    for (int column_index = 0; column_index < 3; ++column_index) {
      // slot_place maps a slot to its cell, so the cell's slot is found by trying all six. The
      // slot index goes into the object name while tiles_ is filled by cell, which keeps names
      // tied to the slot even where a side is drawn mirrored. Each cell must be hit by one slot:
      // apply and tile() use the tiles_ entries without a null check.
      for (int index = 0; index < 6; ++index) {
        const SlotPlace place = slot_place(side, index);
        if (place.row != row || place.column != column_index) continue;
        auto* tile = new SlotTile(this);
        tile->setObjectName(qtext(side + "_slot_" + std::to_string(index)));
        present_as(tile, QAccessible::ListItem);
        tiles_[cell_index(place.row, place.column)] = tile;
        grid->addWidget(tile, place.row, place.column);
      }
    }
  }
  // Equal stretch keeps the three columns the same width whatever the units' names are.
  for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);
  stack(column, grid, hv(0, 0, 0, 10));
  hit_points_ = new HitPointsBar(this);
  hit_points_->setObjectName(qtext(side + "_hit_points"));
  present_as_progress(hit_points_);
  stack(column, hit_points_, hv(0, 0, 0, 4), Fill::width);
  trainer_ = wrapping(make_label(this, {}, "muted", text_font(11), qtext(side + "_trainer")));
  stack(column, trainer_, hv(0, 0, 0, 0), Fill::width);
}

// The cells of the view are matched to the tiles by position, so view.cells must be in the order
// cell_index gives, not in slot order.
void BoardPanel::apply(const BoardView& view) {
  caption_->setText(qtext(view.caption));
  setAccessibleName(qtext(view.caption));
  int rows = 0;
  // The cell with the most bars sets the height for the whole board: cells with 2, 0 and 1 bars
  // all get 2 rows. Each board is measured by itself.
  for (const SlotView& cell : view.cells) rows = std::max(rows, static_cast<int>(cell.bars.size()));
  for (std::size_t i = 0; i < tiles_.size(); ++i) tiles_[i]->apply(view.cells[i], rows);
  hit_points_->apply(view.trainer);
  trainer_->setText(qtext(view.trainer.hit_points + DOT_SEPARATOR + view.trainer.statuses));
}

// ---- the page ------------------------------------------------------------------------------

ShowdownPage::ShowdownPage(QWidget* parent) : QFrame(parent) {
  // Makes every widget but the day buttons, which wait for the first view. The texts start empty,
  // and the handlers may still be unset, so each button tests its handler before the call; calling
  // an empty std::function would throw.
  setObjectName("showdown_page");
  setProperty("surface", "transparent");
  auto* column = bare_column(this);

  auto* actions = bare_row();
  back_ = make_button(this, "BACK", "panel_alt", "page_back_button");
  connect(back_, &QPushButton::clicked, this, [this]() {
    if (on_back_) on_back_();
  });
  actions->addWidget(back_);
  actions->addStretch(1);
  export_ = make_button(this, "EXPORT ARCHIVE", "amber", "page_export_button");
  export_->setFixedWidth(140);
  connect(export_, &QPushButton::clicked, this, [this]() {
    // The identifier is empty until a view has been applied, and an export without one is not
    // reported.
    if (on_export_ && !archive_showdown_id_.empty()) on_export_(archive_showdown_id_);
  });
  actions->addWidget(export_);
  actions->addSpacing(8);
  export_as_ = make_button(this, EXPORT_AS_TEXT, "panel_alt", "page_export_as_button");
  export_as_->setFixedWidth(110);
  connect(export_as_, &QPushButton::clicked, this, [this]() {
    if (on_export_as_ && !archive_showdown_id_.empty()) on_export_as_(archive_showdown_id_);
  });
  actions->addWidget(export_as_);
  stack(column, actions, hv(0, 0, 0, 14));

  // The header at the left, the wins and lives chart beside it.
  auto* top = bare_row();
  auto* about = bare_column();
  title_ = make_label(this, {}, "white", text_font(22, true), "page_title");
  stack(about, title_, hv(0, 0, 0, 4));
  header_ = wrapping(make_label(this, {}, "muted", text_font(11), "page_header"));
  stack(about, header_, hv(0, 0, 0, 4), Fill::width);
  id_ = make_label(this, {}, "muted", code_font(9), "page_showdown_id");
  // Lets the player select and copy the identifier with the mouse or the keyboard.
  id_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  stack(about, id_, hv(0, 0, 0, 10));
  problem_ = wrapping(make_label(this, {}, "amber", text_font(11), "page_problem"));
  stack(about, problem_, hv(0, 0, 0, 10), Fill::width);
  about->addStretch(1);
  // The header column takes the width that the chart card, fixed at 320 pixels, leaves over.
  top->addLayout(about, 1);
  top->addSpacing(16);
  top->addWidget(make_chart_card(), 0, Qt::AlignTop);
  stack(column, top, hv(0, 0, 0, 8));

  stack(column, make_label(this, "DAYS", "cyan", code_font(10, true), "page_days_caption"),
        hv(0, 0, 0, 6));
  strip_scroll_ = new QScrollArea(this);
  strip_scroll_->setObjectName("page_day_strip_scroll");
  strip_scroll_->setProperty("surface", "ink");
  strip_scroll_->setFrameShape(QFrame::NoFrame);
  // The strip grows to the full width of the scroller, so its closing stretch can push a few days
  // to the left; with many days it stays wider than the scroller and scrolls.
  strip_scroll_->setWidgetResizable(true);
  strip_scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The days themselves take the keyboard; the scroller is no Tab stop.
  strip_scroll_->setFocusPolicy(Qt::NoFocus);
  // Made without a parent because setWidget below hands it to the scroll area, which then owns it.
  strip_ = new QWidget();
  strip_->setObjectName("page_day_strip");
  // The days are tabs of one list, the selected day the one selected.
  present_as(strip_, QAccessible::PageTabList);
  strip_->setAccessibleName("Days");
  strip_->setProperty("surface", "ink");
  strip_row_ = bare_row(strip_);
  strip_row_->setSpacing(8);
  // This stretch has to stay the last item of the row; apply_days inserts the buttons in front of
  // it.
  strip_row_->addStretch(1);
  strip_scroll_->setWidget(strip_);
  // A fixed height keeps the boards below from moving when the horizontal scroll bar comes or
  // goes.
  strip_scroll_->setFixedHeight(74);
  stack(column, strip_scroll_, hv(0, 0, 0, 12), Fill::width);

  boards_card_ = make_card(this, "wide", "page_boards_card");
  auto* boards_row = bare_row(boards_card_);
  boards_row->setContentsMargins(18, 16, 18, 16);
  // The player is board 0 and the opponent board 1. Both apply and the column arithmetic in
  // move_between_slots rely on this order.
  boards_[0] = new BoardPanel(boards_card_, "player");
  boards_[1] = new BoardPanel(boards_card_, "opponent");
  boards_row->addWidget(boards_[0], 1);
  boards_row->addSpacing(22);
  boards_row->addWidget(boards_[1], 1);
  stack(column, boards_card_, hv(0, 0, 0, 12), Fill::width);
  waiting_ = wrapping(make_label(this, {}, "amber", text_font(12), "page_waiting"));
  stack(column, waiting_, hv(0, 0, 4, 16), Fill::width);

  column->addStretch(1);
}

// Also sets chart_, which apply fills and order_tab_stops takes as the start of its chain, so it
// has to run before either of them.
QFrame* ShowdownPage::make_chart_card() {
  auto* card = make_card(this, "wide", "page_chart_card");
  card->setFixedWidth(320);
  auto* chart_column = bare_column(card);
  auto* caption_row = bare_row();
  caption_row->addWidget(
      make_label(card, "WINS AND LIVES", "cyan", code_font(10, true), "page_chart_caption"));
  caption_row->addStretch(1);
  caption_row->addWidget(
      make_label(card, "\u25cf wins", "moss", code_font(9), "page_chart_wins_key"));
  caption_row->addSpacing(10);
  caption_row->addWidget(
      make_label(card, "\u25cf lives", "coral", code_font(9), "page_chart_lives_key"));
  stack(chart_column, caption_row, hv(16, 16, 12, 2));
  chart_ = new WinsLivesChart(card);
  chart_->setObjectName("page_chart");
  stack(chart_column, chart_, hv(6, 14, 0, 8), Fill::width);
  return card;
}

QPushButton* ShowdownPage::day_button(std::int64_t day) const {
  // Days count from 1, so day 1 is button 0. Day 0 has to be refused here: it would pass the size
  // test and then wrap around to a huge index. The strip is therefore expected to list days 1, 2,
  // 3 and so on without gaps.
  if (day < 1 || static_cast<std::size_t>(day) > day_buttons_.size()) return nullptr;
  return day_buttons_[static_cast<std::size_t>(day - 1)];
}

void ShowdownPage::apply(const ShowdownPageView& view) {
  archive_showdown_id_ = view.archive_showdown_id;
  title_->setText(qtext(view.title));
  header_->setText(joined(view.header_lines));
  header_->setVisible(!view.header_lines.empty());
  id_->setText(qtext(view.archive_showdown_id));
  problem_->setText(qtext(view.problem));
  problem_->setVisible(!view.problem.empty());
  apply_days(view);
  // The boards are shown as a pair or not at all. With one side missing the card is hidden, its
  // old contents left as they were, and the waiting text takes its place if there is one.
  const bool boards = view.player && view.opponent;
  if (boards) {
    boards_[0]->apply(*view.player);
    boards_[1]->apply(*view.opponent);
  }
  boards_card_->setVisible(boards);
  waiting_->setText(qtext(view.waiting_text));
  waiting_->setVisible(!boards && !view.waiting_text.empty());
  chart_->apply(view.chart, view.chart_name);
}

// Works in two passes: the first makes the buttons anew if their number is wrong, the second
// writes texts and states into all of them, new or kept. A kept button still reports the day it
// was made for.
void ShowdownPage::apply_days(const ShowdownPageView& view) {
  // The buttons stay while the number of days does, so the keyboard keeps its place.
  if (day_buttons_.size() != view.days.size()) {
    // Deleting a button also removes it from the row's layout, so the new ones can be inserted
    // from position 0.
    for (QPushButton* button : day_buttons_) delete button;
    day_buttons_.clear();
    for (const DayStripItem& item : view.days) {
      auto* button = make_button(strip_, {}, "day", qtext("page_day_" + std::to_string(item.day)));
      button->setCheckable(true);
      present_as_tab(button);
      button->setFont(text_font(11));
      // Sends the button's keys through eventFilter before the button sees them.
      button->installEventFilter(this);
      // Copied because the click comes long after the view that item refers to may be gone.
      const std::int64_t day = item.day;
      connect(button, &QPushButton::clicked, this, [this, day]() {
        if (on_day_) on_day_(day);
      });
      strip_row_->insertWidget(static_cast<int>(day_buttons_.size()), button);
      day_buttons_.push_back(button);
    }
    // New buttons join the end of the Tab chain, so the chain is set again each time they are
    // made.
    order_tab_stops();
  }
  for (std::size_t i = 0; i < view.days.size(); ++i) {
    const DayStripItem& item = view.days[i];
    QPushButton* button = day_buttons_[i];
    // A day without its replay shows the game's own result where it has one.
    const std::string second =
        item.recorded || !item.standing.empty() ? item.standing : item.result;
    button->setText(
        qtext(item.title + (item.recorded ? DOT_SEPARATOR + item.result : "") + "\n" + second));
    button->setAccessibleDescription(qtext(item.accessible_name));
    button->setProperty("tone", qtext(item.tone));
    const bool selected = view.selected_day && *view.selected_day == item.day;
    // A checkable button flips itself on a click, so the state is written from the view each time;
    // otherwise two days could look selected.
    button->setChecked(selected);
    set_role(button, "selected", selected ? "true" : "false");
  }
  if (QPushButton* selected = view.selected_day ? day_button(*view.selected_day) : nullptr) {
    // Scrolls the strip if needed to show the selected day with 8 pixels to spare at its sides.
    strip_scroll_->ensureWidgetVisible(selected, 8, 0);
  }
}

void ShowdownPage::order_tab_stops() {
  // Reading order: the top row, then the days, then the boards' slots (each
  // board's top row first, left to right). The day buttons are made after
  // the boards, so their place in the chain is set here.
  QWidget* previous = chart_;
  for (QPushButton* button : day_buttons_) {
    setTabOrder(previous, button);
    previous = button;
  }
  for (BoardPanel* board : boards_) {
    for (int row = 0; row < 2; ++row) {
      for (int column = 0; column < 3; ++column) {
        setTabOrder(previous, board->tile(row, column));
        previous = board->tile(row, column);
      }
    }
  }
}

// Leaves the focus where it is when no day is checked.
void ShowdownPage::focus_selected_day() {
  for (QPushButton* button : day_buttons_) {
    if (button->isChecked()) {
      button->setFocus(Qt::TabFocusReason);
      return;
    }
  }
}

bool ShowdownPage::move_between_slots(int key) {
  // The two boards side by side make one grid of two rows and six columns.
  QWidget* focused = focusWidget();
  for (std::size_t board = 0; board < boards_.size(); ++board) {
    for (int row = 0; row < 2; ++row) {
      for (int column = 0; column < 3; ++column) {
        if (boards_[board]->tile(row, column) != focused) continue;
        // Columns run from 0 to 5 across both boards. Right from the player's column 2 gives 3,
        // and 3 / 3 = 1 with 3 % 3 = 0 is the opponent's first column. At the outer edges the
        // value is clamped, so the focus stays put.
        int wide = static_cast<int>(board) * 3 + column;
        int next_row = row;
        if (key == Qt::Key_Left) wide = std::max(0, wide - 1);
        if (key == Qt::Key_Right) wide = std::min(5, wide + 1);
        if (key == Qt::Key_Up) next_row = 0;
        if (key == Qt::Key_Down) next_row = 1;
        boards_[static_cast<std::size_t>(wide / 3)]
            ->tile(next_row, wide % 3)
            ->setFocus(Qt::TabFocusReason);
        // True also when the focus could not move further, so that an arrow at the edge does not
        // step the days.
        return true;
      }
    }
  }
  return false;
}

bool ShowdownPage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Left || key == Qt::Key_Right) {
      // The handler runs first. The focus then goes to whichever button is checked, which is the
      // new day if the handler applied the new view before returning.
      if (on_step_) on_step_(key == Qt::Key_Left ? -1 : 1);
      focus_selected_day();
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

// Receives the keys that the focused child did not use, as Qt passes them up to the parent. The
// slots get the arrows first and the days second; with no days, Left and Right go on to the base
// class.
void ShowdownPage::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Escape) {
    if (on_back_) on_back_();
    return;
  }
  const bool arrow =
      key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
  if (arrow && move_between_slots(key)) return;
  // Anywhere else on the page (the back button, the chart) the arrows step the days.
  if ((key == Qt::Key_Left || key == Qt::Key_Right) && !day_buttons_.empty()) {
    if (on_step_) on_step_(key == Qt::Key_Left ? -1 : 1);
    focus_selected_day();
    return;
  }
  QFrame::keyPressEvent(event);
}

}  // namespace dl::desktop
