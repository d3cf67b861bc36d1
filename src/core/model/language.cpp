#include "core/model/language.hpp"

#include "core/model/ascii.hpp"
#include "core/model/utf8.hpp"

#include <array>
#include <atomic>
#include <cstdlib>

namespace qm {

namespace {
std::atomic<std::uint8_t> g_language{static_cast<std::uint8_t>(Language::English)};

}  // namespace

Language current_language() noexcept {
  return static_cast<Language>(g_language.load(std::memory_order_relaxed));
}

void set_language(Language language) noexcept {
  g_language.store(static_cast<std::uint8_t>(language), std::memory_order_relaxed);
}

std::optional<Language> parse_language_tag(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  std::string tag(trimmed);
  for (char& c : tag) {
    c = c == '_' ? '-' : ascii_lower(c);
  }
  if (tag == "fa") return Language::Persian;
  if (tag == "en") return Language::English;
  if (tag.size() >= 3 && tag.starts_with("fa-")) return Language::Persian;
  if (tag == "persian") return Language::Persian;
  if (tag.size() >= 3 && tag.starts_with("en-")) return Language::English;
  if (tag == "english") return Language::English;
  return std::nullopt;
}

Language language_from_env() {
  static constexpr std::array<const char*, 4> kVariables = {"QUILLMARTEN_LANG", "LC_ALL",
                                                            "LC_MESSAGES", "LANG"};
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) continue;
    if (auto language = parse_language_tag(value)) return *language;
  }
  return Language::English;
}

}  // namespace qm
