/*
 * Builds the statistics page out of cards holding totals, tables and charts, and fills it from a
 * StatsPageView. The StatsPage constructor creates the fixed frame once: captions, cards, empty
 * tables, charts and hidden legends. StatsPage::apply can then run repeatedly, setting texts,
 * replacing the total labels and passing each table and chart its part of the view. Table rows are
 * rebuilt from scratch on each call, while the widgets around them stay. Leaving the page goes
 * through the on_back_ callback, from the button or the Escape key.
 */
#include "desktop_app/window/stats_page.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "desktop_app/window/chart_widget.h"
#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/overview_cards.h"
#include "desktop_app/window/palette.h"

namespace dl::desktop {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }
QFont text_font(int size, bool bold = false) { return make_font(FontFamily::text, size, bold); }
QFont code_font(int size, bool bold = false) { return make_font(FontFamily::code, size, bold); }

// Used for the column stretch in the constructor and for the placing of figures in apply, which
// must agree.
constexpr int TOTALS_COLUMNS = 4;

}  // namespace

// ---- a table ------------------------------------------------------------------------------

StatsTableWidget::StatsTableWidget(QWidget* parent, const QString& object_name) : QWidget(parent) {
  setObjectName(object_name);
  column_ = bare_column(this);
  // Comes first in the column and stays for the widget's whole life; the rows are added below it,
  // and apply shows it only when there are none.
  empty_ = make_label(this, {}, "muted", text_font(11), object_name + "_empty");
  column_->addWidget(empty_);
}

void StatsTableWidget::apply(const StatsTable& table) {
  // Deleting a row also deletes its child labels and takes it out of the layout. The list must be
  // cleared afterwards, or the next apply would delete the same pointers again.
  for (QWidget* row : rows_) delete row;
  rows_.clear();
  const std::size_t columns = table.columns.size();
  // Every column but the first as wide as its widest text, so the rows line up.
  const QFontMetrics head_metrics(code_font(9, true));
  // Both metrics must use the same fonts as the labels in add_row; otherwise the fixed widths
  // would no longer fit the text.
  const QFontMetrics cell_metrics(text_font(11));
  std::vector<int> widths(columns, 0);
  for (std::size_t c = 1; c < columns; ++c) {
    // Measured in upper case because that is how the heading is drawn.
    widths[c] = head_metrics.horizontalAdvance(qtext(table.columns[c]).toUpper());
    for (const auto& cells : table.rows) {
      if (c < cells.size()) {
        widths[c] = std::max(widths[c], cell_metrics.horizontalAdvance(qtext(cells[c])));
      }
    }
    // Cells are right-aligned, so the extra 18 pixels appear as a gap on the left: a widest text
    // of 40 pixels gives a column of 58.
    widths[c] += 18;
  }
  // Makes one line of the table, heading or data. The number of columns rules: a row with fewer
  // cells is padded with empty labels, so later columns keep their place, and surplus cells are
  // not shown.
  auto add_row = [&](const std::vector<std::string>& cells, bool head, const std::string& words) {
    auto* row = new QWidget(this);
    row->setObjectName(head ? "stats_head" : "stats_row");
    auto* line = bare_row(row);
    line->setContentsMargins(0, head ? 0 : 3, 0, head ? 4 : 3);
    for (std::size_t c = 0; c < columns; ++c) {
      const QString text = c < cells.size() ? qtext(cells[c]) : QString();
      auto* cell = make_label(row, head ? text.toUpper() : text,
                              head ? "muted" : (c == 0 ? "white" : "muted"),
                              head ? code_font(9, true) : text_font(11, c == 0 && !head));
      if (c == 0) {
        // The first column takes all the remaining width, which pushes the fixed-width columns to
        // the same right edge in every row.
        line->addWidget(cell, 1);
      } else {
        cell->setFixedWidth(widths[c]);
        cell->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        line->addWidget(cell);
      }
    }
    if (!words.empty()) row->setAccessibleName(qtext(words));
    column_->addWidget(row);
    return row;
  };
  // The heading appears only above actual rows. It is kept in rows_ with them, so the next apply
  // removes it too.
  if (!table.rows.empty()) rows_.push_back(add_row(table.columns, true, {}));
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    // Indexed without a check: row_words needs an entry for each row, if only an empty one, which
    // leaves the accessible name unset.
    rows_.push_back(add_row(table.rows[r], false, table.row_words[r]));
  }
  empty_->setText(qtext(table.empty_text));
  empty_->setVisible(table.rows.empty());
}

// ---- the page -------------------------------------------------------------------------------

