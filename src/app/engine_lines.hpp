#pragma once
// The line format of the headless engine program: one Command as a JSON object per input
// line, one Event as a JSON object per output line. Texts the system has in both languages
// travel as {"en": ..., "fa": ...}; texts already resolved (notices, the speed-test prompt
// and pick) as the one text they are.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/engine/messages.hpp"

namespace qm::app {

// One input line to a Command; the error says what is wrong with the line, in English.
// Unknown members are refused, so a misspelt field never silently means its default.
std::expected<Command, std::string> parse_command_line(std::string_view line);

// One Event as compact JSON, without a line end.
std::string event_line(const Event& event);

// The longest input line that is read. No command comes near it: the longest are a sign-in
// (a password the credential store takes is at most 1,280 UTF-16 units) and a share link, a
// few kilobytes each even with every character escaped. A line without an end costs at most
// this much memory before it is refused.
inline constexpr std::size_t kMaxCommandLine = std::size_t{1} << 20;

// Cuts the input into lines as its bytes come, each line without its "\n". A line longer
// than the limit is not kept: it is reported once, as soon as it passes the limit, and the
// rest of it is skipped up to its end.
class LineCutter {
 public:
  explicit LineCutter(std::size_t limit = kMaxCommandLine) : limit_(limit) {}

  // `on_line(std::string_view)` for each whole line within the limit, `on_too_long()` for
  // each line that passes it.
  template <class OnLine, class OnTooLong>
  void feed(std::string_view bytes, OnLine&& on_line, OnTooLong&& on_too_long) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (!skipping_ && line_.size() + piece.size() > limit_) {
        skipping_ = true;
        line_.clear();
        on_too_long();
      }
      if (!skipping_) line_.append(piece);
      if (end == std::string_view::npos) return;
      if (!skipping_) on_line(std::string_view(line_));
      line_.clear();
      skipping_ = false;
      bytes.remove_prefix(end + 1);
    }
  }

  // The end of the input: a last line that had no "\n".
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (!skipping_ && !line_.empty()) on_line(std::string_view(line_));
    line_.clear();
    skipping_ = false;
  }

 private:
  std::size_t limit_;
  std::string line_;
  bool skipping_ = false;
};

}  // namespace qm::app
