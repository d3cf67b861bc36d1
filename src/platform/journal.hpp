#pragma once
// The state journal in one JSON file (journal.json in the data folder): what the system
// proxy held before this program changed it, and who changed it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/ports/ports.hpp"

namespace qm::platform {

class FileJournalStore final : public JournalStore {
 public:
  explicit FileJournalStore(std::filesystem::path path) : path_(std::move(path)) {}

  Task<std::expected<std::optional<Journal>, JournalError>> load() override;
  Task<std::expected<void, JournalError>> write(Journal journal) override;
  Task<std::expected<void, JournalError>> remove() override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;  // every operation works on the file afresh
};

// The file's text: pretty-printed with two-space indents, members in their fixed order,
// no line break after the final brace. Fails only on text that is not valid UTF-8.
std::expected<std::string, std::string> encode_journal(const Journal& journal);

// The strict reader: any JSON object holding each member exactly once with a value of its
// kind and range; other members are ignored. Anything else is Corrupted.
std::expected<Journal, JournalError> decode_journal(std::string_view text);

// journal.json → journal.<pid>.tmp beside it.
std::filesystem::path journal_temp_path(const std::filesystem::path& journal, std::uint32_t pid);

}  // namespace qm::platform
