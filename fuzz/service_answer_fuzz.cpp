// An answer body of the web service: read as the service client reads it, its
// error member looked up, and taken as a registration answer (which writes the
// credentials file from it).
#include "common/json.h"
#include "failure/failure.h"
#include "fuzz/fuzz_support.h"
#include "http/http_client.h"
#include "private_sync/credentials.h"
#include "private_sync/service_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    dl::private_sync::JsonAnswer answer;
    answer.status = 201;
    answer.body = dl::http::parse_json_body(dl::http::require_utf8(dl::fuzz::text_of(data, size)));
    (void)answer.error();
    (void)answer.member("tombstone");
    const auto path = dl::fuzz::scratch_dir() / "registered.json";
    (void)dl::private_sync::save_credentials(path, answer.body);
    (void)dl::private_sync::load_credentials(path);
  } catch (const dl::Failure&) {
  }
  return 0;
}
