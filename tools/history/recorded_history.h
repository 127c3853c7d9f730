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
//
// A varied history (add_varied_history) looks like a player's instead: a few
// Showdowns are played and recorded for real, each with a game seed, a length
// and an ending of its own drawn from the history's seed (won, lost, ended
// without a result the game named, still in progress; one with a day never
// replayed, so its account is partial), with every battle day replayed the
// way the replay worker stores it. Each copy then takes one of them under a
// fresh identity, moved to a start of its own within the year before
// `newest` and stretched to a player's pace (minutes per day), and some are
// cut after an earlier day as a run still in progress. The trainer, the team,
// the days, the outcome and the status of a copy are those of the recorded
// run it was taken from (as cut): every stored payload is the recorder's own
// canonical text, every digest in a key or a column is still the digest of
// what it names. Of a run's snapshots a copy keeps only the newest. The same
// seed gives the same runs, and the same copies of them with the same starts
// and lengths (but fresh identifiers); the times within a copy follow those
// of its run's recording.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <optional>

#include "common/json.h"
#include "common/time.h"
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

// Adds `count` Showdowns of a varied history drawn from `seed` to the journal
// of `data_dir` (created when missing), oldest first, in one transaction. The
// latest start lies before `newest` (default: now).
std::vector<HistoryShowdown> add_varied_history(const std::filesystem::path& data_dir, int count,
                                                std::uint64_t seed, EvidenceCopies evidence,
                                                std::optional<SystemTime> newest = {});

// The folder of the runs recorded for `seed`, kept in the system's temporary
// folder for every process of the same build (a new build records anew).
std::filesystem::path varied_history_sources(std::uint64_t seed);

}  // namespace dl::history
