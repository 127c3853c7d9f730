/*
 * Searches Steam's installation and library folders for the game and identifies the found build by
 * its file digests. discover_game drives the whole path: candidate roots are expanded and widened
 * with the folders their library lists name, find_game takes the first root that holds the game,
 * and verify_game hashes it against the supported builds. Steam's text files pass through one
 * reader and an undecodable-byte filter, then through a line splitter for library lists or a small
 * key-value parser for app manifests. The manifest parser serves proton_userdata_dir, which goes
 * from a game folder back to its app id and prefix. Searching treats unreadable places as absent,
 * while hashing errors reach the caller.
 */
#include "desktop_app/discovery.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>

#include "common/digest.h"
#include "common/utf8.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace dl::desktop {
namespace {

namespace fs = std::filesystem;

// A leading "~" (alone or before a separator) becomes the home folder.
fs::path expand_home(const fs::path& path) {
  const std::string text = platform::path_to_utf8(path);
  if (text.empty() || text[0] != '~') return path;
  // Names such as "~other" or "~backup" are ordinary text here and come back unchanged.
  if (text.size() > 1 && text[1] != '/' && text[1] != '\\') return path;
  const auto home = platform::known_folder(platform::KnownFolder::home);
  if (!home) return path;
  // Both "~" and "~/" mean the home folder itself; from "~/.steam/root" the first two characters
  // are cut, which leaves ".steam/root" to join.
  if (text.size() <= 2) return *home;
  return *home / platform::utf8_to_path(text.substr(2));
}

// The error_code overload keeps a denied folder or an unplugged drive from throwing; such a path
// simply counts as not there, so a search moves on to the next one.
bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_file_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The bytes with every byte that does not decode as UTF-8 left out.
std::string drop_undecodable(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (const auto error = find_utf8_error(bytes)) {
    text.append(bytes.substr(0, error->position));
    // Only the offending byte goes and the rest is examined afresh, so a good character right
    // after a broken sequence survives: E2 82 41 loses E2, then 82, and keeps "A". Each round
    // shortens the input, so the loop ends.
    bytes.remove_prefix(error->position + 1);
  }
  text.append(bytes);
  return text;
}

// As much of one of Steam's files as can be read; nothing when it cannot be
// opened, is not a regular file (a FIFO would hold discovery for good, a link
// to a device would fill the memory) or is larger than Steam ever writes one.
std::string read_what_can_be_read(const fs::path& path) {
  platform::OutsideFile opened;
  try {
    opened = platform::open_outside_file(path, STEAM_FILE_LIMIT);
  } catch (const std::exception&) {
    // Empty text yields no lines and no pairs, so callers need no separate error path.
    return {};
  }
  if (opened.refusal != platform::OutsideRefusal::none) return {};
  std::string bytes;
  char buffer[65536];
  std::size_t got;
  while (bytes.size() < STEAM_FILE_LIMIT &&
         (got = std::fread(buffer, 1, sizeof buffer, opened.file.get())) > 0) {
    // A short read can leave the total at an odd size, so the last block is cut to fit; the result
    // never exceeds the limit even if the file grows while it is read.
    bytes.append(buffer, std::min<std::size_t>(got, STEAM_FILE_LIMIT - bytes.size()));
  }
  return bytes;
}

// Both characters end a line, so "\r\n" yields an additional empty line, which library_folders
// passes over. A last line without an ending is still returned.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// A line with n quotes gives n + 1 pieces, empty ones included, so a piece's index tells its
// place: odd pieces stand inside quotes.
std::vector<std::string> split_at_quotes(const std::string& line) {
  std::vector<std::string> pieces(1);
  for (const char c : line) {
    if (c == '"') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

// Pairs are taken from the left without overlap: three backslashes in a row become two, and a
// single one stays.
std::string replace_double_backslashes(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    result.push_back(text[i]);
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return result;
}

// The top-level pairs of the first block of a Steam key-value file (an app
// manifest: "AppState" { "appid" "…" "installdir" "…" "UserConfig" { … } }).
// Keys are folded to lower case; quoted strings may hold \" and \\; nested
// blocks and their names are skipped.
std::vector<std::pair<std::string, std::string>> manifest_pairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<std::string> key;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '}') {
      depth += c == '{' ? 1 : -1;
      key.reset();  // a key before a block names the block
      continue;
    }
    if (c != '"') continue;
    std::string token;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      // The backslash is dropped and the character after it is taken as it is, so an escaped quote
      // does not end the string. An unterminated string runs to the end of the text.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      token.push_back(text[i]);
    }
    // Strings at other depths are still read to their end before being discarded; otherwise a
    // brace inside quotes would be counted as a block.
    if (depth != 1) continue;
    if (!key) {
      // The lambda takes unsigned char because std::tolower is undefined for negative values,
      // which plain char can give for non-ASCII bytes.
      std::transform(token.begin(), token.end(), token.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      key = std::move(token);
    } else {
      pairs.emplace_back(std::move(*key), std::move(token));
      key.reset();
    }
  }
  return pairs;
}

