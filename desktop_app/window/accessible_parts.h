// How the window's own kinds of control present themselves to screen
// readers and the keyboard, beyond what Qt gives a plain button.
#pragma once

class QPushButton;

namespace dl::desktop {

// Installs, once per program, the accessible form of the navigation items
// (the buttons given to present_as_tab):
// each a page tab whose one action, press, shows its view, and whose
// "selected" state marks the view shown (never a checkbox to toggle).
void install_accessible_parts();

// Presents a navigation button as such a page tab.
void present_as_tab(QPushButton* button);

// Makes Enter and Return press the button while it has the keyboard, as Space does.
void press_on_return(QPushButton* button);

}  // namespace dl::desktop
