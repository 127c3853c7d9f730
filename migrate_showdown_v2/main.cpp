// migrate-showdown-v2: runs the one-time Showdown v2 migration of a data
// directory by hand and prints its report.
#include <iostream>
#include <string>
#include <vector>

#include "migrate_showdown_v2/command.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  dl::platform::use_binary_standard_streams();
  // UTF-8 arguments on every system (Windows: from the wide command line).
  const std::vector<std::string> args = dl::platform::command_line_arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  return dl::migration::run_migration_command(static_cast<int>(pointers.size()), pointers.data(),
                                              std::cout, std::cerr);
}
