/*
 * Checks how Steam folders, the game, its user data and its build are worked out from environment
 * variables and files on disk. Most tests lay out real folders, links and manifests under a
 * scratch directory or a fake home, then compare the returned paths, results or failure text. The
 * roots lead to libraries, a library to the game folder, and that folder's two files to digests
 * matched against the configured builds; user data is traced from the game folder back through its
 * library's manifest. Variables and files have to be in place before the call under test. The last
 * part puts FIFOs, device links and oversized files where ordinary ones belong.
 */
#include "desktop_app/discovery.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/digest.h"
#include "failure/failure.h"
#include "platform/platform.h"
#include "recorder/config.h"
#include "tests/desktop_app/fake_home.h"
#include "tests/support/hostile_files.h"
#include "tests/support/test_support.h"
#include "tools/game_sim/steam_install.h"

namespace dl::desktop {
namespace {

using dl::test::failure_of;

namespace fs = std::filesystem;
using game_sim::SteamLibraryOptions;
using game_sim::write_library_folders;
using game_sim::write_steam_library;

// Loads the configuration that lies beside the test binaries, so the build checks run against that
// list of builds and not a copy written into the tests.
RecorderConfig shipped_config() { return load_recorder_config(test::bin_dir() / CONFIG_FILE_NAME); }

// --- Path comparison -------------------------------------------------------------

TEST(PathComparison, WindowsRulesIgnoreSeparatorKindRepeatsTrailingSeparatorsAndCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"c:/program files (x86)/steam", "C:\\Program Files (x86)\\Steam", true},
      {"C:\\Steam\\", "c:/steam", true},
      {"D:\\\\SteamLibrary", "d:\\steamlibrary", true},
      {"E://Games//Steam//", "e:\\games\\steam", true},
      {"C:\\Steam", "D:\\Steam", false},
      {"C:\\Steam", "C:\\Steam2", false},
      {"C:\\Program Files\\Steam", "C:\\Program Files (x86)\\Steam", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b, PathRules::windows), c.same) << c.a << " vs " << c.b;
  }
}

TEST(PathComparison, PosixRulesResolveLinksAndKeepCase) {
  test::ScratchDir dir;
  fs::create_directories(dir / "Steam");
  // Two folders that differ only in case need a case-sensitive file system. Here they are truly
  // different, so the last check on existing paths must say no.
  fs::create_directories(dir / "steam");
  fs::create_directory_symlink(dir / "Steam", dir / "link");
  EXPECT_TRUE(same_path(dir / "link", dir / "Steam", PathRules::posix));
  EXPECT_TRUE(same_path(dir.path().string() + "//Steam/", dir / "Steam", PathRules::posix));
  // The folder "x" does not exist, yet "x/.." still has to cancel out before the comparison.
  EXPECT_TRUE(same_path(dir / "x" / ".." / "Steam", dir / "Steam", PathRules::posix));
  EXPECT_FALSE(same_path(dir / "steam", dir / "Steam", PathRules::posix));
  // Paths that do not exist compare as written, made absolute.
  EXPECT_TRUE(
      same_path(dir / "missing" / "a", dir.path().string() + "/missing//a/", PathRules::posix));
}

// --- Places --------------------------------------------------------------------------

TEST(Places, DataDirectoryFollowsLocalAppDataThenXdgThenHome) {
  test::FakeHome fake;
  const fs::path tail = fs::path("DuskLedger") / "Recorder";
  EXPECT_EQ(local_data_dir(), fake.home / ".local" / "share" / tail);
  fake.env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  EXPECT_EQ(local_data_dir(), fake.home / ".local" / "share" / tail);
  fake.env.set("XDG_DATA_HOME", (fake.scratch / "xdg").string());
  EXPECT_EQ(local_data_dir(), fake.scratch / "xdg" / tail);
  fake.env.set("LOCALAPPDATA", "");  // empty: as if unset
  EXPECT_EQ(local_data_dir(), fake.scratch / "xdg" / tail);
  fake.env.set("LOCALAPPDATA", (fake.scratch / "local").string());
  EXPECT_EQ(local_data_dir(), fake.scratch / "local" / tail);
  // Asking for the place must not create it; a caller that writes there has to make the folder
  // itself.
  EXPECT_FALSE(fs::exists(fake.scratch / "local"));  // not created
}

