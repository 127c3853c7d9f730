// The window as built: its elements with their names, texts and colours, the
// navigation between the three views, the fonts, what screen readers and
// keyboard users get, and the layout at the minimum size.
#include <QAccessible>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGlyphRun>
#include <QRawFont>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <set>

#include "desktop_app/window/palette.h"
#include "tests/desktop_window/window_fixture.h"

namespace dl::desktop::test {
namespace {

// All tests here but the one for the minimum size start from open_looking(), because the texts
// they expect are those shown before the window knows whether a game is installed.
class WindowLayoutTest : public WindowTest {
 protected:
  // The window in its Looking state: discovery is held back.
  RecorderDesktop& open_looking() {
    // The hold must be in place before the window opens: discovery passes the gate as it starts,
    // so a later hold could come too late and the texts would change under the test.
    gate->hold("discover");
    // Waiting for discovery is turned off, since a held discovery can't be applied and open()
    // would wait for it in vain.
    return open(options(), false);
  }
};

// Looks elements up by object name, which works on views that are not showing too, and checks the
// text, then the tone property, then the colour really drawn. Sizes and fills follow the table.
TEST_F(WindowLayoutTest, ElementsCarryTheirNamesTextsAndColoursAsBuilt) {
  open_looking();
  EXPECT_EQ(window->windowTitle().toStdString(), "DuskLedger Recorder 0.1.0-alpha.4");
  EXPECT_EQ(window->size(), QSize(1080, 720));
  EXPECT_EQ(window->minimumSize(), QSize(920, 620));
  EXPECT_EQ(window->current_view().toStdString(), "overview");

  struct Expected {
    const char* name;
    // Owned rather than a const char*, because the data_dir_label row is filled from the temporary
    // that data.string() returns.
    std::string text;
    const char* tone;  // text role, "" when the element has none
  };
  const std::vector<Expected> table = {
      {"brand_mark", "DL", ""},
      {"brand_name", "DUSKLEDGER", "white"},
      {"brand_caption", "RECORDER", "cyan"},
      {"privacy_caption", "PRIVATE BY DEFAULT", "moss"},
      {"privacy_note", "Local records stay on this PC.\nPrivate sync never publishes them.",
       "muted"},
      {"status_dot", "\u25cf", "amber"},
      {"status_title", "LOOKING FOR QUORVEL SHOWDOWN", "white"},
      {"status_detail", "Steam detection is running\u2026", "muted"},
      {"record_button", "START RECORDING", ""},
      {"latest_title", "No Showdown captured yet", "white"},
      {"latest_detail", "The first completed battle will appear here.", "muted"},
      {"sync_title", "NOT CONNECTED", "white"},
      {"sync_detail",
       "Enable private sync to keep sanitized Showdowns in your private DuskLedger library.",
       "muted"},
      {"binding_label", "Binding code appears after this PC is connected.", "muted"},
      {"sync_toggle_button", "ENABLE PRIVATE SYNC", ""},
      {"open_library_button", "OPEN MY SHOWDOWNS", ""},
      {"sync_footnote",
       "When enabled, sanitized battle records sync privately. Nothing becomes public until you "
       "explicitly share it.",
       "muted"},
      {"update_label", "Updates use the DuskLedger HTTPS release manifest.", "muted"},
      {"version_label", "RECORDER 0.1.0-alpha.4", "white"},
      {"channel_label", "ALPHA CHANNEL", "amber"},
      {"version_details", "Data schema 3  \u00b7  Archive schema 2  \u00b7  Steam build 20251201",
       "muted"},
      {"data_dir_label", data.string(), "muted"},
      {"check_for_updates_button", "CHECK FOR UPDATES", ""},
      {"open_data_folder_button", "OPEN DATA FOLDER", ""},
      {"open_website_button", "OPEN WEBSITE", ""},
      {"forget_device_button", "FORGET THIS DEVICE", ""},
      {"refresh_button", "REFRESH", ""},
      {"showdowns_open_library_button", "OPEN MY SHOWDOWNS", ""},
      {"nav_buttons_overview", "Overview", ""},
      {"nav_buttons_showdowns", "My Showdowns", ""},
      {"nav_buttons_settings", "Settings", ""},
  };
  for (const Expected& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text(row.name), row.text);
    // Rows with an empty tone, such as the buttons, are checked for their text only; their colours
    // are compared below for some of them.
    if (*row.tone != '\0') {
      EXPECT_EQ(tone(row.name), row.tone);
      // The property alone wouldn't show that the style sheet acts on it, so the drawn colour is
      // compared with the one the tone maps to.
      EXPECT_EQ(drawn_text_color(window->findChild<QWidget*>(row.name)),
                tone_color(row.tone).toStdString());
    }
  }
  // Headings of the three views: eyebrow and title in upper case.
  std::vector<std::string> titles, eyebrows;
  // Each view uses the same object names for its headings, so findChildren gathers one per view.
  // The expected lists therefore fix the number of headings and their order as well as their
  // wording.
  for (auto* title : window->findChildren<QLabel*>("title"))
    titles.push_back(title->text().toStdString());
  for (auto* eyebrow : window->findChildren<QLabel*>("eyebrow"))
    eyebrows.push_back(eyebrow->text().toStdString());
  EXPECT_EQ(titles,
            (std::vector<std::string>{"YOUR SHOWDOWNS, REMEMBERED", "MY SHOWDOWNS", "SETTINGS"}));
  EXPECT_EQ(eyebrows, (std::vector<std::string>{"DUSKLEDGER RECORDER", "LOCAL HISTORY",
                                                "RECORDER PREFERENCES"}));
  std::vector<std::string> recorded;
  for (auto* item : window->findChildren<QLabel*>("recorded_item"))
    recorded.push_back(item->text().toStdString());
  EXPECT_EQ(recorded,
            (std::vector<std::string>{
                "\u2713  Every battle and result", "\u2713  Exact 2 \u00d7 3 formations",
                "\u2713  Trainer, Trinkets and choices", "\u2713  Local Showdown archive"}));

