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

// Always well-formed UTF-8: malformed bytes, control characters and bidirectional
// formatting characters become U+FFFD (a node name is outside input). In a line with any
// right-to-left letter, each run of space-separated words that hold a left-to-right letter
// or an ASCII digit and no right-to-left letter (or that start with a scheme such as
// "vless://") is isolated left to right; brackets and final punctuation at the ends of the
// run stay outside, so that they follow the line's direction. Every decision is made on
// whole code points, so an isolate never splits a character.
std::string display_text(std::string_view text);

}  // namespace qm::app
