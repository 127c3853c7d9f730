/*
 * Keeps the rows of local Showdowns in a Qt list model and shows them as a column of cards. New
 * rows enter through set_rows, which resets the model; the view hears the reset, deletes what it
 * showed and builds cards from the model's roles. The model also remembers whether a read
 * succeeded, which lets the view tell an empty list from an unread one. A press on a card's
 * buttons, or on the card itself, leaves through the handlers given to on_open and on_export, with
 * the row's identifier.
 */
#include "desktop_app/window/showdown_list.h"

#include <QGridLayout>
#include <QLayoutItem>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <utility>

#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/overview_cards.h"
#include "desktop_app/window/palette.h"

namespace dl::desktop {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- model ------------------------------------------------------------------------------

ShowdownListModel::ShowdownListModel(QObject* parent, LocalTimeText local_time)
    : QAbstractListModel(parent),
      local_time_(local_time ? std::move(local_time) : LocalTimeText(utc_time_text)) {}

// Rows, total and the loaded flag all change between the begin and end calls, because
// endResetModel makes the view rebuild at once and it reads all three. An empty vector still
// counts as loaded.
void ShowdownListModel::set_rows(std::vector<ShowdownSummary> rows, std::int64_t total) {
  beginResetModel();
  rows_ = std::move(rows);
  total_ = total;
  loaded_ = true;
  endResetModel();
}

void ShowdownListModel::set_unread() {
  beginResetModel();
  rows_.clear();
  total_ = 0;
  loaded_ = false;
  endResetModel();
}

// Passes on the number of rows held and the total given with them: 20 rows set with a total of 143
// ask for the text of (20, 143). When set_rows got no total, that is 0.
std::string ShowdownListModel::count_text() const {
  return showdown_list_count(static_cast<std::int64_t>(rows_.size()), total_);
}

// A flat list: a valid parent is a row, and rows have no children.
int ShowdownListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ShowdownListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size())
    return {};
  const ShowdownSummary& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    // The display text shares the case of NameRole, so generic views and the cards show the same
    // name.
    case Qt::DisplayRole:
    case NameRole: return qtext(showdown_card_name(row));
    case ArchiveIdRole: return qtext(row.archive_showdown_id);
    case CaptionRole: return qtext(showdown_card_caption(row));
    case StatusRole: return qtext(row.status);
    // The explicit qlonglong fixes the type inside the QVariant, whichever built-in type
    // std::int64_t is on the platform.
    case LatestDayRole: return QVariant::fromValue<qlonglong>(row.latest_day);
    case LineRole: return qtext(showdown_card_line(row, local_time_));
    default: return {};
  }
}

QHash<int, QByteArray> ShowdownListModel::roleNames() const {
  return {{Qt::DisplayRole, "display"},
          {ArchiveIdRole, "archiveShowdownId"},
          {CaptionRole, "caption"},
          {NameRole, "name"},
          {StatusRole, "status"},
          {LatestDayRole, "latestDay"},
          {LineRole, "line"}};
}

// ---- one card -------------------------------------------------------------------------

ShowdownItemCard::ShowdownItemCard(QWidget* parent) : QFrame(parent) {
  style_as_card(this, "item", "showdown_card");
  auto* grid = bare_grid(this);
  grid->setColumnStretch(0, 1);
  caption_ =
      make_label(this, {}, "cyan", make_font(FontFamily::code, 10, true), "showdown_caption");
  place(grid, caption_, 0, 0, 1, 1, hv(18, 18, 15, 4), Qt::AlignLeft);
  name_ = make_label(this, {}, "white", make_font(FontFamily::text, 15, true), "showdown_name");
  place(grid, name_, 1, 0, 1, 1, hv(18, 18, 0, 4), Qt::AlignLeft);
  line_ = wrapping(make_label(this, {}, "muted", make_font(FontFamily::text, 11), "showdown_line"));
  place(grid, line_, 2, 0, 1, 1, hv(18, 18, 0, 15));
  auto* buttons = bare_row();
  view_ = make_button(this, "VIEW", "panel_alt", "view_showdown_button");
  view_->setFixedWidth(80);
  buttons->addWidget(view_);
  buttons->addSpacing(8);
  export_ = make_button(this, "EXPORT ARCHIVE", "amber", "export_archive_button");
  export_->setFixedWidth(140);
  buttons->addWidget(export_);
  buttons->setContentsMargins(18, 0, 18, 0);
  // The buttons sit in the second column across all three text rows, centred against the whole
  // text block.
  grid->addLayout(buttons, 0, 1, 3, 1, Qt::AlignCenter);
}

