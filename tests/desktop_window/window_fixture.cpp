/*
 * Runs the real desktop window inside a test while its surroundings are replaced: environment
 * folders, opened addresses, the network service and the start of background work. SetUp points
 * the environment at scratch folders, and only then may open() build a window from options().
 * Background operations pass a gate that the test's thread can hold and release. Reading and
 * clicking go through helpers that let the window settle, and all waiting ends in wait_until,
 * which keeps Qt's events running. TearDown opens the gate, stops the worker and closes the window
 * in that order.
 */
#include "tests/desktop_window/window_fixture.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QTest>
#include <QThread>
#include <QtGlobal>

#include "desktop_app/window/background_runner.h"
#include "platform/platform.h"
#include "recorder/config.h"
#include "tools/game_sim/steam_install.h"

namespace dl::desktop::test {

namespace fs = std::filesystem;

// Returns true once the condition holds and false when the time is up. It processes events itself,
// so it belongs on the thread that owns the window. At the limit the condition is asked once more,
// so a change made in the last round still counts.
bool wait_until(const std::function<bool()>& done, double seconds) {
  QElapsedTimer timer;
  timer.start();
  const auto limit = static_cast<qint64>(seconds * 1000);
  while (!done()) {
    if (timer.elapsed() > limit) return done();
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    // The short sleep keeps the loop from using a whole processor while nothing happens.
    QThread::msleep(2);
  }
  // What the change has already posted (widgets a layout shows later, the
  // layout itself) arrives before the test looks, as it would before the
  // player could: a busy machine may end the loop above in between.
  QCoreApplication::sendPostedEvents();
  return true;
}

// The condition never holds, so events are processed for the full time. The false result is
// expected and dropped.
void pump(double seconds) {
  wait_until([] { return false; }, seconds);
}

// ---- gate -----------------------------------------------------------------------

void BackgroundGate::hold(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Affects operations that reach the gate from now on, so a test must hold a name before it
  // starts the work. Nobody needs waking, since a new hold cannot let anyone through.
  held_.insert(operation);
}

void BackgroundGate::release(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.erase(operation);
  // All operations share one condition variable, so every waiter is woken and checks its own name
  // again.
  changed_.notify_all();
}

void BackgroundGate::release_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.clear();
  changed_.notify_all();
}

// Runs on the background thread at the start of an operation and blocks while its name is held.
// The mutex is given up only inside the wait, so a test sees a name as waiting only when that
// operation is really stopped here.
void BackgroundGate::pass(std::string_view operation) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string name(operation);
  started_.insert(name);
  waiting_.insert(name);
  changed_.wait(lock, [&] { return held_.count(name) == 0; });
  // Erasing through the iterator removes a single entry. Erasing by name would also remove other
  // operations waiting under the same name.
  waiting_.erase(waiting_.find(name));
}

bool BackgroundGate::waiting(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.count(operation) > 0;
}

// Counts the starts so far, finished ones included; entries are not taken out again.
int BackgroundGate::started(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(started_.count(operation));
}

// ---- opened addresses -----------------------------------------------------------

OpenedUrls::OpenedUrls() {
  // These handlers apply to the whole process: every https or file address opened through
  // QDesktopServices goes to this object's open slot. They must be removed before the object dies.
  QDesktopServices::setUrlHandler("https", this, "open");
  QDesktopServices::setUrlHandler("file", this, "open");
}

OpenedUrls::~OpenedUrls() {
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("file");
}

// ---- loopback service --------------------------------------------------------------

#ifndef _WIN32
LoopbackService::LoopbackService(const fs::path& folder)
    : identity_(dl::fake::make_server_identity(folder / "service-ca.pem")),
      service_(std::make_unique<dl::fake::FakeService>(identity_)) {
  // The variable names the certificate authority file made for this service, so it must be set
  // before the window makes its first TLS connection.
  service_->start();
  qputenv("SSL_CERT_FILE", QByteArray::fromStdString(identity_.ca_file.string()));
}

LoopbackService::~LoopbackService() {
  service_->stop();
  qunsetenv("SSL_CERT_FILE");
}
#endif

// ---- fixture ----------------------------------------------------------------------

void WindowTest::SetUp() {
  fs::create_directories(home);
  fs::create_directories(appdata);
  // Through Qt: the same call sets the environment on every system.
  qputenv("HOME", QByteArray::fromStdString(home.string()));
  qputenv("APPDATA", QByteArray::fromStdString(appdata.string()));
  qputenv("LOCALAPPDATA", QByteArray::fromStdString((scratch / "local").string()));
  // A value inherited from the user's session could lead outside the scratch folders.
  qunsetenv("XDG_DATA_HOME");
}

