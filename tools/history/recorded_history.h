// A long-time player's data directory for benchmarks and tests: a history of recorded
// Showdowns, built one way for all of them.
//
// One Showdown is played through the game stand-in and recorded by real
// observation passes; every day then gets the battle summary the replay
// worker would store (a recap of the day's pre-battle evidence, written with
// its observation time, digested without it, with the replay's round result
// and completeness account). A history is made of copies of it under fresh
// identities (new archive identifier, event keys and evidence folder),
// optionally cut to fewer days.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "journal/journal.h"

namespace dl::history {

// The journal meta of the configuration shipped beside the built programs.
const JournalMeta& shipped_meta();

// The recap the replay runner stand-in would write for a day's evidence.
Json recap_for(const Json& evidence, std::int64_t day);

// The recorded Showdown of 30 days, in a data directory of its own under
// `root`; made once per process and removed at its end.
struct RecordedShowdown {
  std::filesystem::path root;
  std::filesystem::path data_dir;
  std::filesystem::path database;
  std::string archive_showdown_id;
};
inline constexpr int RECORDED_DAYS = 30;
const RecordedShowdown& recorded_showdown();

// How the copies get their evidence folders.
enum class EvidenceCopies {
  copied,       // real copies: every Showdown has files of its own
  hard_linked,  // links to the recorded files: 10,000 Showdowns take no room
  none,         // journal rows only, for readers of the journal alone
};

struct HistoryShowdown {
  std::int64_t id = 0;  // row id
  std::string archive_showdown_id;
};

// Adds `copies` copies of the recorded Showdown, each cut to `days` days, to
// the journal of `data_dir` (created when missing), in one transaction.
std::vector<HistoryShowdown> add_history(const std::filesystem::path& data_dir, int copies,
                                         int days, EvidenceCopies evidence);

}  // namespace dl::history
