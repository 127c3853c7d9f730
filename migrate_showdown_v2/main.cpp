// migrate-showdown-v2: runs the one-time Showdown v2 migration of a data
// directory by hand and prints its report.
#include <iostream>

#include "migrate_showdown_v2/command.h"

int main(int argc, char** argv) {
  return dl::migration::run_migration_command(argc, argv, std::cout, std::cerr);
}
