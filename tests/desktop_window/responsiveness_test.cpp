// The window keeps answering while its slow work runs elsewhere: during a
// registration and a browser handoff that the service answers late, and a
// watcher start held in its background thread, clicks and timers on the
// window's thread are served and the action is still under way. (How fast
// the event loop answers is measured by bench/window_responsiveness.)
#include <QElapsedTimer>
#include <QTimer>

#include "tests/desktop_window/window_fixture.h"
#include "tools/fake_service/device_api.h"

namespace dl::desktop::test {
namespace {

using fake::DeviceOperation;

class ResponsivenessTest : public WindowTest {
 protected:
  LoopbackService service{scratch.path()};
  fake::DeviceApi devices{*service};

  // While `pending` holds, the window serves timers and clicks: a timer
  // scheduled from the event loop runs, and every navigation click shows its
  // view at once. Returns how many rounds were served before the action ended.
  int serve_while(const std::function<bool()>& pending, int rounds) {
    int served = 0;
    const char* keys[] = {"showdowns", "settings", "overview"};
    for (int round = 0; round < rounds && pending(); ++round) {
      bool fired = false;
      QTimer::singleShot(0, window.get(), [&fired] { fired = true; });
      EXPECT_TRUE(wait_until([&] { return fired; }, 5));
      const QString key = keys[round % 3];
      click("nav_buttons_" + key);
      EXPECT_EQ(window->current_view(), key);
      served += fired ? 1 : 0;
    }
    return served;
  }
};

TEST_F(ResponsivenessTest, ClicksAndTimersAreServedWhileSlowWorkRunsInTheBackground) {
  install_game();
  WindowOptions slow = options();
  slow.api_base_url = service.base_url();
  open(slow);

  // Registration: the service answers only after 4 s.
  devices.set_delay(DeviceOperation::register_device, 4.0);
  click("nav_buttons_overview");
  click("sync_toggle_button");
  EXPECT_EQ(serve_while([&] { return window->busy(); }, 20), 20);
  EXPECT_TRUE(window->busy());
  EXPECT_EQ(text("sync_toggle_button"), "CONNECTING\u2026");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  EXPECT_EQ(text("sync_title"), "PRIVATE SYNC ON");

  // Browser handoff: answered after 4 s.
  devices.set_delay(DeviceOperation::handoff, 4.0);
  click("nav_buttons_overview");
  click("open_library_button");
  EXPECT_EQ(serve_while([&] { return window->busy(); }, 20), 20);
  EXPECT_EQ(text("open_library_button"), "CONNECTING BROWSER\u2026");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 30));
  EXPECT_EQ(opened->urls.size(), 1u);

  // Watcher start: held on its background thread until released.
  gate->hold("start-watcher");
  click("nav_buttons_overview");
  click("record_button");
  EXPECT_EQ(serve_while([&] { return window->busy(); }, 20), 20);
  EXPECT_TRUE(gate->waiting("start-watcher"));
  // The periodic refresh keeps its cycle meanwhile.
  const int periodic = window->periodic_refresh_count();
  EXPECT_TRUE(wait_until([&] { return window->periodic_refresh_count() > periodic; }, 10));
  gate->release("start-watcher");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }, 60));
  EXPECT_EQ(window->runtime_state(), RuntimeState::recording);
}

}  // namespace
}  // namespace dl::desktop::test
