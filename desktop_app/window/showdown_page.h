// A Showdown's own page, shown in place of the My Showdowns list: BACK and
// EXPORT ARCHIVE, the header, the strip of days, both boards of the selected
// day side by side (the opponent mirrored, as the game shows them), each
// trainer's hit points and statuses, and the wins and lives chart.
//
// The page only draws the ShowdownPageView it is given and reports the
// player's choices (back, a day, a step of days, export) to its handlers;
// the controller decides what is shown next.
//
// Keyboard: Left and Right on the day strip move between days; the arrows on
// a slot move between the slots of both boards; Escape goes back.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop_app/window/showdown_page_view.h"

class QHBoxLayout;
class QScrollArea;

namespace dl::desktop {

class SlotTile;
class HitPointsBar;
class WinsLivesChart;

// One board: its caption, six slot tiles in two rows of three, the trainer.
class BoardPanel : public QFrame {
 public:
  // `side` is "player" or "opponent"; the tiles are named <side>_slot_<index>.
  BoardPanel(QWidget* parent, const std::string& side);
  void apply(const BoardView& view);
  // The tile drawn at a row (0 top) and column (0 left).
  SlotTile* tile(int row, int column) const { return tiles_[cell_index(row, column)]; }

 private:
  QLabel* caption_;
  std::array<SlotTile*, 6> tiles_{};
  HitPointsBar* hit_points_;
  QLabel* trainer_;
};

class ShowdownPage : public QFrame {
 public:
  explicit ShowdownPage(QWidget* parent);
  void apply(const ShowdownPageView& view);

  void on_back(std::function<void()> handler) { on_back_ = std::move(handler); }
  void on_day(std::function<void(std::int64_t)> handler) { on_day_ = std::move(handler); }
  void on_step(std::function<void(int)> handler) { on_step_ = std::move(handler); }
  void on_export(std::function<void(const std::string&)> handler) {
    on_export_ = std::move(handler);
  }
  void on_export_as(std::function<void(const std::string&)> handler) {
    on_export_as_ = std::move(handler);
  }

  QPushButton* back_button() const { return back_; }
  // The Showdown shown (empty before the first).
  const std::string& archive_showdown_id() const { return archive_showdown_id_; }
  QPushButton* day_button(std::int64_t day) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  // The day buttons' arrows: a button would move the focus on by itself.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QFrame* make_chart_card();
  void apply_days(const ShowdownPageView& view);
  bool move_between_slots(int key);
  void focus_selected_day();
  // The Tab chain in reading order: days before slots, slots as drawn.
  void order_tab_stops();

  std::string archive_showdown_id_;
  QPushButton* back_;
  QPushButton* export_;
  QPushButton* export_as_;
  QLabel* title_;
  QLabel* header_;
  QLabel* id_;
  QLabel* problem_;
  QScrollArea* strip_scroll_;
  QWidget* strip_;
  QHBoxLayout* strip_row_;
  std::vector<QPushButton*> day_buttons_;
  QFrame* boards_card_;
  std::array<BoardPanel*, 2> boards_{};
  QLabel* waiting_;
  WinsLivesChart* chart_;

  std::function<void()> on_back_;
  std::function<void(std::int64_t)> on_day_;
  std::function<void(int)> on_step_;
  std::function<void(const std::string&)> on_export_;
  std::function<void(const std::string&)> on_export_as_;
};

}  // namespace dl::desktop
