#pragma once
// JSON string literals written the way every file and document of this program has them.

#include <string>
#include <string_view>

namespace qm {

// Appends `text` as a quoted JSON string: the quotation mark, the backslash and every
// character below U+0020 escaped (short forms where JSON has one, else \u00xx), every
// other byte kept as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qm
