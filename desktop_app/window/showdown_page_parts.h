// The drawn parts of a Showdown's page: one board slot with its unit and
// battle figure bars, a trainer's hit points bar, and the small chart of wins
// and lives across the days. Each shows a view value of showdown_page_view.h
// and carries it in words as its accessible name.
#pragma once

#include <QWidget>

#include "desktop_app/window/chart_widget.h"
#include "desktop_app/window/showdown_page_view.h"

namespace dl::desktop {

// One slot of a board. Focusable (Tab and click), so the arrows can move
// between slots and a screen reader reads each one.
class SlotTile : public QWidget {
 public:
  explicit SlotTile(QWidget* parent);
  // `figure_rows`: the figures of the day, so every tile of a board, empty
  // ones too, has the same height.
  void apply(const SlotView& view, int figure_rows);
  const SlotView& view() const { return view_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SlotView view_;
  int figure_rows_ = 1;
};

// A trainer's hit points from the start to the end of the battle: the start
// drawn faint, the end over it.
class HitPointsBar : public QWidget {
 public:
  explicit HitPointsBar(QWidget* parent);
  void apply(const TrainerView& view);
  QSize sizeHint() const override { return {160, 10}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TrainerView view_;
};

// Wins (moss) and lives (coral) after each replayed day, on the window's
// shared chart (its day labels thinned so that none overlap).
class WinsLivesChart : public ChartWidget {
 public:
  explicit WinsLivesChart(QWidget* parent) : ChartWidget(parent, 100) {}
  void apply(const std::vector<ChartPoint>& points, const std::string& name) {
    ChartWidget::apply(wins_lives_chart(points, name));
  }
};

}  // namespace dl::desktop