// The order matters. Held operations must be let go or the wait below would run out, and the
// worker is found through the window's pid file, so it is stopped before the window is destroyed.
void WindowTest::TearDown() {
  gate->release_all();
  stop_recorded_worker();
  window.reset();
  // Background work of this test ends before the next test changes the environment.
  EXPECT_TRUE(wait_until([] { return BackgroundRunner::running() == 0; }, 30));
  QApplication::processEvents();
}

fs::path WindowTest::install_game() { return game_sim::write_steam_library(steam_root); }

fs::path WindowTest::userdata() const {
  return appdata / "Godot" / "app_userdata" / "Quorvel Showdown";
}

WindowOptions WindowTest::options() const {
  WindowOptions options;
  options.config = load_recorder_config(dl::test::bin_dir() / CONFIG_FILE_NAME);
  options.data_dir = data;
  // Nothing is expected to listen here, so a test that needs the service has to put in its own
  // address.
  options.api_base_url = "https://127.0.0.1:9";
  options.website_url = "https://duskledger.example";
  options.bundled_manifest = dl::test::bin_dir() / "update-manifest.json";
  options.worker_program = WorkerProgram{
      dl::test::bin_dir() / (std::string("duskledger-recorder") + platform::EXECUTABLE_SUFFIX),
      dl::test::bin_dir()};
  // The callback keeps its own copy of the gate pointer instead of pointing to the fixture, since
  // background threads call it.
  options.background_started = [gate = gate](std::string_view operation) { gate->pass(operation); };
  return options;
}

RecorderDesktop& WindowTest::open(WindowOptions options, bool wait_for_discovery) {
  // The new window is built before an old one is destroyed. A test that must not have both at once
  // resets the window first.
  window = std::make_unique<RecorderDesktop>(std::move(options));
  window->show();
  if (wait_for_discovery) {
    // The first refresh ends the initial discovery. A test that wants to see the window before
    // that passes false.
    EXPECT_TRUE(wait_until([&] { return window->refresh_count() >= 1; }));
  }
  return *window;
}

// Does nothing without a window. Running out of time records a failure but does not end the test.
void WindowTest::settle() const {
  if (!window) return;
  EXPECT_TRUE(wait_until([&] { return window->settled(); }, 30));
}

// Looks for a label first and then for a button. An unknown name is reported as a failure and
// gives an empty text, so the test can go on.
std::string WindowTest::text(const QString& name) const {
  settle();
  if (auto* widget = window->findChild<QLabel*>(name)) return widget->text().toStdString();
  if (auto* widget = window->findChild<QPushButton*>(name)) return widget->text().toStdString();
  ADD_FAILURE() << "no label or button named " << name.toStdString();
  return {};
}

// Reads the tone property the window has set, not the colour drawn; drawn_text_color and
// drawn_fill_color look at the result.
std::string WindowTest::tone(const QString& name) const {
  settle();
  return window->findChild<QWidget*>(name)->property("tone").toString().toStdString();
}

std::string WindowTest::fill(const QString& name) const {
  settle();
  return window->findChild<QWidget*>(name)->property("fill").toString().toStdString();
}

std::string WindowTest::drawn_text_color(QWidget* widget) const {
  settle();
  // Style rules may not have reached the palette before the widget is polished.
  widget->ensurePolished();
  return widget->palette().color(widget->foregroundRole()).name().toStdString();
}

std::string WindowTest::drawn_fill_color(QWidget* widget) const {
  settle();
  // Drawn as part of the whole window, so that a transparent element shows
  // what lies behind it.
  const QRect area(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
  const QImage image = window->grab(area).toImage();
  // Samples near the left edge at half height, to meet the fill and not the centred text. An image
  // 40 pixels high is read at (8, 20).
  return image.pixelColor(8, image.height() / 2).name().toStdString();
}

void WindowTest::activate() {
  window->activateWindow();
  QApplication::setActiveWindow(window.get());
  EXPECT_TRUE(wait_until([&] { return window->isActiveWindow(); }, 5));
}

void WindowTest::click(QPushButton* button) {
  ASSERT_NE(button, nullptr);
  // A real mouse event is sent, so a disabled button does not react, as for a player.
  QTest::mouseClick(button, Qt::LeftButton);
  settle();
}

void WindowTest::stop_recorded_worker() {
  if (!window) return;
  if (const auto pid = read_pid(window->pid_file(), *options().worker_program)) {
    // Ending the process may throw, for example when it is already gone. The error is swallowed so
    // that TearDown still closes the window.
    try {
      terminate_process_tree(*pid);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace dl::desktop::test