TEST(Places, DataDirectoryWithoutAnyBaseFails) {
  test::FakeHome fake;
  // The fake home starts without the two other variables, so removing HOME leaves no base to build
  // on. That is reported as a failure and not as a relative or empty path.
  fake.env.clear("HOME");
  EXPECT_EQ(failure_of([] { local_data_dir(); }), "RuntimeError: HOME is unavailable");
}

class UserdataTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, and the two paths below are built from
  // this one, so it has to stay first.
  test::FakeHome fake;
  fs::path library = fake.scratch / "library";
  fs::path native = fake.home / ".local" / "share" / "godot" / "app_userdata" / "Quorvel Showdown";
};

TEST_F(UserdataTest, ProtonPrefixOfTheGamesLibrary) {
  SteamLibraryOptions options;
  // The prefix has to be asked for: a library written with default options has none, which the
  // test of the native place relies on.
  options.with_proton_prefix = true;
  const fs::path game = write_steam_library(library, options);
  EXPECT_EQ(userdata_dir(game), game_sim::proton_userdata(library));
  // A path ending in a slash has an empty last component, so its folder name could not be matched
  // with the manifest unless the slash is dropped first.
  EXPECT_EQ(proton_userdata_dir(game.string() + "/"), game_sim::proton_userdata(library));
}

TEST_F(UserdataTest, AppDataWinsOverThePrefix) {
  SteamLibraryOptions options;
  options.with_proton_prefix = true;
  const fs::path game = write_steam_library(library, options);
  // The prefix exists as well, so both places are possible answers and the result shows which one
  // wins.
  fake.env.set("APPDATA", (fake.scratch / "roaming").string());
  EXPECT_EQ(userdata_dir(game),
            fake.scratch / "roaming" / "Godot" / "app_userdata" / "Quorvel Showdown");
}

TEST_F(UserdataTest, NativeGodotPlaceWhenThereIsNoPrefix) {
  // No prefix yet (the game never ran through Proton), no manifest, no game folder.
  const fs::path game = write_steam_library(library);
  EXPECT_EQ(userdata_dir(game), native);
  SteamLibraryOptions no_manifest;
  no_manifest.with_manifest = false;
  // This library does have a prefix, but without a manifest nothing links the game folder to an
  // app id, so the prefix cannot be chosen and the native place is used.
  no_manifest.with_proton_prefix = true;
  const fs::path other = write_steam_library(fake.scratch / "other", no_manifest);
  EXPECT_EQ(userdata_dir(other), native);
  EXPECT_EQ(userdata_dir(), native);
  // The native place also moves with XDG_DATA_HOME, keeping the same folders below it.
  fake.env.set("XDG_DATA_HOME", (fake.scratch / "xdg").string());
  EXPECT_EQ(userdata_dir(), fake.scratch / "xdg" / "godot" / "app_userdata" / "Quorvel Showdown");
}

