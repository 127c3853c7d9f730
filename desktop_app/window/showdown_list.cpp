/*
 * Presents stored Showdowns as a column of cards below a row of search and filter controls. The
 * model keeps the summaries and turns each into role texts. The list view listens to the model's
 * signals and builds its cards from those roles alone, so a listing set on the model reaches the
 * screen without a further call. The finder works the other way: it gathers its controls into one
 * query and hands it to a handler. Presses leave through handlers set by the owner, and nothing
 * here reads the journal itself.
 */
#include "desktop_app/window/showdown_list.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLayoutItem>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "desktop_app/window/layout_helpers.h"
#include "desktop_app/window/overview_cards.h"
#include "desktop_app/window/palette.h"
#include "desktop_app/window/stats_texts.h"

namespace dl::desktop {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- model ------------------------------------------------------------------------------

ShowdownListModel::ShowdownListModel(QObject* parent, LocalTimeText local_time)
    : QAbstractListModel(parent),
      local_time_(local_time ? std::move(local_time) : LocalTimeText(utc_time_text)) {}

// Rows, total and the loaded mark all change before endResetModel, because that call makes the
// list view rebuild at once and the rebuild reads all three. The plain mark is not touched here.
void ShowdownListModel::set_rows(std::vector<ShowdownSummary> rows, std::int64_t total) {
  beginResetModel();
  rows_ = std::move(rows);
  total_ = total;
  loaded_ = true;
  endResetModel();
}

// Takes the whole listing, not just the next page; `kept` says how many leading rows are the ones
// already shown. With 20 rows shown, 50 rows and kept 20 append 30 cards and leave the first 20
// standing, so keyboard focus on them survives. The rows are not compared: the match rests on the
// caller's count. A first listing, a kept of 0 or a count that differs from the rows held resets
// the model instead.
void ShowdownListModel::set_listing(std::vector<ShowdownSummary> rows, std::size_t kept,
                                    std::int64_t total, bool plain) {
  // Set before any signal goes out, since the rebuild that a reset starts asks count_text, which
  // depends on it.
  plain_ = plain;
  if (loaded_ && kept > 0 && kept == rows_.size() && rows.size() >= kept) {
    // A next page (or only new counts): the rows shown stay, the new ones follow.
    total_ = total;
    // beginInsertRows must not be called for an empty range, and with no new rows the last index
    // would fall below the first.
    if (rows.size() == kept) return;
    // Qt takes the last index as inclusive, hence the minus one: 20 kept of 50 rows announces 20
    // to 49.
    beginInsertRows(QModelIndex(), static_cast<int>(kept), static_cast<int>(rows.size()) - 1);
    rows_ = std::move(rows);
    endInsertRows();
    return;
  }
  set_rows(std::move(rows), total);
}

// Goes back to the state before any listing was read. The cleared loaded mark is what separates
// this from a history without Showdowns: the view then stays blank instead of saying that there
// are none.
void ShowdownListModel::set_unread() {
  beginResetModel();
  rows_.clear();
  total_ = 0;
  loaded_ = false;
  endResetModel();
}

// An empty text tells the view to leave the count label out.
std::string ShowdownListModel::count_text() const {
  // Only the plain list is the newest; a search or a sort counts on the finder's line alone.
  if (!plain_) return {};
  return showdown_list_count(static_cast<std::int64_t>(rows_.size()), total_);
}

// A valid parent is a row, and rows of a flat list have no children.
int ShowdownListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// The texts are worked out on every call and not kept, so they follow the row and the local time
// function. An index out of range or an unknown role gives an invalid QVariant, which reads as an
// empty string.
QVariant ShowdownListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size())
    return {};
  const ShowdownSummary& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case NameRole: return qtext(showdown_card_name(row));
    case ArchiveIdRole: return qtext(row.archive_showdown_id);
    case CaptionRole: return qtext(showdown_card_caption(row));
    case StatusRole: return qtext(row.status);
    // Stored as qlonglong whatever integer type the field has, so a reader gets the same QVariant
    // type on every platform.
    case LatestDayRole: return QVariant::fromValue<qlonglong>(row.latest_day);
    case LineRole: return qtext(showdown_card_line(row, local_time_));
    case FactsRole: return qtext(showdown_card_facts(row, local_time_));
    case DescriptionRole: return qtext(showdown_card_description(row, local_time_));
    case ResultRole: return qtext(history_result_words(summary_result(row)));
    default: return {};
  }
}

