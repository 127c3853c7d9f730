// Drives the window's controller without a window: a screen that notes what
// it was asked to show, background work that waits in a queue until the test
// lets it come back, and operations whose answers the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_app/window/desktop_controller.h"
#include "desktop_app/window/journal_reads.h"

namespace dl::desktop::test {

// An empty field means the controller passed no value for it, which is different from passing an
// empty text or false.
struct ButtonChange {
  ActionButton button;
  std::optional<std::string> text;
  std::optional<bool> enabled;
};

class NotingScreen : public DesktopScreen {
 public:
  std::optional<RuntimeView> runtime;
  std::optional<LatestView> latest;
  std::optional<SyncView> sync;
  int latest_shown = 0;
  std::vector<std::optional<std::vector<ShowdownSummary>>> lists;
  std::vector<std::int64_t> totals;
  std::vector<ShowdownListState> listings;
  std::vector<ShowdownPageView> pages;
  int pages_closed = 0;
  std::vector<Notice> notices;
  std::vector<ToneText> update_lines;
  std::vector<ButtonChange> buttons;
  std::vector<std::string> questions;
  std::deque<bool> answers;  // the answers to the next questions; no answer: no
  // The save dialogs asked (title | suggested file | filter), and the files
  // picked in the next ones; no answer: cancelled.
  std::vector<std::string> save_questions;
  std::deque<std::filesystem::path> save_answers;
  std::vector<std::string> opened;
  // Given back by both open_folder and open_address after the target is noted, and it stays in
  // force until the test resets it.
  std::optional<Failure> open_failure;
  // Nothing here runs on its own; a test calls the stored function to let the delay pass.
  std::vector<std::pair<int, std::function<void()>>> timers;

  void show_runtime(const RuntimeView& view) override { runtime = view; }
  void show_latest(const LatestView& view) override {
    latest = view;
    ++latest_shown;
  }
  void show_sync(const SyncView& view) override { sync = view; }
  void show_showdowns(const ShowdownListState& state) override {
    lists.push_back(state.rows);
    totals.push_back(state.total);
    listings.push_back(state);
  }
  void show_showdown_page(const ShowdownPageView& view) override { pages.push_back(view); }
  void close_showdown_page() override { ++pages_closed; }
  void show_notice(const Notice& notice) override { notices.push_back(notice); }
  void show_update_line(const ToneText& line) override { update_lines.push_back(line); }
  void show_button(ActionButton button, const std::optional<std::string>& text,
                   std::optional<bool> enabled) override {
    buttons.push_back({button, text, enabled});
  }
  bool confirm(const std::string& title, const std::string& text) override {
    questions.push_back(title + " | " + text);
    if (answers.empty()) return false;
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
  }
  std::optional<std::filesystem::path> choose_save_file(const std::string& title,
                                                        const std::filesystem::path& suggested,
                                                        const std::string& filter) override {
    save_questions.push_back(title + " | " + suggested.string() + " | " + filter);
    if (save_answers.empty()) return std::nullopt;
    std::filesystem::path chosen = save_answers.front();
    save_answers.pop_front();
    return chosen;
  }
  std::optional<Failure> open_folder(const std::filesystem::path& folder) override {
    opened.push_back(folder.string());
    return open_failure;
  }
  std::optional<Failure> open_address(const std::string& address) override {
    opened.push_back(address);
    return open_failure;
  }
  void after(int delay_ms, std::function<void()> call) override {
    timers.emplace_back(delay_ms, std::move(call));
  }

  std::string last_notice() const { return notices.empty() ? "" : notices.back().text; }
  // Gives nullopt both when there is no notice and when the last one has no tone; check notices to
  // tell them apart.
  std::optional<std::string> last_tone() const {
    return notices.empty() ? std::nullopt : notices.back().tone;
  }
};

// Background work waits here, in order, until the test finishes it.
class QueuedTasks : public BackgroundTasks {
 public:
  std::deque<BackgroundTask> queue;

