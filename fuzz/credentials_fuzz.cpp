// The credentials file as the sync worker loads it.
#include "failure/failure.h"
#include "fuzz/fuzz_support.h"
#include "private_sync/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = dl::fuzz::scratch_dir() / "private-sync-credentials.json";
  dl::fuzz::write_bytes(path, dl::fuzz::text_of(data, size));
  try {
    (void)dl::private_sync::load_credentials(path);
  } catch (const dl::Failure&) {
  }
  return 0;
}
