// Shared by the window tests: a scratch home with or without a stand-in Steam
// installation, the window opened on a scratch data directory, waiting on
// its event loop, and reading what its elements show.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QUrl>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop_app/window/recorder_desktop.h"
#include "tests/support/test_support.h"
#ifndef _WIN32
#include "tools/fake_service/fake_service.h"
#endif

namespace dl::desktop::test {

// Runs the window's event loop until `done` holds or `seconds` pass; returns
// whether it held.
bool wait_until(const std::function<bool()>& done, double seconds = 20);
// Runs the event loop for a while.
void pump(double seconds);

// A gate that background operations of the window pass through (the
// window's `background_started` seam): operations named in `held` wait until
// released; every operation's name is recorded.
class BackgroundGate {
 public:
  void hold(const std::string& operation);
  void release(const std::string& operation);
  void release_all();
  // Called on the background thread.
  void pass(std::string_view operation);
  bool waiting(const std::string& operation) const;
  int started(const std::string& operation) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  std::multiset<std::string> waiting_;
  std::multiset<std::string> started_;
};

// Addresses and folders the window asked the desktop to open (caught through
// QDesktopServices' URL handlers for https and file).
class OpenedUrls : public QObject {
  Q_OBJECT

 public:
  OpenedUrls();
  ~OpenedUrls() override;
  std::vector<QUrl> urls;

 public slots:
  // Called by QDesktopServices.
  void open(const QUrl& url) { urls.push_back(url); }
};

#ifndef _WIN32
// The loopback web service is a Linux program; the Windows build of these
// tests (under Wine) runs the tests that need none.
// The vendor's web service on loopback over HTTPS, with its throw-away
// authority trusted by this process (SSL_CERT_FILE) while it lives.
class LoopbackService {
 public:
  explicit LoopbackService(const std::filesystem::path& folder);
  ~LoopbackService();
  dl::fake::FakeService& operator*() { return *service_; }
  dl::fake::FakeService* operator->() { return service_.get(); }
  std::string base_url() const { return service_->url(""); }

 private:
  dl::fake::ServerIdentity identity_;
  std::unique_ptr<dl::fake::FakeService> service_;
};
#endif

class WindowTest : public ::testing::Test {
 protected:
  dl::test::ScratchDir scratch;
  std::filesystem::path home = scratch / "home";
  std::filesystem::path appdata = scratch / "appdata";
  std::filesystem::path data = scratch / "data";
  std::filesystem::path steam_root = home / ".local" / "share" / "Steam";
  std::shared_ptr<BackgroundGate> gate = std::make_shared<BackgroundGate>();
  std::unique_ptr<OpenedUrls> opened = std::make_unique<OpenedUrls>();
  std::unique_ptr<RecorderDesktop> window;

  void SetUp() override;
  void TearDown() override;

  // The stand-in game in the scratch home's Steam library; returns its folder.
  std::filesystem::path install_game();
  // The game userdata folder the watch worker reads (APPDATA layout).
  std::filesystem::path userdata() const;

  WindowOptions options() const;
  // Opens the window (shown at its initial size) and, unless told otherwise,
  // waits for the first discovery to be applied.
  RecorderDesktop& open(WindowOptions options, bool wait_for_discovery = true);
  RecorderDesktop& open() { return open(options()); }

  // Lets the window's short background work (its reads and writes, a stop,
  // an export) come back before a test looks: that work leaves the window's
  // thread, and what it shows arrives a moment later.
  void settle() const;

  template <typename W>
  W* find(const QString& name) const {
    settle();
    W* widget = window->findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << "no element named " << name.toStdString();
    return widget;
  }
  QLabel* label(const QString& name) const { return find<QLabel>(name); }
  QPushButton* button(const QString& name) const { return find<QPushButton>(name); }
  std::string text(const QString& name) const;
  std::string notice() const { return text("notice"); }
  // The role property that the style sheet colours by.
  std::string tone(const QString& name) const;
  std::string fill(const QString& name) const;
  // The colour the widget's text is drawn in, as #rrggbb.
  std::string drawn_text_color(QWidget* widget) const;
  // The colour inside a button or card, sampled from its drawing, as #rrggbb.
  std::string drawn_fill_color(QWidget* widget) const;
  // Makes the window the active one, so that it has the keyboard.
  void activate();
  void click(QPushButton* button);
  void click(const QString& name) { click(button(name)); }

  // Ends a watch worker that the window started, if one runs.
  void stop_recorded_worker();
};

}  // namespace dl::desktop::test