// Names for users that look roles up by text, as QML does; the cards here use the enum values. The
// base class's other default names are not included.
QHash<int, QByteArray> ShowdownListModel::roleNames() const {
  return {{Qt::DisplayRole, "display"},
          {ArchiveIdRole, "archiveShowdownId"},
          {CaptionRole, "caption"},
          {NameRole, "name"},
          {StatusRole, "status"},
          {LatestDayRole, "latestDay"},
          {LineRole, "line"},
          {FactsRole, "facts"},
          {DescriptionRole, "description"},
          {ResultRole, "result"}};
}

// ---- one card -------------------------------------------------------------------------

ShowdownItemCard::ShowdownItemCard(QWidget* parent) : QFrame(parent) {
  // The four texts stack in column 0, which takes all spare width, and the buttons sit in column 1
  // across all four rows. The labels stay empty until apply fills them.
  style_as_card(this, "item", "showdown_card");
  auto* grid = bare_grid(this);
  grid->setColumnStretch(0, 1);
  caption_ =
      make_label(this, {}, "cyan", make_font(FontFamily::code, 10, true), "showdown_caption");
  place(grid, caption_, 0, 0, 1, 1, hv(18, 18, 15, 4), Qt::AlignLeft);
  name_ = make_label(this, {}, "white", make_font(FontFamily::text, 15, true), "showdown_name");
  place(grid, name_, 1, 0, 1, 1, hv(18, 18, 0, 4), Qt::AlignLeft);
  line_ = wrapping(make_label(this, {}, "muted", make_font(FontFamily::text, 11), "showdown_line"));
  place(grid, line_, 2, 0, 1, 1, hv(18, 18, 0, 3));
  // The history's facts, under the line: trainer, end, result, final team.
  facts_ =
      wrapping(make_label(this, {}, "muted", make_font(FontFamily::text, 11), "showdown_facts"));
  place(grid, facts_, 3, 0, 1, 1, hv(18, 18, 0, 15));
  auto* buttons = bare_row();
  view_ = make_button(this, "VIEW", "panel_alt", "view_showdown_button");
  view_->setFixedWidth(80);
  buttons->addWidget(view_);
  buttons->addSpacing(8);
  export_ = make_button(this, "EXPORT ARCHIVE", "amber", "export_archive_button");
  export_->setFixedWidth(140);
  buttons->addWidget(export_);
  buttons->addSpacing(8);
  export_as_ = make_button(this, EXPORT_AS_TEXT, "panel_alt", "export_as_button");
  export_as_->setFixedWidth(110);
  buttons->addWidget(export_as_);
  buttons->setContentsMargins(18, 0, 18, 0);
  grid->addLayout(buttons, 0, 1, 4, 1, Qt::AlignCenter);
}

// Fills the card from one view value. It can be called again on the same card, since each text,
// the facts line's visibility and the descriptions are all set anew.
void ShowdownItemCard::apply(const ShowdownItemView& view) {
  // focus_card finds a card by this property.
  setProperty("archive_showdown_id", qtext(view.archive_showdown_id));
  caption_->setText(qtext(view.caption));
  name_->setText(qtext(view.name));
  line_->setText(qtext(view.line));
  facts_->setText(qtext(view.facts));
  // A hidden label takes no room in the layout, so a card without facts closes up.
  facts_->setVisible(!view.facts.empty());
  // A screen reader names the card and says when it was played and how it went.
  setAccessibleName(qtext(view.name));
  setAccessibleDescription(qtext(view.description));
  // The buttons' names stay their visible texts; which Showdown they act on
  // is their description.
  view_->setAccessibleDescription(qtext("Open the page of " + view.name));
  export_->setAccessibleDescription(qtext("Export the archive of " + view.name));
  export_as_->setAccessibleDescription(
      qtext("Export the archive of " + view.name + " to a file you choose"));
}

