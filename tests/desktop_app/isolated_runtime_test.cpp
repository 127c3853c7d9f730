#include "desktop_app/isolated_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "failure/failure.h"
#include "recorder/config.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/steam_install.h"

namespace dl::desktop {
namespace {

using dl::test::failure_of;

namespace fs = std::filesystem;

// Tells a file left alone from one written anew with the same bytes, which a content check cannot
// do. Returns 0 when stat fails.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// Every file under a folder, relative, with its content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // The map sorts by relative path, so the order in which the disk lists entries does not affect a
  // comparison. Only files are recorded, so an empty folder goes unnoticed. A link to a file
  // counts as a file with its target's content.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[entry.path().lexically_relative(root).string()] = test::read_text(entry.path());
    }
  }
  return files;
}

class IsolatedCopyTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialized from it in declaration order.
  test::ScratchDir dir;
  fs::path data = dir / "data";
  fs::path game = dir / "Steam" / "steamapps" / "common" / "Quorvel Showdown";
  fs::path outside = dir / "outside";
  // Set by SetUp. target() and staging() dereference its steam_build, so neither may be called
  // before verification has succeeded.
  BuildResult build;

  void SetUp() override {
    game_sim::write_stand_in_game(game);
    build = verify_game(
        game, load_recorder_config(test::bin_dir() / CONFIG_FILE_NAME).supported_steam_builds);
    // A fatal failure here keeps the test body from running with an empty steam_build.
    ASSERT_TRUE(build.supported);
    fs::create_directories(data);
    // A file next to the data directory, not in it, which the link tests use to notice a deletion
    // that went through a link.
    test::write_text(outside / "precious.txt", "not ours\n");
  }

  fs::path target() const { return isolated_copy_dir(data, *build.steam_build); }
  fs::path staging() const { return staging_dir(data, *build.steam_build); }
  void expect_outside_untouched() const {
    EXPECT_EQ(test::read_text(outside / "precious.txt"), "not ours\n");
  }
};

TEST_F(IsolatedCopyTest, NamesOfTheCopyAndItsStagingFolder) {
  EXPECT_EQ(target(), data / "isolated-game-build-20251201");
  EXPECT_EQ(staging(), data / ".isolated-game-build-20251201-staging");
}

