#pragma once
// The few file operations the adapters need, each a blocking call: run them on the
// blocking pool. Errors carry the operating system's own code and message.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace qm::platform {

// The whole file as bytes; nothing when the file (or a folder on its path) does not exist.
std::expected<std::optional<std::string>, OsError> read_file(const std::filesystem::path& path);

// Creates the folder and every missing folder above it; an existing folder is fine.
std::expected<void, OsError> create_folders(const std::filesystem::path& folder);

// Puts `bytes` at `target` so that a reader finds either the old file or the whole new
// one: written to `temp` (created afresh, never through an existing file or link), flushed
// to the disk, then renamed over `target` with the rename itself made durable. The
// temporary file is removed when any step fails.
std::expected<void, OsError> replace_file(const std::filesystem::path& target,
                                          const std::filesystem::path& temp,
                                          std::string_view bytes);

// Deletes the file; one that does not exist counts as deleted.
std::expected<void, OsError> remove_file(const std::filesystem::path& path);

// The temporary file beside `target` that process `pid` writes a new version of it into, its
// extension replaced: journal.json → journal.<pid>.tmp. One name per process, so that two
// programs writing the same file never share a temporary one.
std::filesystem::path temp_file_path(const std::filesystem::path& target, std::uint32_t pid);

// The process id in a name that temp_file_path gives (journal.4242.tmp → 4242).
std::optional<std::uint32_t> temp_file_owner(const std::filesystem::path& name);

// Deletes the temporary files in `folder` that processes no longer running left behind (a
// crash between writing one and renaming it leaves it for ever); a file of a running process
// is never touched, nor anything not named as temp_file_path names. Best effort: what cannot
// be listed or deleted now stays for the next time.
void remove_leftover_temp_files(const std::filesystem::path& folder);

}  // namespace qm::platform
