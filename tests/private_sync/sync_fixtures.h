// Shared by the private sync tests: a loopback HTTPS service with the device
// API, a data directory whose journal holds recorded Showdowns, and the
// protection key of the "current user" in a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "journal/data_layout.h"
#include "journal/database.h"
#include "private_sync/credentials.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/service_fixture.h"
#include "tests/support/test_support.h"
#include "tools/fake_service/device_api.h"

namespace dl::sync_test {

using test::failure_of;

// The current user's protection key lives under LOCALAPPDATA; each test gets its own.
class ProtectionKeyScope {
 public:
  explicit ProtectionKeyScope(const std::filesystem::path& folder)
      : local_app_data_("LOCALAPPDATA", folder.string()) {}
  std::filesystem::path key_file() const;

 private:
  test::EnvVar local_app_data_;
};

// Copies a recorded Showdown (its row, events, battle summaries and evidence
// folder) as a new Showdown with a fresh identity; returns its identifier.
std::string clone_showdown(const std::filesystem::path& database,
                           const std::filesystem::path& data_dir, const std::string& source_id);

// Rows of a table as "column=value|..." lines, in row order, for comparisons.
std::vector<std::string> table_rows(const std::filesystem::path& database, const std::string& sql);

// A data directory with one recorded Showdown whose archive can be built,
// a trusted loopback service with the device API, and a registered device.
class SyncTest : public test::TrustedServiceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& data_dir() const { return journal_->data_dir(); }
  const std::filesystem::path& database() const { return journal_->database(); }
  std::filesystem::path credentials_path() const { return dl::credentials_path(data_dir()); }
  archive_test::ArchiveJournal& journal() { return *journal_; }
  fake::DeviceApi& api() { return *api_; }

  // Plays a short Showdown and stores a battle summary for every day.
  void record_showdown(int days = 2);
  // Registers against the service and saves the credentials file.
  Json register_device();
  void set_sync_enabled(bool enabled);
  // One outbox pass (default options).
  std::int64_t enqueue();
  Json upload_once(double timeout = 8.0);
  // Makes every pending row due now.
  void make_due();
  // The one outbox row of a revision, as a row of named values.
  Row outbox_row(std::int64_t revision);
  Row state_row();

  test::ScratchDir scratch_;
  std::unique_ptr<ProtectionKeyScope> key_scope_;
  std::unique_ptr<archive_test::ArchiveJournal> journal_;
  std::unique_ptr<fake::DeviceApi> api_;
};

}  // namespace dl::sync_test
