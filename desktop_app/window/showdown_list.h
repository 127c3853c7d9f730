// The list of local Showdowns: a model of the rows the journal gave (newest
// first), and the My Showdowns view's list that shows one card per row. The
// model is the one source of the rows; whatever else shows them (a detail
// page) reads the same model through its roles.
#pragma once

#include <QAbstractListModel>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop_app/window/desktop_controller.h"
#include "desktop_app/window/status_texts.h"

namespace dl::desktop {

class ShowdownListModel : public QAbstractListModel {
 public:
  enum Role {
    ArchiveIdRole = Qt::UserRole + 1,  // the full archive_showdown_id
    CaptionRole,                       // "DAY 4 · COMPLETE"
    NameRole,                          // "Showdown 0123456789ab" (also the display text)
    StatusRole,                        // the journal's status
    LatestDayRole,                     // the latest day, as a number
    LineRole,         // "Started 2026-03-01 19:04 · 4 days · Won · 10 wins · 2 lives"
    FactsRole,        // "Trainer Wren · Ended … after 2 days 3 h · Result: won · Team: …"
    DescriptionRole,  // "Started 2026-03-01 19:04 · Result: won"
    ResultRole,       // "won", "lost", "in progress", "unknown"
  };

  // `local_time` shows the start in the player's zone (utc_time_text when not given).
  explicit ShowdownListModel(QObject* parent = nullptr, LocalTimeText local_time = {});

  // The rows the journal gave, in their order; the list has been read.
  void set_rows(std::vector<ShowdownSummary> rows, std::int64_t total = 0);
  // The rows of a reading of the history: the first `kept` are those shown
  // already (the rest is appended, a next page); `plain`: the plain list of
  // the most recently seen (only it is counted as "newest").
  void set_listing(std::vector<ShowdownSummary> rows, std::size_t kept, std::int64_t total,
                   bool plain);
  // The journal could not be read: no rows, and nothing to say about them.
  void set_unread();
  // True once rows were set (also none) and not unread since.
  bool loaded() const { return loaded_; }
  // "20 newest of 143" when the journal holds more than the rows; else empty.
  std::string count_text() const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  std::vector<ShowdownSummary> rows_;
  std::int64_t total_ = 0;
  bool loaded_ = false;
  bool plain_ = true;
  LocalTimeText local_time_;
};

// What one card of the list shows.
struct ShowdownItemView {
  std::string archive_showdown_id;
  std::string caption;
  std::string name;
  std::string line;
  std::string facts;
  std::string description;
};

// One Showdown of the list: caption, name, the line of when and how it went,
// "VIEW", "EXPORT ARCHIVE" and "EXPORT AS…". A click on the card opens it like "VIEW".
class ShowdownItemCard : public QFrame {
 public:
  explicit ShowdownItemCard(QWidget* parent);
  void apply(const ShowdownItemView& view);
  QPushButton* view_button() const { return view_; }
  QPushButton* export_button() const { return export_; }
  QPushButton* export_as_button() const { return export_as_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QLabel* caption_;
  QLabel* name_;
  QLabel* line_;
  QLabel* facts_;
  QPushButton* view_;
  QPushButton* export_;
  QPushButton* export_as_;
};

// The list as the My Showdowns view shows it: a card per row of the model,
// built again whenever the model is reset, and cards added for rows appended
// at its end (a next page); with no rows, the empty text once the list has
// been read. "SHOW MORE" closes the list while a next page can be read.
class ShowdownListView : public QFrame {
 public:
  ShowdownListView(QWidget* parent, ShowdownListModel* model);
  // Called with a row's full identifier when its "EXPORT ARCHIVE" is pressed.
  void on_export(std::function<void(const std::string&)> handler);
  // Called with a row's full identifier when its "EXPORT AS…" is pressed.
  void on_export_as(std::function<void(const std::string&)> handler);
  // Called with a row's full identifier when it is opened (its card or "VIEW").
  void on_open(std::function<void(const std::string&)> handler);
  // Called when "SHOW MORE" is pressed.
  void on_more(std::function<void()> handler);
  // Whether a next page can be read (SHOW MORE shown), and whether the list
  // is narrowed (its empty text then says nothing matches).
  void set_more(bool more);
  void set_narrowed(bool narrowed);
  QPushButton* more_button() const { return more_; }
  // Gives the keyboard to the VIEW button of a Showdown's card; false when
  // the list shows no card of it.
  bool focus_card(const std::string& archive_showdown_id);

 private:
  void rebuild();
  void clear();
  void add_cards(int from);

  QPointer<ShowdownListModel> model_;
  QVBoxLayout* cards_ = nullptr;
  QPushButton* more_ = nullptr;
  bool narrowed_ = false;
  std::function<void(const std::string&)> on_export_;
  std::function<void(const std::string&)> on_export_as_;
  std::function<void(const std::string&)> on_open_;
  std::function<void()> on_more_;
};

// What the finder above the list shows: the query as applied, the trainers
// to choose from, the count line and the indexing line.
struct ShowdownFinderView {
  std::string count_line;
  std::string indexing_line;
  std::vector<std::string> trainers;
};

// The search field ("Search Showdowns"): Return applies what is typed,
// Escape clears it (and applies that).
class SearchField : public QLineEdit {
 public:
  explicit SearchField(QWidget* parent);
  void on_apply(std::function<void()> handler) { on_apply_ = std::move(handler); }
  void on_clear(std::function<void()> handler) { on_clear_ = std::move(handler); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<void()> on_apply_;
  std::function<void()> on_clear_;
};

// Above the list: the search field, the result, period and trainer filters
// and the sort, each a Tab stop; under them the count line and, while the
// index is being built, the indexing line. A choice in a filter or the sort
// applies at once; the search applies on Return.
class ShowdownFinder : public QFrame {
 public:
  explicit ShowdownFinder(QWidget* parent);
  // Called with the query the player chose.
  void on_query(std::function<void(const ShowdownQuery&)> handler);
  // Called on Escape in a search field with text.
  void on_clear_search(std::function<void()> handler);
  void apply(const ShowdownFinderView& view);
  // Shows the query (after the controller changed it: Escape).
  void show_query(const ShowdownQuery& query);
  ShowdownQuery query() const;
  SearchField* search_field() const { return search_; }
  // STATS, beside the search: the Stats page of the list's filters.
  QPushButton* stats_button() const { return stats_; }

 private:
  void emit_query();

  SearchField* search_;
  QPushButton* stats_;
  QComboBox* result_;
  QComboBox* period_;
  QComboBox* trainer_;
  QComboBox* sort_;
  QLabel* count_;
  QLabel* indexing_;
  bool updating_ = false;
  std::function<void(const ShowdownQuery&)> on_query_;
  std::function<void()> on_clear_search_;
};

}  // namespace dl::desktop
