// The Stats page, shown in place of the My Showdowns list like a Showdown's
// page: BACK, what the figures follow, the one-line summary and what was
// counted, then one card each for Totals, By day, By trainer, By unit (the
// player's board; the opponents' units met most often) and Over time.
//
// The page only draws the StatsPageView it is given (stats_texts.h) and
// reports BACK and Escape to its handler; the controller decides the rest.
// Every table row carries its figures in words as its accessible name, and
// every chart its values as its accessible description.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <utility>
#include <vector>

#include "desktop_app/window/stats_texts.h"

class QGridLayout;
class QVBoxLayout;

namespace dl::desktop {

class ChartWidget;

// A table of a card: a header row, then one row per entry, its columns lined up.
class StatsTableWidget : public QWidget {
 public:
  StatsTableWidget(QWidget* parent, const QString& object_name);
  void apply(const StatsTable& table);
  // The rows shown (each named stats_row).
  const std::vector<QWidget*>& rows() const { return rows_; }

 private:
  QVBoxLayout* column_;
  QLabel* empty_;
  std::vector<QWidget*> rows_;
};

class StatsPage : public QFrame {
 public:
  explicit StatsPage(QWidget* parent);
  void apply(const StatsPageView& view);

  void on_back(std::function<void()> handler) { on_back_ = std::move(handler); }
  QPushButton* back_button() const { return back_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // A card under the page's column: its caption, and the column its parts go in.
  QVBoxLayout* card(QVBoxLayout* column, const QString& caption, const QString& name);
  QLabel* few_legend(QVBoxLayout* card_column, const QString& name);
  ChartWidget* chart(QVBoxLayout* card_column, const QString& caption, const QString& name,
                     const std::vector<std::pair<QString, QString>>& keys);

  QPushButton* back_;
  QLabel* scope_;
  QLabel* summary_;
  QLabel* counted_;
  QLabel* problem_;
  std::vector<QLabel*> totals_;
  QGridLayout* totals_grid_ = nullptr;
  ChartWidget* by_day_chart_;
  StatsTableWidget* by_day_;
  StatsTableWidget* by_trainer_;
  StatsTableWidget* by_unit_;
  StatsTableWidget* opponents_;
  ChartWidget* weekly_win_rate_;
  ChartWidget* weekly_final_day_;
  StatsTableWidget* periods_;
  // Each card's legend of the mark for figures with few Showdowns behind them,
  // shown when the card has one.
  QLabel* totals_few_;
  QLabel* by_day_few_;
  QLabel* by_trainer_few_;
  QLabel* by_unit_few_;
  QLabel* over_time_few_;

  std::function<void()> on_back_;
};

}  // namespace dl::desktop
