#include "app/data_folder.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace qm::app {

namespace {

std::filesystem::path data_folder() {
  std::filesystem::path root;
  if (const char* local = std::getenv("LOCALAPPDATA")) {
    root = local;
  } else {
    std::error_code error;
    root = std::filesystem::temp_directory_path(error);
  }
  return root / "quillmarten";
}

}  // namespace

std::filesystem::path journal_path() {
  const std::filesystem::path folder = data_folder();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder / "journal.json";
}

std::filesystem::path language_file_path() {
  return journal_path().replace_filename("language.txt");
}

void save_language(Language language) {
  std::ofstream out(language_file_path(), std::ios::binary | std::ios::trunc);
  out << (language == Language::Persian ? "fa" : "en");
}

Language startup_language(const std::filesystem::path& language_file) {
  std::error_code error;
  // A folder, a missing file or one we may not read all fall back to the environment;
  // the stream's failure bits are checked, never turned into exceptions.
  if (std::filesystem::is_regular_file(language_file, error)) {
    std::ifstream in(language_file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.good() || in.eof()) {
      if (is_valid_utf8(text)) {
        if (auto language = parse_language_tag(trim_unicode(text))) return *language;
      }
    }
  }
  return language_from_env();
}

}  // namespace qm::app