  // The work is not run here, so a test can look at the controller in the state between a press
  // and its answer.
  void run(BackgroundTask task) override { queue.push_back(std::move(task)); }

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const BackgroundTask& task : queue) result.push_back(task.name);
    return result;
  }
  bool has(const std::string& name) const {
    for (const BackgroundTask& task : queue)
      if (task.name == name) return true;
    return false;
  }
  // Runs the first queued task of that name as the runner would: its work,
  // then its step or its failure "on the window's thread". False when none waits.
  bool finish(const std::string& name) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->name != name) continue;
      // The task leaves the queue before it runs. Its work or step may queue more, which would
      // invalidate the iterator, and names() must not list a task that is already running.
      BackgroundTask task = std::move(*it);
      queue.erase(it);
      std::function<void()> step;
      try {
        // The step is called outside this try block, so an exception from the step reaches the
        // test instead of being reported as a failure of the work.
        step = task.work();
      } catch (...) {
        task.failed(caught_failure(std::current_exception()));
        return true;
      }
      step();
      return true;
    }
    ADD_FAILURE() << "no background task named " << name << " is waiting";
    return false;
  }
  // Finishes everything, also what the finished work queues in turn.
  void finish_all() {
    while (!queue.empty()) finish(queue.front().name);
  }
};

inline BuildResult supported_build() {
  BuildResult build;
  build.supported = true;
  build.steam_build = 20251201;
  build.exe_sha256 = std::string(64, 'a');
  build.pack_sha256 = std::string(64, 'b');
  return build;
}

// Leaves supported and steam_build at their defaults. Its digests use other letters than those of
// supported_build, so the two builds cannot be mistaken for each other.
inline BuildResult unknown_build() {
  BuildResult build;
  build.exe_sha256 = std::string(64, 'c');
  build.pack_sha256 = std::string(64, 'd');
  return build;
}

// Operations with answers the test sets, noting what was asked of them.
struct FakeOperations {
  DiscoveryResult discovery;
  RefreshFacts facts;
  std::vector<ShowdownSummary> showdowns;
  std::optional<Failure> showdowns_failure;
  std::int64_t showdown_total = 0;
  // The history as read_history answers it: `showdowns` as its rows (all of
  // them, paged 20 at a time by their position), unless a test gives a
  // listing of its own; the queries asked; the index's progress.
  std::function<HistoryListing(const HistoryQuery&)> history;
  std::vector<HistoryQuery> history_queries;
  HistoryIndexState index_state{0, 0};
  std::int64_t index_step = 0;  // Showdowns one index_history call builds
  std::vector<std::int64_t> index_calls;
  std::optional<Failure> index_failure;
  Json record;  // what read_showdown gives
  std::optional<Failure> record_failure;
  std::vector<std::string> read_records;
  std::optional<ProcessId> worker;
  std::optional<Failure> stop_failure;
  std::vector<ProcessId> stopped;
  std::vector<std::string> started_in;
  bool connected = false;
  bool sync_enabled = false;
  std::optional<Failure> service_failure;  // registration, handoff, revocation
  std::string handoff_address = "https://duskledger.example/connect/one-time";
  bool revoked = true;
  std::optional<Failure> credentials_failure;
  std::optional<Failure> forget_failure;
  int forgotten = 0;
  std::optional<Failure> export_failure;
  // The archives EXPORT AS… wrote: the Showdown and the file.
  std::vector<std::pair<std::string, std::filesystem::path>> exported_to;
  UpdateOutcome update;
  // What SYNC NOW's attempt answers, and how often it was asked.
  Json sync_now_result = Json::object({{"status", "uploaded"}});
  std::optional<Failure> sync_now_failure;
  int sync_now_calls = 0;

