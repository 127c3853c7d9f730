// A save pair (current and backup, split at a "----" line) through the reader
// and the snapshot builder: any outcome but a Failure or a value is a finding.
#include "capture/save_files.h"
#include "capture/snapshot.h"
#include "common/json.h"
#include "failure/failure.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [current_text, backup_text] = dl::fuzz::two_parts(dl::fuzz::text_of(data, size));
  try {
    const dl::Json current = dl::parse_json(current_text);
    const dl::Json backup = dl::parse_json(backup_text);
    (void)dl::require_game_session_id(current);
    (void)dl::canonical_json(dl::normalized_snapshot(current, backup));
  } catch (const dl::Failure&) {
  }
  return 0;
}
