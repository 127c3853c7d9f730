// The window's one painted chart: the lines and dots of a ChartView
// (chart_view.h) over a scale from 0, with the labels along the bottom
// thinned so that none overlap, in the palette's colours. A value with few
// Showdowns behind it is drawn as a hollow dot.
//
// A screen reader reads the view's name and, as the description, every value
// in words; the chart is a Tab stop so that it can be reached.
#pragma once

#include <QWidget>

#include "desktop_app/window/chart_view.h"

namespace dl::desktop {

class ChartWidget : public QWidget {
 public:
  explicit ChartWidget(QWidget* parent, int height = 100);
  void apply(const ChartView& view);
  const ChartView& view() const { return view_; }
  QSize sizeHint() const override { return {300, minimumHeight()}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ChartView view_;
};

}  // namespace dl::desktop
