// The isolated game copy: a private copy of the installed game folder that the
// replay runner works in, so that replays never run inside the player's own
// installation. One copy per supported Steam build lives in the data directory
// as isolated-game-build-<steamBuild>; it is made once and reused while its
// executable and pack still hash to the recognised build.
//
// A new copy is made in .isolated-game-build-<steamBuild>-staging and swapped
// in only when complete, so a failed or interrupted copy never costs the old
// one. Before anything under either name is deleted it is resolved (links and
// junctions followed) and must be a direct child of the data directory with
// the expected name prefix: a link planted under either name can never lead
// to a deletion outside the data directory.
//
// Thread safety: runs on a background thread; two calls for the same data
// directory and build must not overlap (the window's busy flag sees to that).
// The player's game folder is only read.
#pragma once

#include <cstdint>
#include <filesystem>

#include "desktop_app/discovery.h"

namespace dl::desktop {

inline constexpr const char* ISOLATED_COPY_PREFIX = "isolated-game-build-";
inline constexpr const char* STAGING_PREFIX = ".isolated-game-build-";

// <data_dir>/isolated-game-build-<steam_build>
std::filesystem::path isolated_copy_dir(const std::filesystem::path& data_dir,
                                        std::int64_t steam_build);
// <data_dir>/.isolated-game-build-<steam_build>-staging
std::filesystem::path staging_dir(const std::filesystem::path& data_dir, std::int64_t steam_build);

// Returns the isolated copy for the build, ready to use:
//   1. an existing copy whose executable and pack hash to build.exe_sha256 and
//      build.pack_sha256 (exact text) is returned unchanged, nothing copied;
//   2. otherwise anything under the staging name is removed (after the safety
//      check), the whole game folder is copied there (contents and
//      modification times; links inside are copied as what they point to),
//      anything under the copy's name is removed (after its safety check), and
//      the staging folder is renamed to the copy's name.
// The data directory is created when missing.
//
// Failures:
//   RuntimeError "A supported Quorvel Showdown installation is required" when
//     `build` is not a supported build (nothing touched);
//   RuntimeError "Refusing to replace an unexpected staging directory" /
//     "Refusing to replace an unexpected isolated directory" when the thing
//     under that name resolves outside the data directory or to a name without
//     the prefix; nothing is deleted (a complete staging folder stays);
//   OSError "Could not copy the game folder: <file>: <reason>; ..." listing
//     every file that could not be copied (every other file is still tried);
//     the partial staging folder and the old copy stay;
//   other OSError kinds for deletion, rename and hashing errors.
std::filesystem::path isolated_copy(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& game_dir,
                                    const BuildResult& build);

}  // namespace dl::desktop