// Makes the whole card a target for opening its page. As with a button, letting go outside the
// card cancels. The press goes through the VIEW button's click, so both ways emit the same signal
// and reach the same handler.
void ShowdownItemCard::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  if (rect().contains(event->position().toPoint())) view_->click();
}

// ---- the list -------------------------------------------------------------------------

ShowdownListView::ShowdownListView(QWidget* parent, ShowdownListModel* model)
    : QFrame(parent), model_(model) {
  setObjectName("showdown_list");
  setProperty("surface", "transparent");
  auto* column = bare_column(this);
  // The cards have a layout of their own inside the column, so clear can empty it without touching
  // the SHOW MORE button below.
  cards_ = bare_column();
  column->addLayout(cards_);
  more_ = make_button(this, SHOW_MORE_TEXT, "panel_alt", "show_more_button");
  more_->setFixedWidth(140);
  more_->setVisible(false);
  // The handler is looked up when the button is pressed, so it may be set or replaced after the
  // view is built.
  connect(more_, &QPushButton::clicked, this, [this]() {
    if (on_more_) on_more_();
  });
  stack(column, more_, hv(0, 0, 10, 6));
  column->addStretch(1);
  connect(model, &QAbstractItemModel::modelReset, this, [this]() { rebuild(); });
  connect(model, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex&, int first, int) {
            // Rows appended after the cards shown get cards of their own; any
            // other change builds the list again.
            if (first == static_cast<int>(findChildren<QFrame*>("showdown_card").size())) {
              add_cards(first);
            } else {
              rebuild();
            }
          });
  connect(model, &QAbstractItemModel::rowsRemoved, this, [this]() { rebuild(); });
  connect(model, &QAbstractItemModel::dataChanged, this, [this]() { rebuild(); });
  // The model may have been filled before this view connected to it, and no signal will come for
  // those rows.
  rebuild();
}

// Cards built earlier use the new handler too, since their buttons read this member at each press.
// The same holds for the other handlers below.
void ShowdownListView::on_export(std::function<void(const std::string&)> handler) {
  on_export_ = std::move(handler);
}

void ShowdownListView::on_export_as(std::function<void(const std::string&)> handler) {
  on_export_as_ = std::move(handler);
}

void ShowdownListView::on_open(std::function<void(const std::string&)> handler) {
  on_open_ = std::move(handler);
}

void ShowdownListView::on_more(std::function<void()> handler) { on_more_ = std::move(handler); }

// The owner alone decides this; a rebuild leaves the button as it is.
void ShowdownListView::set_more(bool more) { more_->setVisible(more); }

// Only the wording of the empty list depends on this, so cards on show are not built again.
// Whether it is called before or after the listing is set, the right wording ends up on screen.
void ShowdownListView::set_narrowed(bool narrowed) {
  if (narrowed == narrowed_) return;
  narrowed_ = narrowed;
  if (model_ && model_->rowCount() == 0) rebuild();
}