TEST_F(UserdataTest, ManifestMustNameTheGameFolderExactlyAndHoldADigitAppId) {
  const fs::path steamapps = library / "steamapps";
  const fs::path game = steamapps / "common" / "Quorvel Showdown";
  test::write_text(game / "quorvel_showdown.exe", "x");
  for (const char* id : {"111", "222", "333"}) {
    // Every candidate id gets an existing prefix. A wrongly accepted manifest would then return
    // its own path and be caught, instead of being passed over for lack of a folder.
    fs::create_directories(steamapps / "compatdata" / id / "pfx");
  }
  // The ".." leads out of compatdata, so this makes a real "escape" folder with a prefix beside
  // it. The app id "../escape" would therefore resolve, and only the rule that an id consists of
  // digits turns it away.
  fs::create_directories(steamapps / "compatdata" / ".." / "escape" / "pfx");
  // Another spelling of the folder, an app id that would leave compatdata, a
  // manifest with broken bytes, then the real one.
  test::write_text(
      steamapps / "appmanifest_111.acf",
      "\"AppState\"\n{\n\t\"appid\"\t\t\"111\"\n\t\"installdir\"\t\t\"quorvel showdown\"\n}\n");
  test::write_text(steamapps / "appmanifest_150.acf",
                   "\"AppState\"\n{\n\t\"appid\"\t\t\"../escape\"\n\t\"installdir\"\t\t\"Quorvel "
                   "Showdown\"\n}\n");
  // The text breaks off inside a key and ends in bytes that are not valid UTF-8. It must be passed
  // over without ending the search.
  test::write_text(steamapps / "appmanifest_180.acf",
                   std::string("\"AppState\"\n{\n\t\"appid\xff\xfe"));
  // Keys are matched without regard to case, here "AppID" and "InstallDir". The nested
  // "installdir" with the value "elsewhere" belongs to an inner block and must not be taken for
  // the manifest's own.
  test::write_text(
      steamapps / "appmanifest_222.acf",
      "\"AppState\"\n{\n\t\"AppID\"\t\t\"222\"\n\t\"UserConfig\"\n\t{\n\t\t\"installdir\"\t\t"
      "\"elsewhere\"\n\t}\n\t\"InstallDir\"\t\t\"Quorvel Showdown\"\n}\n");
  // This manifest is right as well, so the order decides: 222 comes before 333 and the first match
  // wins.
  test::write_text(
      steamapps / "appmanifest_333.acf",
      "\"AppState\"\n{\n\t\"appid\"\t\t\"333\"\n\t\"installdir\"\t\t\"Quorvel Showdown\"\n}\n");
  const auto found = proton_userdata_dir(game);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, game_sim::proton_userdata(library, "222"));
}

TEST(Places, BundledFilesSitBesideTheExecutable) {
  // The place is tied to the running executable and not to the current directory, so it does not
  // depend on where the program was started.
  EXPECT_EQ(bundled_path("update-manifest.json"),
            platform::executable_path().parent_path() / "update-manifest.json");
}

// --- Steam roots -----------------------------------------------------------------------

TEST(LibraryList, FourthQuotedPieceOfPathLinesWithBackslashesHalved) {
  test::ScratchDir dir;
  test::write_text(
      dir / "libraryfolders.vdf",
      "\"libraryfolders\"\n{\n"
      "\t\"0\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t}\n"
      "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"/mnt/games/Steam\"\n\t\t\"label\"\t\t\"x\"\n\t}\n"
      "\t\"path\"\t\t/no/quotes\n"                        // fewer than four pieces
      "\t\"Path\"\t\t\"/other/spelling\"\n"               // not "path"
      "\t\"pathology\"\t\t\"/not/a/path\"\n"              // not "path" either
      "\"contentid\"\t\"5\"\t\"path\"\t\"/odd/place\"\n"  // "path" anywhere: fourth piece
      "\t\t\"path\"\t\t\"/bad\xff/bytes\"\r\n");          // undecodable byte dropped
  // A line is cut at its quotation marks and the fourth piece is the folder: in a normal line
  // these are the indent, "path", the gap and the value. The "contentid" line also contains
  // "path", but its fourth piece is "5", which is why that odd entry is expected.
  const auto folders = library_folders(dir / "libraryfolders.vdf");
  const std::vector<fs::path> expected{"D:\\SteamLibrary", "/mnt/games/Steam", "5", "/bad/bytes"};
  EXPECT_EQ(folders, expected);
  // A list that is missing, or that is a folder, gives no entries and no failure, so one broken
  // installation does not end the search.
  EXPECT_TRUE(library_folders(dir / "missing.vdf").empty());
  fs::create_directory(dir / "folder.vdf");
  EXPECT_TRUE(library_folders(dir / "folder.vdf").empty());
}

