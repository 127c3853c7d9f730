// Contract of create_private_file and identify_files: a secret's file is new
// and its owner's alone; a file's identity changes with every write.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>

#include "tests/platform/platform_fixtures.h"

namespace dl::platform::test {
namespace {

// Checks two services on real files in temporary folders. Creating a private file must discard
// whatever holds the name, links included, and give access to the owner alone. Identifying files
// fills a vector with one entry per name, in the order of the names, and the tests compare entries
// taken before and after a change. Checks that rest on POSIX modes, links or change times are left
// out on Windows.
TEST(CreatePrivateFile, ReplacesWhateverWasLeftUnderTheName) {
  TempFolder dir;
  write_text(dir / "secret.tmp", "left by a crash");
  fs::permissions(dir / "secret.tmp", fs::perms::all);
  {
    File file = create_private_file(dir / "secret.tmp");
    std::fputs("new", file.get());
  }
  EXPECT_EQ(read_text(dir / "secret.tmp"), "new");
#ifndef _WIN32
  // A link left there is removed, not written through.
  write_text(dir / "elsewhere.txt", "untouched");
  fs::create_symlink(dir / "elsewhere.txt", dir / "link.tmp");
  {
    File file = create_private_file(dir / "link.tmp");
    std::fputs("secret", file.get());
  }
  EXPECT_FALSE(fs::is_symlink(dir / "link.tmp"));
  EXPECT_EQ(read_text(dir / "elsewhere.txt"), "untouched");
  EXPECT_EQ(read_text(dir / "link.tmp"), "secret");
#endif
}

#ifndef _WIN32
TEST(CreatePrivateFile, OnlyItsOwnerMayReadItWhateverTheUmask) {
  TempFolder dir;
  // The umask belongs to the whole process, so it is restored before the ASSERT below can leave
  // the test. With mask 0 nothing is taken away, so 0600 has to come from the creation itself.
  // With 0277 a plain creation would end as 0600 & ~0277 = 0400, so the mode has to be set
  // regardless of the mask.
  const mode_t old_mask = ::umask(0);
  { File file = create_private_file(dir / "a.tmp"); }
  ::umask(0277);  // a mask that would take the owner's write bit away
  { File file = create_private_file(dir / "b.tmp"); }
  ::umask(old_mask);
  for (const char* name : {"a.tmp", "b.tmp"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}
#endif

TEST(CreatePrivateFile, AMissingFolderFailsWithItsKind) {
  TempFolder dir;
  try {
    create_private_file(dir / "no-such-folder" / "secret.tmp");
    FAIL() << "created a file in a missing folder";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), "FileNotFoundError") << failure.text();
  }
}

TEST(IdentifyFiles, MissingFolderAndFilesReadAsNotExisting) {
  TempFolder dir;
  const std::vector<std::string> names{"day-1.json", "day-2.json"};
  // Starts with one stale entry for two names, so the call has to resize the vector and overwrite
  // what was in it. The second call below reuses the vector in the same way.
  std::vector<FileIdentity> identities{FileIdentity{true}};
  identify_files(dir / "missing", names, identities);
  ASSERT_EQ(identities.size(), 2u);
  EXPECT_FALSE(identities[0].exists);
  EXPECT_FALSE(identities[1].exists);

  write_text(dir / "day-2.json", "12345");
  identify_files(dir.path(), names, identities);
  EXPECT_FALSE(identities[0].exists);
  EXPECT_TRUE(identities[1].exists);
  EXPECT_EQ(identities[1].size, 5u);
  EXPECT_NE(identities[1].file_id, 0u);
  EXPECT_LE(identities[1].modified_ns, file_clock_now_ns());
  // The file was written a moment ago, so its time must lie within the last 60 seconds
  // (60'000'000'000 ns) of the file clock.
  EXPECT_GT(identities[1].modified_ns, file_clock_now_ns() - 60'000'000'000LL);
}

TEST(IdentifyFiles, AReplacementOrAnyWriteChangesTheIdentity) {
  TempFolder dir;
  const std::vector<std::string> names{"evidence.json"};
  write_text(dir / "evidence.json", "{\"level\": 3}");
  std::vector<FileIdentity> first, after;
  identify_files(dir.path(), names, first);

  // Same text and same size, so the file id has to tell the two apart. Both files exist at once
  // before the rename, so they cannot share an id.
  write_text(dir / "new.json", "{\"level\": 3}");
  fs::rename(dir / "new.json", dir / "evidence.json");
  identify_files(dir.path(), names, after);
  EXPECT_NE(after[0].file_id, first[0].file_id);

#ifndef _WIN32
  // Written in place with the same size, its old modification time put back:
  // the change time still moves.
  std::this_thread::sleep_for(20ms);
  identify_files(dir.path(), names, first);
  const auto modified = fs::last_write_time(dir / "evidence.json");
  {
    // Opening with in and out together neither truncates nor replaces the file, so the 12 new
    // bytes land on the 12 old ones and the id and size stay the same.
    std::ofstream out(dir / "evidence.json", std::ios::binary | std::ios::in | std::ios::out);
    out << "{\"level\": 4}";
  }
  fs::last_write_time(dir / "evidence.json", modified);
  identify_files(dir.path(), names, after);
  EXPECT_EQ(after[0].file_id, first[0].file_id);
  EXPECT_EQ(after[0].size, first[0].size);
  EXPECT_EQ(after[0].modified_ns, first[0].modified_ns);
  EXPECT_GT(after[0].changed_ns, first[0].changed_ns);
#endif
}

}  // namespace
}  // namespace dl::platform::test
