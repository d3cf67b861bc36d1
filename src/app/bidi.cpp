/*
 * Replaces control bytes and then, in a line holding right-to-left letters, splits at spaces, lets
 * classify trim and judge each word, and wraps neighbouring left-to-right words in one isolate.
 * Words are byte offsets into the cleaned copy, so the output is built from slices of it, with a
 * running mark for what has already been written. Apart from the replaced bytes and the isolate
 * pairs, the text passes through unchanged.
 */
#include "app/bidi.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qm::app {

namespace {

// The next code point of well-formed UTF-8 (invalid bytes count as themselves).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  int length = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text counts as one byte, which keeps the reads below in
  // range; i still moves on, so callers' loops end.
  if (i + static_cast<std::size_t>(length) > text.size()) length = 1;
  // "،" is D8 8C: 0xD8 & 0x1F is 0x18, shifted by six is 0x600, and the low bits of 0x8C make it
  // 0x60C.
  char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += static_cast<std::size_t>(length);
  return cp;
}

bool is_right_to_left(char32_t cp) {
  return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF);
}

bool has_right_to_left(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (is_right_to_left(next_code_point(text, i))) return true;
  }
  return false;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr std::string_view kOpeners = "(«";
constexpr std::string_view kClosers = ")»:,;.!?";
constexpr std::string_view kPersianCommaSemicolon[] = {"،", "؛"};

struct Word {
  std::size_t begin, end;  // the word without the brackets and punctuation at its ends
  bool left_to_right;
};

Word classify(std::string_view text, std::size_t begin, std::size_t end) {
  while (begin < end && kOpeners.find(text[begin]) != std::string_view::npos) ++begin;
  // "«" and "»" are two bytes each; the single-byte finds above only match ASCII.
  for (bool trimmed = true; trimmed && begin < end;) {
    // One cut can uncover another: in "a)،" the first pass takes the comma and the second the
    // bracket.
    trimmed = false;
    if (kClosers.find(text[end - 1]) != std::string_view::npos) {
      --end;
      trimmed = true;
    }
    for (std::string_view mark : {std::string_view("»"), kPersianCommaSemicolon[0], kPersianCommaSemicolon[1]}) {
      if (end - begin >= mark.size() && text.substr(end - mark.size(), mark.size()) == mark) {
        end -= mark.size();
        trimmed = true;
      }
    }
    if (end - begin >= 2 && text.substr(begin, 2) == "«") {
      begin += 2;
      trimmed = true;
    }
  }
  const std::string_view core = text.substr(begin, end - begin);
  bool alnum = false;
  for (const char c : core) alnum = alnum || is_ascii_alnum(c);
  // A link keeps its order even where it holds a right-to-left name ("#نام-نود").
  const std::size_t scheme = core.find("://");
  const bool link = scheme != std::string_view::npos && scheme > 0 &&
                    std::all_of(core.begin(), core.begin() + static_cast<std::ptrdiff_t>(scheme), is_ascii_alnum);
  // A word of punctuation alone has no letter or digit, so it is not left-to-right and ends a run.
  return {begin, end, link || (alnum && !has_right_to_left(core))};
}

}  // namespace

std::string display_text(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Testing single bytes is enough, since every byte of a multi-byte UTF-8 character is 0x80 or
    // above. Tabs are replaced too, which leaves the space as the only separator below.
    if (byte < 0x20 || byte == 0x7F) {
      clean += "\uFFFD";
    } else {
      clean += c;
    }
  }
  if (!has_right_to_left(clean)) return clean;

  std::vector<Word> words;
  for (std::size_t i = 0; i < clean.size();) {
    if (clean[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = clean.find(' ', i);
    if (end == std::string::npos) end = clean.size();
    words.push_back(classify(clean, i, end));
    i = end;
  }

  std::string out;
  std::size_t copied = 0;
  for (std::size_t w = 0; w < words.size();) {
    if (!words[w].left_to_right) {
      ++w;
      continue;
    }
    std::size_t last = w;
    while (last + 1 < words.size() && words[last + 1].left_to_right) ++last;
    // The run spans first core to last core, so the comma in "a, b" stays inside.
    std::size_t begin = words[w].begin, end = words[last].end;
    // A bracket whose partner is inside the run goes into the isolate with it.
    const auto count = [&](char c) {
      // Counts are taken afresh after each step. "f(x)" was trimmed to "f(x", one opener against
      // none, so the end moves over the ")" and the counts balance.
      return std::count(clean.begin() + static_cast<std::ptrdiff_t>(begin),
                        clean.begin() + static_cast<std::ptrdiff_t>(end), c);
    };
    while (count('(') > count(')') && end < clean.size() && clean[end] == ')') ++end;
    while (count(')') > count('(') && begin > copied && clean[begin - 1] == '(') --begin;
    out.append(clean, copied, begin - copied);
    out += kLeftToRightIsolate;
    out.append(clean, begin, end - begin);
    out += kPopDirectionalIsolate;
    copied = end;
    w = last + 1;
  }
  out.append(clean, copied, std::string::npos);
  return out;
}

}  // namespace qm::app