class SteamRootsTest : public ::testing::Test {
 protected:
  test::FakeHome fake;
};

TEST_F(SteamRootsTest, LinkedRootsAreOneRootListedOnceAtTheFirstPosition) {
  fs::create_directories(fake.steam());
  // Both links lead to the same folder. The root is expected under the first link's own path and
  // not its target, because the spelling seen first is the one kept.
  fake.link_dot_steam("steam", fake.steam());
  fake.link_dot_steam("root", fake.steam());
  fs::create_directories(fake.flatpak_steam());
  const std::vector<fs::path> expected{fake.home / ".steam" / "steam", fake.flatpak_steam()};
  EXPECT_EQ(steam_roots(), expected);
}

TEST_F(SteamRootsTest, LibrariesFollowTheRootThatNamesThemEachOnce) {
  const fs::path second = fake.scratch / "games" / "SteamLibrary";
  const fs::path third = fake.scratch / "more" / "Library";
  fs::create_directories(second);
  fs::create_directories(third);
  fs::create_directories(fake.flatpak_steam());
  // The main folder lists itself again (in another spelling) and two libraries;
  // ~/.steam/root reaches the same list again.
  write_library_folders(fake.steam(),
                        {fake.steam().string() + "/", second, fake.scratch / "gone", third});
  fake.link_dot_steam("root", fake.steam());
  // The Flatpak installation names the second library too.
  write_library_folders(fake.flatpak_steam(), {fake.flatpak_steam(), second});
  // The order is part of the result: a root, then the libraries it names, then the next root. The
  // Flatpak list names the second library again, but it keeps its earlier place.
  const std::vector<fs::path> expected{fake.home / ".steam" / "root", second, third,
                                       fake.flatpak_steam()};
  EXPECT_EQ(steam_roots(), expected);
}

TEST_F(SteamRootsTest, NothingWithoutHomeOrSteam) {
  EXPECT_TRUE(steam_roots().empty());
  // Without HOME the search finds nothing and does not fail, unlike the data directory, which has
  // to have a base.
  fake.env.clear("HOME");
  EXPECT_TRUE(steam_roots().empty());
}

TEST(SteamRootWalk, WindowsRulesTakeCaseAndSeparatorSpellingsAsOneRoot) {
  // Two spellings of one folder, as a registry value and a fixed folder would
  // give them; under the Windows rules they are one root, kept as first seen.
  test::ScratchDir dir;
  fs::create_directories(dir / "Program Files (x86)" / "Steam");
  fs::create_directories(dir / "program files (x86)" /
                         "steam");  // a case-sensitive file system has both
  // The doubled and trailing separators are deliberate: the expected root is this exact text, so a
  // result that was tidied up would not pass.
  const fs::path first = dir.path().string() + "/program files (x86)//steam/";
  const std::vector<fs::path> candidates{first, dir / "Program Files (x86)" / "Steam"};
  EXPECT_EQ(collect_steam_roots(candidates, PathRules::windows), std::vector<fs::path>{first});
  // Under the POSIX rules case counts, so the same two candidates are two existing folders and
  // both remain.
  EXPECT_EQ(collect_steam_roots(candidates, PathRules::posix).size(), 2u);
}

TEST(SteamRootWalk, LeadingTildeIsTheHomeFolder) {
  test::FakeHome fake;
  fs::create_directories(fake.home / "Steam");
  // Only a tilde followed by a separator stands for the home folder. "~Steam" is not expanded into
  // one, and it adds no root.
  EXPECT_EQ(collect_steam_roots({"~/Steam", "~Steam"}), std::vector<fs::path>{fake.home / "Steam"});
}

