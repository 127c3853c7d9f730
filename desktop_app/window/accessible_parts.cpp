#include "desktop_app/window/accessible_parts.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPushButton>

namespace dl::desktop {
namespace {

// A navigation item as a page tab: pressed to show its view, selected while shown.
class NavigationTab : public QAccessibleWidget {
 public:
  explicit NavigationTab(QPushButton* button) : QAccessibleWidget(button, QAccessible::PageTab) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) return button()->text();
    return QAccessibleWidget::text(kind);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = false;
    state.checked = false;
    state.selectable = true;
    state.selected = button()->isChecked();
    return state;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) button()->click();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPushButton* button() const { return static_cast<QPushButton*>(object()); }
};

QAccessibleInterface* accessible_for(const QString&, QObject* object) {
  auto* button = qobject_cast<QPushButton*>(object);
  if (button != nullptr && button->property("navigation_tab").toBool()) {
    return new NavigationTab(button);
  }
  return nullptr;
}

class ReturnPresses : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->isAutoRepeat()) {
      return false;
    }
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button == nullptr || !button->isEnabled() || !button->isVisible()) return false;
    button->click();
    return true;
  }
};

}  // namespace

void install_accessible_parts() {
  static const bool installed = [] {
    QAccessible::installFactory(accessible_for);
    return true;
  }();
  (void)installed;
}

void present_as_tab(QPushButton* button) {
  button->setProperty("navigation_tab", true);
  // An interface made while the button was built (accessibility was already
  // listening) is a plain button's; drop it so the tab is made next time.
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(button)) {
    if (made->role() != QAccessible::PageTab) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
  }
}

void press_on_return(QPushButton* button) {
  // One filter for every button, owned by the application.
  static ReturnPresses* const presses = new ReturnPresses(QCoreApplication::instance());
  button->installEventFilter(presses);
}

}  // namespace dl::desktop
