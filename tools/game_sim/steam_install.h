// A stand-in Steam installation for tests of game discovery: library folders
// with the stand-in game, the app manifest Steam writes for it, the library
// list (libraryfolders.vdf) and, for Linux players, the Proton prefix that
// Steam makes the first time the game runs.
//
// Everything is written the way Steam writes it (tab-separated quoted keys
// and values, backslashes doubled in paths), so discovery reads real files.
// Failures are dl::Failure of OSError kinds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dl::game_sim {

// The Steam app id the stand-in installation uses for Quorvel Showdown.
inline constexpr const char* STAND_IN_APP_ID = "3265180";
inline constexpr const char* STAND_IN_GAME_FOLDER = "Quorvel Showdown";

// Writes the stand-in game: quorvel_showdown.exe and quorvel_showdown.pck
// whose digests are those of the default build of the shipped version
// configuration, plus a small data folder, as an installed game has.
void write_stand_in_game(const std::filesystem::path& game_dir);

struct SteamLibraryOptions {
  bool with_game = true;      // steamapps/common/Quorvel Showdown with the stand-in game
  bool with_manifest = true;  // steamapps/appmanifest_<app id>.acf naming the game folder
  bool with_proton_prefix =
      false;  // steamapps/compatdata/<app id>/pfx/... with the game's userdata folder
  std::string app_id = STAND_IN_APP_ID;
};

// Lays out one Steam library folder and returns its game folder
// (<library>/steamapps/common/Quorvel Showdown), written or not.
std::filesystem::path write_steam_library(const std::filesystem::path& library,
                                          const SteamLibraryOptions& options = {});

// Writes <steam_root>/steamapps/libraryfolders.vdf naming the folders in order
// (each under its own index, as Steam numbers them).
void write_library_folders(const std::filesystem::path& steam_root,
                           const std::vector<std::filesystem::path>& libraries);

// The game's userdata folder inside the Proton prefix of a library.
std::filesystem::path proton_userdata(const std::filesystem::path& library,
                                      const std::string& app_id = STAND_IN_APP_ID);

}  // namespace dl::game_sim