// --- The game ------------------------------------------------------------------------

TEST_F(SteamRootsTest, FindGameSkipsAFolderWithoutItsPack) {
  const fs::path first = fake.scratch / "first";
  const fs::path second = fake.scratch / "second";
  const fs::path game_without_pack = write_steam_library(first);
  // The pack is replaced by a folder of the same name, so a test for mere existence would wrongly
  // accept this library. The search must go on to the second one.
  fs::remove(game_without_pack / "quorvel_showdown.pck");
  fs::create_directory(game_without_pack / "quorvel_showdown.pck");  // a folder is not the pack
  const fs::path game = write_steam_library(second);
  EXPECT_EQ(find_game({first, second}), game);
  EXPECT_EQ(find_game({first}), std::nullopt);

  // Through the Steam roots of the fake home: the Flatpak installation's
  // library holds the game.
  fs::create_directories(fake.steam());
  // Only the Flatpak list names the second library and no list names the first, so the game can be
  // reached only by following roots to their libraries.
  write_library_folders(fake.flatpak_steam(), {second});
  EXPECT_EQ(find_game(), game);
}

TEST(VerifyGame, StandInGameIsTheShippedDefaultBuild) {
  test::ScratchDir dir;
  game_sim::write_stand_in_game(dir / "game");
  const RecorderConfig config = shipped_config();
  const BuildResult result = verify_game(dir / "game", config.supported_steam_builds);
  EXPECT_TRUE(result.supported);
  EXPECT_EQ(result.steam_build, config.default_build().steam_build());
  EXPECT_EQ(result.exe_sha256, config.default_build().executable_sha256());
  EXPECT_EQ(result.pack_sha256, config.default_build().pack_sha256());
  EXPECT_EQ(test::member_names(result.to_json()),
            (std::vector<std::string>{"supported", "steamBuild", "exeSha256", "packSha256"}));
}

TEST(VerifyGame, UnknownDigestsGiveAnUnsupportedResultWithBothDigests) {
  test::ScratchDir dir;
  game_sim::write_stand_in_game(dir / "game");
  // Only the pack changes and the executable stays that of a known build, so the result shows that
  // one matching digest is not enough.
  test::write_text(dir / "game" / "quorvel_showdown.pck", "a patched pack\n");
  const BuildResult result = verify_game(dir / "game", shipped_config().supported_steam_builds);
  // An unknown build is an ordinary result and not a failure, and it still carries both digests so
  // that they can be shown or reported.
  EXPECT_FALSE(result.supported);
  EXPECT_EQ(result.steam_build, std::nullopt);
  EXPECT_EQ(result.pack_sha256, sha256_bytes("a patched pack\n"));
  EXPECT_EQ(result.exe_sha256, sha256_file(dir / "game" / "quorvel_showdown.exe"));
  const Json json = result.to_json();
  EXPECT_EQ(json.get("supported"), Json(false));
  EXPECT_TRUE(json.get("steamBuild").is_null());
  EXPECT_TRUE(is_sha256_text(json.get("packSha256").as_string()));
}

TEST(VerifyGame, FirstConfiguredBuildThatMatchesDecidesWithCaseFreeDigests) {
  test::ScratchDir dir;
  game_sim::write_stand_in_game(dir / "game");
  const std::string exe = sha256_file(dir / "game" / "quorvel_showdown.exe");
  const std::string pack = sha256_file(dir / "game" / "quorvel_showdown.pck");
  std::string upper_pack = pack;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& c : upper_pack) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  RecorderConfig config = shipped_config();
  const auto entry = [](std::int64_t build, const std::string& e, const std::string& p) {
    return SteamBuild{
        Json::object({{"steamBuild", build}, {"executableSha256", e}, {"packSha256", p}})};
  };
  // Build 100 has the right executable but another pack, so it is skipped. Build 200 matches once
  // case is ignored, and 300 matches exactly but comes later, so 200 is the answer.
  config.supported_steam_builds = {entry(100, exe, sha256_bytes("other")),
                                   entry(200, exe, upper_pack), entry(300, exe, pack)};
  const BuildResult result = verify_game(dir / "game", config.supported_steam_builds);
  EXPECT_TRUE(result.supported);
  EXPECT_EQ(result.steam_build, 200);
  EXPECT_EQ(result.pack_sha256, pack);  // the digest as computed, in lower case
}

