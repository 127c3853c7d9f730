// The JSON reader on any bytes: it either refuses them with a Failure or reads
// a value whose canonical text reads back to the same canonical text.
#include <cstdlib>

#include "common/json.h"
#include "failure/failure.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = dl::fuzz::text_of(data, size);
  dl::Json value;
  try {
    value = dl::parse_json(text);
  } catch (const dl::Failure&) {
    return 0;
  }
  const std::string canonical = dl::canonical_json(value);
  const std::string again = dl::canonical_json(dl::parse_json(canonical));
  if (again != canonical) std::abort();
  (void)dl::indented_json(value);
  return 0;
}
