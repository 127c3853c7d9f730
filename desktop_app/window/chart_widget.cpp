/*
 * Paints a ChartView and passes its words on to screen readers. apply stores a copy of the view
 * and asks for a repaint; paintEvent then draws everything anew from that copy and the current
 * size, so a resize also thins the labels again. It works in layers: axes, scale, bottom labels,
 * then each series as a line with its dots on top. Labels and points share one horizontal span,
 * which keeps them lined up.
 */
#include "desktop_app/window/chart_widget.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "desktop_app/window/palette.h"

namespace dl::desktop {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }
QColor color(const char* hex) { return QColor(QString::fromLatin1(hex)); }
QColor tone(const std::string& role) { return QColor(tone_color(qtext(role))); }

constexpr double LEFT_SPACE = 34;  // the scale's labels
constexpr double RIGHT_SPACE = 12;
constexpr double TOP_SPACE = 12;
constexpr double BOTTOM_SPACE = 22;  // the labels along the bottom

}  // namespace

ChartWidget::ChartWidget(QWidget* parent, int height) : QWidget(parent) {
  setMinimumHeight(height);
  // The fixed policy holds the height at sizeHint, which returns the minimum height set above.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
}

void ChartWidget::apply(const ChartView& view) {
  view_ = view;
  setAccessibleName(qtext(view.name));
  setAccessibleDescription(qtext(view.description));
  setToolTip(qtext(view.name));
  update();
}

void ChartWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // In a widget of 300 by 100, the plot spans x 34 to 288 and y 12 to 78.
  const QRectF plot = QRectF(rect()).adjusted(LEFT_SPACE, TOP_SPACE, -RIGHT_SPACE, -BOTTOM_SPACE);
  // White axes are the sign that the chart has keyboard focus.
  painter.setPen(QPen(hasFocus() ? color(COLORS.white) : color(COLORS.line), 1));
  painter.drawLine(plot.bottomLeft(), plot.bottomRight());
  painter.drawLine(plot.bottomLeft(), plot.topLeft());

  const QFont font = make_font(FontFamily::code, 9);
  painter.setFont(font);
  painter.setPen(color(COLORS.muted));
  painter.drawText(QRectF(0, plot.top() - 6, LEFT_SPACE - 6, 12), Qt::AlignRight | Qt::AlignVCenter,
                   qtext(view_.y_top));
  painter.drawText(QRectF(0, plot.bottom() - 6, LEFT_SPACE - 6, 12),
                   Qt::AlignRight | Qt::AlignVCenter, qtext(view_.y_bottom));

  // The labels along the bottom, thinned to what fits.
  const std::size_t count = view_.x_labels.size();
  const QFontMetricsF metrics(font);
  std::vector<double> widths;
  for (const std::string& label : view_.x_labels) {
    // One width per label, in the same order, because the index in each AxisLabel is used to look
    // up x_labels below.
    widths.push_back(metrics.horizontalAdvance(qtext(label)) + 2);
  }
  AxisPlacement placement;
  placement.left = plot.left();
  placement.right = plot.right();
  // Labels may reach into the margins beside the plot, up to 2 pixels from the widget's edge.
  placement.min_x = 2;
  placement.max_x = width() - 2;
  placement.first_value = view_.first_value;
  for (const AxisLabel& label : place_axis_labels(widths, placement)) {
    painter.drawText(QRectF(label.left, plot.bottom() + 4, label.right - label.left, 14),
                     Qt::AlignCenter, qtext(view_.x_labels[label.index]));
  }

  // Checked after the axes and labels are drawn, so an empty chart still shows its frame around
  // the text.
  if (view_.empty()) {
    painter.drawText(plot, Qt::AlignCenter, qtext(view_.empty_text));
    return;
  }
  const double top = view_.y_max > 0 ? view_.y_max : 1;
  auto at = [&](std::size_t index, double value) {
    // y grows downwards, so the share is subtracted from the bottom: with top 10 and a plot from
    // 12 to 78, value 5 lands at 45. Values beyond the scale are held at its edge.
    const double share = std::clamp(value / top, 0.0, 1.0);
    return QPointF(axis_x(index, count, plot.left(), plot.right()),
                   plot.bottom() - plot.height() * share);
  };
  for (const ChartSeries& series : view_.series) {
    const QColor line_tone = tone(series.tone);
    QPainterPath path;
    bool joined = false;
    // Stops at count as well, since a value without a label has no place along the axis.
    for (std::size_t i = 0; i < series.values.size() && i < count; ++i) {
      if (!series.values[i]) {
        joined = false;  // a point without a value breaks the line
        continue;
      }
      const QPointF spot = at(i, *series.values[i]);
      if (joined) {
        path.lineTo(spot);
      } else {
        path.moveTo(spot);
        joined = true;
      }
    }
    // The dots of the previous series leave a brush set, which would fill the area under this
    // path.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(line_tone, 2));
    painter.drawPath(path);
    // Dots only where there is room for them between the points.
    const double spacing = count > 1 ? plot.width() / static_cast<double>(count - 1) : plot.width();
    // On a plot 254 wide, 32 points are about 8.2 apart and get dots; 33 are about 7.9 apart and
    // get the line alone.
    const double radius = spacing >= 8 ? 3 : 0;
    if (radius == 0) continue;
    for (std::size_t i = 0; i < series.values.size() && i < count; ++i) {
      if (!series.values[i]) continue;
      // few may be shorter than values; a missing entry counts as an ordinary, filled dot.
      const bool few = i < series.few.size() && series.few[i];
      painter.setPen(few ? QPen(line_tone, 1.5) : Qt::NoPen);
      // The panel colour covers the line beneath the dot, which makes it look hollow.
      painter.setBrush(few ? QBrush(color(COLORS.panel)) : QBrush(line_tone));
      painter.drawEllipse(at(i, *series.values[i]), radius, radius);
    }
  }
}

}  // namespace dl::desktop
