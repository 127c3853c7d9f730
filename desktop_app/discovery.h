// Where the desktop shell finds its places: its own data directory, the game's
// userdata directory (where the save files are), the installed game folder
// inside a Steam library, and whether the installed game is a supported build.
//
// Two kinds of player use this: Windows with Steam installed natively, and
// Linux (desktops and handhelds) with the Windows game run by Steam through
// Proton. The platform decides where the places are:
//
//   place           Windows                                  Linux
//   data directory  %LOCALAPPDATA%\DuskLedger\Recorder       $LOCALAPPDATA/DuskLedger/Recorder when
//   set,
//                                                            else
//                                                            $XDG_DATA_HOME/DuskLedger/Recorder
//                                                            (XDG_DATA_HOME unset or relative:
//                                                            ~/.local/share)
//   userdata        %APPDATA%\Godot\app_userdata\            $APPDATA/... when set, else the game's
//   Proton
//                   Quorvel Showdown                         prefix, else
//                   ~/.local/share/godot/app_userdata/
//                                                            Quorvel Showdown (see userdata_dir)
//   Steam roots     registry values, five fixed folders      ~/.steam/steam, ~/.steam/root,
//                                                            ~/.local/share/Steam, the Flatpak
//                                                            location
//
// Thread safety: every function may run on any thread; none keeps state. The
// environment is read on every call. Nothing here writes anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/game_build.h"
#include "common/json.h"

namespace dl::desktop {

inline constexpr const char* GAME_FOLDER_NAME = "Quorvel Showdown";

// Steam's library lists and app manifests are a few kilobytes; more is not
// one of them, and is not read.
inline constexpr std::uint64_t STEAM_FILE_LIMIT = 4ull << 20;  // 4 MiB
// The game's executable and pack are hashed whole; anything larger than this
// is not the game, and hashing it would keep the window busy for minutes.
inline constexpr std::uint64_t GAME_FILE_LIMIT = 16ull << 30;  // 16 GiB

// --- Paths and their comparison ----------------------------------------------

// How two paths are told apart.
//   windows: "/" and "\" are one separator, repeated and trailing separators are
//            dropped, ASCII letters compare without case. Nothing is resolved.
//   posix:   the path made absolute with "." and ".." and every symbolic link
//            resolved (as far as it exists), compared with case.
enum class PathRules { windows, posix };

// The rules of the system we run on.
PathRules native_path_rules();

// The text that two paths are compared by under the rules; equal texts mean
// the same path. Never fails (a path that cannot be resolved is taken as written).
std::string path_key(const std::filesystem::path& path, PathRules rules = native_path_rules());
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b,
               PathRules rules = native_path_rules());

// --- Places --------------------------------------------------------------------

// The data directory (not created here).
// Windows: RuntimeError "LOCALAPPDATA is unavailable" when the variable is
// absent or empty. Linux: RuntimeError "HOME is unavailable" when neither
// LOCALAPPDATA, an absolute XDG_DATA_HOME nor HOME is set.
std::filesystem::path local_data_dir();

// The game's userdata directory (not checked for existence).
// Windows: <APPDATA>\Godot\app_userdata\Quorvel Showdown; RuntimeError
// "APPDATA is unavailable" when the variable is absent or empty; `game_dir`
// is not used.
// Linux, first that applies:
//   1. APPDATA set and not empty: <APPDATA>/Godot/app_userdata/Quorvel Showdown
//      (the same layout as Windows, for a player who points it somewhere).
//   2. The game's Proton prefix, when `game_dir` is given and
//      proton_userdata_dir finds one (the prefix exists).
//   3. The native Godot place ~/.local/share/godot/app_userdata/Quorvel Showdown
//      (RuntimeError "HOME is unavailable" without HOME).
std::filesystem::path userdata_dir(const std::filesystem::path& game_dir = {});

// The game's userdata folder inside its Proton prefix:
//   <library>/steamapps/compatdata/<app id>/pfx/drive_c/users/steamuser/AppData/
//   Roaming/Godot/app_userdata/Quorvel Showdown
// where `game_dir` is <library>/steamapps/common/<folder> and the app id is the
// "appid" of the library's first appmanifest_*.acf (by file name) whose
// "installdir" is <folder>. Nothing when no manifest names the folder, its app
// id is not all digits, or the prefix folder (…/<app id>/pfx) does not exist.
// Unreadable manifests are skipped. Never fails.
std::optional<std::filesystem::path> proton_userdata_dir(const std::filesystem::path& game_dir);

