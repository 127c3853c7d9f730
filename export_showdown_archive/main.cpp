#include <string>
#include <vector>

#include "export_showdown_archive/export_command.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  dl::platform::use_binary_standard_streams();
  // UTF-8 arguments on every system (Windows: from the wide command line).
  std::vector<std::string> args = dl::platform::command_line_arguments(argc, argv);
  args.erase(args.begin());
  return dl::run_export_command(args);
}
