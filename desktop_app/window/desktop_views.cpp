// The window's elements, built once at start-up: the sidebar, the content
// area and the three views. What they show later is set by the refreshes
// and actions (recorder_desktop.cpp, desktop_actions.cpp).
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/palette.h"
#include "desktop_app/window/recorder_desktop.h"

namespace dl::desktop {
namespace {

QFont text_font(int size, bool bold = false) { return make_font(FontFamily::text, size, bold); }
QFont code_font(int size, bool bold = false) { return make_font(FontFamily::code, size, bold); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

QFrame* make_card(QWidget* parent, const QString& kind, const QString& object_name) {
  auto* card = new QFrame(parent);
  card->setObjectName(object_name);
  card->setProperty("card", kind);
  return card;
}

QWidget* make_transparent(QWidget* parent, const QString& object_name) {
  auto* block = new QWidget(parent);
  block->setObjectName(object_name);
  block->setProperty("surface", "transparent");
  return block;
}

// A label whose text may run longer than its place: it wraps at word breaks
// and fills its cell instead of being cut off.
QLabel* wrapping(QLabel* label) {
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

struct NavEntry {
  const char* key;
  const char* text;
};
constexpr NavEntry NAV_ENTRIES[] = {
    {VIEW_OVERVIEW, "Overview"}, {VIEW_SHOWDOWNS, "My Showdowns"}, {VIEW_SETTINGS, "Settings"}};

}  // namespace

void RecorderDesktop::build_layout() {
  auto* grid = bare_grid(this);
  grid->setRowStretch(0, 1);
  grid->setColumnStretch(1, 1);
  build_sidebar(grid);

  content_ = new QFrame(this);
  content_->setObjectName("content");
  grid->addWidget(content_, 0, 1);
  auto* cell = bare_grid(content_);
  cell->setRowStretch(0, 1);
  cell->setColumnStretch(0, 1);

  build_overview();
  build_showdowns();
  build_settings();
}

void RecorderDesktop::build_sidebar(QGridLayout* grid) {
  sidebar_ = new QFrame(this);
  sidebar_->setObjectName("sidebar");
  sidebar_->setFixedWidth(220);
  grid->addWidget(sidebar_, 0, 0);
  auto* column = bare_column(sidebar_);

  // Brand block: the mark and the two words beside it.
  auto* brand = make_transparent(sidebar_, "brand_block");
  auto* brand_row = bare_row(brand);
  auto* mark = make_label(brand, "DL", {}, text_font(19, true), "brand_mark");
  mark->setFixedSize(44, 44);
  mark->setAlignment(Qt::AlignCenter);
  mark->setAccessibleName("DuskLedger");
  brand_row->addWidget(mark);
  auto* words = bare_column();
  words->setContentsMargins(11, 0, 11, 0);
  words->addStretch(1);
  words->addWidget(make_label(brand, "DUSKLEDGER", "white", text_font(15, true), "brand_name"));
  words->addWidget(make_label(brand, "RECORDER", "cyan", code_font(10), "brand_caption"));
  words->addStretch(1);
  brand_row->addLayout(words);
  brand_row->addStretch(1);
  stack(column, brand, hv(22, 22, 24, 28), Fill::width);

  for (const NavEntry& entry : NAV_ENTRIES) {
    const QString key = entry.key;
    auto* button = make_button(sidebar_, entry.text, "nav", "nav_buttons_" + key);
    button->setFixedHeight(46);
    button->setFont(text_font(13));
    // Checked marks the view shown, so screen readers announce it too.
    button->setCheckable(true);
    connect(button, &QPushButton::clicked, this, [this, key]() { show_view(key); });
    nav_buttons_[key] = button;
    stack(column, button, hv(15, 15, 3, 3), Fill::width);
  }
  column->addStretch(1);

  auto* privacy = make_card(sidebar_, "privacy", "privacy_card");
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

QWidget* RecorderDesktop::page(const QString& key) {
  auto* container = new QFrame(content_);
  container->setObjectName("view_containers_" + key);
  container->setProperty("surface", "ink");
  auto* column = bare_column(container);

  auto* scroll = new QScrollArea(container);
  scroll->setObjectName("scroll_" + key);
  scroll->setProperty("surface", "ink");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  auto* view = new QWidget();
  view->setObjectName("views_" + key);
  view->setProperty("surface", "ink");
  view->setAttribute(Qt::WA_StyledBackground, true);
  scroll->setWidget(view);
  column->addWidget(scroll);

  static_cast<QGridLayout*>(content_->layout())->addWidget(container, 0, 0);
  view_containers_[key] = container;
  views_[key] = view;
  return view;
}

void RecorderDesktop::heading(QVBoxLayout* column, QWidget* parent, const QString& eyebrow,
                              const QString& title, const QString& subtitle) {
  stack(column, make_label(parent, eyebrow.toUpper(), "cyan", code_font(10, true), "eyebrow"),
        hv(28, 28, 26, 5));
  stack(column, make_label(parent, title.toUpper(), "white", text_font(28, true), "title"),
        hv(28, 28, 0, 0));
  stack(column, wrapping(make_label(parent, subtitle, "muted", text_font(11), "subtitle")),
        hv(28, 28, 5, 20), Fill::width);
}

void RecorderDesktop::build_overview() {
  QWidget* view = page(VIEW_OVERVIEW);
  auto* column = bare_column(view);
  heading(column, view, "DuskLedger Recorder", "Your Showdowns, remembered",
          "Start once, then play Quorvel Showdown normally.");

  // Status card.
  status_card_ = make_card(view, "status", "status_card");
  auto* status = bare_grid(status_card_);
  status->setColumnStretch(1, 1);
  status_dot_ = make_label(status_card_, "\u25cf", "amber", text_font(24), "status_dot");
  status_dot_->setAccessibleName("Recorder status");
  place(status, status_dot_, 0, 0, 2, 1, hv(22, 14, 20, 20), Qt::AlignCenter);
  status_title_ = make_label(status_card_, "LOOKING FOR QUORVEL SHOWDOWN", "white",
                             text_font(17, true), "status_title");
  place(status, status_title_, 0, 1, 1, 1, hv(0, 0, 20, 2), Qt::AlignBottom | Qt::AlignLeft);
  status_detail_ = wrapping(make_label(status_card_, "Steam detection is running\u2026", "muted",
                                       text_font(11), "status_detail"));
  place(status, status_detail_, 1, 1, 1, 1, hv(0, 0, 2, 20));
  record_button_ = make_button(status_card_, "START RECORDING", "amber", "record_button");
  record_button_->setFont(text_font(12, true));
  record_button_->setFixedSize(170, 44);
  connect(record_button_, &QPushButton::clicked, this, [this]() { record_button_pressed(); });
  place(status, record_button_, 0, 2, 2, 1, hv(22, 22, 0, 0), Qt::AlignCenter);
  stack(column, status_card_, hv(28, 28, 0, 14), Fill::width);

  // Latest Showdown and what gets recorded, side by side.
  auto* row = make_transparent(view, "overview_cards");
  auto* cards = bare_grid(row);
  cards->setColumnStretch(0, 1);
  cards->setColumnStretch(1, 1);
  cards->setRowStretch(0, 1);

  auto* latest = make_card(row, "wide", "latest_card");
  latest->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* latest_column = bare_column(latest);
  stack(latest_column,
        make_label(latest, "LATEST SHOWDOWN", "cyan", code_font(10, true), "latest_caption"),
        hv(20, 20, 19, 5));
  latest_title_ = make_label(latest, NO_LATEST_TITLE, "white", text_font(18, true), "latest_title");
  stack(latest_column, latest_title_, hv(20, 20, 0, 0));
  latest_detail_ =
      wrapping(make_label(latest, NO_LATEST_DETAIL, "muted", text_font(11), "latest_detail"));
  stack(latest_column, latest_detail_, hv(20, 20, 6, 20), Fill::width);
  latest_column->addStretch(1);
  place(cards, latest, 0, 0, 1, 1, hv(0, 7, 0, 0));

  auto* recorded = make_card(row, "wide", "recorded_card");
  recorded->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* recorded_column = bare_column(recorded);
  stack(recorded_column,
        make_label(recorded, "WHAT GETS RECORDED", "cyan", code_font(10, true), "recorded_caption"),
        hv(20, 20, 19, 8));
  for (const char* item : {"Every battle and result", "Exact 2 \u00d7 3 formations",
                           "Trainer, Trinkets and choices", "Local Showdown archive"}) {
    stack(recorded_column,
          make_label(recorded, QString("\u2713  ") + item, "moss", text_font(11), "recorded_item"),
          hv(20, 20, 3, 3));
  }
  auto* spacer = make_label(recorded, "", "muted", text_font(11), "recorded_spacer");
  spacer->setFixedHeight(10);
  spacer->setAccessibleName("");
  stack(recorded_column, spacer, hv(20, 20, 0, 0));
  recorded_column->addStretch(1);
  place(cards, recorded, 0, 1, 1, 1, hv(7, 0, 0, 0));
  stack(column, row, hv(28, 28, 0, 0), Fill::width, 1);

  // Private sync card.
  auto* sync = make_card(view, "wide", "sync_card");
  auto* sync_grid = bare_grid(sync);
  sync_grid->setColumnStretch(0, 1);
  place(sync_grid, make_label(sync, "PRIVATE SYNC", "cyan", code_font(10, true), "sync_caption"), 0,
        0, 1, 1, hv(20, 20, 17, 4), Qt::AlignLeft);
  sync_title_ = make_label(sync, "NOT CONNECTED", "white", text_font(16, true), "sync_title");
  place(sync_grid, sync_title_, 1, 0, 1, 1, hv(20, 20, 0, 0), Qt::AlignLeft);
  sync_detail_ = wrapping(make_label(
      sync, "Enable private sync to keep sanitized Showdowns in your private DuskLedger library.",
      "muted", text_font(10), "sync_detail"));
  place(sync_grid, sync_detail_, 2, 0, 1, 1, hv(20, 20, 3, 4));
  binding_label_ = wrapping(make_label(sync, "Binding code appears after this PC is connected.",
                                       "muted", code_font(10), "binding_label"));
  binding_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  place(sync_grid, binding_label_, 3, 0, 1, 1, hv(20, 20, 2, 17));

  auto* actions = make_transparent(sync, "sync_actions");
  auto* actions_column = bare_column(actions);
  sync_toggle_button_ = make_button(actions, "ENABLE PRIVATE SYNC", "amber", "sync_toggle_button");
  sync_toggle_button_->setFixedWidth(180);
  connect(sync_toggle_button_, &QPushButton::clicked, this, [this]() { toggle_private_sync(); });
  stack(actions_column, sync_toggle_button_, hv(0, 0, 0, 7));
  open_library_button_ = make_button(actions, "OPEN MY SHOWDOWNS", "cyan", "open_library_button");
  open_library_button_->setFixedWidth(180);
  connect(open_library_button_, &QPushButton::clicked, this, [this]() { open_my_showdowns(); });
  stack(actions_column, open_library_button_, hv(0, 0, 0, 0));
  place(sync_grid, actions, 0, 1, 4, 1, hv(18, 18, 14, 14), Qt::AlignRight | Qt::AlignVCenter);

  auto* footnote = wrapping(make_label(
      sync,
      "When enabled, sanitized battle records sync privately. Nothing becomes public until you "
      "explicitly share it.",
      "muted", text_font(9), "sync_footnote"));
  footnote->setMaximumWidth(720);
  place(sync_grid, footnote, 4, 0, 1, 2, hv(20, 20, 0, 16));
  stack(column, sync, hv(28, 28, 14, 0), Fill::width);

  // The notice line.
  notice_ =
      wrapping(make_label(view, default_notice_text(data_dir_), "muted", code_font(9), "notice"));
  notice_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  notice_->setMinimumHeight(46);
  notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  stack(column, notice_, hv(28, 28, 14, 14), Fill::width);
}

void RecorderDesktop::build_showdowns() {
  QWidget* view = page(VIEW_SHOWDOWNS);
  auto* column = bare_column(view);
  heading(column, view, "Local history", "My Showdowns",
          "Open, export, and review records kept on this computer.");

  auto* actions = make_transparent(view, "showdowns_actions");
  auto* row = bare_row(actions);
  auto* refresh = make_button(actions, "REFRESH", "panel_alt", "refresh_button");
  connect(refresh, &QPushButton::clicked, this, [this]() { refresh_showdowns(); });
  row->addWidget(refresh);
  row->addStretch(1);
  auto* open = make_button(actions, "OPEN MY SHOWDOWNS", "cyan", "showdowns_open_library_button");
  connect(open, &QPushButton::clicked, this, [this]() { open_my_showdowns(); });
  row->addWidget(open);
  stack(column, actions, hv(28, 28, 0, 12), Fill::width);

  showdown_list_ = new QFrame(view);
  showdown_list_->setObjectName("showdown_list");
  showdown_list_->setProperty("surface", "transparent");
  bare_column(showdown_list_);
  stack(column, showdown_list_, hv(28, 28, 0, 0), Fill::width, 1);
}

void RecorderDesktop::build_settings() {
  QWidget* view = page(VIEW_SETTINGS);
  auto* column = bare_column(view);
  heading(column, view, "Recorder preferences", "Settings",
          "Version, game support, storage, and updates.");
  const RecorderConfig& config = options_.config;

  auto* version = make_card(view, "wide", "version_card");
  auto* grid = bare_grid(version);
  grid->setColumnStretch(0, 1);
  place(grid,
        make_label(version, "RECORDER " + qtext(config.recorder_version), "white",
                   text_font(18, true), "version_label"),
        0, 0, 1, 1, hv(20, 20, 18, 4), Qt::AlignLeft);
  place(grid,
        make_label(version, qtext(upper_case(config.release_channel)) + " CHANNEL", "amber",
                   code_font(10, true), "channel_label"),
        0, 1, 1, 1, hv(20, 20, 18, 4), Qt::AlignRight);
  const QString separator = QString::fromUtf8("  \u00b7  ");
  const QString details = "Data schema " + QString::number(config.data_schema_version) + separator +
                          "Archive schema " +
                          QString::number(config.showdown_archive_schema_version) + separator +
                          "Steam build " + QString::number(config.default_build().steam_build());
  place(grid, make_label(version, details, "muted", code_font(9), "version_details"), 1, 0, 1, 2,
        hv(20, 20, 2, 14), Qt::AlignLeft);
  update_label_ = wrapping(make_label(version, "Updates use the DuskLedger HTTPS release manifest.",
                                      "muted", text_font(10), "update_label"));
  place(grid, update_label_, 2, 0, 1, 1, hv(20, 20, 4, 18));
  auto* check = make_button(version, "CHECK FOR UPDATES", "panel_alt", "check_for_updates_button");
  check->setFixedWidth(160);
  connect(check, &QPushButton::clicked, this, [this]() { check_updates(); });
  place(grid, check, 2, 1, 1, 1, hv(20, 20, 4, 18), Qt::AlignRight);
  stack(column, version, hv(28, 28, 0, 14), Fill::width);

  auto* storage = make_card(view, "wide", "storage_card");
  auto* storage_column = bare_column(storage);
  stack(storage_column,
        make_label(storage, "LOCAL STORAGE", "cyan", code_font(10, true), "storage_caption"),
        hv(20, 20, 18, 5));
  auto* path = wrapping(make_label(storage, QString::fromStdString(data_dir_.string()), "muted",
                                   code_font(9), "data_dir_label"));
  path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  stack(storage_column, path, hv(20, 20, 0, 0), Fill::width);

  auto* buttons = make_transparent(storage, "storage_actions");
  auto* row = bare_row(buttons);
  auto* open_folder_button =
      make_button(buttons, "OPEN DATA FOLDER", "panel_alt", "open_data_folder_button");
  connect(open_folder_button, &QPushButton::clicked, this, [this]() { open_folder(data_dir_); });
  row->addWidget(open_folder_button);
  row->addSpacing(8);
  auto* website = make_button(buttons, "OPEN WEBSITE", "panel_alt", "open_website_button");
  connect(website, &QPushButton::clicked, this,
          [this]() { open_address(options_.website_url + "/recorder"); });
  row->addWidget(website);
  row->addSpacing(8);
  row->addStretch(1);
  auto* forget = make_button(buttons, "FORGET THIS DEVICE", "coral", "forget_device_button");
  connect(forget, &QPushButton::clicked, this, [this]() { forget_device(); });
  row->addWidget(forget);
  stack(storage_column, buttons, hv(20, 20, 16, 16), Fill::width);
  stack(column, storage, hv(28, 28, 0, 0), Fill::width);
  column->addStretch(1);
}

void RecorderDesktop::show_view(const QString& key) {
  if (!view_containers_.count(key)) return;
  current_view_ = key;
  for (auto& [name, container] : view_containers_) container->setVisible(name == key);
  for (auto& [name, button] : nav_buttons_) {
    const bool selected = name == key;
    button->setChecked(selected);
    set_role(button, "selected", selected ? "true" : "false");
  }
  if (key == VIEW_SHOWDOWNS) refresh_showdowns();
}

}  // namespace dl::desktop
