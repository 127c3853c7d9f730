// Small helpers that place widgets the way the window's tables describe them:
// stacked one below the other or in grid cells, each with its own outer
// margins (h left/right, v top/bottom), filling the width or not. The
// margins live in layouts, never in extra widgets, so the widget tree holds
// only the elements themselves and their cards.
#pragma once

#include <QBoxLayout>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QWidget>
#include <string>

#include "desktop_app/window/palette.h"

namespace dl::desktop {

struct Margins {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};
// h a/b, v c/d
constexpr Margins hv(int left, int right, int top, int bottom) {
  return {left, right, top, bottom};
}
// h a, v b
constexpr Margins hv(int horizontal, int vertical) {
  return {horizontal, horizontal, vertical, vertical};
}

enum class Fill { none, width };

// Adds `widget` below what `column` holds, with outer margins; left-aligned
// unless it fills the width. `stretch` > 0 makes it take spare height too.
void stack(QBoxLayout* column, QWidget* widget, Margins margins, Fill fill = Fill::none,
           int stretch = 0);
// Adds a nested layout below what `column` holds, with outer margins.
void stack(QBoxLayout* column, QLayout* layout, Margins margins, int stretch = 0);

// Puts `widget` in a grid cell (with spans) with outer margins and alignment;
// alignment 0 stretches it over the cell.
void place(QGridLayout* grid, QWidget* widget, int row, int column, int row_span, int column_span,
           Margins margins, Qt::Alignment alignment = {});

// A label with a text role and font. Texts are shown as plain text, never as rich text.
QLabel* make_label(QWidget* parent, const QString& text, const QString& tone, const QFont& font,
                   const QString& object_name = {});
// A button with a fill role. Its text is also its accessible name.
QPushButton* make_button(QWidget* parent, const QString& text, const QString& fill,
                         const QString& object_name = {});

// Shows `text` on a wrapping label so that it can break anywhere: a long
// unbroken run (a folder name, a code) gets invisible break points, so it
// wraps inside its card instead of widening the window. The label's
// accessible name and tooltip then hold the text exactly as given.
void set_breakable_text(QLabel* label, const std::string& text);
// The text with a break point (U+200B) after every `run` characters that have
// no blank or path separator between them.
QString breakable(const QString& text, int run = 32);

// Sets a style role property and re-applies the style sheet to the widget.
void set_role(QWidget* widget, const char* property, const QString& value);

// A layout without margins or spacing of its own.
QVBoxLayout* bare_column(QWidget* parent = nullptr);

// A page that takes a list's place inside a view: its own scroller, hidden,
// added to `container`'s layout ("scroll_<name>"), and the column of the
// widget it scrolls ("views_<name>"), into which the page is stacked.
struct PageScroller {
  QScrollArea* scroll = nullptr;
  QVBoxLayout* column = nullptr;
};
PageScroller add_page_scroller(QFrame* container, const QString& name);
QHBoxLayout* bare_row(QWidget* parent = nullptr);
QGridLayout* bare_grid(QWidget* parent = nullptr);

}  // namespace dl::desktop