void ShowdownItemCard::apply(const ShowdownItemView& view) {
  setProperty("archive_showdown_id", qtext(view.archive_showdown_id));
  caption_->setText(qtext(view.caption));
  name_->setText(qtext(view.name));
  line_->setText(qtext(view.line));
  // The buttons' names stay their visible texts; which Showdown they act on
  // is their description.
  view_->setAccessibleDescription(qtext("Open the page of " + view.name));
  export_->setAccessibleDescription(qtext("Export the archive of " + view.name));
}

void ShowdownItemCard::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  // Qt sends the release to the widget that took the press, even when the pointer has left it, so
  // the check lets the user cancel by dragging off the card. Going through click() emits the
  // button's own `clicked`, so both ways of opening share one connection.
  if (rect().contains(event->position().toPoint())) view_->click();
}

// ---- the list -------------------------------------------------------------------------

ShowdownListView::ShowdownListView(QWidget* parent, ShowdownListModel* model)
    : QFrame(parent), model_(model) {
  setObjectName("showdown_list");
  setProperty("surface", "transparent");
  // rebuild and clear cast layout() to QVBoxLayout, so the layout installed here must stay of that
  // type.
  bare_column(this);
  connect(model, &QAbstractItemModel::modelReset, this, [this]() { rebuild(); });
  connect(model, &QAbstractItemModel::rowsInserted, this, [this]() { rebuild(); });
  connect(model, &QAbstractItemModel::rowsRemoved, this, [this]() { rebuild(); });
  connect(model, &QAbstractItemModel::dataChanged, this, [this]() { rebuild(); });
  // The model may have been filled before this view existed, and no signal would come for those
  // rows.
  rebuild();
}

void ShowdownListView::on_export(std::function<void(const std::string&)> handler) {
  on_export_ = std::move(handler);
}

void ShowdownListView::on_open(std::function<void(const std::string&)> handler) {
  on_open_ = std::move(handler);
}

// takeAt hands over the layout item but not the widget in it, so both are deleted here. For an
// item that is a layout, its inner widgets go first; widget() is null for layouts and spacers, and
// deleting null does nothing. Only one level of nesting is emptied, so rebuild must not add deeper
// ones.
void ShowdownListView::clear() {
  auto* list = static_cast<QVBoxLayout*>(layout());
  while (QLayoutItem* item = list->takeAt(0)) {
    if (QLayout* row = item->layout()) {
      while (QLayoutItem* inner = row->takeAt(0)) {
        delete inner->widget();
        delete inner;
      }
    }
    delete item->widget();
    delete item;
  }
}

void ShowdownListView::rebuild() {
  clear();
  // The QPointer turns null when the model is destroyed; the list then stays empty.
  if (!model_) return;
  auto* list = static_cast<QVBoxLayout*>(layout());
  const int count = model_->rowCount();
  if (count == 0) {
    // Before a read, or after a failed one, nothing is shown, since the empty text would claim
    // that there are no Showdowns.
    if (!model_->loaded()) return;
    auto* empty = make_label(this, NO_SHOWDOWNS_TEXT, "muted", make_font(FontFamily::text, 12),
                             "showdown_list_empty");
    stack(list, empty, hv(0, 0, 20, 20));
    list->addStretch(1);
    return;
  }
  if (const std::string counted = model_->count_text(); !counted.empty()) {
    stack(list,
          make_label(this, QString::fromStdString(counted), "muted",
                     make_font(FontFamily::code, 10, true), "showdown_list_count"),
          hv(0, 0, 0, 6));
  }
  for (int row = 0; row < count; ++row) {
    const QModelIndex index = model_->index(row);
    const std::string id = index.data(ShowdownListModel::ArchiveIdRole).toString().toStdString();
    auto* card = new ShowdownItemCard(this);
    card->apply({id, index.data(ShowdownListModel::CaptionRole).toString().toStdString(),
                 index.data(ShowdownListModel::NameRole).toString().toStdString(),
                 index.data(ShowdownListModel::LineRole).toString().toStdString()});
    // The identifier is captured by value because the row may be replaced later. The handler is
    // looked up at the press, so it may be set after the cards are built.
    connect(card->export_button(), &QPushButton::clicked, this, [this, id]() {
      if (on_export_) on_export_(id);
    });
    connect(card->view_button(), &QPushButton::clicked, this, [this, id]() {
      if (on_open_) on_open_(id);
    });
    stack(list, card, hv(0, 0, 6, 6), Fill::width);
  }
  // Takes the height left over, so that a few cards stay at the top and don't spread out.
  list->addStretch(1);
}

}  // namespace dl::desktop
