// Files that someone else put under a name the system reads or writes: the
// reads never wait and never take more than their bound, the writes never go
// through a link, and folders others can write to are told apart. The FIFOs,
// device links, sparse files and links are made here (POSIX).
#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "tests/platform/platform_fixtures.h"
#include "tests/support/hostile_files.h"

namespace dl::platform::test {
namespace {

using dl::test::ALL_HOSTILE;
using dl::test::Hostile;
using dl::test::hostile_name;
using dl::test::make_hostile;

// Sets up real FIFOs, device links, sparse files, symbolic links and wide-open folders in a
// temporary folder, then calls the platform layer on them and checks both the refusal and what is
// left on disk. The tests share no state: every one makes its own TempFolder. Refusals that arrive
// as exceptions go through failure_text_of, so they are compared as text with their error kind and
// number. Tests that set the umask to 0 put the old one back right after the calls under test,
// since the umask belongs to the whole process.
constexpr std::uint64_t MIB = 1 << 20;

// Gives the text of a thrown Failure, or a fixed phrase when the action returns, so a call that
// wrongly succeeds shows up as a text mismatch. Any other exception type passes through and fails
// the test by itself.
std::string failure_text_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.text();
  }
  return "no failure";
}

TEST(OutsideFiles, WhatIsNotASmallRegularFileIsRefusedWithoutWaitingOrReading) {
  TempFolder dir;
  for (const Hostile kind : ALL_HOSTILE) {
    // The kind's number goes into the name, so the files of all kinds can stand side by side in
    // one folder.
    const fs::path path = dir / (std::string("hostile-") + std::to_string(static_cast<int>(kind)));
    make_hostile(path, kind);
    const OutsideFile opened = open_outside_file(path, 4 * MIB);
    EXPECT_FALSE(opened.file) << hostile_name(kind);
    // The sparse file is a regular file, so its size is what rules it out: 1 GiB against a bound
    // of 4 MiB. The other kinds fail on their type, whatever size they report.
    EXPECT_EQ(opened.refusal, kind == Hostile::sparse_1_gib ? OutsideRefusal::too_large
                                                            : OutsideRefusal::not_regular_file)
        << hostile_name(kind);
    const std::string expected = "ValueError: " + path_to_utf8(path) +
                                 (kind == Hostile::sparse_1_gib ? " is larger than 4194304 bytes"
                                                                : " is not a regular file");
    // The throwing form must reach the same verdict as open_outside_file above. Its message gives
    // the bound in bytes: 4 * 1048576 = 4194304.
    EXPECT_EQ(failure_text_of([&] { read_outside_file(path, 4 * MIB); }), expected)
        << hostile_name(kind);
  }
}

TEST(OutsideFiles, RegularFilesAreReadWholeThroughLinksUnlessLinksAreRefused) {
  TempFolder dir;
  write_text(dir / "libraryfolders.vdf", "\"path\"\t\"/games\"\n");
  fs::create_symlink(dir / "libraryfolders.vdf", dir / "linked.vdf");
  EXPECT_EQ(read_outside_file(dir / "linked.vdf", 100), "\"path\"\t\"/games\"\n");
  // With false as the third argument the link itself is refused as not regular, although its
  // target is a regular file well within the bound.
  const OutsideFile linked = open_outside_file(dir / "linked.vdf", 100, false);
  EXPECT_EQ(linked.refusal, OutsideRefusal::not_regular_file);
  const OutsideFile plain = open_outside_file(dir / "libraryfolders.vdf", 100, false);
  ASSERT_EQ(plain.refusal, OutsideRefusal::none);
  // The text is 16 bytes: 6 for the quoted path, 1 tab, 8 for the quoted /games and 1 line feed.
  EXPECT_EQ(plain.size, 16u);
  // Exactly at the bound is within it; one byte less is not.
  EXPECT_EQ(read_outside_file(dir / "libraryfolders.vdf", 16).size(), 16u);
  EXPECT_EQ(failure_text_of([&] { read_outside_file(dir / "libraryfolders.vdf", 15); }),
            "ValueError: " + path_to_utf8(dir / "libraryfolders.vdf") + " is larger than 15 bytes");
  EXPECT_TRUE(failure_text_of([&] {
                read_outside_file(dir / "missing.vdf", 100);
              }).starts_with("FileNotFoundError: [Errno 2]"));
}

