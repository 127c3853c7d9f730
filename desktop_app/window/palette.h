// The window's colours and fonts, and the one style sheet built from them.
// Every colour the window shows comes from here: elements carry a role in a
// dynamic property ("tone" for text, "fill" for buttons, "card" for frames)
// and the style sheet maps each role to its colour, so changing a state means
// changing a property, never writing a colour in the code that sets it.
#pragma once

#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

namespace dl::desktop {

// The palette (COLORS) by name.
struct Colors {
  const char* ink = "#0b1014";
  const char* panel = "#111a1f";
  const char* panel_alt = "#162329";
  const char* line = "#26363d";
  const char* white = "#f3e8ca";
  const char* muted = "#8ea0a6";
  const char* cyan = "#56c7d9";
  const char* amber = "#f4b63e";
  const char* coral = "#e15e36";
  const char* moss = "#94c66e";
  // Further fixed colours.
  const char* sidebar = "#0e171b";
  const char* on_amber = "#17211d";  // dark text on amber and moss fills and on the brand mark
  const char* amber_hover = "#d89d2c";
  const char* on_cyan = "#102025";
  const char* cyan_hover = "#3faabd";
  const char* coral_hover = "#bd4d2d";
  // The toolkit's blue accent, for everything the palette does not colour
  // (the question box's buttons, focus marks, selections).
  const char* accent = "#1f6aa5";
  const char* accent_hover = "#144870";
};
inline constexpr Colors COLORS{};

// The colour of a text role ("white", "muted", "cyan", ...), as #rrggbb.
QString tone_color(const QString& tone);

// The window's style sheet: backgrounds, text tones, button fills with their
// hover and disabled looks, cards with their borders and corners, focus marks.
QString style_sheet();

// The dark application palette behind the style sheet (menus, dialogs,
// scroll bars, anything the sheet does not name).
QPalette dark_palette();

enum class FontFamily {
  text,  // "Segoe UI", else the closest installed sans-serif
  code,  // "Consolas", else the closest installed monospace
};

// The families tried in order for a font: the named family first, then
// look-alikes of its widths, then families that draw every mark the window
// uses. Qt takes the first installed family and falls back along the list
// for every glyph it lacks.
QStringList font_families(FontFamily family);

// A font of the family at a pixel size, bold when asked.
QFont make_font(FontFamily family, int pixel_size, bool bold = false);

}  // namespace dl::desktop
