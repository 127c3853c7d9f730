/*
 * Turns the constants of COLORS into what the window is dressed with: a style sheet, a QPalette
 * and fonts. style_sheet fills the @ placeholders of one template from the token table, and
 * tone_color looks up a single role in that same table, so a colour asked for as text matches the
 * sheet. dark_palette reads COLORS directly, so a new colour needs a token only if the sheet or
 * tone_color is to know it. Nothing is cached; each call builds its result afresh.
 */
#include "desktop_app/window/palette.h"

#include <QColor>
#include <QFontDatabase>
#include <utility>
#include <vector>

namespace dl::desktop {
namespace {

// Every colour of the sheet by its token; longer tokens first so that
// "@panel_alt" is never read as "@panel" followed by "_alt".
std::vector<std::pair<QString, QString>> color_tokens() {
  const Colors& c = COLORS;
  // A placeholder used in the sheet needs a row here, or it stays in the finished text unreplaced.
  // Order matters only where one token begins another, as @accent does @accent_hover; @amber and
  // @on_amber cannot clash, because the @ is part of the match.
  return {
      {"@amber_hover", c.amber_hover},
      {"@cyan_hover", c.cyan_hover},
      {"@coral_hover", c.coral_hover},
      {"@accent_hover", c.accent_hover},
      {"@panel_alt", c.panel_alt},
      {"@on_amber", c.on_amber},
      {"@on_cyan", c.on_cyan},
      {"@sidebar", c.sidebar},
      {"@accent", c.accent},
      {"@panel", c.panel},
      {"@ink", c.ink},
      {"@line", c.line},
      {"@white", c.white},
      {"@muted", c.muted},
      {"@cyan", c.cyan},
      {"@amber", c.amber},
      {"@coral", c.coral},
      {"@moss", c.moss},
  };
}

// Geometry stays in the code; the sheet holds colours, borders, corners and
// the inner padding of labels and buttons.
const char* const SHEET_TEMPLATE = R"(
#RecorderDesktop, QWidget[surface="ink"], QScrollArea[surface="ink"] > QWidget > QWidget {
  background-color: @ink;
}
QScrollArea[surface="ink"] { background-color: @ink; border: none; }
QFrame#sidebar { background-color: @sidebar; border: none; }
QFrame#content { background-color: @ink; border: none; }
QWidget[surface="transparent"] { background: transparent; }

QFrame[card="status"] { background-color: @panel; border: 1px solid @line; border-radius: 18px; }
QFrame[card="wide"] { background-color: @panel; border: 1px solid @line; border-radius: 16px; }
QFrame[card="item"] { background-color: @panel; border: 1px solid @line; border-radius: 14px; }
QFrame[card="privacy"] { background-color: @panel; border: none; border-radius: 12px; }

QLabel { background: transparent; border: none; color: @white; }
QLabel[tone="white"] { color: @white; }
QLabel[tone="muted"] { color: @muted; }
QLabel[tone="cyan"] { color: @cyan; }
QLabel[tone="amber"] { color: @amber; }
QLabel[tone="coral"] { color: @coral; }
QLabel[tone="moss"] { color: @moss; }
QLabel#brand_mark { background-color: @amber; color: @on_amber; border-radius: 12px; }
QLabel#notice, QLabel[notice="true"] {
  background-color: @panel_alt; border-radius: 10px; padding: 4px 14px;
}

QPushButton {
  border: 2px solid transparent; border-radius: 6px; padding: 5px 14px;
  background-color: @accent; color: @white;
}
QPushButton:hover { background-color: @accent_hover; }
QPushButton:focus { border-color: @white; }
QPushButton:disabled { color: @muted; }
QPushButton[fill="amber"] { background-color: @amber; color: @on_amber; }
QPushButton[fill="amber"]:hover { background-color: @amber_hover; }
QPushButton[fill="moss"] { background-color: @moss; color: @on_amber; }
QPushButton[fill="cyan"] { background-color: @cyan; color: @on_cyan; }
QPushButton[fill="cyan"]:hover { background-color: @cyan_hover; }
QPushButton[fill="coral"] { background-color: @coral; color: @white; }
QPushButton[fill="coral"]:hover { background-color: @coral_hover; }
QPushButton[fill="panel_alt"] { background-color: @panel_alt; color: @white; }
QPushButton[fill="panel_alt"]:hover { background-color: @line; }
/* Disabled: the fill stays, the text fades. */
QPushButton[fill="amber"]:disabled, QPushButton[fill="moss"]:disabled,
QPushButton[fill="cyan"]:disabled { color: rgba(16, 32, 37, 120); }
QPushButton[fill="coral"]:disabled, QPushButton[fill="panel_alt"]:disabled { color: @muted; }
QPushButton[fill="cyan"]:focus, QPushButton[fill="amber"]:focus,
QPushButton[fill="moss"]:focus { border-color: @white; }
/* The sync card's two 180-wide buttons: room for their longest busy text. */
QPushButton#sync_toggle_button, QPushButton#open_library_button { padding: 5px 6px; }
/* The record and sync buttons keep the amber hover whatever their fill. */
QPushButton#record_button:hover, QPushButton#sync_toggle_button:hover {
  background-color: @amber_hover;
}

QPushButton[fill="nav"] {
  background: transparent; color: @muted; text-align: left; border-radius: 9px;
  padding: 0px 14px;
}
QPushButton[fill="nav"]:hover { background-color: @panel_alt; }
QPushButton[fill="nav"][selected="true"] { background-color: @panel_alt; color: @white; }
QPushButton[fill="nav"]:focus { border-color: @cyan; }

