#pragma once
// The process-wide language and the English/Persian text pairs every user text is made of.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace qm {

enum class Language : std::uint8_t { English = 0, Persian = 1 };

// Relaxed atomic byte: written by the window's thread, read anywhere; nothing is ordered against it.
Language current_language() noexcept;
void set_language(Language language) noexcept;

// Both forms of one message. Both take the same arguments in the same order.
struct BiText {
  std::string_view en;
  std::string_view fa;

  std::string_view pick(Language language) const noexcept {
    return language == Language::Persian ? fa : en;
  }
  // The form of the language current at this moment.
  std::string_view pick() const noexcept { return pick(current_language()); }

  // Resolves now, in the current language: a text keeps the language it was built in.
  template <class... Args>
  std::string format(Args&&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return std::string(pick());
    } else {
      return fmt::format(fmt::runtime(pick()), std::forward<Args>(args)...);
    }
  }
};

// "fa", " FA ", "fa_IR.UTF-8", "Persian", "en-US", "english", ...
std::optional<Language> parse_language_tag(std::string_view text);

// QUILLMARTEN_LANG, LC_ALL, LC_MESSAGES, LANG in that order; English when none is a tag.
Language language_from_env();

}  // namespace qm
