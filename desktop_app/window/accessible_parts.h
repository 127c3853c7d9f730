// How the window's own kinds of control present themselves to screen
// readers and the keyboard, beyond what Qt gives a plain button.
#pragma once

#include <QAccessible>

class QPushButton;
class QWidget;

namespace dl::desktop {

// Installs, once per program, the accessible form of the navigation items
// (the buttons given to present_as_tab):
// each a page tab whose one action, press, shows its view, and whose
// "selected" state marks the view shown (never a checkbox to toggle).
void install_accessible_parts();

// Presents a navigation button as such a page tab.
void present_as_tab(QPushButton* button);

// Presents a widget in a role of its own (a window, a named group, a heading,
// a list and its items, an alert): its name is its accessible name, or a
// label's text. Its children stay as they are.
void present_as(QWidget* widget, QAccessible::Role role);

// Presents a drawn bar as a progress bar: its value and range are the
// widget's properties "accessible_value" and "accessible_maximum" (numbers).
void present_as_progress(QWidget* widget);

// Every label under `root` whose object name ends in "_caption", and the
// views' eyebrows and titles, as headings.
void present_headings(QWidget* root);

// Makes Enter and Return press the button while it has the keyboard, as Space does.
void press_on_return(QPushButton* button);

}  // namespace dl::desktop
