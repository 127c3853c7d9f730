#include <string>
#include <vector>

#include "export_showdown_archive/export_command.h"

int main(int argc, char** argv) {
  return dl::run_export_command(std::vector<std::string>(argv + 1, argv + argc));
}