  // `showdowns` paged by position: the cursor is the index of the next row.
  HistoryListing listing_of(const HistoryQuery& query) const {
    HistoryListing listing;
    const std::size_t from = query.after ? std::stoul(*query.after) : 0;
    for (std::size_t i = from; i < showdowns.size() && i < from + std::size_t(query.limit); ++i) {
      listing.page.rows.push_back(history_row_of(showdowns[i]));
    }
    if (from + std::size_t(query.limit) < showdowns.size()) {
      listing.page.next = std::to_string(from + std::size_t(query.limit));
    }
    listing.page.total =
        std::max<std::int64_t>(showdown_total, static_cast<std::int64_t>(showdowns.size()));
    listing.page.matching = static_cast<std::int64_t>(showdowns.size());
    listing.state = index_state.total == 0
                        ? HistoryIndexState{listing.page.total, listing.page.total}
                        : index_state;
    return listing;
  }

  DesktopOperations operations() {
    DesktopOperations ops;
    ops.discover = [this]() { return discovery; };
    ops.read_facts = [this]() { return facts; };
    ops.read_sync = [this]() { return facts.sync; };
    ops.read_showdowns = [this]() {
      if (showdowns_failure) throw *showdowns_failure;
      return ShowdownListing{
          showdowns,
          std::max<std::int64_t>(showdown_total, static_cast<std::int64_t>(showdowns.size()))};
    };
    ops.read_history = [this](const HistoryQuery& query) {
      history_queries.push_back(query);
      if (showdowns_failure) throw *showdowns_failure;
      if (history) return history(query);
      return listing_of(query);
    };
    ops.index_history = [this](std::int64_t most) {
      index_calls.push_back(most);
      if (index_failure) throw *index_failure;
      index_state.indexed =
          std::min(index_state.total, index_state.indexed + std::min(most, index_step));
      return index_state;
    };
    ops.read_showdown = [this](const std::string& id) {
      read_records.push_back(id);
      if (record_failure) throw *record_failure;
      return record;
    };
    ops.find_worker = [this]() { return worker; };
    ops.stop_worker = [this](ProcessId pid) {
      if (stop_failure) throw *stop_failure;
      stopped.push_back(pid);
      worker.reset();
    };
    ops.start_worker = [this](const std::filesystem::path& game_dir, const BuildResult&) {
      started_in.push_back(game_dir.string());
      return ProcessId{4242};
    };
    ops.toggle_sync = [this]() {
      SyncToggle found{connected, sync_enabled};
      if (connected) sync_enabled = !sync_enabled;
      return found;
    };
    ops.register_device = [this]() {
      if (service_failure) throw *service_failure;
      connected = true;
      sync_enabled = true;
      return std::string("BIND-7788");
    };
    ops.request_handoff = [this]() {
      if (service_failure) throw *service_failure;
      return handoff_address;
    };
    ops.load_credentials = [this]() -> std::optional<private_sync::Credentials> {
      if (credentials_failure) throw *credentials_failure;
      if (!connected) return std::nullopt;
      return private_sync::Credentials{Json::object({{"bindingCode", "BIND-7788"}}), "token"};
    };
    ops.revoke_device = [this](const private_sync::Credentials&) {
      if (service_failure) throw *service_failure;
      return revoked;
    };
    ops.forget_locally = [this]() {
      ++forgotten;
      connected = false;
      if (forget_failure) throw *forget_failure;
    };
    ops.export_archive = [this](const std::string& id) {
      if (export_failure) throw *export_failure;
      return std::filesystem::path("/data/exports") / (id + ".duskledger.json");
    };
    ops.export_archive_to = [this](const std::string& id, const std::filesystem::path& output) {
      if (export_failure) throw *export_failure;
      exported_to.emplace_back(id, output);
    };
    ops.check_updates = [this]() { return update; };
    ops.exports_dir = "/data/exports";
    ops.sync_now = [this]() {
      ++sync_now_calls;
      if (sync_now_failure) throw *sync_now_failure;
      return sync_now_result;
    };
    return ops;
  }
};

// A controller over the fakes, as every controller test starts.
class ControllerFixture : public ::testing::Test {
 protected:
  FakeOperations fake;
  NotingScreen screen;
  QueuedTasks tasks;
  // Declared last, so it is built after the fake, screen and queue it works with and destroyed
  // before them.
  std::unique_ptr<DesktopController> controller =
      std::make_unique<DesktopController>(fake.operations(), screen, tasks);
};

}  // namespace dl::desktop::test
