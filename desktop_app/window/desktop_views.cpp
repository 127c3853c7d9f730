// The window's elements, built once at start-up: the sidebar, the content
// area and the three views with their cards. What the cards show later is
// decided by the controller (desktop_controller.h).
#include <QClipboard>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>
#include <utility>

#include "desktop_app/window/accessible_parts.h"
#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/overview_cards.h"
#include "desktop_app/window/palette.h"
#include "desktop_app/window/recorder_desktop.h"
#include "desktop_app/window/settings_cards.h"
#include "desktop_app/window/showdown_list.h"
#include "desktop_app/window/showdown_page.h"

namespace dl::desktop {
namespace {

// Shorthands that fix the family, so the calls below state only size and weight.
QFont text_font(int size, bool bold = false) { return make_font(FontFamily::text, size, bold); }
QFont code_font(int size, bool bold = false) { return make_font(FontFamily::code, size, bold); }

// One sidebar item. The key does triple duty: it names the button, indexes nav_buttons_ and is
// what show_view looks up, so it has to be the same key that page() is given for that view.
struct NavEntry {
  const char* key;
  const char* text;
};
// Array order is the order from top to bottom in the sidebar. An entry whose key has no page would
// still get a button, but show_view returns at once for it.
constexpr NavEntry NAV_ENTRIES[] = {
    {VIEW_OVERVIEW, "Overview"}, {VIEW_SHOWDOWNS, "My Showdowns"}, {VIEW_SETTINGS, "Settings"}};

}  // namespace

// Order matters: page() puts its containers into content_'s grid, so content_ and its layout come
// before the three views. The views end up in one shared cell, and show_view has to run afterwards
// to leave a single one visible.
void RecorderDesktop::build_layout() {
  auto* grid = bare_grid(this);
  grid->setRowStretch(0, 1);
  // Column 0 holds the sidebar with its fixed width, so spare width goes to the content area in
  // column 1.
  grid->setColumnStretch(1, 1);
  build_sidebar(grid);

  content_ = new QFrame(this);
  content_->setObjectName("content");
  grid->addWidget(content_, 0, 1);
  // This has to stay a grid: page() casts content_->layout() to QGridLayout without checking.
  auto* cell = bare_grid(content_);
  cell->setRowStretch(0, 1);
  cell->setColumnStretch(0, 1);

  build_overview();
  build_showdowns();
  build_settings();
}

// Fills one column: brand, navigation buttons, a stretch, then the privacy card, which the stretch
// pushes to the bottom edge at any window height.
void RecorderDesktop::build_sidebar(QGridLayout* grid) {
  auto* sidebar = new QFrame(this);
  sidebar->setObjectName("sidebar");
  sidebar->setFixedWidth(220);
  grid->addWidget(sidebar, 0, 0);
  auto* column = bare_column(sidebar);

  // Brand block: the mark and the two words beside it.
  auto* brand = make_transparent(sidebar, "brand_block");
  auto* brand_row = bare_row(brand);
  auto* mark = make_label(brand, "DL", {}, text_font(19, true), "brand_mark");
  mark->setFixedSize(44, 44);
  mark->setAlignment(Qt::AlignCenter);
  // A screen reader would otherwise spell out the two letters drawn in the mark.
  mark->setAccessibleName("DuskLedger");
  brand_row->addWidget(mark);
  auto* words = bare_column();
  words->setContentsMargins(11, 0, 11, 0);
  // With its twin below the words, this stretch centres the two lines vertically against the 44
  // pixel mark.
  words->addStretch(1);
  words->addWidget(make_label(brand, "DUSKLEDGER", "white", text_font(15, true), "brand_name"));
  words->addWidget(make_label(brand, "RECORDER", "cyan", code_font(10), "brand_caption"));
  words->addStretch(1);
  brand_row->addLayout(words);
  brand_row->addStretch(1);
  stack(column, brand, hv(22, 22, 24, 28), Fill::width);

  for (const NavEntry& entry : NAV_ENTRIES) {
    // A QString of its own, because the click handler copies it and runs long after this loop has
    // ended.
    const QString key = entry.key;
    auto* button = make_button(sidebar, entry.text, "nav", "nav_buttons_" + key);
    button->setFixedHeight(46);
    button->setFont(text_font(13));
    // Checked marks the view shown, so screen readers announce it too.
    button->setCheckable(true);
    present_as_tab(button);
    // Clicking a checkable button flips it before clicked is emitted, so pressing the current
    // view's button unchecks it for a moment. show_view then sets the checked state of the whole
    // row again, which puts the mark back.
    connect(button, &QPushButton::clicked, this, [this, key]() { show_view(key); });
    nav_buttons_[key] = button;
    stack(column, button, hv(15, 15, 3, 3), Fill::width);
  }
  column->addStretch(1);

  auto* privacy = make_card(sidebar, "privacy", "privacy_card");
  auto* privacy_column = bare_column(privacy);
  stack(privacy_column,
        make_label(privacy, "PRIVATE BY DEFAULT", "moss", code_font(10, true), "privacy_caption"),
        hv(14, 14, 12, 4));
  auto* note =
      make_label(privacy, "Local records stay on this PC.\nPrivate sync never publishes them.",
                 "muted", text_font(10), "privacy_note");
  note->setAlignment(Qt::AlignLeft);
  stack(privacy_column, note, hv(14, 14, 0, 12));
  stack(column, privacy, hv(15, 15, 18, 18), Fill::width);
}

// Builds the nest for one view, container, scroller, then scrolled widget, and returns the
// innermost. The caller gives that widget its column. The container is what gets shown and hidden,
// and it also has room below the scroller for a notice that does not scroll away.
QWidget* RecorderDesktop::page(const QString& key) {
  auto* container = new QFrame(content_);
  container->setObjectName("view_containers_" + key);
  container->setProperty("surface", "ink");
  auto* column = bare_column(container);

  auto* scroll = new QScrollArea(container);
  scroll->setObjectName("scroll_" + key);
  scroll->setProperty("surface", "ink");
  scroll->setFrameShape(QFrame::NoFrame);
  // The view follows the width of the scroller, so wrapping labels reflow when the window is
  // resized. This goes with the horizontal bar being off: content wider than the viewport could
  // not be reached.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The scroller is no Tab stop of its own: Tab goes from control to
  // control, and the view scrolls to each.
  scroll->setFocusPolicy(Qt::NoFocus);

  // Created without a parent because setWidget below takes ownership of it.
  auto* view = new QWidget();
  view->setObjectName("views_" + key);
  view->setProperty("surface", "ink");
  view->setAttribute(Qt::WA_StyledBackground, true);
  scroll->setWidget(view);
  column->addWidget(scroll);

  // The containers overlap in cell (0, 0), so switching views is a matter of visibility and moves
  // nothing in the layout.
  static_cast<QGridLayout*>(content_->layout())->addWidget(container, 0, 0);
  // add_view_notice and build_showdown_page fetch the container with operator[], which yields a
  // null pointer for a key not registered here. Call page() for a key before either of them.
  view_containers_[key] = container;
  return view;
}

// Puts the three heading lines at the top of a view. Eyebrow and title are upper-cased here, so
// callers pass normal case: "Settings" is shown as "SETTINGS". The subtitle keeps its case and
// fills the width, which gives it a line length to wrap at.
void RecorderDesktop::heading(QVBoxLayout* column, QWidget* parent, const QString& eyebrow,
                              const QString& title, const QString& subtitle) {
  stack(column, make_label(parent, eyebrow.toUpper(), "cyan", code_font(10, true), "eyebrow"),
        hv(28, 28, 26, 5));
  stack(column, make_label(parent, title.toUpper(), "white", text_font(28, true), "title"),
        hv(28, 28, 0, 0));
  stack(column, wrapping(make_label(parent, subtitle, "muted", text_font(11), "subtitle")),
        hv(28, 28, 5, 20), Fill::width);
}

// Stacks the overview from top to bottom: status, the two cards side by side, sync, then the
// notice. The click handlers capture the window and read controller_ when pressed, so building the
// view does not call the controller.
void RecorderDesktop::build_overview() {
  QWidget* view = page(VIEW_OVERVIEW);
  auto* column = bare_column(view);
  heading(column, view, "DuskLedger Recorder", "Your Showdowns, remembered",
          "Start once, then play Quorvel Showdown normally.");

  // Each card shows its state as built (Looking, no Showdown, not connected)
  // through the same views the refreshes use.
  status_card_ = new StatusCard(view);
  status_card_->apply(runtime_view(RuntimeState::looking));
  connect(status_card_->record_button(), &QPushButton::clicked, this,
          [this]() { controller_->record_pressed(); });
  connect(status_card_->choose_folder_button(), &QPushButton::clicked, this,
          [this]() { controller_->choose_game_folder_pressed(); });
  stack(column, status_card_, hv(28, 28, 0, 14), Fill::width);

  // Latest Showdown and what gets recorded, side by side.
  auto* row = make_transparent(view, "overview_cards");
  auto* cards = bare_grid(row);
  // Equal stretch shares the spare width evenly between the two cards.
  cards->setColumnStretch(0, 1);
  cards->setColumnStretch(1, 1);
  cards->setRowStretch(0, 1);
  latest_card_ = new LatestCard(row);
  latest_card_->apply(latest_view_empty());
  // Half of the gap belongs to each card: 7 pixels right of this one and 7 left of the next make
  // 14, the same as the vertical distance between the cards.
  place(cards, latest_card_, 0, 0, 1, 1, hv(0, 7, 0, 0));
  place(cards, make_recorded_card(row), 0, 1, 1, 1, hv(7, 0, 0, 0));
  // The stretch of 1 gives this row the view's spare height; the other elements stacked here have
  // a stretch of 0.
  stack(column, row, hv(28, 28, 0, 0), Fill::width, 1);

  sync_card_ = new SyncCard(view);
  sync_card_->apply(sync_view_as_built());
  connect(sync_card_->toggle_button(), &QPushButton::clicked, this,
          [this]() { controller_->toggle_private_sync(); });
  connect(sync_card_->library_button(), &QPushButton::clicked, this,
          [this]() { controller_->open_my_showdowns(); });
  connect(sync_card_->sync_now_button(), &QPushButton::clicked, this,
          [this]() { controller_->sync_now(); });
  connect(sync_card_->copy_button(), &QPushButton::clicked, this, [this]() {
    // The code is read from the card at the moment of the click, so a code that arrived after the
    // window was built is the one copied.
    QGuiApplication::clipboard()->setText(QString::fromStdString(sync_card_->binding_code()));
    show_notice(binding_copied_notice());
  });
  stack(column, sync_card_, hv(28, 28, 14, 0), Fill::width);

  notice_ = new NoticeLine(view);
  notice_->apply(data_place_notice(data_dir_, options_.local_app_data, native_path_rules()));
  stack(column, notice_, hv(28, 28, 14, 14), Fill::width);
  // The advice is a separate widget owned by the notice, so it has to be stacked as well, directly
  // below it.
  stack(column, notice_->advice_line(), hv(28, 28, 0, 14), Fill::width);
}

// Builds the list side of the view first and the single-Showdown page last, since
// build_showdown_page looks up the container and scroller that page() creates here.
void RecorderDesktop::build_showdowns() {
  QWidget* view = page(VIEW_SHOWDOWNS);
  auto* column = bare_column(view);
  heading(column, view, "Local history", "My Showdowns",
          "Open, export, and review records kept on this computer.");

  auto* actions = make_transparent(view, "showdowns_actions");
  auto* row = bare_row(actions);
  auto* refresh = make_button(actions, "REFRESH", "panel_alt", "refresh_button");
  connect(refresh, &QPushButton::clicked, this, [this]() { controller_->refresh_showdowns(); });
  row->addWidget(refresh);
  row->addStretch(1);
  auto* open = make_button(actions, OPEN_LIBRARY_TEXT, "cyan", "showdowns_open_library_button");
  connect(open, &QPushButton::clicked, this,
          [this]() { controller_->open_my_showdowns(ViewPlace::showdowns); });
  row->addWidget(open);
  stack(column, actions, hv(28, 28, 0, 12), Fill::width);

  // Under the Parts' row: the search, the filters and the sort, then the count lines.
  showdown_finder_ = new ShowdownFinder(view);
  showdown_finder_->on_query(
      [this](const ShowdownQuery& query) { controller_->apply_showdown_query(query); });
  showdown_finder_->on_clear_search([this]() { controller_->clear_showdown_search(); });
  stack(column, showdown_finder_, hv(28, 28, 0, 6), Fill::width);
  build_stats_page(column, view);
  // Ctrl+F, from anywhere in the window.
  auto* find = new QShortcut(QKeySequence::Find, this);
  find->setContext(Qt::WindowShortcut);
  connect(find, &QShortcut::activated, this, [this]() { focus_search(); });
  // F5 reads everything again (the list too, when it is shown); Ctrl+Q quits
  // as the close box does (a running watch worker keeps running).
  auto* refresh_key = new QShortcut(QKeySequence(Qt::Key_F5), this);
  refresh_key->setContext(Qt::WindowShortcut);
  connect(refresh_key, &QShortcut::activated, this, [this]() { refresh_all(); });
  auto* quit_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  quit_key->setContext(Qt::WindowShortcut);
  connect(quit_key, &QShortcut::activated, this, [this]() { close(); });

  showdown_model_ = new ShowdownListModel(this, desktop_local_time);
  showdown_list_ = new ShowdownListView(view, showdown_model_);
  // The list's callbacks pass the archive id and not a row position, so the handlers need to know
  // nothing about the current order or filter.
  showdown_list_->on_export([this](const std::string& archive_showdown_id) {
    controller_->export_archive(archive_showdown_id);
  });
  showdown_list_->on_export_as([this](const std::string& archive_showdown_id) {
    controller_->export_archive_as(archive_showdown_id);
  });
  showdown_list_->on_open([this](const std::string& archive_showdown_id) {
    controller_->open_showdown(archive_showdown_id);
  });
  showdown_list_->on_more([this]() { controller_->show_more_showdowns(); });
  stack(column, showdown_list_, hv(28, 28, 0, 0), Fill::width, 1);
  build_showdown_page();
}

void RecorderDesktop::build_showdown_page() {
  // The page takes the list's place inside the My Showdowns view: its own
  // scroller beside the list's, one of the two shown.
  QFrame* container = view_containers_[VIEW_SHOWDOWNS];
  // Found by the object name that page() composes from "scroll_" and the view's key. If either
  // changes, this lookup gives null.
  list_scroll_ = container->findChild<QScrollArea*>("scroll_showdowns");
  const PageScroller page = add_page_scroller(container, "showdown_page");
  // The column's parent widget is the one inside the new scroller, so the page is created directly
  // where it will scroll.
  showdown_page_ = new ShowdownPage(page.column->parentWidget());
  showdown_page_->on_back([this]() { controller_->close_showdown(); });
  // on_day hands over a day to go to, on_step a movement relative to the day shown.
  showdown_page_->on_day([this](std::int64_t day) { controller_->select_page_day(day); });
  showdown_page_->on_step([this](int step) { controller_->step_page_day(step); });
  showdown_page_->on_export([this](const std::string& archive_showdown_id) {
    controller_->export_archive(archive_showdown_id);
  });
  showdown_page_->on_export_as([this](const std::string& archive_showdown_id) {
    controller_->export_archive_as(archive_showdown_id);
  });
  stack(page.column, showdown_page_, hv(28, 28, 26, 0), Fill::width, 1);
  page_scroll_ = page.scroll;
  // Added after the page's scroller, so the notice sits below both scrollers and can be seen with
  // the list or with the page.
  showdowns_notice_ = add_view_notice(VIEW_SHOWDOWNS);
}

// Appends a hidden notice to the container's own column, outside the scroller, so it stays in
// place while the view scrolls. The cast relies on page() having given the container a vertical
// layout.
NoticeLine* RecorderDesktop::add_view_notice(const QString& key) {
  QFrame* container = view_containers_[key];
  auto* line = new NoticeLine(container);
  line->setObjectName(key + "_notice");
  line->setVisible(false);
  stack(static_cast<QVBoxLayout*>(container->layout()), line, hv(28, 28, 8, 14), Fill::width);
  stack(static_cast<QVBoxLayout*>(container->layout()), line->advice_line(), hv(28, 28, 0, 14),
        Fill::width);
  return line;
}

void RecorderDesktop::build_settings() {
  QWidget* view = page(VIEW_SETTINGS);
  auto* column = bare_column(view);
  heading(column, view, "Recorder preferences", "Settings",
          "Version, game support, storage, and updates.");
  const RecorderConfig& config = options_.config;

  update_card_ = new UpdateCard(
      view,
      version_view(config.recorder_version, config.release_channel, config.data_schema_version,
                   config.showdown_archive_schema_version, config.default_build().steam_build()));
  update_card_->apply(update_line_as_built());
  connect(update_card_->check_button(), &QPushButton::clicked, this,
          [this]() { controller_->check_updates(); });
  stack(column, update_card_, hv(28, 28, 0, 14), Fill::width);

  storage_card_ = new StorageCard(view);
  storage_card_->apply(StorageView{data_dir_.string()});
  connect(storage_card_->open_folder_button(), &QPushButton::clicked, this, [this]() {
    // A result here means failure. Success shows nothing, and the error goes to the settings view,
    // where the button is.
    if (const auto failure = open_folder(data_dir_)) {
      controller_->show_error(*failure, ViewPlace::settings);
    }
  });
  connect(storage_card_->website_button(), &QPushButton::clicked, this, [this]() {
    // The path brings its own slash, so website_url is expected without one at the end.
    if (const auto failure = open_address(options_.website_url + "/recorder")) {
      controller_->show_error(*failure, ViewPlace::settings);
    }
  });
  connect(storage_card_->forget_button(), &QPushButton::clicked, this,
          [this]() { controller_->forget_device(); });
  stack(column, storage_card_, hv(28, 28, 0, 0), Fill::width);
  // tray_available_ has to be settled before the layout is built. Without a tray the card is not
  // created, so code that uses notifications_card_ must allow for its absence.
  if (tray_available_) {
    notifications_card_ = new NotificationsCard(view);
    // clicked is emitted for the user's action but not by setChecked, so setting the box from code
    // does not come back as a change of the setting.
    connect(notifications_card_->switch_box(), &QCheckBox::clicked, this,
            [this](bool checked) { controller_->set_notifications(checked); });
    stack(column, notifications_card_, hv(28, 28, 14, 0), Fill::width);
  }
  column->addStretch(1);
  settings_notice_ = add_view_notice(VIEW_SETTINGS);
}

// The one place that switches views: it keeps current_view_, the visible container and the marked
// button in step. An unknown key changes none of them.
void RecorderDesktop::show_view(const QString& key) {
  if (!view_containers_.count(key)) return;
  current_view_ = key;
  for (auto& [name, container] : view_containers_) container->setVisible(name == key);
  for (auto& [name, button] : nav_buttons_) {
    const bool selected = name == key;
    button->setChecked(selected);
    // The checked state serves accessibility; this property is the style sheet's hook. It is text,
    // not a bool, because set_role compares and stores strings.
    set_role(button, "selected", selected ? "true" : "false");
  }
  if (key != VIEW_SHOWDOWNS) return;
  // The navigation item leads to the list, also from a Showdown's page.
  controller_->close_stats();
  // With a page open, closing it is the way back to the list. Otherwise the list is already in
  // place and is only read again.
  if (controller_->open_page()) {
    controller_->close_showdown();
  } else {
    controller_->refresh_showdowns();
  }
}

}  // namespace dl::desktop
