#pragma once
// Text as the window draws it. Inside a right-to-left line, an address, a port, a link or a
// Latin node name is a left-to-right run; left alone, the Unicode bidirectional algorithm
// reorders its neutral characters ("[::1]:443" shows as "443:[1::]", "1–24" as "24–1").
// Wrapping each such run in an LRI…PDI pair keeps it readable.

#include <string>
#include <string_view>

namespace qm::app {

inline constexpr std::string_view kLeftToRightIsolate = "\u2066";
inline constexpr std::string_view kPopDirectionalIsolate = "\u2069";

// Control characters become U+FFFD (a node name is outside input). In a line with any
// right-to-left letter, each run of space-separated words that hold an ASCII letter or
// digit and no right-to-left letter (or that start with a scheme such as "vless://") is
// isolated left to right; brackets and final punctuation at the ends of
// the run stay outside, so that they follow the line's direction.
std::string display_text(std::string_view text);

}  // namespace qm::app
