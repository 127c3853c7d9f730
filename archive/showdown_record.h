// The Showdown record: the published account of one Showdown, rebuilt on
// demand from the journal (Showdown row, battle summaries, round results and
// the terminal event) and the pre-battle evidence of every day. Nothing is
// kept between builds.
//
// A record exists only once battle summaries cover every day from 1 to the
// Showdown's latest day; until then the build fails with ValueError and
// callers treat the Showdown as not ready.
//
// Failure kinds are part of the contract: the upload outbox skips a Showdown
// silently on ValueError (JSON and UTF-8 errors included), on OSError
// (FileNotFoundError included) and on sqlite3 errors, and lets every other
// kind through. So a missing or unreadable file or journal is one of those,
// while a battle recap of an unexpected shape fails with TypeError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"

namespace dl {

inline constexpr int SHOWDOWN_RECORD_SCHEMA_VERSION = 2;

// Builds the record of the Showdown `archive_showdown_id` from the journal at
// `database` and the evidence under <data_dir>/evidence/<archive_showdown_id>/.
// Only reads; opens and closes its own connection (5 s busy timeout) and never
// creates the journal file.
Json build_showdown(const std::filesystem::path& database, const std::filesystem::path& data_dir,
                    const std::string& archive_showdown_id);

// The record as far as the Showdown has come, for showing it while it is
// played: the members of build_showdown, but `days` holds only the days that
// have a battle summary and readable pre-battle evidence (in day order, gaps
// allowed), `mode` is all false while day 1's evidence is missing, and
// `observedAt` is null before the first summary. Fails like build_showdown
// for an unknown Showdown, an unreadable journal or a malformed battle recap.
Json build_showdown_so_far(const std::filesystem::path& database,
                           const std::filesystem::path& data_dir,
                           const std::string& archive_showdown_id);

// Reads a UTF-8 JSON file whose top level must be an object; otherwise fails
// with ValueError "Expected an object in <file name>". File errors are OSError
// kinds naming the file; invalid JSON is a ValueError.
Json load_json(const std::filesystem::path& path);

// The parts of a day record; `side` 0 is the player, 1 the opponent.
Json board(const Json& data, const Json& recap, int side);
Json combat_for(const Json& recap, int side, int slot);
Json battle_state(const Json& recap, int side);

}  // namespace dl
