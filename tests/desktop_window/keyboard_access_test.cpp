// The window for the keyboard and the screen reader: navigation items are
// page tabs that switch the view when pressed through the accessibility
// interface, with exactly one selected; Enter presses the focused button; no
// invisible Tab stop; the binding code is copied by a button.
#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QScrollArea>
#include <QTest>

#include "tests/desktop_window/window_fixture.h"
#include "tools/fake_service/device_api.h"

namespace dl::desktop::test {
namespace {

QAccessibleInterface* accessible(QObject* object) {
  return QAccessible::queryAccessibleInterface(object);
}

class KeyboardAccessTest : public WindowTest {};

TEST_F(KeyboardAccessTest, NavigationItemsAreTabsThatSwitchTheViewWithOneSelected) {
  open();
  for (const char* key : {"showdowns", "settings", "overview"}) {
    SCOPED_TRACE(key);
    QAccessibleInterface* tab = accessible(button(QString("nav_buttons_") + key));
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->role(), QAccessible::PageTab);
    ASSERT_NE(tab->actionInterface(), nullptr);
    // Pressing is the one action; nothing to toggle.
    EXPECT_EQ(tab->actionInterface()->actionNames(),
              QStringList{QAccessibleActionInterface::pressAction()});
    tab->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(window->current_view().toStdString(), key);
    int selected = 0;
    for (const char* other : {"overview", "showdowns", "settings"}) {
      const QAccessible::State state = accessible(button(QString("nav_buttons_") + other))->state();
      EXPECT_FALSE(state.checkable) << other;
      EXPECT_EQ(state.selected, std::string(other) == key) << other;
      selected += state.selected ? 1 : 0;
    }
    EXPECT_EQ(selected, 1);
  }
}

TEST_F(KeyboardAccessTest, EnterAndReturnPressTheFocusedButtonAndScrollersAreNoTabStops) {
  open();
  activate();
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    SCOPED_TRACE(key);
    window->show_view(VIEW_OVERVIEW);
    QPushButton* nav = button("nav_buttons_settings");
    nav->setFocus(Qt::TabFocusReason);
    QTest::keyClick(nav, key);
    settle();
    EXPECT_EQ(window->current_view().toStdString(), "settings");
  }
  for (const char* key : {"overview", "showdowns", "settings", "showdown_page"}) {
    EXPECT_EQ(find<QScrollArea>(QString("scroll_") + key)->focusPolicy(), Qt::NoFocus) << key;
  }
  // Tab never lands on a widget a player cannot see or use.
  window->show_view(VIEW_OVERVIEW);
  button("nav_buttons_overview")->setFocus(Qt::TabFocusReason);
  for (int step = 0; step < 12; ++step) {
    QWidget* focused = window->focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(qobject_cast<QAbstractScrollArea*>(focused), nullptr)
        << focused->objectName().toStdString();
    EXPECT_TRUE(focused->isVisible()) << focused->objectName().toStdString();
    QTest::keyClick(focused, Qt::Key_Tab);
  }
}

TEST_F(KeyboardAccessTest, TheBindingCodeIsCopiedByItsButtonAndThePathCanBeSelectedByKeyboard) {
  LoopbackService service(scratch.path() / "service");
  fake::DeviceApi devices{*service};
  WindowOptions connected = options();
  connected.api_base_url = service.base_url();
  open(connected);
  EXPECT_FALSE(button("copy_binding_button")->isVisible());
  click("sync_toggle_button");
  ASSERT_TRUE(wait_until([&] { return text("sync_title") == "PRIVATE SYNC ON"; }, 30));
  QPushButton* copy = button("copy_binding_button");
  EXPECT_TRUE(copy->isVisible());
  EXPECT_EQ(accessible(copy)->text(QAccessible::Name).toStdString(), "COPY");
  QGuiApplication::clipboard()->clear();
  // The accessible press clicks as a person would, a moment later.
  accessible(copy)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(wait_until([] { return !QGuiApplication::clipboard()->text().isEmpty(); }, 5));
  const std::string binding = text("binding_label");
  const std::string code = QGuiApplication::clipboard()->text().toStdString();
  EXPECT_EQ(binding.rfind("Binding code " + code + " \u00b7 ", 0), 0u) << binding;
  EXPECT_EQ(notice(), "Binding code copied. Keep it for account recovery.");
  EXPECT_TRUE(label("data_dir_label")->textInteractionFlags() & Qt::TextSelectableByKeyboard);
  EXPECT_TRUE(label("binding_label")->textInteractionFlags() & Qt::TextSelectableByKeyboard);
}

}  // namespace
}  // namespace dl::desktop::test