TEST(VerifyGame, MissingPackFailsWithTheFileError) {
  test::ScratchDir dir;
  game_sim::write_stand_in_game(dir / "game");
  // A file that is not there raises the file error, in contrast to changed contents, which only
  // give an unsupported result. The check looks at the kind alone and leaves the rest of the
  // message open.
  fs::remove(dir / "game" / "quorvel_showdown.pck");
  EXPECT_TRUE(failure_of([&] {
                verify_game(dir / "game", shipped_config().supported_steam_builds);
              }).starts_with("FileNotFoundError"));
}

TEST_F(SteamRootsTest, DiscoverGameGivesPathAndBuildOrNullsForBoth) {
  const RecorderConfig config = shipped_config();
  const DiscoveryResult none = discover_game(config.supported_steam_builds);
  // The canonical text sorts its keys, so "build" comes before "path" here, while the object
  // itself keeps "path" first, as the check of the member names below shows.
  EXPECT_EQ(canonical_json(none.to_json()), R"({"build":null,"path":null})");
  fs::create_directories(fake.steam());
  const fs::path game = write_steam_library(fake.steam());
  const DiscoveryResult found = discover_game(config.supported_steam_builds);
  ASSERT_TRUE(found.path.has_value());
  EXPECT_EQ(*found.path, game);
  ASSERT_TRUE(found.build.has_value());
  EXPECT_TRUE(found.build->supported);
  const Json json = found.to_json();
  EXPECT_EQ(test::member_names(json), (std::vector<std::string>{"path", "build"}));
  EXPECT_EQ(json.get("path"), Json(game.string()));
  EXPECT_EQ(json.get("build").get("steamBuild"), Json(config.default_build().steam_build()));
}

// --- Hostile Steam and game files ---------------------------------------------------
// What another program or user may leave in a Steam library: discovery must
// neither wait on it (a FIFO), nor fill the memory with it (a link to
// /dev/zero, a huge file), and must go on with what else it finds.

namespace {

using test::ALL_HOSTILE;
using test::Hostile;
using test::hostile_name;
using test::make_hostile;

// Over STEAM_FILE_LIMIT, and a real file of Steam's form in its first line.
void write_oversized(const fs::path& path, const std::string& first_line) {
  // The padding alone fills the limit, so the first line and the line break push the file over it.
  // Since that line is valid, a reader that ignored the limit, or read just the beginning, would
  // act on it and be noticed.
  test::write_text(path, first_line + std::string(STEAM_FILE_LIMIT, ' ') + "\n");
}

}  // namespace

TEST_F(UserdataTest, HostileAppManifestsArePassedOverAndTheNextOneDecides) {
  SteamLibraryOptions options;
  options.with_proton_prefix = true;
  // The good manifest gets id 333 so that the hostile one, numbered 100, comes before it and has
  // to be got past first.
  options.app_id = "333";
  const fs::path game = write_steam_library(library, options);
  const fs::path hostile = library / "steamapps" / "appmanifest_100.acf";
  for (const Hostile kind : ALL_HOSTILE) {
    // A FIFO without a writer would block a plain open for reading, and /dev/zero has no end, so a
    // wrong approach shows up here as a hang or as growing memory and not just as a wrong path.
    make_hostile(hostile, kind);
    EXPECT_EQ(proton_userdata_dir(game), game_sim::proton_userdata(library, "333"))
        << hostile_name(kind);
    // One of the kinds is a folder, so the removal has to be recursive before the next kind can
    // take the same name.
    fs::remove_all(hostile);
  }
  // A manifest of the right form, but larger than Steam ever writes one, is not read.
  fs::create_directories(library / "steamapps" / "compatdata" / "100" / "pfx");
  write_oversized(hostile,
                  "\"AppState\" { \"appid\" \"100\" \"installdir\" \"Quorvel Showdown\" }");
  EXPECT_EQ(proton_userdata_dir(game), game_sim::proton_userdata(library, "333"));
  fs::remove(hostile);
  EXPECT_EQ(proton_userdata_dir(game), game_sim::proton_userdata(library, "333"));
}

