/*
 * Prepares chart content as plain numbers and text, and decides which labels along the bottom are
 * drawn and where. place_axis_labels tries coarser and coarser steps with step_fits, then
 * labels_by_step picks the labels for the step it settled on. Both take their positions from
 * label_at, which centres on axis_x, the spacing the points themselves use. wins_lives_chart is
 * separate and builds a whole ChartView from daily points. No state is kept between calls.
 */
#include "desktop_app/window/chart_view.h"

#include <algorithm>

namespace dl::desktop {
namespace {

// Centres the label on its point, then shifts it inside the limits. With max_x 298, a label 24
// wide centred on 288 would span 276 to 300, so it moves to 274 to 298.
AxisLabel label_at(std::size_t index, const std::vector<double>& widths,
                   const AxisPlacement& placement) {
  const double centre = axis_x(index, widths.size(), placement.left, placement.right);
  const double width = widths[index];
  double left = centre - width / 2;
  // A label at an end is pushed inside the space it may use.
  left = std::max(left, placement.min_x);
  // The right limit is applied last, so it wins when a label is wider than the whole space.
  left = std::min(left, placement.max_x - width);
  return {index, left, left + width};
}

bool apart(const AxisLabel& before, const AxisLabel& after, double gap) {
  return after.left - before.right >= gap;
}

// The labels of every `step`th round value, with the first and the last; a
// round one too near the first or the last gives way to it.
std::vector<AxisLabel> labels_by_step(const std::vector<double>& widths,
                                      const AxisPlacement& placement, std::int64_t step) {
  const std::size_t count = widths.size();
  // Reads widths[0], so the list must not be empty; place_axis_labels returns early for that case.
  std::vector<AxisLabel> kept{label_at(0, widths, placement)};
  for (std::size_t i = 1; i + 1 < count; ++i) {
    const std::int64_t value = placement.first_value + static_cast<std::int64_t>(i);
    if (value % step != 0) continue;
    const AxisLabel label = label_at(i, widths, placement);
    if (apart(kept.back(), label, placement.gap)) kept.push_back(label);
  }
  // The last label outranks the round ones before it: for days 0 to 11 with step 5, day 10 gives
  // way if it crowds day 11. The first is never removed, so the last is left out if those two
  // collide.
  if (count > 1) {
    const AxisLabel last = label_at(count - 1, widths, placement);
    while (kept.size() > 1 && !apart(kept.back(), last, placement.gap)) kept.pop_back();
    if (apart(kept.back(), last, placement.gap)) kept.push_back(last);
  }
  return kept;
}

// Whether the round values of a step are all drawn (none gave way to another
// round one): the step is wide enough.
bool step_fits(const std::vector<double>& widths, const AxisPlacement& placement,
               std::int64_t step) {
  // Only round values are compared; a first or last label that is not round is left to
  // labels_by_step.
  std::optional<AxisLabel> before;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const std::int64_t value = placement.first_value + static_cast<std::int64_t>(i);
    if (value % step != 0) continue;
    const AxisLabel label = label_at(i, widths, placement);
    if (before && !apart(*before, label, placement.gap)) return false;
    before = label;
  }
  return true;
}

}  // namespace

bool ChartView::empty() const {
  for (const ChartSeries& line : series) {
    for (const auto& value : line.values) {
      if (value) return false;
    }
  }
  return true;
}

double axis_x(std::size_t index, std::size_t count, double left, double right) {
  // With one point, count - 1 would be a division by zero below.
  if (count <= 1) return (left + right) / 2;
  return left + (right - left) * static_cast<double>(index) / static_cast<double>(count - 1);
}

std::vector<AxisLabel> place_axis_labels(const std::vector<double>& widths,
                                         const AxisPlacement& placement) {
  if (widths.empty()) return {};
  // 1, 2, 5, 10, 20, 50, …: the first step whose round labels all fit;
  // past the number of labels only the first and the last are left.
  const auto count = static_cast<std::int64_t>(widths.size());
  std::int64_t step = 1;
  // Each round of three gives 2, 5 and then 1 times power, which has just grown tenfold. The loop
  // must end: once step exceeds count, at most one round value is in range and nothing can
  // collide.
  for (std::int64_t k = 0, power = 1; step <= count && !step_fits(widths, placement, step); ++k) {
    if (k % 3 == 2) power *= 10;
    step = power * (k % 3 == 0 ? 2 : k % 3 == 1 ? 5 : 1);
  }
  return labels_by_step(widths, placement, step);
}

ChartView wins_lives_chart(const std::vector<ChartPoint>& points, const std::string& name) {
  ChartView view;
  view.name = name;
  const std::string prefix = "Wins and lives; ";
  view.description = name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
  view.y_bottom = "0";
  view.empty_text = "No battle replayed yet";
  ChartSeries wins{"wins", "moss", {}, {}};
  ChartSeries lives{"lives", "coral", {}, {}};
  // Starting at 1 keeps the scale above zero when every value is zero or absent.
  double top = 1;
  if (!points.empty()) {
    const std::int64_t first = points.front().day;
    // Relies on points being in ascending day order, since only days between the front and the
    // back get a place.
    const std::int64_t last = std::max(first, points.back().day);
    view.first_value = first;
    for (std::int64_t day = first; day <= last; ++day) {
      view.x_labels.push_back(std::to_string(day));
      // If two points share a day, the first is used.
      const auto point = std::find_if(points.begin(), points.end(),
                                      [day](const ChartPoint& p) { return p.day == day; });
      // Also raises top, so the scale is final only after the loop.
      auto value = [&](const std::optional<std::int64_t>& of) -> std::optional<double> {
        if (point == points.end() || !of) return std::nullopt;
        top = std::max(top, static_cast<double>(*of));
        return static_cast<double>(*of);
      };
      wins.values.push_back(value(point == points.end() ? std::nullopt : point->wins));
      lives.values.push_back(value(point == points.end() ? std::nullopt : point->lives));
      wins.few.push_back(false);
      lives.few.push_back(false);
    }
  }
  view.y_max = top;
  view.y_top = std::to_string(static_cast<std::int64_t>(top));
  view.series = {std::move(wins), std::move(lives)};
  return view;
}

}  // namespace dl::desktop
