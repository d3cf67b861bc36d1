#pragma once
// The per-user data folder: where the state journal and the language file live.

#include <filesystem>

#include "core/model/language.hpp"

namespace qm::app {

// `quillmarten` inside LOCALAPPDATA when that variable is set (whatever its value, an empty
// one meaning the working folder), else, on Windows, inside the user's Local AppData known
// folder, else inside the system temporary folder, joined with `journal.json`.
// The folder is created on every call; a failure to create it is ignored.
std::filesystem::path journal_path();

// The language file beside the journal.
std::filesystem::path language_file_path();

// Writes exactly "en" or "fa" to the language file; every error is ignored.
void save_language(Language language);

// The language the program starts in: the file's trimmed tag when it is readable UTF-8 and
// a recognised tag, else what the environment says.
Language startup_language(const std::filesystem::path& language_file);

}  // namespace qm::app
