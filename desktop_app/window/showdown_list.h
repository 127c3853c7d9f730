// The list of local Showdowns: a model of the rows the journal gave (newest
// first), and the My Showdowns view's list that shows one card per row. The
// model is the one source of the rows; whatever else shows them (a detail
// page) reads the same model through its roles.
#pragma once

#include <QAbstractListModel>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
    LineRole,  // "Started 2026-03-01 19:04 · 4 days · Won · 10 wins · 2 lives"
  };

  // `local_time` shows the start in the player's zone (utc_time_text when not given).
  explicit ShowdownListModel(QObject* parent = nullptr, LocalTimeText local_time = {});

  // The rows the journal gave, in their order; the list has been read.
  void set_rows(std::vector<ShowdownSummary> rows, std::int64_t total = 0);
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
  LocalTimeText local_time_;
};

// What one card of the list shows.
struct ShowdownItemView {
  std::string archive_showdown_id;
  std::string caption;
  std::string name;
  std::string line;
};

// One Showdown of the list: caption, name, the line of when and how it went,
// "VIEW" and "EXPORT ARCHIVE". A click on the card opens it like "VIEW".
class ShowdownItemCard : public QFrame {
 public:
  explicit ShowdownItemCard(QWidget* parent);
  void apply(const ShowdownItemView& view);
  QPushButton* view_button() const { return view_; }
  QPushButton* export_button() const { return export_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QLabel* caption_;
  QLabel* name_;
  QLabel* line_;
  QPushButton* view_;
  QPushButton* export_;
};

// The list as the My Showdowns view shows it: a card per row of the model,
// built again whenever the model changes; with no rows, the empty text once
// the list has been read.
class ShowdownListView : public QFrame {
 public:
  ShowdownListView(QWidget* parent, ShowdownListModel* model);
  // Called with a row's full identifier when its "EXPORT ARCHIVE" is pressed.
  void on_export(std::function<void(const std::string&)> handler);
  // Called with a row's full identifier when it is opened (its card or "VIEW").
  void on_open(std::function<void(const std::string&)> handler);

 private:
  void rebuild();
  void clear();

  QPointer<ShowdownListModel> model_;
  std::function<void(const std::string&)> on_export_;
  std::function<void(const std::string&)> on_open_;
};

}  // namespace dl::desktop
