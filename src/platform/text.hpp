#pragma once
// Text conversions at the operating system's edges: Windows speaks UTF-16LE, the rest of
// the program UTF-8. Every conversion is lossy in the same way: a byte sequence or code
// unit that is not valid becomes U+FFFD, so text read from outside never stops a caller.
// UTF-8 checked or repaired on its own is the model's (core/model/utf8.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// The code units as little-endian bytes, optionally followed by one NUL unit.
std::vector<std::uint8_t> utf16le_bytes(std::u16string_view text, bool with_terminator);
// Pairs of bytes read as little-endian code units; an odd final byte is dropped.
std::u16string utf16le_units(std::span<const std::uint8_t> bytes);

}  // namespace qm::platform