  // Fills as drawn.
  EXPECT_EQ(drawn_fill_color(button("record_button")), COLORS.amber);
  EXPECT_EQ(drawn_text_color(button("record_button")), COLORS.on_amber);
  EXPECT_EQ(drawn_fill_color(button("sync_toggle_button")), COLORS.amber);
  EXPECT_EQ(drawn_fill_color(button("open_library_button")), COLORS.cyan);
  EXPECT_EQ(drawn_text_color(button("open_library_button")), COLORS.on_cyan);
  EXPECT_EQ(drawn_fill_color(label("brand_mark")), COLORS.amber);
  EXPECT_EQ(drawn_fill_color(find<QFrame>("sidebar")), COLORS.sidebar);
  EXPECT_EQ(drawn_fill_color(find<QFrame>("status_card")), COLORS.panel);
  EXPECT_EQ(drawn_fill_color(find<QFrame>("content")), COLORS.ink);
  EXPECT_EQ(drawn_fill_color(label("notice")), COLORS.panel_alt);
  // Fills are sampled from the drawing, so the view that holds the next buttons is brought up
  // first.
  window->show_view("showdowns");
  EXPECT_EQ(drawn_fill_color(button("showdowns_open_library_button")), COLORS.cyan);
  EXPECT_EQ(drawn_fill_color(button("refresh_button")), COLORS.panel_alt);
  window->show_view("settings");
  EXPECT_EQ(drawn_fill_color(button("forget_device_button")), COLORS.coral);
  EXPECT_EQ(drawn_text_color(button("forget_device_button")), COLORS.white);
  EXPECT_EQ(drawn_fill_color(button("check_for_updates_button")), COLORS.panel_alt);
  EXPECT_EQ(drawn_fill_color(find<QFrame>("version_card")), COLORS.panel);
  window->show_view("overview");

