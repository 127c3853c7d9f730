// The fake service's upload faults, which the fault campaign relies on: each
// kind of fault really keeps the answer from the client, in the way it says,
// a fault after storing keeps the revision stored once, and the upload log
// records every request without the token.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/json.h"
#include "private_sync/service_client.h"
#include "tests/private_sync/sync_fixtures.h"
#include "tools/fake_service/device_api.h"

namespace dl::private_sync {
namespace {

using fake::UploadFault;
using fake::UploadFaultPlan;
using test::failure_of;

class UploadFaultsTest : public test::TrustedServiceTest {
 protected:
  void SetUp() override {
    TrustedServiceTest::SetUp();
    api_ = std::make_unique<fake::DeviceApi>(service());
    const Json registration = register_device(service().url("/"), "0.1.0-test");
    device_id_ = registration.get("deviceId").as_string();
    token_ = registration.get("uploadToken").as_string();
    api_->set_upload_log(log_path());
  }
  void TearDown() override {
    TrustedServiceTest::TearDown();
    api_.reset();
  }
  std::filesystem::path log_path() const { return scratch_ / "uploads.jsonl"; }

  // One upload of revision 1 of a small archive; its answer's status.
  long upload(double timeout = 5.0, double deadline = 10.0) {
    http::Limits limits;
    limits.deadline_seconds = deadline;
    const std::string body =
        canonical_json(Json::object({{"kind", "duskledger-showdown-archive"},
                                     {"showdown", Json::object({{"showdownId", "showdown-x"}})}}));
    return _json_request_text(
               service().url("/api/recorder/devices/" + device_id_ + "/showdowns/showdown-x"),
               "PUT", body,
               {{"Authorization", "Bearer " + token_},
                {"X-DuskLedger-Revision", "1"},
                {"X-DuskLedger-Archive-Sha256", sha256_bytes(body)}},
               timeout, limits)
        .status;
  }
  std::vector<Json> logged() const {
    std::ifstream in(log_path());
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(parse_json(line));
    return lines;
  }

  test::ScratchDir scratch_;
  std::unique_ptr<fake::DeviceApi> api_;
  std::string device_id_;
  std::string token_;
};

TEST_F(UploadFaultsTest, EachFaultKeepsTheAnswerFromTheClientAsItSays) {
  struct Case {
    UploadFault fault;
    std::string failure_begins;
  };
  const std::vector<Case> cases = {
      {UploadFault::drop, "URLError: "},
      {UploadFault::flood, "URLError: answer larger than"},
      {UploadFault::stall, "TimeoutError: timed out"},
      // A byte now and then beats the time-out; only the deadline ends it.
      {UploadFault::trickle, "TimeoutError: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    UploadFaultPlan plan;
    plan.kinds = {c.fault};
    plan.rate = 1.0;
    plan.stall_seconds = 3.0;
    plan.trickle_seconds = 0.2;
    api_->set_upload_faults(plan);
    const std::string failure = failure_of([&] { upload(1.0, 2.0); });
    EXPECT_EQ(failure.rfind(c.failure_begins, 0), 0U) << failure;
  }
}

TEST_F(UploadFaultsTest, AFaultAfterStoringKeepsTheRevisionStoredOnceAndTheLogHasNoToken) {
  UploadFaultPlan plan;
  plan.kinds = {UploadFault::drop};
  plan.rate = 1.0;
  plan.seed = 7;
  api_->set_upload_faults(plan);
  for (int i = 0; i < 8; ++i) EXPECT_NE(failure_of([&] { upload(); }), "no failure");
  api_->set_upload_faults({});
  // The revision is there already when a fault came after storing it.
  const long status = upload();

  const std::vector<Json> lines = logged();
  ASSERT_EQ(lines.size(), 9U);
  int after = 0;
  int stored = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(lines[i].get("fault"), Json("drop"));
    if (lines[i].get("faultWhen") == Json("after")) ++after;
    if (lines[i].get("stored") == Json(true)) ++stored;
  }
  ASSERT_GT(after, 0) << "seed 7 draws no fault after storing: choose another";
  ASSERT_LT(after, 8) << "seed 7 draws no fault before storing: choose another";
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(api_->uploads().size(), 1U);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(lines[8].get("fault"), Json("none"));
  EXPECT_EQ(lines[8].get("stored"), Json(false));

  std::ifstream in(log_path());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(token_), std::string::npos);
}

}  // namespace
}  // namespace dl::private_sync