TEST_F(SteamRootsTest, HostileLibraryListsAddNothingAndTheWalkGoesOn) {
  const fs::path second = fake.scratch / "games" / "SteamLibrary";
  fs::create_directories(second);
  fs::create_directories(fake.flatpak_steam());
  write_library_folders(fake.flatpak_steam(), {second});
  const fs::path hostile = fake.steam() / "steamapps" / "libraryfolders.vdf";
  // The main folder stays in the result although its list is unusable: a bad list costs only the
  // libraries it would have named, and the Flatpak root still adds its own.
  const std::vector<fs::path> expected{fake.steam(), fake.flatpak_steam(), second};
  for (const Hostile kind : ALL_HOSTILE) {
    make_hostile(hostile, kind);
    EXPECT_TRUE(library_folders(hostile).empty()) << hostile_name(kind);
    EXPECT_EQ(steam_roots(), expected) << hostile_name(kind);
    fs::remove_all(hostile);
  }
  const fs::path third = fake.scratch / "third";
  // The third library really exists, so it would appear among the roots if the oversized list were
  // read.
  fs::create_directories(third);
  write_oversized(hostile, "\t\"path\"\t\t\"" + third.string() + "\"");
  EXPECT_TRUE(library_folders(hostile).empty());
  EXPECT_EQ(steam_roots(), expected);
}

TEST(VerifyGame, GameFilesThatAreNotRegularFilesOrTooLargeFailNamingTheFile) {
  test::ScratchDir dir;
  struct Case {
    const char* file;
    std::optional<Hostile> kind;  // nothing: a sparse file one byte over the bound
    std::string reason;
  };
  const std::string too_large = " is larger than " + std::to_string(GAME_FILE_LIMIT) + " bytes";
  const Case cases[] = {
      {"quorvel_showdown.exe", Hostile::fifo, " is not a regular file"},
      {"quorvel_showdown.exe", Hostile::dev_zero, " is not a regular file"},
      {"quorvel_showdown.pck", Hostile::dev_zero, " is not a regular file"},
      {"quorvel_showdown.pck", Hostile::folder, " is not a regular file"},
      {"quorvel_showdown.pck", std::nullopt, too_large},
  };
  for (const Case& c : cases) {
    const fs::path game = dir / "game";
    fs::remove_all(game);
    game_sim::write_stand_in_game(game);
    // The good file has to go first, because the hostile one takes its exact name. The other file
    // stays valid, so the failure can only come from the one under test.
    fs::remove(game / c.file);
    if (c.kind) {
      make_hostile(game / c.file, *c.kind);
    } else {
      // A sparse file reports its full length without the data being written, so the bound can be
      // tested without filling the disk.
      test::make_sparse_file(game / c.file, GAME_FILE_LIMIT + 1);
    }
    // The whole message is compared, path included, so the failure must name the file at fault and
    // not just the game folder.
    EXPECT_EQ(failure_of([&] { verify_game(game, shipped_config().supported_steam_builds); }),
              "ValueError: " + (game / c.file).string() + c.reason)
        << c.file << " " << (c.kind ? hostile_name(*c.kind) : "sparse");
  }
}

}  // namespace
}  // namespace dl::desktop
