// Contract of the file services, UTF-8 paths and failures built from error codes.
#include "tests/platform/platform_fixtures.h"

namespace dl::platform::test {
namespace {

// The name mixes Latin letters, a symbol and Japanese, so a detour through a single-byte code page
// would lose part of it. It is checked three ways: as listed by the file system, as a way to reach
// the content, and as a plain conversion there and back.
TEST(Paths, Utf8TextAndPathsRoundTripThroughTheFileSystem) {
  TempFolder dir;
  const std::string name = "Grüße ✓ 日本.json";
  write_text(dir.path() / utf8_to_path(name), "content");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(path_to_utf8(entry.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{name});
  // Here the UTF-8 string goes straight to the folder's / operator, while the file was made
  // through utf8_to_path; both must name the same file.
  EXPECT_EQ(read_text(dir / name), "content");
  EXPECT_EQ(path_to_utf8(utf8_to_path(name)), name);
}

TEST(OpenFile, MissingFileFailsWithItsKindAndPath) {
  TempFolder dir;
  try {
    open_file(dir / "missing ✓.json", "rb");
    FAIL() << "opened a missing file";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError");
    // The closing quote belongs to the searched text: the path must stand quoted in the message,
    // with its non-ASCII letter still in UTF-8.
    EXPECT_NE(failure.message().find("missing ✓.json'"), std::string::npos) << failure.text();
  }
}

TEST(ReplaceFileDurably, PutsTheNewFileInPlaceOfTheOld) {
  TempFolder dir;
  write_text(dir / "target.json", "old");
  {
    // The inner block closes the stream before the rename, since Windows can refuse to rename a
    // file that is still open.
    File out = open_file(dir / "target.json.tmp", "wb");
    std::fputs("new", out.get());
    flush_to_disk(out.get());
  }
  replace_file_durably(dir / "target.json.tmp", dir / "target.json");
  EXPECT_EQ(read_text(dir / "target.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "target.json.tmp"));

  // Also where no target exists yet.
  write_text(dir / "fresh.tmp", "first");
  replace_file_durably(dir / "fresh.tmp", dir / "fresh.json");
  EXPECT_EQ(read_text(dir / "fresh.json"), "first");
}

// The failure must come before the old target is touched, so a caller who lost the new file still
// has the old content.
TEST(ReplaceFileDurably, AMissingSourceFailsAndLeavesTheTarget) {
  TempFolder dir;
  write_text(dir / "target.json", "old");
  try {
    replace_file_durably(dir / "missing.tmp", dir / "target.json");
    FAIL() << "replaced from a missing file";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError") << failure.text();
  }
  EXPECT_EQ(read_text(dir / "target.json"), "old");
}

// One row of the table in PortableErrorConditionsGetTheirKinds: a portable error condition and the
// kind name that failure_for must give it.
struct KindCase {
  std::errc error;
  const char* kind;
};

TEST(WriteFileDurably, WritesWholeFilesInEveryMode) {
  TempFolder dir;
  struct Case {
    const char* name;
    DurableWrite how;
  };
  for (const Case& c :
       {Case{"plain", {}}, Case{"private", {.owner_only = true}}, Case{"text", {.text = true}}}) {
    const fs::path target = dir.path() / "sub" / c.name / "file.json";
    // Neither sub nor the folder below it exists yet, so the first write has to make them. The
    // second write then meets an existing target and has to replace it.
    write_file_durably(target, "one\n", c.how);
    write_file_durably(target, "two\n", c.how);
    // Read in text mode, so the platform's line break reads as "\n" again.
    EXPECT_EQ(read_text(target), "two\n") << c.name;
    EXPECT_FALSE(fs::exists(target.string() + ".tmp")) << c.name;
  }
}

TEST(WriteFileDurably, AFailedWriteLeavesNeitherATemporaryNorAChangedTarget) {
  TempFolder dir;
  // A folder that holds a file cannot be replaced by a file: the write fails
  // at its last step, after the temporary was written whole.
  const fs::path target = dir.path() / "taken";
  fs::create_directories(target);
  write_text(target / "inside.txt", "kept");
  EXPECT_THROW(write_file_durably(target, "new"), Failure);
  // The whole listing is compared, so a leftover temporary shows up whatever its name is.
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_text(target / "inside.txt"), "kept");

  // A file under the name an older version used for its temporary is no
  // business of the write: it is neither opened nor removed.
  write_text(dir.path() / "file.json.tmp", "half writt");
  write_file_durably(dir.path() / "file.json", "whole");
  EXPECT_EQ(read_text(dir.path() / "file.json"), "whole");
  EXPECT_EQ(read_text(dir.path() / "file.json.tmp"), "half writt");
}

TEST(FileLock, OneHolderAtATimeUntilItIsReleasedOrItsProcessIsGone) {
  // A copy would make two owners of one lock, and it would be unclear whose end releases it; the
  // lock can only be moved.
  static_assert(!std::is_copy_constructible_v<FileLock>);
  TempFolder dir;
  const fs::path path = dir / "job.lock";
  {
    FileLock first = try_lock_file(path);
    ASSERT_TRUE(first);
    // Another opening, even in this process, finds it held.
    EXPECT_FALSE(try_lock_file(path));
    // Moving hands over the hold without a gap: first turns false, yet the lock stays taken until
    // moved goes out of scope at the end of the block.
    FileLock moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_FALSE(try_lock_file(path));
  }
  // The lock taken here is a temporary that ends with the statement, so the child started next
  // finds the file free.
  EXPECT_TRUE(try_lock_file(path));

  // A holder killed outright leaves the lock free.
  ChildProcess holder =
      spawn_detached(child({"lock", path_to_utf8(path), "60000"}), {dir.path(), {}, {}});
  const ProcessId pid = holder.pid();
  // The marker file tells that the child has the lock. Trying before it appears could win the lock
  // ahead of the child and fail the next check.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "job.lock.held"); }));
  EXPECT_FALSE(try_lock_file(path));
  EXPECT_TRUE(terminate_process_tree(pid, 0ms));
  EXPECT_TRUE(wait_until([&] { return !process_is_running(pid); }));
  // Polled, as the release may become visible a moment after the process is gone. The successful
  // try gives its lock back at once.
  EXPECT_TRUE(wait_until([&] { return static_cast<bool>(try_lock_file(path)); }));
  has_exited(holder);

  // A folder that does not exist fails with its kind.
  try {
    // Unlike write_file_durably, taking a lock does not make the folders above the file.
    try_lock_file(dir / "missing" / "x.lock");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError");
  }
}

TEST(FailureFor, PortableErrorConditionsGetTheirKinds) {
  const KindCase cases[] = {
      {std::errc::no_such_file_or_directory, "FileNotFoundError"},
      {std::errc::file_exists, "FileExistsError"},
      {std::errc::permission_denied, "PermissionError"},
      {std::errc::is_a_directory, "IsADirectoryError"},
      {std::errc::not_a_directory, "NotADirectoryError"},
      {std::errc::no_space_on_device, "OSError"},
  };
  for (const auto& [error, kind] : cases) {
    const Failure failure = failure_for(std::make_error_code(error), utf8_to_path("dir/fïle"));
    EXPECT_EQ(failure.kind(), kind);
    // The two checks leave out the separator between dir and the file name, because it can differ
    // between systems.
    EXPECT_NE(failure.message().find(": 'dir"), std::string::npos) << failure.text();
    // Counted in bytes, not letters: f, l, e and the quote take one each and ï takes two in UTF-8,
    // which makes 6.
    EXPECT_EQ(failure.message().substr(failure.message().size() - 6), "fïle'") << failure.text();
  }
  // Without a path the message must not carry an empty pair of quotes.
  EXPECT_EQ(
      failure_for(std::make_error_code(std::errc::no_such_file_or_directory)).message().find("'"),
      std::string::npos);
}

TEST(FailureFor, FileSystemErrorsOfThisSystemGetTheSameKinds) {
  TempFolder dir;
  std::error_code error;
  // Only the error code matters; the cast drops the returned size.
  static_cast<void>(fs::file_size(dir / "missing", error));
  ASSERT_TRUE(error);
  EXPECT_EQ(failure_for(error, dir / "missing").kind(), "FileNotFoundError");
  write_text(dir / "file", "x");
  fs::create_directories(dir / "file" / "below", error);
  ASSERT_TRUE(error);
  // Systems report a folder below a plain file with different codes, so this asks for OSError
  // through is() instead of comparing one exact kind name.
  EXPECT_TRUE(failure_for(error, dir / "file").is(kind::OSError));
}

// The list holds only addresses to refuse, as an accepted one would really be opened on the
// machine running the tests. The https address with a space shows that a check of the scheme alone
// is not enough.
TEST(Desktop, OnlyWebAddressesAndExistingFoldersAreHandedOver) {
  for (const std::string url :
       {"file:///etc/passwd", "javascript:alert(1)", "C:\\Windows\\notepad.exe",
        "https://example.invalid/a b", "ftp://example.invalid/", "https:/x"}) {
    try {
      open_url(url);
      ADD_FAILURE() << "handed over " << url;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), "ValueError") << url;
    }
  }
  TempFolder dir;
  write_text(dir / "file", "x");
  try {
    open_folder(dir / "missing");
    ADD_FAILURE() << "opened a missing folder";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError") << failure.text();
  }
  try {
    open_folder(dir / "file");
    ADD_FAILURE() << "opened a file as a folder";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "NotADirectoryError") << failure.text();
  }
}

// The same contract on every system (the POSIX-only cases with FIFOs,
// devices and links are in hostile_files_test.cpp).
TEST(OutsideFiles, FoldersAndFilesOverTheBoundAreRefusedAndOthersReadWhole) {
  TempFolder dir;
  write_text(dir / "manifest.acf", "0123456789");
  fs::create_directories(dir / "folder.acf");
  // The bound is inclusive: the file has 10 bytes, so 10 reads it whole and 9 is too_large.
  EXPECT_EQ(read_outside_file(dir / "manifest.acf", 10), "0123456789");
  // open_outside_file reports a refusal in its result, whereas read_outside_file throws it as a
  // ValueError.
  EXPECT_EQ(open_outside_file(dir / "manifest.acf", 9).refusal, OutsideRefusal::too_large);
  EXPECT_EQ(open_outside_file(dir / "folder.acf", 100).refusal, OutsideRefusal::not_regular_file);
  try {
    read_outside_file(dir / "folder.acf", 100);
    FAIL() << "read a folder";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.text(),
              "ValueError: " + path_to_utf8(dir / "folder.acf") + " is not a regular file");
  }
}

