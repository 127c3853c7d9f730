// The charts' axis labels: thinned so that no two overlap at 30 days or 52
// weeks at the widths the window draws them, always with the first and the
// last, round values between; and the wins and lives of a Showdown's page as
// a chart with its gaps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_app/window/chart_view.h"

namespace dl::desktop {
namespace {

// A label's drawn width as the window's 9-pixel monospace draws it, taken
// generously (the font measures about 5.5 pixels a character), plus the 2 of
// the widget's own margin.
double drawn_width(const std::string& label) { return 7.0 * static_cast<double>(label.size()) + 2; }

std::vector<double> widths_of(const std::vector<std::string>& labels) {
  std::vector<double> widths;
  for (const std::string& label : labels) widths.push_back(drawn_width(label));
  return widths;
}

std::vector<std::string> days(int first, int last) {
  std::vector<std::string> labels;
  for (int day = first; day <= last; ++day) labels.push_back(std::to_string(day));
  return labels;
}

std::vector<std::string> weeks() {
  // Monday starts from 2025-05-12 to 2026-05-04, as week_label writes them.
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::vector<std::string> labels;
  int month = 4;
  int day = 12;
  for (int week = 0; week < 52; ++week) {
    labels.push_back(std::string(MONTHS[month]) + " " + std::to_string(day));
    day += 7;
    if (day > month_days[month]) {
      day -= month_days[month];
      month = (month + 1) % 12;
    }
  }
  return labels;
}

// The widget's own placement for a chart `width` wide: the scale's 34 pixels
// at the left, 12 at the right.
AxisPlacement placement_for(double width, std::int64_t first_value) {
  AxisPlacement placement;
  placement.left = 34;
  placement.right = width - 12;
  placement.min_x = 2;
  placement.max_x = width - 2;
  placement.first_value = first_value;
  return placement;
}

void expect_readable(const std::vector<AxisLabel>& shown, std::size_t count,
                     const AxisPlacement& placement) {
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().index, 0u);
  EXPECT_EQ(shown.back().index, count - 1);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_GE(shown[i].left, placement.min_x) << "label " << shown[i].index;
    EXPECT_LE(shown[i].right, placement.max_x) << "label " << shown[i].index;
    if (i == 0) continue;
    EXPECT_GT(shown[i].index, shown[i - 1].index);
    EXPECT_GE(shown[i].left - shown[i - 1].right, placement.gap)
        << "labels " << shown[i - 1].index << " and " << shown[i].index << " overlap";
  }
}

TEST(ChartAxis, ThirtyDaysAndFiftyTwoWeeksNeverOverlapAtTheWindowsWidths) {
  struct Case {
    const char* what;
    std::vector<std::string> labels;
    std::int64_t first_value;
    double width;
  };
  const Case cases[] = {
      // A Showdown's page: day 0 (the start) to day 30 in its 300-pixel chart.
      {"30 days, Showdown page", days(0, 30), 0, 300}, {"30 days, Stats page", days(1, 30), 1, 760},
      {"30 days, narrow", days(1, 30), 1, 160},        {"52 weeks, Stats page", weeks(), 0, 760},
      {"52 weeks, minimum window", weeks(), 0, 560},   {"52 weeks, narrow", weeks(), 0, 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AxisPlacement placement = placement_for(c.width, c.first_value);
    const auto shown = place_axis_labels(widths_of(c.labels), placement);
    expect_readable(shown, c.labels.size(), placement);
    // Thinned, not emptied: a readable chart keeps a label every few points.
    EXPECT_GE(shown.size(), c.width >= 300 ? 4u : 2u);
  }
}

TEST(ChartAxis, KeptLabelsAreRoundValuesAndAllStayWhenThereIsRoom) {
  // 31 days in 300 pixels: every 5th day (0, 5, …, 30).
  {
    const AxisPlacement placement = placement_for(300, 0);
    std::vector<std::string> kept;
    const auto labels = days(0, 30);
    for (const AxisLabel& label : place_axis_labels(widths_of(labels), placement)) {
      kept.push_back(labels[label.index]);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"0", "5", "10", "15", "20", "25", "30"}));
  }
  // Days 1 to 30 in a narrow chart: day 1, then round days, then day 30.
  {
    const AxisPlacement placement = placement_for(220, 1);
    const auto labels = days(1, 30);
    const auto shown = place_axis_labels(widths_of(labels), placement);
    for (std::size_t i = 1; i + 1 < shown.size(); ++i) {
      EXPECT_EQ(std::stoi(labels[shown[i].index]) % 5, 0) << labels[shown[i].index];
    }
  }
  // Ten days in a wide chart: nothing is left out (the fault was never too few labels).
  {
    const auto labels = days(1, 10);
    EXPECT_EQ(place_axis_labels(widths_of(labels), placement_for(600, 1)).size(), 10u);
  }
}

TEST(ChartAxis, EdgeCases) {
  const AxisPlacement placement = placement_for(300, 0);
  EXPECT_TRUE(place_axis_labels({}, placement).empty());
  // One point: in the middle of the plot.
  const auto one = place_axis_labels({20}, placement);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ((one[0].left + one[0].right) / 2, (34.0 + 288.0) / 2);
  // Labels at the ends are pushed inside the chart rather than cut off.
  const auto ends = place_axis_labels({60, 60}, placement);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_GE(ends[0].left, 2);
  EXPECT_LE(ends[1].right, 298);
  // Too narrow for even the first and the last together: the first alone.
  const auto cramped = place_axis_labels({60, 60, 60}, placement_for(100, 0));
  ASSERT_EQ(cramped.size(), 1u);
  EXPECT_EQ(cramped[0].index, 0u);
}

TEST(ChartAxis, WinsAndLivesRunFromTheFirstDayToTheLastWithGaps) {
  const std::vector<ChartPoint> points = {{0, 0, 5}, {1, 1, 5}, {3, 2, std::nullopt}};
  const ChartView chart = wins_lives_chart(points, "Wins and lives; at the start: 0 wins, 5 lives");
  EXPECT_EQ(chart.name, "Wins and lives; at the start: 0 wins, 5 lives");
  EXPECT_EQ(chart.description, "at the start: 0 wins, 5 lives");
  EXPECT_EQ(chart.x_labels, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(chart.first_value, 0);
  ASSERT_EQ(chart.series.size(), 2u);
  EXPECT_EQ(chart.series[0].tone, "moss");
  EXPECT_EQ(chart.series[1].tone, "coral");
  EXPECT_EQ(chart.series[0].values,
            (std::vector<std::optional<double>>{0.0, 1.0, std::nullopt, 2.0}));
  EXPECT_EQ(chart.series[1].values,
            (std::vector<std::optional<double>>{5.0, 5.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(chart.y_max, 5);
  EXPECT_EQ(chart.y_top, "5");
  EXPECT_FALSE(chart.empty());
  EXPECT_TRUE(wins_lives_chart({}, "Wins and lives: no battle replayed yet").empty());
}

}  // namespace
}  // namespace dl::desktop
