// recorder-version.json beside the program files.
#include "failure/failure.h"
#include "fuzz/fuzz_support.h"
#include "recorder/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = dl::fuzz::scratch_dir() / "recorder-version.json";
  // The loader takes a path and not text, so the input goes to disk first; a Failure is a normal
  // refusal, and anything else escapes.
  dl::fuzz::write_bytes(path, dl::fuzz::text_of(data, size));
  try {
    const dl::RecorderConfig config = dl::load_recorder_config(path);
    (void)dl::recorder_release(config);
  } catch (const dl::Failure&) {
  }
  return 0;
}
