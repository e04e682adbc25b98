// The manual's tables of status codes (docs/manual.html, "Messages a lane
// can end with"): for each code its message and what to do. explain prints
// them from the copy of the manual built into pelmo-cli.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::cli {

struct ManualEntry {
    int32_t code = 0;
    std::string message;
    std::string whatToDo;
};

// Every row "<tr><td>CODE</td><td>message</td><td>what to do</td></tr>" of
// `html`, in order, with tags dropped and character references decoded.
std::vector<ManualEntry> ParseManualEntries(std::string_view html);

// The entry of `code` in the built-in manual.
std::optional<ManualEntry> FindManualEntry(int32_t code);

// docs/manual.html as it was when pelmo-cli was built.
std::string_view BuiltInManual();

}  // namespace pelmo::cli
