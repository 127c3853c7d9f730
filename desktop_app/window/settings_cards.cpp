/*
 * Builds three cards: one for the version and its updates, one for the local data directory, and
 * one with a notifications check box. Each constructor lays out its controls once; the update
 * line, the path and the check state get their values later, through apply. No signal is connected
 * here, so a button does nothing until whoever holds the card connects to it through its accessor.
 */
#include "desktop_app/window/settings_cards.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/overview_cards.h"
#include "desktop_app/window/palette.h"

namespace dl::desktop {
namespace {

QFont text_font(int size, bool bold = false) { return make_font(FontFamily::text, size, bold); }
QFont code_font(int size, bool bold = false) { return make_font(FontFamily::code, size, bold); }
QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

UpdateCard::UpdateCard(QWidget* parent, const VersionView& version) : QFrame(parent) {
  style_as_card(this, "wide", "version_card");
  auto* grid = bare_grid(this);
  // The first column takes the spare width, so the texts grow with the card while the update
  // button keeps its fixed 160 pixels at the right.
  grid->setColumnStretch(0, 1);
  place(grid,
        make_label(this, qtext(version.version), "white", text_font(18, true), "version_label"), 0,
        0, 1, 1, hv(20, 20, 18, 4), Qt::AlignLeft);
  place(grid,
        make_label(this, qtext(version.channel), "amber", code_font(10, true), "channel_label"), 0,
        1, 1, 1, hv(20, 20, 18, 4), Qt::AlignRight);
  place(grid, make_label(this, qtext(version.details), "muted", code_font(9), "version_details"), 1,
        0, 1, 2, hv(20, 20, 2, 14), Qt::AlignLeft);
  // Starts without text or tone; both come with the first apply, so call it before the line is
  // meant to say something.
  line_ = wrapping(make_label(this, {}, {}, text_font(10), "update_label"));
  place(grid, line_, 2, 0, 1, 1, hv(20, 20, 4, 18));
  check_ = make_button(this, "CHECK FOR UPDATES", "panel_alt", "check_for_updates_button");
  check_->setFixedWidth(160);
  place(grid, check_, 2, 1, 1, 1, hv(20, 20, 4, 18), Qt::AlignRight);
}

void UpdateCard::apply(const ToneText& line) {
  set_breakable_text(line_, line.text);
  set_role(line_, "tone", qtext(line.tone));
}

StorageCard::StorageCard(QWidget* parent) : QFrame(parent) {
  style_as_card(this, "wide", "storage_card");
  auto* column = bare_column(this);
  stack(column, make_label(this, "LOCAL STORAGE", "cyan", code_font(10, true), "storage_caption"),
        hv(20, 20, 18, 5));
  path_ = wrapping(make_label(this, {}, "muted", code_font(9), "data_dir_label"));
  path_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  stack(column, path_, hv(20, 20, 0, 0), Fill::width);

  auto* buttons = make_transparent(this, "storage_actions");
  auto* row = bare_row(buttons);
  open_folder_ = make_button(buttons, "OPEN DATA FOLDER", "panel_alt", "open_data_folder_button");
  row->addWidget(open_folder_);
  row->addSpacing(8);
  website_ = make_button(buttons, "OPEN WEBSITE", "panel_alt", "open_website_button");
  row->addWidget(website_);
  // The stretch that follows pushes the last button to the right edge, apart from the other two.
  // It can shrink to nothing in a narrow card, and then this spacing still keeps a gap of 8
  // pixels.
  row->addSpacing(8);
  row->addStretch(1);
  forget_ = make_button(buttons, "FORGET THIS DEVICE", "coral", "forget_device_button");
  row->addWidget(forget_);
  stack(column, buttons, hv(20, 20, 16, 16), Fill::width);
}

void StorageCard::apply(const StorageView& view) { set_breakable_text(path_, view.data_dir); }

NotificationsCard::NotificationsCard(QWidget* parent) : QFrame(parent) {
  style_as_card(this, "wide", "notifications_card");
  auto* column = bare_column(this);
  stack(
      column,
      make_label(this, NOTIFICATIONS_CAPTION, "cyan", code_font(10, true), "notifications_caption"),
      hv(20, 20, 18, 5));
  switch_ = new QCheckBox(NOTIFICATIONS_SWITCH_TEXT, this);
  switch_->setObjectName("notifications_checkbox");
  switch_->setFont(text_font(11));
  switch_->setAccessibleName("Desktop notifications");
  // Assistive tools read the short name first and the full visible sentence as its description;
  // with no name set, Qt would offer the sentence as the name.
  switch_->setAccessibleDescription(NOTIFICATIONS_SWITCH_TEXT);
  stack(column, switch_, hv(20, 20, 4, 18), Fill::width);
}

// setChecked can emit `toggled` but not `clicked`, so code listening to `clicked` isn't called
// back when a stored setting is shown.
void NotificationsCard::apply(bool enabled) { switch_->setChecked(enabled); }

}  // namespace dl::desktop
