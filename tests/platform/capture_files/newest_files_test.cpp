// The newest save and the newest terminal journal are chosen by their file
// times to the resolution the system keeps: two accounts that save within
// the same second are told apart on every system, as the game's player sees
// them (the later save is the run being played).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capture/save_files.h"

namespace dl {
namespace {

namespace fs = std::filesystem;

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("duskledger-newest-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const std::string& account, const std::string& name) {
    const fs::path file = root_ / "accounts" / account / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "{}";
    return file;
  }
  // Two files written a fifth of a second apart, the first whole second
  // left behind first, so that both fall in the same second as often as not.
  std::pair<fs::path, fs::path> written_apart(const std::string& name, const std::string& first,
                                              const std::string& second) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto into_second = now - std::chrono::duration_cast<std::chrono::seconds>(now);
    if (into_second > std::chrono::milliseconds(600)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000) - into_second +
                                  std::chrono::milliseconds(50));
    }
    const fs::path older = write(first, name);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const fs::path newer = write(second, name);
    return {older, newer};
  }

  fs::path root_;
};

TEST_F(Accounts, TheSaveWrittenAFifthOfASecondLaterIsTheNewest) {
  // Either account may be the later one: folder order must not decide.
  for (const auto& [first, second] : {std::pair{"alpha", "beta"}, std::pair{"gamma", "delta"}}) {
    const auto [older, newer] = written_apart("run_save.json", first, second);
    EXPECT_EQ(latest_save(root_), newer) << first << " then " << second;
    (void)older;
  }
}

TEST_F(Accounts, TheTerminalJournalWrittenAFifthOfASecondLaterIsTheNewest) {
  for (const auto& [first, second] : {std::pair{"alpha", "beta"}, std::pair{"gamma", "delta"}}) {
    const auto [older, newer] = written_apart("offline_journal.json", first, second);
    EXPECT_EQ(latest_offline_journal(root_), newer) << first << " then " << second;
    (void)older;
  }
}

}  // namespace
}  // namespace dl