TEST_F(IsolatedCopyTest, FirstCopyHoldsTheWholeGameFolderWithTimesAndNoStagingLeft) {
  // Two days back, so a copy stamped with the current time could not pass the time check below.
  const auto old_time = fs::last_write_time(game / "quorvel_showdown.exe") - std::chrono::hours(48);
  fs::last_write_time(game / "quorvel_showdown.exe", old_time);
  // A link inside the game folder is copied as what it points to.
  fs::create_symlink(game / "data" / "readme.txt", game / "readme-link.txt");
  const fs::path copy = isolated_copy(data, game, build);
  EXPECT_EQ(copy, target());
  // The game's tree lists readme-link.txt with the content behind it, so the copy needs that name
  // and text too. The is_symlink check below then rules out a copied link.
  EXPECT_EQ(tree_of(copy), tree_of(game));
  EXPECT_EQ(fs::last_write_time(copy / "quorvel_showdown.exe"), old_time);
  EXPECT_FALSE(fs::is_symlink(copy / "readme-link.txt"));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(IsolatedCopyTest, MatchingCopyIsReusedAndAChangedOneIsReplaced) {
  isolated_copy(data, game, build);
  // This file is not part of the game. It marks this particular copy, and also shows that an extra
  // file does not make a copy count as changed.
  test::write_text(target() / "replay-scratch.txt", "left by the runner\n");
  const ino_t exe_inode = inode_of(target() / "quorvel_showdown.exe");
  // Second start: nothing copied, the copy stays as it is.
  EXPECT_EQ(isolated_copy(data, game, build), target());
  EXPECT_TRUE(fs::exists(target() / "replay-scratch.txt"));
  EXPECT_EQ(inode_of(target() / "quorvel_showdown.exe"), exe_inode);

  // The copy's executable changed: a fresh copy replaces the old one.
  test::write_text(target() / "quorvel_showdown.exe", "tampered\n");
  EXPECT_EQ(isolated_copy(data, game, build), target());
  // The marker is gone, so the whole folder was replaced and not just the damaged executable.
  EXPECT_FALSE(fs::exists(target() / "replay-scratch.txt"));
  EXPECT_EQ(tree_of(target()), tree_of(game));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(IsolatedCopyTest, LeftoverStagingFolderIsClearedAndTheCopyMadeAfresh) {
  // One leftover shares its name with a game file but has other content, and the next has no
  // counterpart in the game. The tree comparison fails if either one survives.
  test::write_text(staging() / "quorvel_showdown.exe", "half");
  test::write_text(staging() / "junk" / "left.bin", "from an interrupted copy");
  EXPECT_EQ(isolated_copy(data, game, build), target());
  EXPECT_EQ(tree_of(target()), tree_of(game));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(IsolatedCopyTest, StagingLinksThatLeadElsewhereAreRefusedAndNothingIsDeleted) {
  test::write_text(data / "keep-me" / "file.txt", "x");
  const fs::path targets[] = {outside, data / "keep-me"};  // outside; inside but without the prefix
  for (const fs::path& where : targets) {
    SCOPED_TRACE(where.string());
    // On the second pass this removes the link made by the first, not the folder it leads to. The
    // call below then replaces the changed copy, so both passes start alike.
    fs::remove_all(staging());
    isolated_copy(data, game, build);
    test::write_text(target() / "quorvel_showdown.pck", "changed\n");  // forces a new copy
    fs::create_directory_symlink(where, staging());
    EXPECT_EQ(failure_of([&] { isolated_copy(data, game, build); }),
              "RuntimeError: Refusing to replace an unexpected staging directory");
    expect_outside_untouched();
    EXPECT_TRUE(fs::exists(data / "keep-me" / "file.txt"));
    EXPECT_TRUE(fs::is_symlink(staging()));
    EXPECT_EQ(test::read_text(target() / "quorvel_showdown.pck"), "changed\n");  // old copy kept
  }
}

TEST_F(IsolatedCopyTest, TargetLinkLeadingOutsideIsRefusedAfterTheCopyAndNothingIsDeleted) {
  // The linked folder holds only precious.txt, so it does not match the build and a copy is made.
  // The refusal comes when that copy should take the link's place, which is why staging is
  // complete at the end.
  fs::create_directory_symlink(outside, target());
  EXPECT_EQ(failure_of([&] { isolated_copy(data, game, build); }),
            "RuntimeError: Refusing to replace an unexpected isolated directory");
  expect_outside_untouched();
  EXPECT_TRUE(fs::is_symlink(target()));
  EXPECT_EQ(tree_of(staging()), tree_of(game));  // the complete staging folder stays
}

TEST_F(IsolatedCopyTest, TargetLinkToThePlayersInstallationIsNeverUsedAsTheCopy) {
  // Its files hash to the build, but replays must not run in the player's folder.
  fs::create_directory_symlink(game, target());
  EXPECT_EQ(failure_of([&] { isolated_copy(data, game, build); }),
            "RuntimeError: Refusing to replace an unexpected isolated directory");
  // Both files still being there shows that the link was not followed to delete the game.
  EXPECT_TRUE(fs::exists(game / "quorvel_showdown.exe"));
  EXPECT_TRUE(fs::exists(game / "quorvel_showdown.pck"));
}

TEST_F(IsolatedCopyTest, LinksInsideTheDataDirectoryWithThePrefixAreReplacedLinkAndAll) {
  // A dangling staging link and a copy name that links to another build's
  // folder in the data directory both pass the check: they are removed.
  fs::create_directory_symlink(data / ".isolated-game-build-gone", staging());
  test::write_text(data / "isolated-game-build-1" / "old.txt", "old build");
  fs::create_directory_symlink(data / "isolated-game-build-1", target());
  EXPECT_EQ(isolated_copy(data, game, build), target());
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(tree_of(target()), tree_of(game));
  EXPECT_FALSE(fs::exists(data / "isolated-game-build-1"));
  // A plain exists() follows links and would report false for a dangling one. symlink_status looks
  // at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
}

TEST_F(IsolatedCopyTest, DataDirectoryReachedThroughALinkIsStillTheDataDirectory) {
  fs::create_directory_symlink(data, dir / "data-link");
  // The leftover makes the call clear a staging folder it reaches through the link, so the
  // location check has to cope with two spellings of one directory.
  test::write_text(staging() / "left.txt", "x");
  EXPECT_EQ(isolated_copy(dir / "data-link", game, build),
            dir / "data-link" / "isolated-game-build-20251201");
  EXPECT_EQ(tree_of(target()), tree_of(game));
}

TEST_F(IsolatedCopyTest, CopyErrorsListEveryFileAndKeepTheOldCopy) {
  isolated_copy(data, game, build);
  // Makes the old copy fail its check so that copying starts, and leaves a text by which the old
  // copy is recognized afterwards.
  test::write_text(target() / "quorvel_showdown.exe", "tampered\n");
  fs::create_symlink(dir / "nowhere", game / "dangling.dll");
  // A folder link back to the game's own root: following it would never end, so it has to come
  // back as an error for that one entry.
  fs::create_directory_symlink(game, game / "data" / "loop");
  const std::string failure = failure_of([&] { isolated_copy(data, game, build); });
  EXPECT_TRUE(failure.starts_with("OSError: Could not copy the game folder: ")) << failure;
  EXPECT_NE(failure.find("dangling.dll: "), std::string::npos) << failure;
  EXPECT_NE(failure.find("data/loop: "), std::string::npos) << failure;
  // Every other file was still copied into staging; the old copy is untouched.
  EXPECT_EQ(test::read_text(staging() / "quorvel_showdown.pck"),
            test::read_text(game / "quorvel_showdown.pck"));
  EXPECT_EQ(test::read_text(staging() / "data" / "readme.txt"),
            test::read_text(game / "data" / "readme.txt"));
  EXPECT_EQ(test::read_text(target() / "quorvel_showdown.exe"), "tampered\n");

  // Once the game folder is whole again, the next attempt clears staging and succeeds.
  fs::remove(game / "dangling.dll");
  // Removes only the link, not the game folder it points to.
  fs::remove(game / "data" / "loop");
  EXPECT_EQ(isolated_copy(data, game, build), target());
  EXPECT_EQ(tree_of(target()), tree_of(game));
}

TEST_F(IsolatedCopyTest, UnsupportedBuildIsRefusedBeforeAnythingIsTouched) {
  BuildResult unsupported = build;
  unsupported.supported = false;
  unsupported.steam_build.reset();
  // With the data directory gone beforehand, its absence at the end shows that the refusal came
  // before any folder was created.
  fs::remove_all(data);
  EXPECT_EQ(failure_of([&] { isolated_copy(data, game, unsupported); }),
            "RuntimeError: A supported Quorvel Showdown installation is required");
  EXPECT_FALSE(fs::exists(data));
}

}  // namespace
}  // namespace dl::desktop