StatsPage::StatsPage(QWidget* parent) : QFrame(parent) {
  setObjectName("stats_page");
  setProperty("surface", "transparent");
  auto* column = bare_column(this);

  auto* actions = bare_row();
  back_ = make_button(this, "BACK", "panel_alt", "stats_back_button");
  connect(back_, &QPushButton::clicked, this, [this]() {
    // The callback is looked up at the time of the click, so it can be set after construction;
    // while none is set, the button does nothing.
    if (on_back_) on_back_();
  });
  actions->addWidget(back_);
  actions->addStretch(1);
  stack(column, actions, hv(0, 0, 0, 14));

  stack(column,
        make_label(this, qtext(STATS_EYEBROW).toUpper(), "cyan", code_font(10, true),
                   "stats_eyebrow"),
        hv(0, 0, 0, 5));
  stack(column, make_label(this, qtext(STATS_TITLE), "white", text_font(22, true), "stats_title"),
        hv(0, 0, 0, 4));
  // This label and the three after it start without text, and apply fills them.
  scope_ = wrapping(make_label(this, {}, "muted", text_font(11), "stats_scope"));
  stack(column, scope_, hv(0, 0, 0, 10), Fill::width);
  summary_ = wrapping(make_label(this, {}, "white", text_font(15, true), "stats_summary"));
  stack(column, summary_, hv(0, 0, 0, 4), Fill::width);
  counted_ = wrapping(make_label(this, {}, "muted", text_font(11), "stats_counted"));
  stack(column, counted_, hv(0, 0, 0, 10), Fill::width);
  problem_ = wrapping(make_label(this, {}, "amber", text_font(11), "stats_problem"));
  stack(column, problem_, hv(0, 0, 0, 10), Fill::width);

  QVBoxLayout* totals = card(column, "TOTALS", "stats_totals_card");
  totals_grid_ = bare_grid();
  totals_grid_->setHorizontalSpacing(18);
  totals_grid_->setVerticalSpacing(10);
  for (int c = 0; c < TOTALS_COLUMNS; ++c) totals_grid_->setColumnStretch(c, 1);
  totals->addLayout(totals_grid_);
  // Added after the grid because few_legend appends to the end of the card; the same order holds
  // for the other cards.
  totals_few_ = few_legend(totals, "stats_totals_few");

  QVBoxLayout* days = card(column, "BY DAY", "stats_by_day_card");
  by_day_chart_ = chart(days, "Of the Showdowns that reached each day", "stats_by_day_chart",
                        {{"\u25cf alive after the day", "moss"}, {"\u25cf battles won", "cyan"}});
  by_day_ = new StatsTableWidget(this, "stats_by_day_table");
  days->addWidget(by_day_);
  by_day_few_ = few_legend(days, "stats_by_day_few");

  QVBoxLayout* trainers = card(column, "BY TRAINER", "stats_by_trainer_card");
  by_trainer_ = new StatsTableWidget(this, "stats_by_trainer_table");
  trainers->addWidget(by_trainer_);
  by_trainer_few_ = few_legend(trainers, "stats_by_trainer_few");

  QVBoxLayout* units = card(column, "BY UNIT", "stats_by_unit_card");
  units->addWidget(make_label(this, "On your board, most battles first", "muted", text_font(11),
                              "stats_units_caption"));
  units->addSpacing(6);
  by_unit_ = new StatsTableWidget(this, "stats_by_unit_table");
  units->addWidget(by_unit_);
  units->addSpacing(14);
  units->addWidget(make_label(this, "Opponents' units met most often", "muted", text_font(11),
                              "stats_opponents_caption"));
  units->addSpacing(6);
  opponents_ = new StatsTableWidget(this, "stats_opponents_table");
  units->addWidget(opponents_);
  by_unit_few_ = few_legend(units, "stats_by_unit_few");

  QVBoxLayout* time = card(column, "OVER TIME", "stats_over_time_card");
  weekly_win_rate_ = chart(time, "Win rate per week, the last 52 weeks", "stats_weekly_win_rate",
                           {{"\u25cf win rate", "amber"}});
  weekly_final_day_ = chart(time, "Average final day per week", "stats_weekly_final_day",
                            {{"\u25cf average final day", "cyan"}});
  periods_ = new StatsTableWidget(this, "stats_periods_table");
  time->addWidget(periods_);
  over_time_few_ = few_legend(time, "stats_over_time_few");

  // Takes up spare height at the bottom, so the cards stay together at the top.
  column->addStretch(1);
}

// Puts the finished frame into the page column and returns its inner layout for the caller to
// fill. The order of the calls is therefore the order of the cards on the page.
QVBoxLayout* StatsPage::card(QVBoxLayout* column, const QString& caption, const QString& name) {
  QFrame* frame = make_card(this, "wide", name);
  auto* inside = bare_column(frame);
  inside->setContentsMargins(20, 16, 20, 16);
  inside->addWidget(make_label(frame, caption, "cyan", code_font(10, true), name + "_caption"));
  inside->addSpacing(10);
  stack(column, frame, hv(0, 0, 0, 14), Fill::width);
  return inside;
}