  // Fixed sizes.
  EXPECT_EQ(find<QFrame>("sidebar")->width(), 220);
  EXPECT_EQ(button("record_button")->size(), QSize(170, 44));
  EXPECT_EQ(label("brand_mark")->size(), QSize(44, 44));
  EXPECT_EQ(button("nav_buttons_overview")->height(), 46);
  EXPECT_EQ(button("sync_toggle_button")->width(), 180);
  EXPECT_EQ(button("open_library_button")->width(), 180);
  EXPECT_EQ(button("check_for_updates_button")->width(), 160);
  // A lower bound, not an exact height: the notice includes the scratch data path, whose length
  // differs between machines.
  EXPECT_GE(label("notice")->height(), 46);
}

// The sequence changes the view at every step and reaches settings twice, once from showdowns and
// once from overview, so a button left marked by an earlier step would show up.
TEST_F(WindowLayoutTest, NavigationShowsOneViewAndMarksOnlyItsButton) {
  open_looking();
  for (const char* key : {"showdowns", "settings", "overview", "settings"}) {
    SCOPED_TRACE(key);
    // Clicks the real button instead of calling show_view(), so the link from button to view is
    // tested too.
    click(QString("nav_buttons_") + key);
    EXPECT_EQ(window->current_view().toStdString(), key);
    for (const char* other : {"overview", "showdowns", "settings"}) {
      // One side is made a std::string so that the contents are compared; two const char* would be
      // compared by address.
      const bool selected = std::string(other) == key;
      EXPECT_EQ(find<QFrame>(QString("view_containers_") + other)->isVisible(), selected) << other;
      QPushButton* nav = button(QString("nav_buttons_") + other);
      // The checked state and the two drawn colours are tested separately: a button could be
      // checked while the style sheet fails to show it.
      EXPECT_EQ(nav->isChecked(), selected);
      EXPECT_EQ(drawn_text_color(nav), selected ? COLORS.white : COLORS.muted) << other;
      EXPECT_EQ(drawn_fill_color(nav), selected ? COLORS.panel_alt : COLORS.sidebar) << other;
    }
  }
  // Hidden views keep what they hold.
  EXPECT_EQ(text("update_label"), "Updates use the DuskLedger HTTPS release manifest.");
}

// Lays the text out in the font as the window would and returns the
// families of the glyphs drawn; `missing` counts missing-glyph boxes.
std::set<std::string> drawn_families(const QFont& font, const QString& text, int& missing) {
  // QTextLayout applies the same font fallback as drawn text, so a mark that the requested font
  // lacks comes back in a glyph run of another family.
  QTextLayout layout(text, font);
  layout.beginLayout();
  // Glyph runs exist only for lines that were laid out. The single line gets no width, so it takes
  // the whole text.
  layout.createLine();
  layout.endLayout();
  std::set<std::string> families;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    families.insert(run.rawFont().familyName().toStdString());
    // Glyph index 0 is the font's missing-glyph box. The count is only added to, never reset, so
    // the caller has to start it at zero.
    for (const quint32 glyph : run.glyphIndexes()) missing += glyph == 0 ? 1 : 0;
  }
  return families;
}

