// How fast the window's event loop answers while its slow actions run: a
// device registration and a browser handoff that the loopback service
// answers only after 2 s, and a first watcher start that copies a game
// folder of 1 GiB into the isolated runtime. A 5 ms timer ticks on the
// window's thread throughout; the longest wait beyond its interval is the
// event loop's answer time. Compared with the limit of 100 ms: exit status 1
// when any action exceeds it.
//
//   build/default/bin/window_responsiveness [--game-mib N]
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop_app/watcher_control.h"
#include "desktop_app/window/background_runner.h"
#include "desktop_app/window/palette.h"
#include "desktop_app/window/recorder_desktop.h"
#include "recorder/config.h"
#include "tools/fake_service/device_api.h"
#include "tools/fake_service/fake_service.h"
#include "tools/game_sim/steam_install.h"

namespace fs = std::filesystem;
using namespace dl::desktop;

namespace {

constexpr qint64 LIMIT_MS = 100;
constexpr int TICK_MS = 5;

// The longest gap between ticks of a timer on the window's thread, beyond the tick itself.
class LatencyProbe {
 public:
  LatencyProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(TICK_MS);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0) worst_ = std::max(worst_, now - last_ - qint64(TICK_MS) * 1000000);
      last_ = now;
    });
    clock_.start();
  }
  void start() {
    worst_ = 0;
    last_ = -1;
    timer_.start();
  }
  double stop_ms() {
    timer_.stop();
    return static_cast<double>(worst_) / 1e6;
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  qint64 worst_ = 0;
};

bool run_until(const std::function<bool()>& done, int seconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > seconds * 1000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// A sparse file: the copy reads and writes every byte of it.
void write_large_file(const fs::path& path, long long mib) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0 || ::ftruncate(fd, mib * 1024 * 1024) != 0) std::exit(2);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  long long game_mib = 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--game-mib") game_mib = std::atoll(argv[i + 1]);
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char pattern[] = "/tmp/dl-window-latency-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  ::setenv("APPDATA", (scratch / "appdata").c_str(), 1);
  ::setenv("LOCALAPPDATA", (scratch / "local").c_str(), 1);
  const fs::path game =
      dl::game_sim::write_steam_library(scratch / "home" / ".local" / "share" / "Steam");
  write_large_file(game / "data" / "content.pak", game_mib);

  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setFont(make_font(FontFamily::text, 13));
  const fs::path bin = dl::read_process_facts().program_dir();

  auto identity = dl::fake::make_server_identity(scratch / "ca.pem");
  dl::fake::FakeService service(identity);
  dl::fake::DeviceApi devices(service);
  service.start();
  ::setenv("SSL_CERT_FILE", identity.ca_file.c_str(), 1);
  devices.set_delay(dl::fake::DeviceOperation::register_device, 2.0);
  devices.set_delay(dl::fake::DeviceOperation::handoff, 2.0);

  WindowOptions options;
  options.config = dl::load_recorder_config(bin / dl::CONFIG_FILE_NAME);
  options.data_dir = scratch / "data";
  options.api_base_url = service.url("");
  options.website_url = "https://duskledger.example";
  options.worker_program = WorkerProgram{bin / "duskledger-recorder", bin};
  auto window = std::make_unique<RecorderDesktop>(options);
  window->show();
  if (!run_until([&] { return window->refresh_count() > 0; }, 30)) return 2;
  // Opened addresses go nowhere.
  dl::desktop::RecorderDesktop* shown = window.get();
  (void)shown;

  LatencyProbe probe;
  bool within = true;
  auto measure = [&](const char* name, const char* button_name) {
    probe.start();
    QElapsedTimer took;
    took.start();
    window->findChild<QPushButton*>(button_name)->click();
    // The press reads what it needs off the window's thread first; the action
    // has begun once it holds the busy flag, and ends when it lets go.
    const bool began = run_until([&] { return window->busy(); }, 30);
    const bool finished =
        began && run_until([&] { return !window->busy() && window->settled(); }, 300);
    const double worst = probe.stop_ms();
    std::printf("%-22s %8.0f ms   event loop answered within %6.1f ms   %s\n", name,
                static_cast<double>(took.elapsed()), worst,
                finished && worst <= LIMIT_MS ? "ok" : "OVER THE LIMIT");
    within = within && finished && worst <= static_cast<double>(LIMIT_MS);
  };
  std::printf("limit: the event loop answers within %lld ms\n", static_cast<long long>(LIMIT_MS));
  measure("registration", "sync_toggle_button");
  measure("browser handoff", "open_library_button");
  measure("watcher start", "record_button");

  if (const auto pid = read_pid(window->pid_file(), *options.worker_program))
    terminate_process_tree(*pid);
  window.reset();
  run_until([] { return BackgroundRunner::running() == 0; }, 30);
  service.stop();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return within ? 0 : 1;
}