QPushButton[fill="day"] {
  background-color: @panel_alt; color: @white; text-align: left; border-radius: 10px;
  padding: 6px 12px;
}
QPushButton[fill="day"]:hover { background-color: @line; }
QPushButton[fill="day"][selected="true"] { background-color: @line; border-color: @cyan; }
QPushButton[fill="day"]:focus { border-color: @white; }
QPushButton[fill="day"][tone="moss"] { color: @moss; }
QPushButton[fill="day"][tone="coral"] { color: @coral; }
QPushButton[fill="day"][tone="amber"] { color: @amber; }
QPushButton[fill="day"][tone="muted"] { color: @muted; }

QScrollBar:horizontal { background: @ink; height: 10px; margin: 0px; }
QScrollBar::handle:horizontal { background: @line; border-radius: 4px; min-width: 32px; margin: 2px; }
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0px; }
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }
QScrollBar:vertical { background: @ink; width: 12px; margin: 0px; }
QScrollBar::handle:vertical { background: @line; border-radius: 5px; min-height: 32px; margin: 2px; }
QScrollBar::handle:vertical:hover { background: @muted; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }

QCheckBox { background: transparent; color: @white; spacing: 10px; }
/* A filled square is on, an empty one off; the keyboard's mark is a white edge. */
QCheckBox::indicator {
  width: 16px; height: 16px; border: 2px solid @muted; border-radius: 5px;
  background-color: @panel_alt;
}
QCheckBox::indicator:checked { background-color: @moss; border-color: @moss; }
QCheckBox::indicator:focus { border-color: @white; }

QMessageBox { background-color: @panel; }
QMessageBox QLabel { color: @white; }
)";

}  // namespace

// Takes the role without its @: "muted" is compared as "@muted" and gives "#8ea0a6". Whole tokens
// are compared, so the table's order plays no part here, and fill names such as "panel" resolve as
// well as text tones.
QString tone_color(const QString& tone) {
  for (const auto& [token, color] : color_tokens()) {
    if (token == "@" + tone) return color;
  }
  // An unknown or empty role falls back to the colour that the sheet's plain QLabel rule gives a
  // label without a tone.
  return COLORS.white;
}

// Only placeholders follow COLORS. The faded text of disabled amber, moss and cyan buttons is
// written out in the template as rgba(16, 32, 37, 120), which is on_cyan (#102025) at partial
// opacity, so a change to on_cyan has to be repeated there by hand.
QString style_sheet() {
  QString sheet = QString::fromUtf8(SHEET_TEMPLATE);
  // Each pass replaces every occurrence of one token in the whole sheet, so the table's order
  // decides the result: with @panel first, "@panel_alt" would become "#111a1f_alt", which is no
  // colour. Inserted values start with # and hold no @, so a later pass cannot change them.
  for (const auto& [token, color] : color_tokens()) sheet.replace(token, color);
  return sheet;
}

QPalette dark_palette() {
  const Colors& c = COLORS;
  QPalette palette;
  // setColor without a group sets the active, inactive and disabled groups alike, so these calls
  // also fill the disabled look that is adjusted at the end.
  palette.setColor(QPalette::Window, QColor(c.ink));
  palette.setColor(QPalette::WindowText, QColor(c.white));
  palette.setColor(QPalette::Base, QColor(c.panel));
  palette.setColor(QPalette::AlternateBase, QColor(c.panel_alt));
  palette.setColor(QPalette::Text, QColor(c.white));
  palette.setColor(QPalette::Button, QColor(c.panel_alt));
  palette.setColor(QPalette::ButtonText, QColor(c.white));
  palette.setColor(QPalette::ToolTipBase, QColor(c.panel_alt));
  palette.setColor(QPalette::ToolTipText, QColor(c.white));
  palette.setColor(QPalette::PlaceholderText, QColor(c.muted));
  palette.setColor(QPalette::Highlight, QColor(c.accent));
  palette.setColor(QPalette::HighlightedText, QColor(c.white));
  palette.setColor(QPalette::Link, QColor(c.cyan));
  // The three disabled text roles must come after the general calls above, which would otherwise
  // overwrite them with white. Their backgrounds stay those of the enabled state.
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(c.muted));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(c.muted));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(c.muted));
  return palette;
}

QStringList font_families(FontFamily family) {
  // Look-alikes first (Open Sans is a humanist sans of Segoe UI's widths,
  // Inconsolata was drawn after Consolas), then families with wide coverage
  // that draw the marks the look-alikes lack (U+25CF, U+2713).
  if (family == FontFamily::text) {
    // The generic name stands last, since a family earlier in the list is preferred whenever it is
    // installed.
    return {"Segoe UI",        "Selawik", "Open Sans",   "Noto Sans",
            "Liberation Sans", "Arial",   "DejaVu Sans", "sans-serif"};
  }
  // Reached for FontFamily::code, the only other value; the list must stay monospaced throughout
  // so that columns keep their alignment whichever family is found.
  return {"Consolas",         "Inconsolata",     "Cascadia Mono", "Noto Sans Mono",
          "DejaVu Sans Mono", "Liberation Mono", "Courier New",   "monospace"};
}

// The size is in pixels, not points, so it does not scale with the screen's dots per inch as a
// point size would. It must be above zero, because Qt rejects other pixel sizes.
QFont make_font(FontFamily family, int pixel_size, bool bold) {
  QFont font;
  font.setFamilies(font_families(family));
  // The hint guides Qt's choice of a substitute when none of the listed families is installed.
  font.setStyleHint(family == FontFamily::text ? QFont::SansSerif : QFont::Monospace);
  font.setPixelSize(pixel_size);
  font.setBold(bold);
  return font;
}

}  // namespace dl::desktop