// Six texts, two font families and two weights give 24 combinations. A mark may come from a
// fallback font, as long as that family is installed and has the glyph.
TEST_F(WindowLayoutTest, FontsAreInstalledFamiliesThatDrawEveryMarkTheWindowUses) {
  open_looking();
  for (const QString& marks :
       {QString::fromUtf8("\u25cf"), QString::fromUtf8("\u2713"), QString::fromUtf8("\u00b7"),
        QString::fromUtf8("\u00d7"), QString::fromUtf8("\u2026"),
        QString::fromUtf8("Day 4 \u00b7 2 battles saved")}) {
    for (const FontFamily family : {FontFamily::text, FontFamily::code}) {
      for (const bool bold : {false, true}) {
        SCOPED_TRACE(marks.toStdString() + (family == FontFamily::text ? " text" : " code"));
        int missing = 0;
        const auto families = drawn_families(make_font(family, 12, bold), marks, missing);
        EXPECT_EQ(missing, 0);
        for (const std::string& drawn : families) {
          EXPECT_TRUE(QFontDatabase::families().contains(QString::fromStdString(drawn))) << drawn;
        }
      }
    }
  }
  // Where Segoe UI and Consolas are missing, the first installed look-alike stands in.
  const QString text_family = QFontInfo(make_font(FontFamily::text, 12)).family();
  // QFontInfo reports the family that was really matched, while the QFont itself would only repeat
  // the one asked for.
  const QString code_family = QFontInfo(make_font(FontFamily::code, 12)).family();
  const auto installed = QFontDatabase::families();
  // Only the first installed candidate counts, hence the break: if the first name is absent and
  // the second and third are installed, the second is expected. With no candidate installed,
  // nothing is compared.
  for (const QString& candidate : font_families(FontFamily::text)) {
    if (installed.contains(candidate)) {
      EXPECT_EQ(text_family, candidate);
      break;
    }
  }
  for (const QString& candidate : font_families(FontFamily::code)) {
    if (installed.contains(candidate)) {
      EXPECT_EQ(code_family, candidate);
      break;
    }
  }
  // The notice is set in the code font and the status title in the text font; the fixed pitch
  // tells them apart whichever look-alike was chosen.
  EXPECT_TRUE(QFontInfo(label("notice")->font()).fixedPitch());
  EXPECT_FALSE(QFontInfo(label("status_title")->font()).fixedPitch());
  // pixelSize() is -1 for a font sized in points, so this fixes the unit as well as the size.
  EXPECT_EQ(label("status_title")->font().pixelSize(), 17);
  EXPECT_TRUE(label("status_title")->font().bold());
  // The preferred names stay first in the lists even on a machine that lacks them.
  EXPECT_EQ(font_families(FontFamily::text).front().toStdString(), "Segoe UI");
  EXPECT_EQ(font_families(FontFamily::code).front().toStdString(), "Consolas");
}

// First checks each button as a screen reader and the Tab key meet it, then walks the real focus
// chain from the window to the record button and presses it.
TEST_F(WindowLayoutTest, EveryControlCarriesItsVisibleTextAndTakesKeyboardFocus) {
  open_looking();
  const auto buttons = window->findChildren<QPushButton*>();
  // Keeps the loop from passing on too few buttons: the element table above names nine action
  // buttons and three for navigation.
  ASSERT_GE(buttons.size(), 12);
  for (QPushButton* control : buttons) {
    SCOPED_TRACE(control->objectName().toStdString());
    EXPECT_FALSE(control->text().isEmpty());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    // Has to stop the test, since the next line dereferences the pointer.
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), control->text());
    // TabFocus is a single bit of the policy, so StrongFocus passes as well, while ClickFocus
    // alone fails.
    EXPECT_TRUE(control->focusPolicy() & Qt::TabFocus);
  }
  // The status dot is announced by what it stands for, not as a bare mark.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(label("status_dot"))
                ->text(QAccessible::Name)
                .toStdString(),
            "Recorder status");
  // Keyboard: Tab reaches the record button, Space presses it.
  activate();
  // No button carries a focus mark before the first Tab, which goes to the first navigation button.
  EXPECT_EQ(QApplication::focusWidget(), window.get());
  // The key goes to the window itself, which holds the focus at this point.
  QTest::keyClick(window.get(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), button("nav_buttons_overview"));
  // Each Tab is sent to whichever widget has the focus now. The limit of ten ends the walk if the
  // record button has dropped out of the chain, and the assertion below then reports it.
  for (int i = 0; i < 10 && QApplication::focusWidget() != button("record_button"); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  ASSERT_EQ(QApplication::focusWidget(), button("record_button"));
  QTest::keyClick(button("record_button"), Qt::Key_Space);
  // Discovery is still held, so no installation is known and the press ends in this message. The
  // message is the proof that Space reached the button's handler.
  EXPECT_EQ(notice(), "RuntimeError: A supported Quorvel Showdown installation is required");
}