TEST(CreateNewFile, AnExistingNameIsRefusedAndLeftAsItWas) {
  TempFolder dir;
  write_text(dir / "taken.tmp", "taken");
  try {
    create_new_file(dir / "taken.tmp", {});
    FAIL() << "opened an existing file";
  } catch (const Failure& failure) {
    EXPECT_TRUE(failure.is(kind::FileExistsError)) << failure.text();
  }
  // An open that truncated the file before failing would show here as lost content.
  EXPECT_EQ(read_text(dir / "taken.tmp"), "taken");
  {
    // The block closes the stream, which writes out its buffer before the file is read back.
    File file = create_new_file(dir / "text.tmp", {.text = true});
    std::fputs("a\n", file.get());
  }
  EXPECT_EQ(read_text(dir / "text.tmp"), "a\n");
}

TEST(LogFiles, AppendingKeepsWhatWasThere) {
  TempFolder dir;
  for (const char* line : {"one\n", "two\n"}) {
    // Each round opens the log anew and closes it again; an open that truncated would leave only
    // the second line.
    File log = open_log_for_appending(dir / "watcher.log");
    std::fputs(line, log.get());
  }
  EXPECT_EQ(read_text(dir / "watcher.log"), "one\ntwo\n");
  fs::create_directories(dir / "folder.log");
  EXPECT_THROW(open_log_for_appending(dir / "folder.log"), Failure);
}

TEST(PrivateFolders, AFolderMadeHereIsNotOpenToOthers) {
  TempFolder dir;
  const fs::path data = dir.path() / "DuskLedger" / "Recorder";
  create_private_folders(data);
  EXPECT_TRUE(fs::is_directory(data));
  const auto open = folder_open_to_others(data);
  // The streamed part runs only when the expectation fails, that is when open holds a value, so an
  // empty optional is not dereferenced.
  EXPECT_FALSE(open.has_value()) << path_to_utf8(open->folder) << " " << open->reason;
  write_text(data / "file.txt", "x");  // the owner can use it
  EXPECT_EQ(read_text(data / "file.txt"), "x");
}

}  // namespace
}  // namespace dl::platform::test
