#include "app/data_folder.hpp"

#include "core/model/utf8.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace qm::app {

namespace {

#ifdef _WIN32
// The variable read from the process's own environment block in UTF-16: the narrow copy the
// C library keeps is in the ANSI code page, which cannot hold every user name. An empty value
// is still a value (the working folder), so "set" and "empty" are told apart.
std::optional<std::filesystem::path> environment_root() {
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::filesystem::path();
  }
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), size);
  value.resize(size);
  return std::filesystem::path(value);
}

// Without the variable, the folder the shell itself calls Local AppData.
std::optional<std::filesystem::path> system_root() {
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  std::optional<std::filesystem::path> root;
  if (SUCCEEDED(result) && folder != nullptr) root = std::filesystem::path(folder);
  ::CoTaskMemFree(folder);
  return root;
}
#else
std::optional<std::filesystem::path> environment_root() {
  if (const char* local = std::getenv("LOCALAPPDATA")) return std::filesystem::path(local);
  return std::nullopt;
}

std::optional<std::filesystem::path> system_root() { return std::nullopt; }
#endif

std::filesystem::path data_folder() {
  std::optional<std::filesystem::path> root = environment_root();
  if (!root) root = system_root();
  if (!root) {
    std::error_code error;
    root = std::filesystem::temp_directory_path(error);
  }
  return *root / "quillmarten";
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
