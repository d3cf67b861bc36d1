#include "app/bidi.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/model/utf8.hpp"

namespace qm::app {

namespace {

constexpr std::string_view kReplacement = "\uFFFD";

// One code point of the cleaned text and where its bytes lie. Every decision below is made
// on these, so a run always begins and ends on a character boundary.
struct Char {
  char32_t cp;
  std::size_t begin, end;
};

bool is_right_to_left(char32_t cp) {
  return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF);
}

// A letter of a left-to-right script, or an ASCII digit: what makes a word read left to
// right. Latin with its accented and extended letters, Greek, Cyrillic, Armenian, kana,
// Han and Hangul cover the names seen in subscriptions; a word of only symbols (©, ±, °)
// decides nothing.
bool is_left_to_right(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (cp == 0xAA || cp == 0xB5 || cp == 0xBA) return true;
  if (cp >= 0xC0 && cp <= 0x2B8) return cp != 0xD7 && cp != 0xF7;
  return (cp >= 0x0370 && cp <= 0x058F) || (cp >= 0x1E00 && cp <= 0x1FFF) || (cp >= 0x3040 && cp <= 0x30FF) ||
         (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF);
}

bool is_ascii_alnum(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

// Text from outside (a node name, a panel's message) may hold controls that would move the
// cursor of a terminal or, being bidirectional formatting, escape or break the isolates
// added here; each is shown as U+FFFD.
bool is_replaced(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

bool is_opener(char32_t cp) { return cp == '(' || cp == 0xAB; }  // «
bool is_closer(char32_t cp) {
  switch (cp) {
    case ')': case 0xBB: case ':': case ',': case ';': case '.': case '!': case '?':  // » …
    case 0x060C: case 0x061B:  // Persian comma and semicolon
      return true;
    default: return false;
  }
}

// Well-formed UTF-8 with the replaced characters swapped, and its code points.
std::string clean_text(std::string_view text, std::vector<Char>& chars) {
  const std::string valid = utf8_lossy(text);
  std::string clean;
  clean.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(valid, i, cp);  // never 0: the text is well formed
    const std::size_t begin = clean.size();
    if (is_replaced(cp)) {
      cp = 0xFFFD;
      clean += kReplacement;
    } else {
      clean.append(valid, i, n);
    }
    chars.push_back({cp, begin, clean.size()});
    i += n;
  }
  return clean;
}

struct Word {
  std::size_t first, last;  // chars of the word without the brackets and punctuation at its ends
  bool left_to_right;
};

// Chars [first, last) of one space-separated word.
Word classify(const std::vector<Char>& chars, std::size_t first, std::size_t last) {
  while (first < last && is_opener(chars[first].cp)) ++first;
  while (last > first && is_closer(chars[last - 1].cp)) --last;
  bool strong_left = false, strong_right = false;
  for (std::size_t i = first; i < last; ++i) {
    strong_left = strong_left || is_left_to_right(chars[i].cp);
    strong_right = strong_right || is_right_to_left(chars[i].cp);
  }
  // A link keeps its order even where it holds a right-to-left name ("#نام-نود").
  bool link = false;
  for (std::size_t i = first; i + 2 < last; ++i) {
    if (chars[i].cp == ':' && chars[i + 1].cp == '/' && chars[i + 2].cp == '/') {
      link = i > first && std::all_of(chars.begin() + static_cast<std::ptrdiff_t>(first),
                                      chars.begin() + static_cast<std::ptrdiff_t>(i),
                                      [](const Char& c) { return is_ascii_alnum(c.cp); });
      break;
    }
  }
  return {first, last, link || (strong_left && !strong_right)};
}

}  // namespace

std::string display_text(std::string_view text) {
  std::vector<Char> chars;
  const std::string clean = clean_text(text, chars);
  if (std::none_of(chars.begin(), chars.end(), [](const Char& c) { return is_right_to_left(c.cp); })) {
    return clean;
  }

  std::vector<Word> words;
  for (std::size_t i = 0; i < chars.size();) {
    if (chars[i].cp == ' ') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < chars.size() && chars[end].cp != ' ') ++end;
    words.push_back(classify(chars, i, end));
    i = end;
  }

  std::string out;
  std::size_t copied = 0;  // bytes of `clean` already in `out`
  for (std::size_t w = 0; w < words.size();) {
    if (!words[w].left_to_right) {
      ++w;
      continue;
    }
    std::size_t last = w;
    while (last + 1 < words.size() && words[last + 1].left_to_right) ++last;
    std::size_t first_char = words[w].first, end_char = words[last].last;
    // A bracket whose partner is inside the run goes into the isolate with it.
    const auto count = [&](char32_t c) {
      return std::count_if(chars.begin() + static_cast<std::ptrdiff_t>(first_char),
                           chars.begin() + static_cast<std::ptrdiff_t>(end_char),
                           [c](const Char& ch) { return ch.cp == c; });
    };
    while (count('(') > count(')') && end_char < chars.size() && chars[end_char].cp == ')') ++end_char;
    while (count(')') > count('(') && first_char > 0 && chars[first_char - 1].begin >= copied &&
           chars[first_char - 1].cp == '(') {
      --first_char;
    }
    const std::size_t begin = chars[first_char].begin, end = chars[end_char - 1].end;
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