// Every label shows its whole text where it stands: wide enough for a
// single line, tall enough for a wrapped one.
void expect_nothing_clipped(QWidget* root) {
  for (QLabel* shown : root->findChildren<QLabel*>()) {
    // isVisibleTo() leaves out labels on views that are not showing, so a caller must bring up
    // each view and call this again to cover them all.
    if (!shown->isVisibleTo(root) || shown->text().isEmpty()) continue;
    SCOPED_TRACE(shown->objectName().toStdString() + ": " + shown->text().toStdString());
    const QMargins margins = shown->contentsMargins();
    const int inner_width = shown->width() - margins.left() - margins.right();
    if (shown->wordWrap()) {
      // The label's own height for its present width is what the wrapped text needs; one pixel is
      // allowed for rounding.
      EXPECT_LE(shown->heightForWidth(shown->width()), shown->height() + 1);
      // No single word is wider than the label.
      const QFontMetrics metrics(shown->font());
      // Wrapping breaks between words, so one overlong word would be cut at the side without the
      // height check noticing.
      for (const QString& word :
           shown->text().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)) {
        EXPECT_LE(metrics.horizontalAdvance(word), inner_width) << word.toStdString();
      }
    } else {
      const QFontMetrics metrics(shown->font());
      // Without word wrap only the line breaks in the text count, so each line is measured by
      // itself.
      for (const QString& line : shown->text().split('\n')) {
        EXPECT_LE(metrics.horizontalAdvance(line), inner_width + 1);
      }
    }
  }
  for (QPushButton* control : root->findChildren<QPushButton*>()) {
    if (!control->isVisibleTo(root)) continue;
    SCOPED_TRACE(control->objectName().toStdString());
    // Asks for 8 pixels beyond the text: in the 170 pixel wide record button the text may take up
    // to 162.
    EXPECT_LE(QFontMetrics(control->font()).horizontalAdvance(control->text()) + 8,
              control->width());
  }
}

// Unlike the other tests, this one installs the game and lets discovery finish, so the layout is
// measured with the texts shown after it.
TEST_F(WindowLayoutTest, AtTheMinimumSizeTheSidebarKeepsItsWidthNothingIsClippedAndViewsScroll) {
  install_game();
  open();
  window->resize(920, 620);
  // Lets the event loop deal with the resize and the new layout before anything is measured.
  pump(0.2);
  // The size asked for is the window's minimum; a larger result would mean that the content had
  // pushed it wider or taller.
  EXPECT_EQ(window->size(), QSize(920, 620));
  EXPECT_EQ(find<QFrame>("sidebar")->width(), 220);
  for (const char* key : {"overview", "showdowns", "settings"}) {
    SCOPED_TRACE(key);
    window->show_view(key);
    pump(0.1);
    expect_nothing_clipped(window.get());
  }
  window->show_view("overview");
  pump(0.1);
  // Each view scrolls vertically, never sideways, and all of it can be reached.
  for (const char* key : {"overview", "showdowns", "settings"}) {
    SCOPED_TRACE(key);
    window->show_view(key);
    pump(0.1);
    auto* scroll = find<QScrollArea>(QString("scroll_") + key);
    auto* view = find<QWidget>(QString("views_") + key);
    EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    // The horizontal bar is switched off, so anything wider than the viewport would be out of
    // reach.
    EXPECT_LE(view->width(), scroll->viewport()->width());
    // The viewport's height plus the furthest scroll position is how far down a user can get. A
    // view 700 pixels high in a viewport of 500 needs a maximum of at least 200.
    EXPECT_LE(view->height(),
              scroll->viewport()->height() + scroll->verticalScrollBar()->maximum());
  }
}

// The expected path is this test's own scratch directory, so a fixed or default path in the notice
// would fail.
TEST_F(WindowLayoutTest, TheNoticeLineNamesTheRealDataDirectory) {
  open_looking();
  EXPECT_EQ(notice(), "Records are always stored locally in " + data.string());
  EXPECT_EQ(tone("notice"), "muted");
}

}  // namespace
}  // namespace dl::desktop::test