TEST(CreateNewFile, AnythingUnderTheNameIsLeftAloneAndRefused) {
  TempFolder dir;
  write_text(dir / "victim.txt", "the victim's own");
  fs::create_symlink(dir / "victim.txt", dir / "planted.tmp");
  // This link's target does not exist. A creation that followed the link would make nowhere.txt,
  // which is checked for after the loop.
  fs::create_symlink(dir / "nowhere.txt", dir / "dangling.tmp");
  write_text(dir / "taken.tmp", "taken");
  for (const char* name : {"planted.tmp", "dangling.tmp", "taken.tmp"}) {
    EXPECT_TRUE(failure_text_of([&] {
                  create_new_file(dir / name, {});
                }).starts_with("FileExistsError: [Errno 17]"))
        << name;
  }
  EXPECT_EQ(read_text(dir / "victim.txt"), "the victim's own");
  EXPECT_FALSE(fs::exists(dir / "nowhere.txt"));
  EXPECT_EQ(read_text(dir / "taken.tmp"), "taken");
  // The owner-only form is 0600 whatever the umask.
  const mode_t old_mask = ::umask(0);
  { File file = create_new_file(dir / "secret.tmp", {.owner_only = true}); }
  { File file = create_new_file(dir / "plain.tmp", {}); }
  ::umask(old_mask);
  // With the umask at 0 nothing is masked out of the requested modes. The plain file's 0666 proves
  // that, so the 0600 of the other must come from owner_only itself.
  struct stat info {};
  ASSERT_EQ(::stat((dir / "secret.tmp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "plain.tmp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST(WriteFileDurably, ALinkPlantedUnderTheOldTemporaryNameIsNeverWrittenThrough) {
  // A shared sticky folder where another user guessed the temporary's name.
  TempFolder dir;
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  write_text(dir / "victim.txt", "the victim's own");
  // A writer that opened the archive's name plus .tmp would follow this link and overwrite
  // victim.txt.
  fs::create_symlink(dir / "victim.txt", shared / "archive.json.tmp");
  // The first round creates archive.json and the second replaces it, so both the new and the
  // existing target are covered, the latter with owner_only.
  for (const DurableWrite how : {DurableWrite{}, DurableWrite{.owner_only = true}}) {
    write_file_durably(shared / "archive.json", "{}\n", how);
    EXPECT_EQ(read_text(shared / "archive.json"), "{}\n");
    EXPECT_EQ(read_text(dir / "victim.txt"), "the victim's own");
    // The planted link must still be there: the writer neither follows it, replaces it nor clears
    // it away.
    EXPECT_TRUE(fs::is_symlink(shared / "archive.json.tmp"));
  }
  // The exact listing also shows that the writer's own temporaries are gone after both rounds.
  EXPECT_EQ(folder_names(shared), (std::vector<std::string>{"archive.json", "archive.json.tmp"}));
}

TEST(WriteFileDurably, EachTemporaryHasARandomNameOfItsOwn) {
  TempFolder dir;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    fs::path temporary;
    // The call reports the name it chose through its last argument. The test removes none of these
    // files between rounds, so all twenty names must differ within one folder.
    File file = create_exclusive_temporary(dir / "t.json", {}, temporary);
    const std::string name = path_to_utf8(temporary.filename());
    EXPECT_EQ(name.size(), std::string("t.json.0123456789abcdef.tmp").size()) << name;
    EXPECT_TRUE(name.starts_with("t.json.") && name.ends_with(".tmp")) << name;
    // The random part starts after the 7 characters of "t.json." and is 16 lowercase hexadecimal
    // digits long, which with ".tmp" makes 7 + 16 + 4 = 27 characters.
    EXPECT_EQ(name.substr(7, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST(LogFiles, AppendOnlyToARegularFileOfTheirOwnNeverThroughALink) {
  TempFolder dir;
  write_text(dir / "victim.txt", "the victim's own");
  fs::create_symlink(dir / "victim.txt", dir / "watcher.log");
  // Errno 40 is ELOOP on Linux, the error of an open told not to follow a symbolic link in the
  // last part of the path.
  EXPECT_TRUE(failure_text_of([&] {
                open_log_for_appending(dir / "watcher.log");
              }).starts_with("OSError: [Errno 40]"));
  // Nothing reads from this FIFO, so a plain blocking open for writing would hang the test. Errno
  // 6 (ENXIO) is what a non-blocking one gets instead.
  dl::test::make_fifo(dir / "fifo.log");
  EXPECT_EQ(
      failure_text_of([&] { open_log_for_appending(dir / "fifo.log"); }),
      "OSError: [Errno 6] No such device or address: '" + path_to_utf8(dir / "fifo.log") + "'");
  // A started worker's output never reaches the victim either.
  EXPECT_THROW(spawn_detached(child({"print", "leaked"}), {dir.path(), dir / "watcher.log", {}}),
               Failure);
  EXPECT_EQ(read_text(dir / "victim.txt"), "the victim's own");
  {
    // The inner block closes the log before it is opened again, which also flushes the buffered
    // line. A second open that truncated would leave just "two".
    File log = open_log_for_appending(dir / "own.log");
    std::fputs("one\n", log.get());
  }
  {
    File log = open_log_for_appending(dir / "own.log");
    std::fputs("two\n", log.get());
  }
  EXPECT_EQ(read_text(dir / "own.log"), "one\ntwo\n");
}

TEST(PrivateFolders, NewFoldersAreTheOwnersAloneWhateverTheUmask) {
  TempFolder dir;
  fs::create_directories(dir / "kept");
  fs::permissions(dir / "kept",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Without a umask, a folder made with the usual default mode would come out as 0777, so a result
  // of 0700 shows that the mode was asked for.
  const mode_t old_mask = ::umask(0);
  create_private_folders(dir / "kept" / "DuskLedger" / "Recorder");
  ::umask(old_mask);
  // Both new levels are checked, because a mode given to the last folder alone would leave the one
  // between open.
  for (const char* folder : {"kept/DuskLedger", "kept/DuskLedger/Recorder"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / folder).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  struct stat kept {};
  ASSERT_EQ(::stat((dir / "kept").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0750u);  // an existing folder is left as it is
  write_text(dir / "file", "x");
  EXPECT_TRUE(failure_text_of([&] {
                create_private_folders(dir / "file");
              }).starts_with("NotADirectoryError"));
}

TEST(PrivateFolders, FoldersOthersCanWriteToAreNamedWithTheirReason) {
  TempFolder dir;
  // One parent and data folder pair with the expected finding. In open_folder, nullptr expects no
  // finding, an empty string expects the parent to be named, and any other text expects the data
  // folder.
  struct Case {
    const char* name;
    fs::perms parent;
    fs::perms data;
    const char* open_folder;  // relative to dir; nullptr: safe
    const char* reason;
  };
  const fs::perms mine = fs::perms::owner_all;
  const fs::perms everyone = fs::perms::all;
  const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
  // The sticky bit stops other users from renaming or deleting entries they do not own, so it is
  // enough for a parent. In the data folder itself others could still add files, so there 01777 is
  // refused like 0777.
  const Case cases[] = {
      {"private", mine, mine, nullptr, ""},
      {"readable by all", mine | fs::perms::others_read | fs::perms::others_exec,
       mine | fs::perms::others_read | fs::perms::others_exec, nullptr, ""},
      {"data folder 0777", mine, everyone, "Recorder", "is writable by other users"},
      {"sticky data folder", mine, sticky, "Recorder", "is writable by other users"},
      {"parent 0777", everyone, mine, "", "is writable by other users"},
      {"sticky parent", sticky, mine, nullptr, ""},
  };
  for (const Case& c : cases) {
    const fs::path parent = dir / c.name;
    const fs::path data = parent / "Recorder";
    fs::create_directories(data);
    // The modes are set after creation because the umask applies to new folders, while
    // fs::permissions sets exactly the bits given.
    fs::permissions(data, c.data);
    fs::permissions(parent, c.parent);
    const auto open = folder_open_to_others(data);
    if (c.open_folder == nullptr) {
      // The streamed part is evaluated only if the expectation fails, which is when open holds a
      // value that can be read.
      EXPECT_FALSE(open.has_value()) << c.name << ": " << open->folder;
    } else {
      ASSERT_TRUE(open.has_value()) << c.name;
      EXPECT_EQ(open->folder, std::string(c.open_folder).empty() ? parent : data) << c.name;
      EXPECT_EQ(open->reason, c.reason) << c.name;
    }
  }
  // A data folder not made yet is judged by the parents it will be made in.
  EXPECT_FALSE(folder_open_to_others(dir / "private" / "not yet" / "Recorder").has_value());
  // This relies on the folders the loop left behind: "not yet" does not exist, so the finding
  // names its existing parent, still 0777.
  EXPECT_EQ(folder_open_to_others(dir / "parent 0777" / "not yet")->folder, dir / "parent 0777");
}

TEST(PrivateFolders, AFolderMadeByAnotherUserIsRefusedEvenWhenClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder another user owns needs root";
  TempFolder dir;
  const fs::path data = dir / "Recorder";
  fs::create_directories(data);
  // With mode 0700 nobody else has write permission, so the owner is the one thing left to object
  // to.
  fs::permissions(data, fs::perms::owner_all);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);  // nobody
  const auto open = folder_open_to_others(data);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->folder, data);
  EXPECT_EQ(open->reason, "is owned by another user");
  // A parent owned by another user (not root) could be replaced by that user.
  const fs::path inside = data / "DuskLedger";
  fs::create_directories(inside);
  // The inner folder belongs to the running user, so the finding must come from looking further up
  // and must name the parent.
  EXPECT_EQ(folder_open_to_others(inside)->folder, data);
}

}  // namespace
}  // namespace dl::platform::test

#endif
