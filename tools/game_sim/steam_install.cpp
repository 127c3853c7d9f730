/*
 * Builds small fixed files and folders that look like a Steam installation. One function lays out
 * a single library, with optional parts chosen by its options, and another writes the list under
 * the Steam root that names the libraries. Neither calls the other or checks its paths, so a
 * caller passes the same library paths to both.
 */
#include "tools/game_sim/steam_install.h"

#include "failure/failure.h"
#include "platform/platform.h"
#include "tools/game_sim/game_sim.h"

namespace dl::game_sim {
namespace {

namespace fs = std::filesystem;

// A path as Steam stores it in its key-value files: backslashes doubled.
std::string vdf_text(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    // A quote is escaped too, since a bare one would end the value early. D:\Games comes out as
    // D:\\Games.
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

void make_folders(const fs::path& folder) {
  // The error_code overload does not throw, so a failure leaves here as the program's own kind,
  // with the folder named. A folder that already exists is no error.
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw platform::failure_for(error, folder);
}

}  // namespace

void write_stand_in_game(const fs::path& game_dir) {
  write_in_place(game_dir / "quorvel_showdown.exe", "Quorvel Showdown stand-in executable\n");
  write_in_place(game_dir / "quorvel_showdown.pck", "Quorvel Showdown stand-in pack\n");
  write_in_place(game_dir / "data" / "readme.txt", "Quorvel Showdown stand-in data\n");
}

fs::path write_steam_library(const fs::path& library, const SteamLibraryOptions& options) {
  const fs::path steamapps = library / "steamapps";
  const fs::path game = steamapps / "common" / STAND_IN_GAME_FOLDER;
  make_folders(steamapps);
  if (options.with_game) write_stand_in_game(game);
  if (options.with_manifest) {
    write_in_place(steamapps / ("appmanifest_" + options.app_id + ".acf"),
                   "\"AppState\"\n{\n"
                   "\t\"appid\"\t\t\"" +
                       options.app_id +
                       "\"\n"
                       "\t\"Universe\"\t\t\"1\"\n"
                       "\t\"name\"\t\t\"Quorvel Showdown\"\n"
                       "\t\"StateFlags\"\t\t\"4\"\n"
                       "\t\"installdir\"\t\t\"" +
                       std::string(STAND_IN_GAME_FOLDER) +
                       "\"\n"
                       "\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n"
                       "}\n");
  }
  if (options.with_proton_prefix) make_folders(proton_userdata(library, options.app_id));
  return game;
}

void write_library_folders(const fs::path& steam_root, const std::vector<fs::path>& libraries) {
  std::string text = "\"libraryfolders\"\n{\n";
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    // The index is both the key and the end of contentid: the second library gets 1 and 72151. An
    // empty list leaves just the outer block.
    text += "\t\"" + std::to_string(i) + "\"\n\t{\n";
    text += "\t\t\"path\"\t\t\"" + vdf_text(libraries[i].string()) + "\"\n";
    text += "\t\t\"label\"\t\t\"\"\n";
    text += "\t\t\"contentid\"\t\t\"7215" + std::to_string(i) + "\"\n";
    text += "\t\t\"apps\"\n\t\t{\n\t\t}\n\t}\n";
  }
  text += "}\n";
  write_in_place(steam_root / "steamapps" / "libraryfolders.vdf", text);
}

// Only joins the path and creates nothing. The app_id has to match the one the library was written
// with.
fs::path proton_userdata(const fs::path& library, const std::string& app_id) {
  return library / "steamapps" / "compatdata" / app_id / "pfx" / "drive_c" / "users" / "steamuser" /
         "AppData" / "Roaming" / "Godot" / "app_userdata" / STAND_IN_GAME_FOLDER;
}

}  // namespace dl::game_sim
