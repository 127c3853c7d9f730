// What a chart of the window shows, without the toolkit: its points, one
// label per point along the bottom, its series with their colour roles, its
// scale, and the same in words for screen readers. The painted ChartWidget
// (chart_widget.h) draws any of them; the Stats page and a Showdown's page
// build theirs here.
//
// Axis labels are thinned here too, so that none overlap at any width: the
// widget measures each label and asks place_axis_labels which to draw where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop_app/window/showdown_page_view.h"

namespace dl::desktop {

struct ChartSeries {
  std::string name;  // "won", for the legend and the words
  std::string tone;  // palette role of its line and dots: "moss", "coral", "cyan", "amber"
  // One value per point (nothing: none there; the line breaks).
  std::vector<std::optional<double>> values;
  // Per point: fewer than 5 Showdowns behind the value (drawn as a hollow dot).
  std::vector<bool> few;
};

struct ChartView {
  std::string name;                   // the chart's accessible name
  std::string description;            // every value in words, the chart's text alternative
  std::vector<std::string> x_labels;  // one per point, left to right
  // The value of the first point (day 1, day 0; 0 for weeks), so that the
  // labels kept when they are thinned are round ones.
  std::int64_t first_value = 0;
  std::vector<ChartSeries> series;
  double y_max = 1;        // the top of the scale (the bottom is 0)
  std::string y_top;       // "100%", "30"
  std::string y_bottom;    // "0%", "0"
  std::string empty_text;  // drawn in place of the lines when no series has a value
  bool empty() const;
};

// Where the point `index` of `count` evenly spaced points lies between `left`
// and `right` (a single point in the middle).
double axis_x(std::size_t index, std::size_t count, double left, double right);

struct AxisPlacement {
  double left = 0;  // the points' span
  double right = 0;
  double min_x = 0;  // where labels may be drawn (they may reach past the points' span)
  double max_x = 0;
  double gap = 6;  // the least space between two labels
  // The value of the first point, so that the labels kept are round ones
  // (day 0, 5, 10, … rather than 0, 4, 9, …).
  std::int64_t first_value = 0;
};

struct AxisLabel {
  std::size_t index = 0;
  double left = 0;
  double right = 0;
};

// Which of the labels (their drawn widths given, in order) are drawn, and
// where: every label when they fit, else every 2nd, 5th, 10th, 20th, …
// counted from a round value, always with the first and the last; none
// overlaps another or leaves [min_x, max_x]. Left to right.
std::vector<AxisLabel> place_axis_labels(const std::vector<double>& widths,
                                         const AxisPlacement& placement);

// The wins and lives of a Showdown's page: one point per day from the first
// to the last of `points` (a day without a point leaves a gap). `name` is
// the chart in words (chart_name of showdown_page_view.h).
ChartView wins_lives_chart(const std::vector<ChartPoint>& points, const std::string& name);

}  // namespace dl::desktop
