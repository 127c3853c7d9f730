/*
 * Paints a board slot and a hit points bar with QPainter, straight from a stored copy of the view.
 * Each apply keeps the view, sets the accessible name and asks for a repaint, and paintEvent then
 * draws from the copy alone. A slot's height follows from the number of figure rows it was given,
 * so its size hints and its painting share the same row constants.
 */
#include "desktop_app/window/showdown_page_parts.h"

#include <QPainter>
#include <algorithm>

#include "desktop_app/window/palette.h"

namespace dl::desktop {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }
QColor color(const char* hex) { return QColor(QString::fromLatin1(hex)); }

// Heights in pixels of one figure row and of the name and detail lines above the rows.
// minimumSizeHint and paintEvent both count with them: two rows need 44 + 2 * 13 + 8 = 78.
constexpr int BAR_ROW = 13;
constexpr int SLOT_HEAD = 44;

// Each figure's bar colour, by its label.
QColor bar_color(const std::string& label) {
  if (label == "DMG") return color(COLORS.amber);
  if (label == "HEAL") return color(COLORS.moss);
  if (label == "SHLD") return color(COLORS.cyan);
  if (label == "BURN" || label == "PSN" || label == "SHK") return color(COLORS.coral);
  // A label not listed above still gets a bar, in the muted colour.
  return color(COLORS.muted);
}

}  // namespace

// ---- slot -------------------------------------------------------------------------------

SlotTile::SlotTile(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SlotTile::apply(const SlotView& view, int figure_rows) {
  view_ = view;
  // At least one row is reserved, so a board without figures has tiles 44 + 13 + 8 = 65 high.
  figure_rows_ = std::max(1, figure_rows);
  setAccessibleName(qtext(view.accessible_name));
  setToolTip(qtext(view.accessible_name));
  // The height may have changed with the rows, and the layout asks for the size hints again only
  // when told.
  updateGeometry();
  update();
}

QSize SlotTile::sizeHint() const { return {118, minimumSizeHint().height()}; }

QSize SlotTile::minimumSizeHint() const {
  // Every tile of a board is as high as the day's figures need, so they line up.
  return {84, SLOT_HEAD + figure_rows_ * BAR_ROW + 8};
}

void SlotTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // The inset keeps the whole outline inside the widget, since half of the pen's width falls
  // outside the box.
  const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  if (view_.empty) {
    QPen dashed(color(COLORS.line), 1.5, Qt::DashLine);
    painter.setPen(dashed);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box, 10, 10);
    painter.setPen(color(COLORS.muted));
    painter.setFont(make_font(FontFamily::text, 11));
    painter.drawText(box, Qt::AlignCenter, "empty");
  } else {
    // The focused slot gets a thicker white outline. QWidget repaints itself when the focus comes
    // or goes, so no extra update is needed.
    painter.setPen(QPen(hasFocus() ? color(COLORS.white) : color(COLORS.line), hasFocus() ? 2 : 1));
    painter.setBrush(color(COLORS.panel_alt));
    painter.drawRoundedRect(box, 10, 10);
    // Fades what is drawn from here on, the texts and bars, but not the box already painted.
    if (view_.knocked_out) painter.setOpacity(0.55);
    const int inner = width() - 16;
    painter.setPen(color(COLORS.white));
    painter.setFont(make_font(FontFamily::text, 13, true));
    // The name leaves room for the knocked-out mark at its right.
    const int name_width = view_.knocked_out ? inner - 20 : inner;
    painter.drawText(
        QRect(8, 6, name_width, 18), Qt::AlignLeft | Qt::AlignVCenter,
        painter.fontMetrics().elidedText(qtext(view_.unit), Qt::ElideRight, name_width));
    painter.setPen(view_.shiny ? color(COLORS.amber) : color(COLORS.muted));
    painter.setFont(make_font(FontFamily::text, 10));
    painter.drawText(QRect(8, 24, inner, 14), Qt::AlignLeft | Qt::AlignVCenter,
                     qtext(view_.detail));
    painter.setFont(make_font(FontFamily::code, 9));
    int y = SLOT_HEAD;
    for (const FigureBar& bar : view_.bars) {
      const int label_width = 30;
      const int value_width = 34;
      // The track gets what label, value and gap leave. At the hinted width of 118, inner is 102
      // and the track 34; at the minimum of 84 nothing is left, and the floor of 8 keeps it
      // visible.
      const int track = std::max(8, inner - label_width - value_width - 4);
      painter.setPen(color(COLORS.muted));
      painter.drawText(QRect(8, y, label_width, BAR_ROW - 2), Qt::AlignLeft | Qt::AlignVCenter,
                       qtext(bar.label));
      const QRectF track_box(8 + label_width, y + 3, track, 5);
      painter.setPen(Qt::NoPen);
      painter.setBrush(color(COLORS.line));
      painter.drawRoundedRect(track_box, 2, 2);
      // A share of 0 shows the bare track, while a tiny one is drawn at least 2 pixels wide: 0.02
      // of a 34 pixel track would be less than one. The share is expected to be at most 1, as it
      // is not clamped here.
      if (bar.share > 0) {
        painter.setBrush(bar_color(bar.label));
        painter.drawRoundedRect(
            QRectF(track_box.left(), track_box.top(), std::max(2.0, track * bar.share), 5), 2, 2);
      }
      painter.setPen(color(COLORS.white));
      painter.drawText(QRect(8 + label_width + track + 4, y, value_width, BAR_ROW - 2),
                       Qt::AlignRight | Qt::AlignVCenter, qtext(bar.value));
      y += BAR_ROW;
    }
    // Back to full strength, so the KO mark stands out on the faded tile.
    painter.setOpacity(1);
    if (view_.knocked_out) {
      painter.setPen(color(COLORS.coral));
      painter.setFont(make_font(FontFamily::code, 9, true));
      painter.drawText(QRect(8, 6, inner, 16), Qt::AlignRight | Qt::AlignVCenter, "KO");
    }
  }
}

// ---- hit points ---------------------------------------------------------------------------

HitPointsBar::HitPointsBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(10);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HitPointsBar::apply(const TrainerView& view) {
  view_ = view;
  setAccessibleName(qtext(view.hit_points));
  update();
}

// Three layers of equal height: the track, the starting share in faint moss, the final share on
// top. What stays faint is what the battle cost.
void HitPointsBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  const QRectF track(0, 2, width(), 6);
  painter.setBrush(color(COLORS.line));
  painter.drawRoundedRect(track, 3, 3);
  QColor start = color(COLORS.moss);
  start.setAlpha(70);
  painter.setBrush(start);
  painter.drawRoundedRect(QRectF(0, 2, width() * view_.start_share, 6), 3, 3);
  // Coral begins at 0.3 itself. On a bar 160 wide, an end share of 0.25 gives 40 pixels of coral.
  painter.setBrush(view_.end_share > 0.3 ? color(COLORS.moss) : color(COLORS.coral));
  painter.drawRoundedRect(QRectF(0, 2, width() * view_.end_share, 6), 3, 3);
}

}  // namespace dl::desktop
