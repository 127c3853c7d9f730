// The upload outbox: the watch loop's pass that queues every changed archive
// as a new revision, and the `sync` worker's single upload attempt.
//
// Every operation opens its own journal connection (10 s busy timeout) and
// closes it before returning. The journal stays the authority; the service
// only ever receives copies.
//
// The outbox pass builds archives with no lock held and takes the journal's
// write lock only to write the Showdowns that changed, in short transactions.
// It rebuilds only Showdowns whose inputs changed since their last build
// (archive_inputs.h), found through an index without reading the others;
// what it queues is what a pass that rebuilds everything would queue
// (`OutboxPassOptions::full_rebuild` is that pass).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "common/file_settle.h"
#include "common/json.h"
#include "common/time.h"
#include "journal/sync_state.h"
#include "private_sync/service_client.h"

namespace dl::private_sync {

using dl::pending_upload_count;
using dl::private_sync_enabled;
using dl::set_private_sync_enabled;
using dl::sync_status;

// Stored failure texts ("<kind>: <message>") are cut to this many characters.
inline constexpr std::size_t SYNC_ERROR_LIMIT = 500;
// The longest retry delay, in seconds (2 to the power 10).
inline constexpr int MAX_RETRY_EXPONENT = 10;

// SHA-256 of the canonical JSON of the archive without its top-level exportedAt.
std::string archive_fingerprint(const Json& archive);

// The rotating look at evidence files that a caller running pass after pass
// keeps between them (the watch loop does): each pass looks at the files of
// the Showdowns the journal names as changed, and at those of the next
// `showdowns_per_pass` Showdowns in turn, so that every Showdown's files are
// looked at again within (Showdowns / showdowns_per_pass) passes. The journal
// names every change that the recorder itself makes (its evidence files are
// written in the unit of work that records them); the slice finds files
// changed from outside, later.
struct FileSweep {
  std::size_t showdowns_per_pass = 8;
  std::int64_t after_id = 0;  // the slice of the next pass begins after this Showdown
};

struct OutboxPassOptions {
  // Build every Showdown, whatever is known of its inputs (the reference the
  // incremental pass is checked against).
  bool full_rebuild = false;
  // Payloads of changed Showdowns kept in memory between building and writing;
  // beyond this, payloads are built again just before they are written.
  std::size_t payload_memory_limit = std::size_t{64} << 20;
  // A write transaction ends after the Showdown that passes this, so that the
  // write lock is never held long.
  std::chrono::milliseconds write_slice{10};
  // Evidence files changed more recently than this are not trusted to show a
  // later change in their timestamps; their Showdowns are built every pass
  // until the files settle (see archive_inputs.h).
  std::chrono::milliseconds file_settle_time{FILE_SETTLE_TIME};
  // Nothing: every Showdown's files are looked at in every pass. Otherwise
  // only the changed Showdowns' and a rotating slice (see FileSweep).
  FileSweep* file_sweep = nullptr;
  // The time zone (TZ) the archives' local times follow, as the shell read it
  // at start: a change of it changes every archive.
  std::optional<std::string> time_zone;
  // A pass asked to stop ends at the next Showdown without writing what it
  // has not written yet (as if its process had ended there).
  std::stop_token stop;
};

struct OutboxPassStats {
  std::int64_t showdowns = 0;  // Showdowns read (all, or the changed ones and the slice)
  std::int64_t built = 0;      // archives built
  std::int64_t reused = 0;     // skipped on an unchanged input record
  std::int64_t queued = 0;     // revisions queued
  std::int64_t write_transactions = 0;
  double longest_lock_seconds = 0;  // longest hold of the write lock
  double total_lock_seconds = 0;
};

// One outbox pass; returns how many revisions it queued. 0 without creating
// anything when the journal does not exist, and 0 when private sync is off.
// A Showdown whose archive cannot be built (ValueError, OSError, sqlite3 kinds)
// is skipped silently; any other failure ends the pass before anything is
// written and passes to the caller.
std::int64_t enqueue_syncable_showdowns(const std::filesystem::path& database,
                                        const std::filesystem::path& data_dir);
std::int64_t enqueue_syncable_showdowns(const std::filesystem::path& database,
                                        const std::filesystem::path& data_dir,
                                        const OutboxPassOptions& options,
                                        OutboxPassStats* stats = nullptr);

// What one upload attempt may take, and the wall clock it reads.
struct UploadOptions {
  // Connecting and every wait on the answer (the --sync-timeout option).
  double timeout = DEFAULT_TIMEOUT_SECONDS;
  // The whole exchange and the answer's size: a service that answers slowly
  // for ever ends the attempt as a failed one, and the retry schedule goes on.
  http::Limits limits;
  // Now, for the due time and the retry time (tests move it).
  std::function<SystemTime()> clock = system_now;
};

// A pending row is due when its next attempt is not later than now, or when it
// lies further ahead than any retry delay could have put it (the longest
// delay and a minute's slack): it was set while the wall clock was wrong,
// and waiting for it would stall the row for as long as the clock was off.
inline constexpr std::chrono::seconds IMPLAUSIBLE_RETRY_AHEAD{(1 << MAX_RETRY_EXPONENT) + 60};

// One upload attempt of the oldest due pending row. Returns the upload result
// object: {"status": "disabled", "reason": "device-not-registered" |
// "private-sync-paused"}, {"status": "idle"}, {"status": "uploaded",
// "revision", "showdownId"}, {"status": "remote-deleted", "showdownId"} or
// {"status": "retrying", "error": <kind>}. Failures to load the credential
// are not caught: they end the attempt before the journal is opened.
Json process_upload_once(const std::filesystem::path& database,
                         const std::filesystem::path& credential_path,
                         double timeout = DEFAULT_TIMEOUT_SECONDS);
Json process_upload_once(const std::filesystem::path& database,
                         const std::filesystem::path& credential_path,
                         const UploadOptions& options);

// The retry delay after the n-th failed attempt: 2^min(n, 10) seconds.
std::int64_t retry_delay_seconds(std::int64_t attempts);

}  // namespace dl::private_sync
