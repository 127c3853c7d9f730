// The cards of the Overview: each a widget built once, with its elements named
// for tests and tools, and one `apply` that shows a view value of
// status_texts.h. The cards decide nothing: their buttons are handed to the
// window, which connects them to the controller.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string>

#include "desktop_app/window/status_texts.h"

namespace dl::desktop {

// The status card: dot, title, detail and the record button.
class StatusCard : public QFrame {
 public:
  explicit StatusCard(QWidget* parent);
  // Text, dot and button colour of a runtime state; the button's enabled
  // state is left alone.
  void apply(const RuntimeView& view);
  QPushButton* record_button() const { return record_button_; }
  // CHOOSE GAME FOLDER…, shown while no supported game was found.
  QPushButton* choose_folder_button() const { return choose_folder_; }

 private:
  QLabel* dot_;
  QLabel* title_;
  QLabel* detail_;
  QLabel* problem_;  // what goes wrong while recording, hidden while all is well
  QPushButton* record_button_;
  QPushButton* choose_folder_;
};

// "LATEST SHOWDOWN": the newest Showdown's day, battles, status and identifier.
class LatestCard : public QFrame {
 public:
  explicit LatestCard(QWidget* parent);
  void apply(const LatestView& view);

 private:
  QLabel* title_;
  QLabel* detail_;
  QLabel* line_;  // when and how the newest Showdown went
};

// "WHAT GETS RECORDED": four fixed lines.
QFrame* make_recorded_card(QWidget* parent);

// The private-sync card with its two buttons.
class SyncCard : public QFrame {
 public:
  explicit SyncCard(QWidget* parent);
  // Elements that a view leaves unset keep what they show.
  void apply(const SyncView& view);
  QPushButton* toggle_button() const { return toggle_; }
  QPushButton* library_button() const { return library_; }
  QPushButton* copy_button() const { return copy_; }
  // SYNC NOW, shown while a pending upload has failed.
  QPushButton* sync_now_button() const { return sync_now_; }
  // The binding code shown, for COPY; empty while not connected.
  const std::string& binding_code() const { return binding_code_; }

 private:
  QLabel* title_;
  QLabel* detail_;
  QLabel* binding_;
  QLabel* problem_;  // uploads failing, hidden while they do not
  QPushButton* copy_;
  std::string binding_code_;
  QPushButton* toggle_;
  QPushButton* library_;
  QPushButton* sync_now_;
};

// The window's one message line.
class NoticeLine : public QLabel {
 public:
  explicit NoticeLine(QWidget* parent);
  // A notice without a tone keeps the line's colour; its advice (plain words
  // beside a technical line) goes to the advice line, which is hidden
  // without any.
  void apply(const Notice& notice);
  // The line under this one that says a failure in plain words; placed by
  // whoever places this line, named after it ("<name>_advice").
  QLabel* advice_line() const { return advice_; }

 private:
  QLabel* advice_;
};

// A label whose text may run longer than its place: it wraps at word breaks
// and fills its cell instead of being cut off.
QLabel* wrapping(QLabel* label);
// A problem line: hidden without a problem; else its words, with the
// technical text as tooltip and accessible description.
void show_problem(QLabel* label, const std::optional<ProblemView>& problem);
// A frame drawn as a card of a kind ("status", "wide", "item", "privacy").
QFrame* make_card(QWidget* parent, const QString& kind, const QString& object_name);
void style_as_card(QFrame* card, const QString& kind, const QString& object_name);
// A block without a fill of its own.
QWidget* make_transparent(QWidget* parent, const QString& object_name);

}  // namespace dl::desktop
