// Contract of the environment, known folders, executable path and registry.
#include "tests/platform/os_test_support.h"
#include "tests/platform/platform_fixtures.h"

namespace dl::platform::test {
namespace {

// Checks what the platform layer reports about its surroundings: environment variables, known
// folders, the running executable and registry values. The tests change real process state, so
// they put back or delete what they set. Absent things must read as an empty optional, not as an
// empty string or a failure. Where registry writes are unsupported, the registry test checks only
// that reads find nothing.
TEST(Environment, VariablesAreUtf8AndUnsetIsNothing) {
  set_env("DL_TEST_VARIABLE", "välue ✓");
  EXPECT_EQ(get_env("DL_TEST_VARIABLE"), "välue ✓");
  unset_env("DL_TEST_VARIABLE");
  EXPECT_EQ(get_env("DL_TEST_VARIABLE"), std::nullopt);
}

TEST(Environment, KnownFoldersFollowTheirVariables) {
  // The saved optionals keep "unset" apart from "set to empty", so the restore below can bring
  // back either state for later tests in this process.
  const auto saved_local = get_env("LOCALAPPDATA");
  const auto saved_roaming = get_env("APPDATA");
  set_env("LOCALAPPDATA", "/somewhere/lócal");
  set_env("APPDATA", "/somewhere/roaming");
  EXPECT_EQ(known_folder(KnownFolder::local_app_data), utf8_to_path("/somewhere/lócal"));
  EXPECT_EQ(known_folder(KnownFolder::roaming_app_data), utf8_to_path("/somewhere/roaming"));
  // The checks above are EXPECTs, which do not leave the test, so this restore runs even after a
  // mismatch.
  saved_local ? set_env("LOCALAPPDATA", *saved_local) : unset_env("LOCALAPPDATA");
  saved_roaming ? set_env("APPDATA", *saved_roaming) : unset_env("APPDATA");
  const auto home = known_folder(KnownFolder::home);
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(fs::is_directory(*home)) << path_to_utf8(*home);
}

TEST(Environment, TheRunningProgramAndItsArguments) {
  const fs::path self = executable_path();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(path_to_utf8(self.filename()), std::string("platform_tests") + EXECUTABLE_SUFFIX);
  EXPECT_TRUE(fs::is_regular_file(self));
  EXPECT_TRUE(fs::is_regular_file(child_program()));
}

TEST(Registry, PresentAndMissingValues) {
  // The random suffix keeps a value left by an earlier run from satisfying the reads below.
  const std::string key =
      "Software\\DuskLedgerPlatformTests\\Run" + std::to_string(std::random_device()());
  if (!set_registry_string(key, "InstallPath", "C:\\Games\\Stéam ✓")) {
    // No registry on this system: every read is nothing.
    EXPECT_EQ(
        read_registry_string(RegistryRoot::current_user, "Software\\Valve\\Steam", "SteamPath"),
        std::nullopt);
    EXPECT_EQ(
        read_registry_string(RegistryRoot::local_machine, "SOFTWARE\\Valve\\Steam", "InstallPath"),
        std::nullopt);
    return;
  }
  EXPECT_EQ(read_registry_string(RegistryRoot::current_user, key, "InstallPath"),
            "C:\\Games\\Stéam ✓");
  EXPECT_EQ(read_registry_string(RegistryRoot::current_user, key, "MissingValue"), std::nullopt);
  EXPECT_EQ(read_registry_string(RegistryRoot::current_user, key + "\\Missing", "InstallPath"),
            std::nullopt);
  // The value was written under the current user, so the same key under the local machine must not
  // show it.
  EXPECT_EQ(read_registry_string(RegistryRoot::local_machine, key, "InstallPath"), std::nullopt);
  // Deletes the parent key; the last read proves the random subkey went with it.
  delete_registry_key("Software\\DuskLedgerPlatformTests");
  EXPECT_EQ(read_registry_string(RegistryRoot::current_user, key, "InstallPath"), std::nullopt);
}

}  // namespace
}  // namespace dl::platform::test
