// EXPORT AS… on a Showdown's card and on its page: the save dialog the player
// answers, the same archive as EXPORT ARCHIVE written to the chosen file, a
// cancelled dialog that writes nothing, and the usual export left as it was.
#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include "tests/archive/archive_fixtures.h"
#include "tests/desktop_window/window_fixture.h"

namespace dl::desktop::test {
namespace {

namespace fs = std::filesystem;
using game_sim::BattleResult;
using game_sim::ShowdownScript;

struct SaveDialog {
  bool asked = false;
  std::string title;
  std::string suggested;
  bool replace_asked = false;
};

// Answers the next save dialog with `file`, or cancels it when `file` is empty,
// noting what it offered. It looks again every 50 ms until the dialog is up
// (for at most 10 s).
void answer_next_save_dialog(const fs::path& file, SaveDialog& seen, int tries = 200) {
  QTimer::singleShot(50, [file, &seen, tries] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible()) {
      if (tries > 0) answer_next_save_dialog(file, seen, tries - 1);
      return;
    }
    seen.asked = true;
    seen.title = dialog->windowTitle().toStdString();
    const QStringList selected = dialog->selectedFiles();
    if (!selected.isEmpty()) seen.suggested = selected.front().toStdString();
    if (file.empty()) {
      dialog->reject();
      return;
    }
    // Typed as the player types it: the whole path in the file name field.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    if (name == nullptr) {
      dialog->reject();
      return;
    }
    name->setText(QString::fromStdString(file.string()));
    // Over a file that is there, the dialog asks whether to replace it: yes.
    QTimer::singleShot(200, [&seen] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        seen.replace_asked = true;
        box->button(QMessageBox::Yes)->click();
      }
    });
    static_cast<QDialog*>(dialog)->accept();
  });
}

// An archive as read from its file, its export time aside (each export has its own).
Json archive_in(const fs::path& file) {
  Json archive = load_json_file(file);
  EXPECT_TRUE(archive.get("exportedAt").is_string()) << file;
  archive.set("exportedAt", Json());
  return archive;
}

class ExportAsTest : public WindowTest {
 protected:
  QFrame* card_of(const std::string& archive_id) {
    QFrame* found = nullptr;
    EXPECT_TRUE(wait_until([&] {
      for (QFrame* card : window->findChildren<QFrame*>("showdown_card")) {
        if (card->property("archive_showdown_id").toString().toStdString() == archive_id) {
          found = card;
        }
      }
      return found != nullptr;
    }));
    return found;
  }
};

