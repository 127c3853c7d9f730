#include "desktop_app/window/accessible_parts.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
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

constexpr const char* ROLE_PROPERTY = "accessible_role";

// A widget in the role it was given; a label keeps its text as its name (its
// invisible break points left out).
class RoledWidget : public QAccessibleWidget {
 public:
  RoledWidget(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) {
      const QString named = widget()->accessibleName();
      if (!named.isEmpty()) return named;
      if (const auto* label = qobject_cast<const QLabel*>(widget())) {
        return QString(label->text()).remove(QChar(0x200B));
      }
      if (widget()->isWindow()) return widget()->windowTitle();
    }
    return QAccessibleWidget::text(kind);
  }
};

// A drawn bar as a progress bar with its value and range.
class ProgressWidget : public RoledWidget, public QAccessibleValueInterface {
 public:
  explicit ProgressWidget(QWidget* widget) : RoledWidget(widget, QAccessible::ProgressBar) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return RoledWidget::interface_cast(type);
  }
  QVariant currentValue() const override { return widget()->property("accessible_value"); }
  void setCurrentValue(const QVariant&) override {}  // shown, never set by the reader
  QVariant maximumValue() const override { return widget()->property("accessible_maximum"); }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }
};

QAccessibleInterface* accessible_for(const QString&, QObject* object) {
  auto* button = qobject_cast<QPushButton*>(object);
  if (button != nullptr && button->property("navigation_tab").toBool()) {
    return new NavigationTab(button);
  }
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  const QVariant role = widget->property(ROLE_PROPERTY);
  if (!role.isValid()) return nullptr;
  const auto as = static_cast<QAccessible::Role>(role.toInt());
  if (as == QAccessible::ProgressBar) return new ProgressWidget(widget);
  return new RoledWidget(widget, as);
}

// Drops an interface made before the widget had its role (accessibility was
// already listening while it was built), so the right one is made next time.
void forget_made(QWidget* widget, QAccessible::Role role) {
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget)) {
    if (made->role() != role) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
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

void present_as(QWidget* widget, QAccessible::Role role) {
  widget->setProperty(ROLE_PROPERTY, static_cast<int>(role));
  forget_made(widget, role);
}

void present_as_progress(QWidget* widget) { present_as(widget, QAccessible::ProgressBar); }

void present_headings(QWidget* root) {
  for (QLabel* label : root->findChildren<QLabel*>()) {
    const QString name = label->objectName();
    if (name.endsWith("_caption") || name == "eyebrow" || name == "title") {
      present_as(label, QAccessible::Heading);
    }
  }
}

void press_on_return(QPushButton* button) {
  // One filter for every button, owned by the application.
  static ReturnPresses* const presses = new ReturnPresses(QCoreApplication::instance());
  button->installEventFilter(presses);
}

}  // namespace dl::desktop
