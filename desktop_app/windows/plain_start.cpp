// The Windows build has no window yet: a plain start says so and fails.
#include <iostream>

#include "desktop_app/plain_start.h"

namespace dl::desktop {

int plain_start(int, char**, const RecorderConfig&) {
  std::cerr << "The DuskLedger Recorder window is not in this Windows build yet; "
               "run duskledger-recorder --worker <command> instead.\n";
  return 1;
}

}  // namespace dl::desktop