// When a key occurs twice, the first pair wins.
std::optional<std::string> manifest_value(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
  for (const auto& [name, value] : pairs) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// The id becomes a folder name in a path, so digits alone are let through: no separator or ".."
// can get in.
bool is_app_id(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

fs::path without_trailing_separator(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // Normalizing "a/b/" keeps the final separator, which makes filename() empty; parent_path() then
  // gives "a/b". A bare root has no relative part and is left alone.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

}  // namespace

// --- Paths and their comparison ----------------------------------------------

std::string path_key(const fs::path& path, PathRules rules) {
  // "C:/Games//X/" becomes "c:\games\x". Leading double separators collapse as well, so the key is
  // for comparing, not for opening.
  if (rules == PathRules::windows) {
    std::string key;
    for (char c : platform::path_to_utf8(path)) {
      if (c == '/') c = '\\';
      if (c == '\\' && !key.empty() && key.back() == '\\') continue;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      key.push_back(c);
    }
    while (key.size() > 1 && key.back() == '\\') key.pop_back();
    return key;
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // Each failed step falls back to the path from the step before, so there is always a key.
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute;
  return platform::path_to_utf8(without_trailing_separator(resolved));
}

bool same_path(const fs::path& a, const fs::path& b, PathRules rules) {
  return path_key(a, rules) == path_key(b, rules);
}

// --- Places --------------------------------------------------------------------

std::optional<fs::path> proton_userdata_dir(const fs::path& game_dir) {
  const fs::path game = without_trailing_separator(game_dir);
  const std::string folder = platform::path_to_utf8(game.filename());
  if (folder.empty() || game.parent_path().filename() != "common") return std::nullopt;
  const fs::path steamapps = game.parent_path().parent_path();

  std::vector<fs::path> manifests;
  std::error_code ec;
  for (fs::directory_iterator it(steamapps, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    if (name.starts_with("appmanifest_") && name.ends_with(".acf")) manifests.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice repeatable when several manifests
  // name the same folder.
  std::sort(manifests.begin(), manifests.end());
  for (const fs::path& manifest : manifests) {
    const auto pairs = manifest_pairs(drop_undecodable(read_what_can_be_read(manifest)));
    // A manifest without "installdir" gives an empty optional, which differs from any folder name
    // and is skipped too.
    if (manifest_value(pairs, "installdir") != folder) continue;
    const auto app_id = manifest_value(pairs, "appid");
    if (!app_id || !is_app_id(*app_id)) continue;
    const fs::path prefix = steamapps / "compatdata" / *app_id / "pfx";
    // The first manifest with a matching folder and a usable id decides: a missing prefix ends the
    // search, whereas a bad id above moves on to the next manifest.
    if (!is_folder_quietly(prefix)) return std::nullopt;
    return prefix / "drive_c" / "users" / "steamuser" / "AppData" / "Roaming" / "Godot" /
           "app_userdata" / GAME_FOLDER_NAME;
  }
  return std::nullopt;
}

fs::path bundled_path(const std::string& name) {
  return platform::executable_path().parent_path() / platform::utf8_to_path(name);
}

// --- Steam ---------------------------------------------------------------------

std::vector<fs::path> library_folders(const fs::path& library_list) {
  std::vector<fs::path> folders;
  const std::string text = drop_undecodable(read_what_can_be_read(library_list));
  for (const std::string& line : split_lines(text)) {
    if (line.find("\"path\"") == std::string::npos) continue;
    const auto pieces = split_at_quotes(line);
    // For a line such as "path" "D:\\Steam" the pieces are the text before the first quote, path,
    // the gap, D:\\Steam and the rest, so index 3 is the value.
    if (pieces.size() < 4) continue;
    folders.push_back(platform::utf8_to_path(replace_double_backslashes(pieces[3])));
  }
  return folders;
}

std::vector<fs::path> collect_steam_roots(const std::vector<fs::path>& candidates,
                                          PathRules rules) {
  std::vector<fs::path> roots;
  std::set<std::string> listed;
  const auto add_if_new = [&](const fs::path& path) {
    if (!exists_quietly(path)) return;
    // The key is used for comparison while the path is stored as given; insert reports whether the
    // key was new.
    if (listed.insert(path_key(path, rules)).second) roots.push_back(path);
  };
  for (const fs::path& candidate : candidates) {
    const fs::path root = expand_home(candidate);
    add_if_new(root);
    const fs::path library_list = root / "steamapps" / "libraryfolders.vdf";
    if (!is_file_quietly(library_list)) continue;
    // Listed folders are added but their own library lists are not followed, so the walk goes one
    // level deep.
    for (const fs::path& folder : library_folders(library_list)) add_if_new(folder);
  }
  return roots;
}

std::vector<fs::path> steam_roots() { return collect_steam_roots(steam_root_candidates()); }

// --- The game ------------------------------------------------------------------

bool holds_game(const fs::path& folder) {
  return is_file_quietly(folder / GAME_EXECUTABLE_NAME) && is_file_quietly(folder / GAME_PACK_NAME);
}

std::optional<fs::path> find_game(const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    const fs::path game = root / "steamapps" / "common" / GAME_FOLDER_NAME;
    if (holds_game(game)) return game;
  }
  return std::nullopt;
}

std::optional<fs::path> find_game() { return find_game(steam_roots()); }

Json BuildResult::to_json() const {
  return Json::object({{"supported", supported},
                       {"steamBuild", steam_build ? Json(*steam_build) : Json()},
                       {"exeSha256", exe_sha256},
                       {"packSha256", pack_sha256}});
}

BuildResult verify_game(const fs::path& game_dir, const std::vector<SteamBuild>& supported_builds) {
  BuildResult result;
  result.exe_sha256 = sha256_file(game_dir / GAME_EXECUTABLE_NAME, GAME_FILE_LIMIT);
  result.pack_sha256 = sha256_file(game_dir / GAME_PACK_NAME, GAME_FILE_LIMIT);
  // The digests are computed once, before the lookup, and stay in the result even when no build
  // matches; supported and steam_build are set together.
  for (const SteamBuild& build : supported_builds) {
    const auto match = supported_build(supported_builds, build.steam_build(), result.exe_sha256,
                                       result.pack_sha256);
    if (match) {
      result.supported = true;
      result.steam_build = match->steam_build();
      break;
    }
  }
  return result;
}

Json DiscoveryResult::to_json() const {
  return Json::object({{"path", path ? Json(platform::path_to_utf8(*path)) : Json()},
                       {"build", build ? build->to_json() : Json()}});
}

DiscoveryResult discover_game(const std::vector<SteamBuild>& supported_builds) {
  DiscoveryResult result;
  result.path = find_game();
  // A hashing failure leaves this function as an exception, so a result with a path but no build
  // is never returned.
  if (result.path) result.build = verify_game(*result.path, supported_builds);
  return result;
}

}  // namespace dl::desktop
