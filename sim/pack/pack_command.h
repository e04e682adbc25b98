// The pelmo-pack command line, callable from tests.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pelmo::pack {

// Runs one pelmo-pack command (`args` without the program name). Output
// goes to `out`, errors and warnings to `err`. Returns the exit status: 0
// done, 1 failed, 2 usage error.
int RunPackCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace pelmo::pack