TEST_F(ExportAsTest, TheChosenFileGetsTheSameArchiveAsExportArchiveAndACancelWritesNothing) {
  archive_test::ArchiveJournal journal{scratch.path()};
  journal.play(ShowdownScript{.days = 2, .outcome = BattleResult::Victory});
  journal.summarize_all_days();
  open();
  window->show_view(VIEW_SHOWDOWNS);
  QFrame* card = card_of(journal.id());
  ASSERT_NE(card, nullptr);
  auto* export_as = card->findChild<QPushButton*>("export_as_button");
  ASSERT_NE(export_as, nullptr);
  EXPECT_EQ(export_as->text().toStdString(), "EXPORT AS\u2026");
  // Beside EXPORT ARCHIVE, inside its card.
  auto* exporter = card->findChild<QPushButton*>("export_archive_button");
  EXPECT_GE(export_as->x(), exporter->x() + exporter->width());
  EXPECT_LE(export_as->x() + export_as->width(), card->width());

  const fs::path chosen_dir = scratch / "chosen place";
  fs::create_directories(chosen_dir);
  const fs::path chosen = chosen_dir / "my first run.duskledger.json";
  const std::size_t opened_before = opened->urls.size();
  SaveDialog dialog;
  answer_next_save_dialog(chosen, dialog);
  click(export_as);
  EXPECT_TRUE(dialog.asked);
  EXPECT_EQ(dialog.title, "Export the archive as");
  // The dialog starts at the file the usual export would write.
  EXPECT_EQ(fs::path(dialog.suggested).filename().string(), journal.id() + ".duskledger.json");
  const std::string exported = "Exported my first run.duskledger.json";
  ASSERT_TRUE(wait_until([&] { return text("showdowns_notice") == exported; }))
      << text("showdowns_notice") << " | " << text("notice");
  EXPECT_EQ(tone("showdowns_notice"), "moss");
  ASSERT_TRUE(fs::exists(chosen));
  // Only the chosen file: no temporary left beside it, nothing in the exports
  // folder, and no folder opened (the player knows where it went).
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen_dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(data / "exports" / (journal.id() + ".duskledger.json")));
  EXPECT_EQ(opened->urls.size(), opened_before);

  // EXPORT ARCHIVE writes the very same archive into the exports folder, as before.
  click(exporter);
  const fs::path usual = data / "exports" / (journal.id() + ".duskledger.json");
  ASSERT_TRUE(wait_until([&] { return fs::exists(usual); }));
  ASSERT_TRUE(wait_until(
      [&] { return text("showdowns_notice") == "Exported " + journal.id() + ".duskledger.json"; }));
  EXPECT_EQ(archive_in(chosen), archive_in(usual));
  EXPECT_EQ(load_json_file(chosen).get("kind"), Json("duskledger-showdown-archive"));

  // From the page: a cancelled dialog writes nothing and says nothing new.
  window->open_showdown(journal.id());
  ASSERT_TRUE(wait_until([&] { return button("page_export_as_button")->isVisible(); }));
  const std::string said = text("showdowns_notice");
  fs::remove(chosen);
  SaveDialog cancelled;
  answer_next_save_dialog({}, cancelled);
  click("page_export_as_button");
  EXPECT_TRUE(cancelled.asked);
  pump(0.3);
  EXPECT_FALSE(fs::exists(chosen));
  EXPECT_EQ(text("showdowns_notice"), said);

  // And answered from the page, over a file that is there: it is replaced whole.
  dl::test::write_text(chosen, "an older file\n");
  SaveDialog again;
  answer_next_save_dialog(chosen, again);
  click("page_export_as_button");
  EXPECT_TRUE(again.asked);
  EXPECT_TRUE(again.replace_asked);
  ASSERT_TRUE(wait_until([&] { return text("showdowns_notice") == exported; }));
  EXPECT_EQ(archive_in(chosen), archive_in(usual));
  EXPECT_FALSE(window->busy());
}

TEST_F(ExportAsTest, AFileThatCannotBeWrittenIsSaidWithItsFolderAndNothingIsWritten) {
  archive_test::ArchiveJournal journal{scratch.path()};
  journal.play(ShowdownScript{.days = 1, .outcome = BattleResult::Defeat});
  journal.summarize_all_days();
  open();
  window->show_view(VIEW_SHOWDOWNS);
  QFrame* card = card_of(journal.id());
  ASSERT_NE(card, nullptr);
  // A file stands where the chosen folder should be (root cannot write there either).
  const fs::path not_a_folder = scratch / "not a folder";
  dl::test::write_text(not_a_folder, "a plain file\n");
  SaveDialog dialog;
  answer_next_save_dialog(not_a_folder / "run.duskledger.json", dialog);
  click(card->findChild<QPushButton*>("export_as_button"));
  EXPECT_TRUE(dialog.asked);
  ASSERT_TRUE(wait_until([&] { return tone("showdowns_notice") == "coral"; }));
  // The folder cannot be made where the file stands.
  EXPECT_EQ(text("showdowns_notice").rfind("FileExistsError: ", 0), 0u) << text("showdowns_notice");
  EXPECT_NE(text("showdowns_notice_advice").find(not_a_folder.string()), std::string::npos)
      << text("showdowns_notice_advice");
  EXPECT_EQ(dl::test::read_text(not_a_folder), "a plain file\n");
  EXPECT_FALSE(window->busy());
}

}  // namespace
}  // namespace dl::desktop::test
