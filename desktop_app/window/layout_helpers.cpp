/*
 * Creates the window's basic widgets and the layouts that hold them. The placing helpers wrap what
 * they are given in a fresh layout without spacing, so neighbours in one column can have different
 * margins. The makers store style roles as dynamic properties on new widgets; a role that changes
 * later goes through set_role, which makes the style look at it again. For long texts, breakable
 * adds the wrap points and set_breakable_text keeps the unaltered text within reach.
 */
#include "desktop_app/window/layout_helpers.h"

#include "desktop_app/window/accessible_parts.h"

#include <QStyle>
#include <QVariant>

namespace dl::desktop {

void stack(QBoxLayout* column, QWidget* widget, Margins margins, Fill fill, int stretch) {
  auto* row = bare_row();
  row->setContentsMargins(margins.left, margins.top, margins.right, margins.bottom);
  row->addWidget(widget, fill == Fill::width ? 1 : 0);
  // Without this trailing stretch the widget would have the row to itself and could be widened;
  // the stretch takes the spare width and leaves the widget at the left.
  if (fill == Fill::none) row->addStretch(1);
  column->addLayout(row, stretch);
}

void stack(QBoxLayout* column, QLayout* layout, Margins margins, int stretch) {
  auto* row = bare_row();
  row->setContentsMargins(margins.left, margins.top, margins.right, margins.bottom);
  row->addLayout(layout, 1);
  column->addLayout(row, stretch);
}

void place(QGridLayout* grid, QWidget* widget, int row, int column, int row_span, int column_span,
           Margins margins, Qt::Alignment alignment) {
  auto* box = bare_column();
  box->setContentsMargins(margins.left, margins.top, margins.right, margins.bottom);
  box->addWidget(widget, 0, alignment);
  grid->addLayout(box, row, column, row_span, column_span);
}

QLabel* make_label(QWidget* parent, const QString& text, const QString& tone, const QFont& font,
                   const QString& object_name) {
  auto* label = new QLabel(text, parent);
  // Qt's default guesses the format from the content, so a text with angle brackets could be
  // rendered as markup.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  label->setProperty("tone", tone);
  if (!object_name.isEmpty()) label->setObjectName(object_name);
  return label;
}

QPushButton* make_button(QWidget* parent, const QString& text, const QString& fill,
                         const QString& object_name) {
  auto* button = new QPushButton(text, parent);
  button->setProperty("fill", fill);
  button->setCursor(Qt::PointingHandCursor);
  // Keeps a dialog from making this its default button when it gets the focus.
  button->setAutoDefault(false);
  // Tab reaches every button, and a click gives it the keyboard too: the keys
  // of the place clicked (arrows, Escape, Enter) work on from there.
  button->setFocusPolicy(Qt::StrongFocus);
  press_on_return(button);
  if (!object_name.isEmpty()) button->setObjectName(object_name);
  return button;
}

// With the default run of 32, a name of 70 letters gets breaks after letters 32 and 64. A blank,
// slash, backslash or hyphen restarts the count, so "abc/def" is returned unchanged.
QString breakable(const QString& text, int run) {
  // Paths and sentences already break at blanks and after separators; only a
  // longer run without either (one long folder name, a digest) needs help.
  static const QChar BREAK(0x200B);
  QString result;
  result.reserve(text.size() + text.size() / 16);
  int unbroken = 0;
  for (const QChar c : text) {
    result += c;
    const bool separator = c.isSpace() || c == '/' || c == '\\' || c == '-';
    unbroken = separator ? 0 : unbroken + 1;
    // A break between the two halves of a surrogate pair would destroy the character, so it waits
    // for the second half.
    if (unbroken >= run && !c.isHighSurrogate()) {
      result += BREAK;
      unbroken = 0;
    }
  }
  return result;
}

void set_breakable_text(QLabel* label, const std::string& text) {
  const QString given = QString::fromStdString(text);
  const QString shown = breakable(given);
  label->setText(shown);
  const bool changed = shown != given;
  // Empty strings clear what an earlier, longer text left on the same label.
  label->setAccessibleName(changed ? given : QString());
  label->setToolTip(changed ? given : QString());
}

void set_role(QWidget* widget, const char* property, const QString& value) {
  // An unchanged role skips the costly re-polish. An unset property reads as an empty string, so
  // setting "" on it also does nothing.
  if (widget->property(property).toString() == value) return;
  widget->setProperty(property, value);
  // Qt evaluates property selectors when a widget is polished, so the new value alone would not
  // change its look.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

QVBoxLayout* bare_column(QWidget* parent) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

QHBoxLayout* bare_row(QWidget* parent) {
  auto* layout = new QHBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

QGridLayout* bare_grid(QWidget* parent) {
  auto* layout = new QGridLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

PageScroller add_page_scroller(QFrame* container, const QString& name) {
  auto* scroll = new QScrollArea(container);
  scroll->setObjectName("scroll_" + name);
  scroll->setProperty("surface", "ink");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* holder = new QWidget();
  holder->setObjectName("views_" + name);
  holder->setProperty("surface", "ink");
  holder->setAttribute(Qt::WA_StyledBackground, true);
  QVBoxLayout* column = bare_column(holder);
  scroll->setWidget(holder);
  container->layout()->addWidget(scroll);
  // Starts hidden so that the scroller already in the container keeps the space.
  scroll->setVisible(false);
  return {scroll, column};
}

}  // namespace dl::desktop