// Empties the cards layout, where an entry is either a widget or a row layout holding widgets one
// level down. Taking an item out of a layout does not delete its widget, so both are deleted here.
// They go at once rather than through deleteLater, because the rowsInserted handler counts the
// cards that exist and focus_card searches them.
void ShowdownListView::clear() {
  while (QLayoutItem* item = cards_->takeAt(0)) {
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

// Ends in one of three states: nothing while the history is unread, one message when it was read
// and has no rows, or the optional count line followed by a card for each row.
void ShowdownListView::rebuild() {
  clear();
  if (!model_) return;
  const int count = model_->rowCount();
  if (count == 0) {
    if (!model_->loaded()) return;
    auto* empty = make_label(this, narrowed_ ? NO_MATCHING_SHOWDOWNS_TEXT : NO_SHOWDOWNS_TEXT,
                             "muted", make_font(FontFamily::text, 12), "showdown_list_empty");
    stack(cards_, empty, hv(0, 0, 20, 20));
    return;
  }
  if (const std::string counted = model_->count_text(); !counted.empty()) {
    stack(cards_,
          make_label(this, QString::fromStdString(counted), "muted",
                     make_font(FontFamily::code, 10, true), "showdown_list_count"),
          hv(0, 0, 0, 6));
  }
  add_cards(0);
}

// Appends cards for the rows from `from` to the end; the earlier rows must already have theirs, in
// order, as cards are only ever added at the bottom.
void ShowdownListView::add_cards(int from) {
  if (!model_) return;
  const int count = model_->rowCount();
  for (int row = from; row < count; ++row) {
    const QModelIndex index = model_->index(row);
    const auto role = [&index](int which) { return index.data(which).toString().toStdString(); };
    const std::string id = role(ShowdownListModel::ArchiveIdRole);
    auto* card = new ShowdownItemCard(this);
    card->setProperty("archive_showdown_id", QString::fromStdString(id));
    // The values fill ShowdownItemView by position, and all of them are strings, so a swapped pair
    // would still compile and show the wrong text.
    card->apply({id, role(ShowdownListModel::CaptionRole), role(ShowdownListModel::NameRole),
                 role(ShowdownListModel::LineRole), role(ShowdownListModel::FactsRole),
                 role(ShowdownListModel::DescriptionRole)});
    // The identifier is captured by value instead of the row number, so a button keeps acting on
    // its own Showdown when rows are inserted.
    connect(card->export_button(), &QPushButton::clicked, this, [this, id]() {
      if (on_export_) on_export_(id);
    });
    connect(card->export_as_button(), &QPushButton::clicked, this, [this, id]() {
      if (on_export_as_) on_export_as_(id);
    });
    connect(card->view_button(), &QPushButton::clicked, this, [this, id]() {
      if (on_open_) on_open_(id);
    });
    stack(cards_, card, hv(0, 0, 6, 6), Fill::width);
    // New cards come after SHOW MORE in the order they were made: Tab goes
    // through the cards first, then to the button again.
    QWidget::setTabOrder(card->export_as_button(), more_);
  }
}

// Returns false when no card on show has this identifier, for instance when a filter hides it or
// its page is not loaded yet; the focus then stays where it was.
bool ShowdownListView::focus_card(const std::string& archive_showdown_id) {
  const QString wanted = QString::fromStdString(archive_showdown_id);
  for (ShowdownItemCard* card : findChildren<ShowdownItemCard*>()) {
    if (card->property("archive_showdown_id").toString() != wanted) continue;
    card->view_button()->setFocus(Qt::OtherFocusReason);
    return true;
  }
  return false;
}

// ---- the finder over the list -------------------------------------------------------

SearchField::SearchField(QWidget* parent) : QLineEdit(parent) {}

// Typing alone reports nothing: the search is applied on Enter, and Escape empties a filled field
// and reports that. Both events are accepted so they do not travel on to the parent. Escape in an
// empty field is left to the base class.
void SearchField::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (on_apply_) on_apply_();
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Escape && !text().isEmpty()) {
    // Emptied before the handler runs, so a query read from within it already has no search text.
    clear();
    if (on_clear_) on_clear_();
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

namespace {

QComboBox* make_choice(QWidget* parent, const char* name, const QString& object_name) {
  auto* box = new QComboBox(parent);
  box->setObjectName(object_name);
  box->setAccessibleName(QString::fromUtf8(name));
  box->setFont(make_font(FontFamily::text, 12));
  // Unlike the combo box's default, this policy leaves out the wheel, so scrolling over a box does
  // not take the keyboard focus.
  box->setFocusPolicy(Qt::StrongFocus);
  box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  return box;
}

// The field and the choices in the window's colours (the shared style sheet
// colours buttons, labels and cards; these are the finder's own).
QString finder_style() {
  QString sheet = QStringLiteral(
      "QLineEdit, QComboBox { background-color: @panel_alt; color: @white; "
      "border: 1px solid @line; border-radius: 6px; padding: 5px 10px; }"
      "QLineEdit:focus, QComboBox:focus { border-color: @white; }"
      "QComboBox::drop-down { border: none; width: 18px; }"
      "QComboBox QAbstractItemView { background-color: @panel; color: @white; "
      "selection-background-color: @line; border: 1px solid @line; }");
  // The order matters: panel_alt must be replaced before panel, or "@panel" would also match the
  // start of "@panel_alt" and leave a colour followed by "_alt", which is no valid value.
  for (const char* tone : {"panel_alt", "panel", "white", "line"}) {
    sheet.replace("@" + QString::fromUtf8(tone), tone_color(QString::fromUtf8(tone)));
  }
  return sheet;
}

}  // namespace

ShowdownFinder::ShowdownFinder(QWidget* parent) : QFrame(parent) {
  setObjectName("showdown_finder");
  setProperty("surface", "transparent");
  setStyleSheet(finder_style());
  auto* column = bare_column(this);

  search_ = new SearchField(this);
  search_->setObjectName("showdown_search");
  search_->setAccessibleName(QString::fromUtf8(SEARCH_SHOWDOWNS_NAME));
  search_->setPlaceholderText(QString::fromUtf8(SEARCH_SHOWDOWNS_HINT));
  search_->setFont(make_font(FontFamily::text, 12));
  // The built-in clear button would empty the field without a key press, so on_clear would not be
  // called and the list would keep the old search.
  search_->setClearButtonEnabled(false);
  search_->on_apply([this]() { emit_query(); });
  // Clearing has a handler of its own and does not go through emit_query, so the owner can tell it
  // from an applied search.
  search_->on_clear([this]() {
    if (on_clear_search_) on_clear_search_();
  });
  auto* search_row = bare_row();
  search_row->addWidget(search_, 1);
  search_row->addSpacing(8);
  stats_ = make_button(this, QString::fromUtf8(STATS_BUTTON_TEXT), "panel_alt", "stats_button");
  search_row->addWidget(stats_);
  stack(column, search_row, hv(0, 0, 0, 8));

  auto* filters = bare_row();
  filters->setSpacing(8);
  result_ = make_choice(this, RESULT_FILTER_NAME, "result_filter");
  // -1 stands for no result filter. query() takes any value from 0 up as a HistoryResult, so the
  // enum's values must not be negative.
  result_->addItem(QString::fromUtf8(ANY_RESULT_TEXT), -1);
  for (const HistoryResult result : {HistoryResult::won, HistoryResult::lost,
                                     HistoryResult::in_progress, HistoryResult::unknown}) {
    result_->addItem(qtext(result_choice_text(result)), static_cast<int>(result));
  }
  period_ = make_choice(this, PERIOD_FILTER_NAME, "period_filter");
  for (const HistoryPeriod period : HISTORY_PERIODS) {
    period_->addItem(qtext(period_choice_text(period)), static_cast<int>(period));
  }
  trainer_ = make_choice(this, TRAINER_FILTER_NAME, "trainer_filter");
  // The empty identifier stands for no trainer filter. This entry stays at index 0; apply replaces
  // only those after it.
  trainer_->addItem(QString::fromUtf8(ANY_TRAINER_TEXT), QString());
  sort_ = make_choice(this, SORT_NAME, "showdown_sort");
  for (const HistorySort sort :
       {HistorySort::newest, HistorySort::oldest, HistorySort::wins, HistorySort::days}) {
    sort_->addItem(qtext(sort_choice_text(sort)), static_cast<int>(sort));
  }
  for (QComboBox* box : {result_, period_, trainer_, sort_}) {
    // Each choice under its name: the label is the box's buddy, which is how
    // a screen reader on Linux learns the name (a box's own name is its value there).
    auto* named = bare_column();
    auto* caption = make_label(this, box->accessibleName(), "muted",
                               make_font(FontFamily::code, 9, true), box->objectName() + "_label");
    caption->setBuddy(box);
    named->addWidget(caption);
    named->addSpacing(3);
    named->addWidget(box);
    filters->addLayout(named);
    // Connected after the fixed entries are in, as adding the first one moves the index from -1 to
    // 0 and would signal a change nobody made.
    connect(box, &QComboBox::currentIndexChanged, this, [this]() { emit_query(); });
  }
  filters->addStretch(1);
  stack(column, filters, hv(0, 0, 0, 8));

  auto* lines = bare_row();
  count_ =
      make_label(this, {}, "muted", make_font(FontFamily::code, 10, true), "showdown_count_line");
  lines->addWidget(count_);
  lines->addStretch(1);
  indexing_ =
      make_label(this, {}, "amber", make_font(FontFamily::code, 10, true), "showdown_indexing");
  indexing_->setVisible(false);
  lines->addWidget(indexing_);
  stack(column, lines, hv(0, 0, 0, 6));
}

void ShowdownFinder::on_query(std::function<void(const ShowdownQuery&)> handler) {
  on_query_ = std::move(handler);
}

void ShowdownFinder::on_clear_search(std::function<void()> handler) {
  on_clear_search_ = std::move(handler);
}

// Shows the count and indexing lines, then brings the trainer box in line with the index. It emits
// no query, so it can be called from the handling of one without starting another.
void ShowdownFinder::apply(const ShowdownFinderView& view) {
  count_->setText(qtext(view.count_line));
  indexing_->setText(qtext(view.indexing_line));
  indexing_->setVisible(!view.indexing_line.empty());
  // The trainers as the index knows them; the one chosen stays chosen.
  std::vector<std::string> listed;
  // Starts at 1 to pass over the entry for any trainer.
  for (int i = 1; i < trainer_->count(); ++i) {
    listed.push_back(trainer_->itemData(i).toString().toStdString());
  }
  // An unchanged list leaves the box alone, so a refresh does not disturb it while the player has
  // it open.
  if (listed == view.trainers) return;
  // Remembered by identifier, because the position can shift: a trainer chosen at index 2 moves to
  // 3 when another is listed before it.
  const QString chosen = trainer_->currentData().toString();
  // Removing and adding entries moves the current index, and each move would otherwise send a
  // query.
  updating_ = true;
  while (trainer_->count() > 1) trainer_->removeItem(1);
  for (const std::string& trainer : view.trainers) {
    trainer_->addItem(qtext(trainer_name(trainer)), qtext(trainer));
  }
  const int again = trainer_->findData(chosen);
  // A trainer no longer listed falls back to the entry for any trainer.
  trainer_->setCurrentIndex(again < 0 ? 0 : again);
  updating_ = false;
}

// Sets the controls to a query decided elsewhere, without sending it back. findData gives -1 for a
// value the box does not hold, and the max turns that into the first entry. A trainer therefore
// shows as chosen only if apply has listed it before.
void ShowdownFinder::show_query(const ShowdownQuery& query) {
  updating_ = true;
  search_->setText(qtext(query.search));
  result_->setCurrentIndex(
      std::max(0, result_->findData(query.result ? static_cast<int>(*query.result) : -1)));
  period_->setCurrentIndex(std::max(0, period_->findData(static_cast<int>(query.period))));
  trainer_->setCurrentIndex(
      std::max(0, trainer_->findData(query.trainer_id ? qtext(*query.trainer_id) : QString())));
  sort_->setCurrentIndex(std::max(0, sort_->findData(static_cast<int>(query.sort))));
  updating_ = false;
}

// Reads the controls as they stand, including search text typed but not yet confirmed with Enter.
// Changing a filter therefore applies that text as well.
ShowdownQuery ShowdownFinder::query() const {
  ShowdownQuery query;
  query.search = search_->text().toStdString();
  if (const int result = result_->currentData().toInt(); result >= 0) {
    query.result = static_cast<HistoryResult>(result);
  }
  query.period = static_cast<HistoryPeriod>(period_->currentData().toInt());
  if (const QString trainer = trainer_->currentData().toString(); !trainer.isEmpty()) {
    query.trainer_id = trainer.toStdString();
  }
  query.sort = static_cast<HistorySort>(sort_->currentData().toInt());
  return query;
}

// The one way out for Enter and the four boxes. It stays silent while apply or show_query moves
// the controls, so only the player's own changes reach the handler.
void ShowdownFinder::emit_query() {
  if (updating_ || !on_query_) return;
  on_query_(query());
}

}  // namespace dl::desktop
