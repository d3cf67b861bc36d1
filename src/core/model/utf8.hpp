#pragma once
// UTF-8 text as the rest of the client reads it: by code points, never by bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Decodes one UTF-8 code point at `pos` into `cp`; returns its length, or 0 when the bytes
// there are malformed (overlong, surrogate, out of range or cut short).
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) noexcept;

// Unicode white space trimmed from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text) noexcept;
// Every Unicode white-space character removed; malformed UTF-8 is kept byte for byte.
std::string strip_unicode_space(std::string_view text);
// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text) noexcept;
// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;
// The bytes read as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qm
