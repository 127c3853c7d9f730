/*
 * Builds the cards and the message line that the window shows and writes view values into them.
 * Constructors lay out labels and buttons once through the layout helpers, with Qt parents owning
 * the widgets; the `apply` methods then change only text, visibility, enabled state and role
 * properties. Colours are never set here: a role such as "tone" or "fill" is stored as a property
 * and the style sheet turns it into a colour. StatusCard and LatestCard rewrite all their changing
 * parts on each call, while SyncCard and NoticeLine carry state over from earlier calls, so for
 * those two the sequence of views matters.
 */
#include "desktop_app/window/overview_cards.h"

#include <QAccessible>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/palette.h"

namespace dl::desktop {
namespace {

QFont text_font(int size, bool bold = false) { return make_font(FontFamily::text, size, bold); }
QFont code_font(int size, bool bold = false) { return make_font(FontFamily::code, size, bold); }
QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Returns the label it was given, so it can be put straight around a `make_label` call. It also
// resets the alignment, so a caller that wants another one must set it afterwards, as NoticeLine
// does.
QLabel* wrapping(QLabel* label) {
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

// Without a problem the label is only hidden: its old text, tooltip and description stay in place
// until the next problem overwrites them. Visibility is therefore the only sign that a problem is
// current.
void show_problem(QLabel* label, const std::optional<ProblemView>& problem) {
  label->setVisible(problem.has_value());
  if (!problem) return;
  set_breakable_text(label, problem->text);
  // The stored technical text is there for whoever needs it.
  label->setToolTip(qtext(problem->technical));
  label->setAccessibleDescription(qtext(problem->technical));
}

// The style sheet picks a card's look by the "card" property. Qt evaluates such selectors when it
// polishes a widget, so this belongs in construction; setting the property later does not restyle
// the card by itself.
void style_as_card(QFrame* card, const QString& kind, const QString& object_name) {
  card->setObjectName(object_name);
  card->setProperty("card", kind);
}

QFrame* make_card(QWidget* parent, const QString& kind, const QString& object_name) {
  auto* card = new QFrame(parent);
  style_as_card(card, kind, object_name);
  return card;
}

QWidget* make_transparent(QWidget* parent, const QString& object_name) {
  auto* block = new QWidget(parent);
  block->setObjectName(object_name);
  block->setProperty("surface", "transparent");
  return block;
}

// ---- status card ------------------------------------------------------------------

StatusCard::StatusCard(QWidget* parent) : QFrame(parent) {
  // Three columns: the dot, the texts, the buttons. The middle one takes all spare width. Dot and
  // record button span rows 0 and 1 beside title and detail; the problem takes row 2 and the
  // folder button row 3.
  style_as_card(this, "status", "status_card");
  auto* grid = bare_grid(this);
  grid->setColumnStretch(1, 1);
  dot_ = make_label(this, "\u25cf", {}, text_font(24), "status_dot");
  // The label's text is a bare bullet, which tells a screen reader nothing. The name stays fixed
  // while the colour changes; the state itself is put into words by the title.
  dot_->setAccessibleName("Recorder status");
  place(grid, dot_, 0, 0, 2, 1, hv(22, 14, 20, 20), Qt::AlignCenter);
  title_ = make_label(this, {}, "white", text_font(17, true), "status_title");
  place(grid, title_, 0, 1, 1, 1, hv(0, 0, 20, 2), Qt::AlignBottom | Qt::AlignLeft);
  detail_ = wrapping(make_label(this, {}, "muted", text_font(11), "status_detail"));
  place(grid, detail_, 1, 1, 1, 1, hv(0, 0, 2, 20));
  problem_ = wrapping(make_label(this, {}, "coral", text_font(11), "status_problem"));
  problem_->setVisible(false);
  place(grid, problem_, 2, 1, 1, 2, hv(0, 22, 0, 18));
  record_button_ = make_button(this, {}, {}, "record_button");
  record_button_->setFont(text_font(12, true));
  // The button's text changes with the state; a fixed size keeps the card from shifting when it
  // does.
  record_button_->setFixedSize(170, 44);
  place(grid, record_button_, 0, 2, 2, 1, hv(22, 22, 0, 0), Qt::AlignCenter);
  // Under the record button: the way out for a game in a place discovery does not know.
  choose_folder_ =
      make_button(this, CHOOSE_GAME_FOLDER_TEXT, "panel_alt", "choose_game_folder_button");
  choose_folder_->setMinimumWidth(170);
  choose_folder_->setAccessibleDescription("Choose the folder that holds quorvel_showdown.exe");
  choose_folder_->setVisible(false);
  place(grid, choose_folder_, 3, 2, 1, 1, hv(22, 22, 0, 18), Qt::AlignCenter);
}

// Writes every part on each call, so nothing of the previous state stays visible, whatever order
// the views come in.
void StatusCard::apply(const RuntimeView& view) {
  set_role(dot_, "tone", qtext(view.dot_tone));
  title_->setText(qtext(view.title));
  set_breakable_text(detail_, view.detail);
  record_button_->setText(qtext(view.button_text));
  set_role(record_button_, "fill", qtext(view.button_fill));
  show_problem(problem_, view.problem);
  choose_folder_->setVisible(view.offer_choose_folder);
}

// ---- latest Showdown ----------------------------------------------------------------

LatestCard::LatestCard(QWidget* parent) : QFrame(parent) {
  style_as_card(this, "wide", "latest_card");
  // The width hint is ignored, so a long text cannot widen the card: the layout decides the width
  // and the wrapping labels adapt to it.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* column = bare_column(this);
  stack(column, make_label(this, "LATEST SHOWDOWN", "cyan", code_font(10, true), "latest_caption"),
        hv(20, 20, 19, 5));
  title_ = make_label(this, {}, "white", text_font(18, true), "latest_title");
  stack(column, title_, hv(20, 20, 0, 0));
  detail_ = wrapping(make_label(this, {}, "muted", text_font(11), "latest_detail"));
  stack(column, detail_, hv(20, 20, 6, 4), Fill::width);
  line_ = wrapping(make_label(this, {}, "muted", text_font(11), "latest_line"));
  stack(column, line_, hv(20, 20, 0, 20), Fill::width);
  // Takes up spare height below the texts, so they stay together at the top when the card is
  // stretched.
  column->addStretch(1);
}

void LatestCard::apply(const LatestView& view) {
  title_->setText(qtext(view.title));
  set_breakable_text(detail_, view.detail);
  line_->setText(qtext(view.line));
  // A hidden widget takes no room in a Qt layout, so an empty line leaves no gap.
  line_->setVisible(!view.line.empty());
}

QFrame* make_recorded_card(QWidget* parent) {
  auto* recorded = make_card(parent, "wide", "recorded_card");
  recorded->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* column = bare_column(recorded);
  stack(column,
        make_label(recorded, "WHAT GETS RECORDED", "cyan", code_font(10, true), "recorded_caption"),
        hv(20, 20, 19, 8));
  for (const char* item : {"Every battle and result", "Exact 2 \u00d7 3 formations",
                           "Trainer, Trinkets and choices", "Local Showdown archive"}) {
    // Joining a QString with a `const char*` decodes the bytes as UTF-8, so the items may hold
    // marks such as the multiplication sign only while the compiler encodes narrow literals as
    // UTF-8.
    stack(column,
          make_label(recorded, QString("\u2713  ") + item, "moss", text_font(11), "recorded_item"),
          hv(20, 20, 3, 3));
  }
  auto* spacer = make_label(recorded, "", "muted", text_font(11), "recorded_spacer");
  spacer->setFixedHeight(10);
  spacer->setAccessibleName("");
  stack(column, spacer, hv(20, 20, 0, 0));
  column->addStretch(1);
  return recorded;
}

// ---- private sync ------------------------------------------------------------------

SyncCard::SyncCard(QWidget* parent) : QFrame(parent) {
  // Column 0 holds caption, title, detail and binding in rows 0 to 3, with the buttons beside them
  // in column 1. Problem (row 4) and footnote (row 5) span both columns; the row numbers, not the
  // order of the calls, put the problem above the footnote.
  style_as_card(this, "wide", "sync_card");
  auto* grid = bare_grid(this);
  grid->setColumnStretch(0, 1);
  place(grid, make_label(this, "PRIVATE SYNC", "cyan", code_font(10, true), "sync_caption"), 0, 0,
        1, 1, hv(20, 20, 17, 4), Qt::AlignLeft);
  title_ = make_label(this, {}, {}, text_font(16, true), "sync_title");
  place(grid, title_, 1, 0, 1, 1, hv(20, 20, 0, 0), Qt::AlignLeft);
  // The detail keeps its muted colour in every state.
  detail_ = wrapping(make_label(this, {}, "muted", text_font(10), "sync_detail"));
  place(grid, detail_, 2, 0, 1, 1, hv(20, 20, 3, 4));
  binding_ = wrapping(make_label(this, {}, "muted", code_font(10), "binding_label"));
  binding_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // COPY beside the code: the code to keep, without selecting it by hand.
  auto* binding_row = new QHBoxLayout();
  binding_row->setContentsMargins(0, 0, 0, 0);
  binding_row->setSpacing(10);
  binding_row->addWidget(binding_, 1);
  copy_ = make_button(this, "COPY", "panel_alt", "copy_binding_button");
  copy_->setVisible(false);
  binding_row->addWidget(copy_, 0, Qt::AlignVCenter);
  auto* binding_cell = new QWidget(this);
  binding_cell->setProperty("surface", "transparent");
  // Setting the layout makes the binding label and COPY children of this cell, although both were
  // created with the card as parent.
  binding_cell->setLayout(binding_row);
  place(grid, binding_cell, 3, 0, 1, 1, hv(20, 20, 2, 17));

  auto* actions = make_transparent(this, "sync_actions");
  auto* column = bare_column(actions);
  toggle_ = make_button(actions, {}, {}, "sync_toggle_button");
  toggle_->setFixedWidth(180);
  stack(column, toggle_, hv(0, 0, 0, 7));
  library_ = make_button(actions, OPEN_LIBRARY_TEXT, "cyan", "open_library_button");
  library_->setFixedWidth(180);
  stack(column, library_, hv(0, 0, 0, 0));
  sync_now_ = make_button(actions, SYNC_NOW_TEXT, "amber", "sync_now_button");
  sync_now_->setFixedWidth(180);
  sync_now_->setAccessibleDescription("Try the failed uploads again now");
  sync_now_->setVisible(false);
  stack(column, sync_now_, hv(0, 0, 7, 0));
  place(grid, actions, 0, 1, 4, 1, hv(18, 18, 14, 14), Qt::AlignRight | Qt::AlignVCenter);

  auto* footnote = wrapping(make_label(
      this,
      "When enabled, sanitized battle records sync privately. Nothing becomes public until you "
      "explicitly share it.",
      "muted", text_font(9), "sync_footnote"));
  footnote->setMaximumWidth(720);
  place(grid, footnote, 5, 0, 1, 2, hv(20, 20, 0, 16));
  // Amber: uploads wait and are retried; nothing is lost.
  problem_ = wrapping(make_label(this, {}, "amber", text_font(10), "sync_problem"));
  problem_->setVisible(false);
  place(grid, problem_, 4, 0, 1, 2, hv(20, 20, 0, 12));
}

// Title, tone and detail are always written; an unset optional leaves its element as an earlier
// view set it.
void SyncCard::apply(const SyncView& view) {
  title_->setText(qtext(view.title));
  set_role(title_, "tone", qtext(view.title_tone));
  set_breakable_text(detail_, view.detail);
  if (view.binding) set_breakable_text(binding_, *view.binding);
  // An unset code and an empty one differ: unset keeps the stored code and COPY as they were,
  // while an empty string clears the code and hides COPY. The shown `binding` text is a separate
  // field, so a view that changes one should consider the other.
  if (view.binding_code) {
    binding_code_ = *view.binding_code;
    copy_->setVisible(!binding_code_.empty());
    copy_->setAccessibleDescription("Copy the binding code to the clipboard");
  }
  if (view.toggle_text) toggle_->setText(qtext(*view.toggle_text));
  if (view.toggle_fill) set_role(toggle_, "fill", qtext(*view.toggle_fill));
  if (view.library_enabled) library_->setEnabled(*view.library_enabled);
  // The attention state leaves what the card knew about uploads as it was.
  if (view.state != SyncState::needs_attention) {
    show_problem(problem_, view.problem);
    sync_now_->setVisible(view.offer_sync_now);
  }
}

// ---- notice line ----------------------------------------------------------------------

NoticeLine::NoticeLine(QWidget* parent) : QLabel(parent) {
  // Notices can carry technical text; plain format shows characters such as < literally instead of
  // reading them as markup.
  setTextFormat(Qt::PlainText);
  setFont(code_font(9));
  setObjectName("notice");
  setProperty("notice", true);
  setProperty("tone", "muted");
  wrapping(this);
  // Must follow `wrapping`, which aligns to the top; here the text is centred vertically in the
  // minimum height set next.
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setMinimumHeight(46);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The advice label is a child of the line's parent, not of the line. It is a sibling with its
  // own place in the layout, and hiding or showing the notice line does not affect it.
  advice_ = wrapping(make_label(parent, {}, "amber", text_font(10), "notice_advice"));
  advice_->setVisible(false);
}

void NoticeLine::apply(const Notice& notice) {
  set_breakable_text(this, notice.text);
  if (notice.tone) set_role(this, "tone", qtext(*notice.tone));
  // The name is derived on each call because the line may be renamed after construction: a line
  // renamed to "x" gets "x_advice" at its next notice.
  advice_->setObjectName(objectName() + "_advice");
  advice_->setVisible(!notice.advice.empty());
  set_breakable_text(advice_, notice.advice);
  // The technical line stays the notice itself; the plain words carry it as a tooltip too.
  advice_->setToolTip(qtext(notice.text));
  advice_->setAccessibleDescription(qtext(notice.text));
  // Raised last, when text and advice are already in place for a screen reader to read. Only this
  // notice's own tone counts: after a coral notice, one without tone or advice keeps the coral
  // colour but raises no alert. Advice raises one whatever the tone.
  if (notice.tone == std::optional<std::string>("coral") || !notice.advice.empty()) {
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
  }
}

}  // namespace dl::desktop
