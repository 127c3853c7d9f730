// The game's terminal journal: every record of "records" compacted as the
// finalization does, the run id found where the watch loop looks for it.
#include "capture/snapshot.h"
#include "common/json.h"
#include "failure/failure.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const dl::Json journal = dl::parse_json(dl::fuzz::text_of(data, size));
    const dl::Json& records = journal.get("records");
    if (!records.is_array()) return 0;
    for (const dl::Json& record : records.as_array()) {
      if (!record.is_object()) continue;
      (void)record.get("match_entry").get("run_id");
      try {
        (void)dl::canonical_json(dl::compact_terminal_record(record));
      } catch (const dl::Failure&) {
      }
    }
  } catch (const dl::Failure&) {
  }
  return 0;
}