// Starts hidden; apply shows it when something in its card is marked as few.
QLabel* StatsPage::few_legend(QVBoxLayout* card_column, const QString& name) {
  auto* legend = make_label(this, FEW_LEGEND, "muted", text_font(10), name);
  card_column->addSpacing(6);
  card_column->addWidget(legend);
  legend->setVisible(false);
  return legend;
}

// Appends a caption row with its colour keys, then the chart below it, and returns the chart so
// that apply can give it data. The stretch after the caption moves the keys to the right edge.
ChartWidget* StatsPage::chart(QVBoxLayout* card_column, const QString& caption, const QString& name,
                              const std::vector<std::pair<QString, QString>>& keys) {
  auto* caption_row = bare_row();
  caption_row->addWidget(make_label(this, caption, "white", text_font(11), name + "_caption"));
  caption_row->addStretch(1);
  for (const auto& [text, tone] : keys) {
    caption_row->addSpacing(10);
    caption_row->addWidget(make_label(this, text, tone, code_font(9)));
  }
  caption_row->addSpacing(10);
  // The hollow circle is explained beside every chart, whatever the data, unlike the legends from
  // few_legend, which come and go.
  caption_row->addWidget(make_label(this, "\u25cb " + QString(FEW_WORDS), "muted", code_font(9)));
  card_column->addLayout(caption_row);
  auto* widget = new ChartWidget(this, 150);
  widget->setObjectName(name);
  card_column->addSpacing(4);
  card_column->addWidget(widget);
  card_column->addSpacing(12);
  return widget;
}

void StatsPage::apply(const StatsPageView& view) {
  scope_->setText(qtext(view.scope));
  summary_->setText(qtext(view.summary));
  counted_->setText(qtext(view.counted));
  // The summary and the count make sense only once the statistics have been read; the scope line
  // stays visible either way.
  summary_->setVisible(view.read);
  counted_->setVisible(view.read);
  problem_->setText(qtext(view.problem));
  problem_->setVisible(!view.problem.empty());

  // The totals, four to a row: each a small caption over its figure.
  for (QLabel* label : totals_) delete label;
  // The labels were just deleted, so their pointers must go before the new ones are added.
  totals_.clear();
  bool totals_few = false;
  for (std::size_t i = 0; i < view.totals.size(); ++i) {
    const StatsFigure& figure = view.totals[i];
    auto* caption = make_label(this, qtext(figure.label).toUpper(), "muted", code_font(9, true),
                               "stats_total_caption");
    auto* value =
        make_label(this, qtext(figure.value), "white", text_font(15, true), "stats_total_value");
    value->setAccessibleName(qtext(figure.words));
    // Each line of totals takes two grid rows, caption above value. The integer division comes
    // first: figure 5 gives 5 / 4 * 2 = 2 and column 1, so its caption is in row 2 and its value
    // in row 3.
    const int row = static_cast<int>(i) / TOTALS_COLUMNS * 2;
    const int column = static_cast<int>(i) % TOTALS_COLUMNS;
    totals_grid_->addWidget(caption, row, column);
    totals_grid_->addWidget(value, row + 1, column);
    totals_.push_back(caption);
    totals_.push_back(value);
    // One figure marked as few is enough to show the legend for the whole card.
    totals_few = totals_few || figure.few;
  }
  totals_few_->setVisible(totals_few);

  by_day_chart_->apply(view.by_day_chart);
  by_day_->apply(view.by_day);
  by_day_few_->setVisible(view.by_day.any_few());
  by_trainer_->apply(view.by_trainer);
  by_trainer_few_->setVisible(view.by_trainer.any_few());
  by_unit_->apply(view.by_unit);
  opponents_->apply(view.opponents);
  // Both tables share this card and its single legend, so either of them can call it up.
  by_unit_few_->setVisible(view.by_unit.any_few() || view.opponents.any_few());
  weekly_win_rate_->apply(view.weekly_win_rate);
  weekly_final_day_->apply(view.weekly_final_day);
  periods_->apply(view.periods);
  over_time_few_->setVisible(view.periods.any_few());
}

void StatsPage::keyPressEvent(QKeyEvent* event) {
  // Escape ends here even when no callback is set, and is not passed on to the parent widget.
  // Other keys keep the default handling of QFrame.
  if (event->key() == Qt::Key_Escape) {
    if (on_back_) on_back_();
    return;
  }
  QFrame::keyPressEvent(event);
}

}  // namespace dl::desktop
