// The Showdown list on its own: the model's rows and roles, and the view that
// follows it card by card, says when there is nothing, and says nothing when
// the journal could not be read.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "desktop_app/window/showdown_list.h"

namespace dl::desktop {
namespace {

const std::vector<ShowdownSummary> ROWS = {
    {"showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "complete", 4},
    {"showdown-6f1c2d3e-4a5b-4c6d-8e7f-00000000beef", "waiting-for-post-battle", 1},
};

std::vector<ShowdownItemCard*> cards_of(const ShowdownListView& view) {
  std::vector<ShowdownItemCard*> cards;
  for (QFrame* frame : view.findChildren<QFrame*>("showdown_card")) {
    cards.push_back(static_cast<ShowdownItemCard*>(frame));
  }
  return cards;
}

std::string label_of(QWidget* card, const char* name) {
  return card->findChild<QLabel*>(name)->text().toStdString();
}

TEST(ShowdownListModel, RowsKeepTheirOrderAndAnswerEveryRole) {
  ShowdownListModel model;
  EXPECT_FALSE(model.loaded());
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  model.set_rows(ROWS);
  EXPECT_EQ(resets.count(), 1);
  EXPECT_TRUE(model.loaded());
  ASSERT_EQ(model.rowCount(), 2);
  struct Case {
    int row;
    int role;
    QVariant expected;
  };
  for (const Case& c : std::vector<Case>{
           {0, ShowdownListModel::ArchiveIdRole,
            QString("showdown-6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab")},
           {0, ShowdownListModel::CaptionRole, QString::fromUtf8("DAY 4 \u00b7 COMPLETE")},
           {0, ShowdownListModel::NameRole, QString("Showdown 0123456789ab")},
           {0, Qt::DisplayRole, QString("Showdown 0123456789ab")},
           {1, ShowdownListModel::CaptionRole,
            QString::fromUtf8("DAY 1 \u00b7 WAITING-FOR-POST-BATTLE")},
           {1, ShowdownListModel::StatusRole, QString("waiting-for-post-battle")},
           {1, ShowdownListModel::LatestDayRole, QVariant::fromValue<qlonglong>(1)},
       }) {
    SCOPED_TRACE(std::to_string(c.row) + " / " + std::to_string(c.role));
    EXPECT_EQ(model.index(c.row).data(c.role), c.expected);
  }
  // Outside the rows, and a role it does not know: nothing.
  EXPECT_FALSE(model.index(2).data(ShowdownListModel::NameRole).isValid());
  EXPECT_FALSE(model.index(0).data(Qt::DecorationRole).isValid());
  EXPECT_EQ(model.roleNames().value(ShowdownListModel::ArchiveIdRole), "archiveShowdownId");

  model.set_unread();
  EXPECT_EQ(resets.count(), 2);
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_FALSE(model.loaded());
}

TEST(ShowdownListView, FollowsTheModelCardByCardAndExportsTheFullIdentifier) {
  ShowdownListModel model;
  QWidget parent;
  ShowdownListView view(&parent, &model);
  std::vector<std::string> exported;
  view.on_export([&](const std::string& id) { exported.push_back(id); });
  // Not read yet: nothing at all.
  EXPECT_TRUE(cards_of(view).empty());
  EXPECT_EQ(view.findChild<QLabel*>("showdown_list_empty"), nullptr);

  model.set_rows(ROWS);
  auto cards = cards_of(view);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(label_of(cards[0], "showdown_caption"), "DAY 4 \u00b7 COMPLETE");
  EXPECT_EQ(label_of(cards[0], "showdown_name"), "Showdown 0123456789ab");
  EXPECT_EQ(label_of(cards[1], "showdown_name"), "Showdown 00000000beef");
  EXPECT_EQ(cards[1]->property("archive_showdown_id").toString().toStdString(),
            ROWS[1].archive_showdown_id);
  parent.show();
  QTest::mouseClick(cards[1]->export_button(), Qt::LeftButton);
  EXPECT_EQ(exported, std::vector<std::string>{ROWS[1].archive_showdown_id});

  // A new reading replaces the cards; none are left from before.
  model.set_rows({ROWS[1]});
  cards = cards_of(view);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(label_of(cards[0], "showdown_name"), "Showdown 00000000beef");

  // Read, and empty: the list says so.
  model.set_rows({});
  EXPECT_TRUE(cards_of(view).empty());
  auto* empty = view.findChild<QLabel*>("showdown_list_empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->text().toStdString(),
            "No local Showdowns yet. Start recording, then play normally.");

  // Could not be read: empty, and silent (the notice line says why).
  model.set_unread();
  EXPECT_TRUE(cards_of(view).empty());
  EXPECT_EQ(view.findChild<QLabel*>("showdown_list_empty"), nullptr);
}

}  // namespace
}  // namespace dl::desktop
