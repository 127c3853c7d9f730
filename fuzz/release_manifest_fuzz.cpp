// The release manifest as the update check reads it: the HTTPS client's body
// reader, then validation and the comparison with a running release.
#include "common/json.h"
#include "failure/failure.h"
#include "fuzz/fuzz_support.h"
#include "http/http_client.h"
#include "update_check/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const dl::Json manifest = dl::http::parse_json_body(dl::fuzz::text_of(data, size));
    for (const char* channel : {"alpha", "beta", "stable"}) {
      try {
        (void)dl::evaluate_update_manifest(manifest, dl::RecorderRelease{"1.2.3", channel});
      } catch (const dl::Failure&) {
      }
    }
  } catch (const dl::Failure&) {
  }
  return 0;
}
