// brisel gen: writes a synthetic model.

#include <cstdio>

#include "cli/cli_commands.h"

namespace brisel {

int run_gen(const std::vector<std::string>& /*args*/) {
  std::fputs("brisel: gen is not available yet\n", stderr);
  return 1;
}

}  // namespace brisel
