/*
 * Gives the sync tests a played journal, a fake service with its device API and a key folder of
 * their own, all below one scratch directory. A typical test records a showdown, registers a
 * device, enables sync, enqueues and uploads, then reads the outbox and state rows. The steps
 * share file paths and not an open connection, so what one step hands to the next has to be
 * committed to the database or written to disk.
 */
#include "tests/private_sync/sync_fixtures.h"

#include <sstream>

#include "common/digest.h"
#include "failure/failure.h"
#include "journal/journal.h"
#include "journal/sync_state.h"
#include "platform/platform.h"
#include "private_sync/outbox.h"
#include "private_sync/service_client.h"

namespace fs = std::filesystem;

namespace dl::sync_test {

// Reads the variable at each call and dereferences it unchecked, so LOCALAPPDATA must be set at
// that moment.
fs::path ProtectionKeyScope::key_file() const {
  return fs::path(*platform::get_env("LOCALAPPDATA")) / "DuskLedger" / "protection.key";
}

// Adds a second showdown with the same content under a new id, without playing another game. The
// source must exist in the database and have an evidence folder.
std::string clone_showdown(const fs::path& database, const fs::path& data_dir,
                           const std::string& source_id) {
  const std::string id = new_archive_showdown_id();
  Database db = connect_database(database, test::journal_meta());
  const std::int64_t source =
      db.query_one("SELECT id FROM showdowns WHERE archive_showdown_id = ?", {source_id})
          ->integer("id");
  // The digest is computed from the new id, so a clone differs from its source in fingerprint as
  // well as in id; the other columns are copied.
  db.execute(
      "INSERT INTO showdowns (source_fingerprint_scheme, source_fingerprint_digest, "
      "archive_showdown_id, status, first_seen_at, last_seen_at, latest_day, source_steam_build, "
      "source_exe_sha256, source_pack_sha256) SELECT source_fingerprint_scheme, ?, ?, status, "
      "first_seen_at, last_seen_at, latest_day, source_steam_build, source_exe_sha256, "
      "source_pack_sha256 FROM showdowns WHERE id = ?",
      {sha256_bytes(id), id, source});
  // Read before the next insert, which would replace it with the id of an event row.
  const std::int64_t row = db.last_insert_rowid();
  // Event keys may contain the showdown's id, so it is swapped: a key "A:1" cloned from A to B
  // becomes "B:1". Inserting in id order keeps the events in their original sequence.
  db.execute(
      "INSERT INTO events (showdown_id, event_key, event_type, day, source_kind, confidence, "
      "observed_at, payload_json) SELECT ?, replace(event_key, ?, ?), event_type, day, "
      "source_kind, confidence, observed_at, payload_json FROM events WHERE showdown_id = ? "
      "ORDER BY id",
      {row, source_id, id, source});
  db.execute(
      "INSERT INTO battle_summaries (showdown_id, day, recap_sha256, payload_json, created_at) "
      "SELECT ?, day, recap_sha256, payload_json, created_at FROM battle_summaries "
      "WHERE showdown_id = ?",
      {row, source});
  db.commit();
  // Without the recursive option, folders inside the evidence folder would be left out.
  fs::copy(data_dir / "evidence" / source_id, data_dir / "evidence" / id,
           fs::copy_options::recursive);
  return id;
}

// Turns each row into one line such as "day=3|status=NULL|", so that whole tables can be compared
// as text. Rows keep the query's order, so a comparison needs an ORDER BY. A value that is not an
// integer, real or text prints as NULL.
std::vector<std::string> table_rows(const fs::path& database, const std::string& sql) {
  Database db = open_plain_connection(database);
  std::vector<std::string> lines;
  for (const Row& row : db.query(sql)) {
    std::ostringstream line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line << row.columns()[i] << "=";
      const SqlValue& value = row.at(i);
      if (auto* integer = std::get_if<std::int64_t>(&value)) {
        line << *integer;
      } else if (auto* real = std::get_if<double>(&value)) {
        line << *real;
      } else if (auto* text = std::get_if<std::string>(&value)) {
        line << *text;
      } else {
        line << "NULL";
      }
      line << "|";
    }
    lines.push_back(line.str());
  }
  return lines;
}

// The base fixture provides the service and must run before the device API is attached to it.
void SyncTest::SetUp() {
  TrustedServiceTest::SetUp();
  key_scope_ = std::make_unique<ProtectionKeyScope>(scratch_ / "local-app-data");
  journal_ = std::make_unique<archive_test::ArchiveJournal>(scratch_ / "player");
  api_ = std::make_unique<fake::DeviceApi>(service(), scratch_ / "service-store");
}

void SyncTest::TearDown() {
  // The service stops before the device API that its handler calls goes away.
  TrustedServiceTest::TearDown();
  api_.reset();
}

void SyncTest::record_showdown(int days) {
  journal_->play(game_sim::ShowdownScript{.days = days});
  journal_->summarize_all_days();
}

// The qualified call is needed, as the plain name would find this method itself. The address is
// saved with a trailing slash, unlike the one used to register.
Json SyncTest::register_device() {
  const Json registration = private_sync::register_device(service().url(""), "0.1.0-test");
  return private_sync::save_credentials(credentials_path(), registration, service().url("/"));
}

void SyncTest::set_sync_enabled(bool enabled) {
  Database db = connect_database(database(), test::journal_meta());
  set_private_sync_enabled(db, enabled);
}

std::int64_t SyncTest::enqueue() {
  return private_sync::enqueue_syncable_showdowns(database(), data_dir());
}

Json SyncTest::upload_once(double timeout) {
  return private_sync::process_upload_once(database(), credentials_path(), timeout);
}

// Moves the next attempt of pending rows into the past, so a test can retry without waiting out
// the delay. Rows in another status stay as they are.
void SyncTest::make_due() {
  Database db = connect_database(database(), test::journal_meta());
  db.execute(
      "UPDATE upload_outbox SET next_attempt_at = '2000-01-01T00:00:00Z' "
      "WHERE status = 'pending'");
  db.commit();
}

// A missing row throws, so the test stops with the revision in the message instead of reading an
// empty result.
Row SyncTest::outbox_row(std::int64_t revision) {
  Database db = open_plain_connection(database());
  auto row = db.query_one("SELECT * FROM upload_outbox WHERE revision = ?", {revision});
  if (!row)
    throw Failure(kind::LookupError, "no outbox row of revision " + std::to_string(revision));
  return *row;
}

// Picks the state of the highest showdown id, which is the newest when several exist.
Row SyncTest::state_row() {
  Database db = open_plain_connection(database());
  auto row = db.query_one("SELECT * FROM showdown_sync_state ORDER BY showdown_id DESC LIMIT 1");
  if (!row) throw Failure(kind::LookupError, "no sync state row");
  return *row;
}

}  // namespace dl::sync_test