// The folder of read-only files shipped with the program (update-manifest.json)
// joined with `name`: the folder of the running executable, links resolved.
// In the build tree CMake copies the files beside the executables, so a
// development run finds them the same way.
std::filesystem::path bundled_path(const std::string& name);

// --- Steam ---------------------------------------------------------------------

// The places where a Steam installation may be, in search order, "~" not yet
// expanded. Windows: HKCU Software\Valve\Steam SteamPath and InstallPath, then
// HKLM SOFTWARE\WOW6432Node\Valve\Steam SteamPath and InstallPath (values that
// cannot be read are left out), then C:\Program Files (x86)\Steam,
// C:\Program Files\Steam, D:\Program Files (x86)\Steam, D:\Steam, E:\Steam.
// Linux: ~/.steam/steam, ~/.steam/root, ~/.local/share/Steam,
// ~/.var/app/com.valvesoftware.Steam/.local/share/Steam.
std::vector<std::filesystem::path> steam_root_candidates();

// The library folders named by one libraryfolders.vdf, in file order: for
// every line holding "path" (with its quotes) that splits at double quotes
// into at least four pieces, the fourth piece with each "\\" made "\".
// The file is read as UTF-8 with undecodable bytes dropped. A file that cannot
// be read gives what was read before the error (nothing when it cannot be
// opened). Existence is not checked here. Never fails.
std::vector<std::filesystem::path> library_folders(const std::filesystem::path& library_list);

// The walk over candidates: each candidate ("~" expanded to the home folder)
// is kept when it exists and is not yet listed, and whether kept or not, the
// existing library folders its steamapps/libraryfolders.vdf names follow right
// after it, each once. Order is first sight; comparison is by `rules`; the
// paths are kept as written. Never fails.
std::vector<std::filesystem::path> collect_steam_roots(
    const std::vector<std::filesystem::path>& candidates, PathRules rules = native_path_rules());

// collect_steam_roots(steam_root_candidates()). Never fails.
std::vector<std::filesystem::path> steam_roots();

// --- The game ------------------------------------------------------------------

// Whether a folder holds both quorvel_showdown.exe and quorvel_showdown.pck as
// files: the test find_game applies to each Steam root's game folder, and the
// one a folder the player chose must pass. Never fails.
bool holds_game(const std::filesystem::path& folder);

// The first <root>/steamapps/common/Quorvel Showdown, in the order of `roots`,
// that holds both quorvel_showdown.exe and quorvel_showdown.pck as files.
// Never fails.
std::optional<std::filesystem::path> find_game(const std::vector<std::filesystem::path>& roots);
std::optional<std::filesystem::path> find_game();

// What the installed game is. Kept by the window, handed to isolated_copy and
// to the watch command.
struct BuildResult {
  bool supported = false;
  std::optional<std::int64_t> steam_build;  // set exactly when supported
  std::string exe_sha256;                   // 64 lowercase hex, always set
  std::string pack_sha256;                  // 64 lowercase hex, always set

  // {"supported", "steamBuild" (null when not supported), "exeSha256", "packSha256"}
  Json to_json() const;
};

// Hashes the game folder's executable, then its pack, and looks the pair up
// among the configured supported builds (supportedSteamBuilds of the version
// configuration) in their order, digests compared without letter case; the
// first match decides. Fails with the file
// errors of hashing (FileNotFoundError when a file is missing, other OSError
// kinds when it cannot be read).
BuildResult verify_game(const std::filesystem::path& game_dir,
                        const std::vector<SteamBuild>& supported_builds);

struct DiscoveryResult {
  std::optional<std::filesystem::path> path;  // the game folder, nothing when none was found
  std::optional<BuildResult> build;           // set exactly when `path` is

  // {"path": text or null, "build": object or null}
  Json to_json() const;
};

// find_game, then verify_game on the folder found. Fails as verify_game.
DiscoveryResult discover_game(const std::vector<SteamBuild>& supported_builds);

}  // namespace dl::desktop
