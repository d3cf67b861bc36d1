/*
 * Reads, replaces and removes whole files and creates folder chains through the Win32 API. A
 * replacement is written in full to a temporary file, flushed, closed and only then renamed over
 * the target, so a failure while writing leaves the old content in place. A missing file is an
 * ordinary outcome when reading or removing; other failures carry the system's error.
 */
#include "platform/files.hpp"

#include <windows.h>

#include "platform/win/handle.hpp"

namespace qm::platform {

namespace {

using win::UniqueHandle;

bool is_not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // The failure value has every bit set, so the directory test alone would take a missing path for
  // a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::expected<void, OsError> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so large input goes out in pieces of at most 1 GiB: 2.5 GiB
    // needs at least three calls.
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(last_os_error());
    }
    // Advances by what was written, not by what was asked for, so a short write continues where it
    // stopped.
    bytes.remove_prefix(written);
  }
  return {};
}

std::expected<void, OsError> write_temp_and_rename(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp,
                                                   UniqueHandle& file, std::string_view bytes) {
  if (auto written = write_all(file.get(), bytes); !written) return written;
  // Flushed before the rename, so that the target's name does not come to point at data not yet on
  // the disk.
  if (!::FlushFileBuffers(file.get())) return std::unexpected(last_os_error());
  // release gives up ownership, so the handle is not closed a second time. The file is open
  // without sharing and must be closed before it can be renamed.
  if (!::CloseHandle(file.release())) return std::unexpected(last_os_error());
  // Write-through: the call returns only once the rename is on the disk.
  if (!::MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, OsError> read_file(const std::filesystem::path& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!win::valid(file)) {
    const OsError failure = last_os_error();
    // An empty optional means no file; an existing empty file gives an empty string.
    if (is_not_found(failure.code)) return std::optional<std::string>{};
    return std::unexpected(failure);
  }
  std::string contents;
  char chunk[8192];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
      return std::unexpected(last_os_error());
    }
    if (got == 0) break;
    contents.append(chunk, got);
  }
  return std::optional<std::string>(std::move(contents));
}

std::expected<void, OsError> create_folders(const std::filesystem::path& folder) {
  if (folder.empty() || is_folder(folder)) return {};
  const std::filesystem::path parent = folder.parent_path();
  // The parent of a root is the root itself, and without the second test the recursion would not
  // end there.
  if (!parent.empty() && parent != folder) {
    if (auto made = create_folders(parent); !made) return made;
  }
  if (!::CreateDirectoryW(folder.c_str(), nullptr)) {
    const OsError failure = last_os_error();
    // Another process may have made it in the meantime.
    if (failure.code == ERROR_ALREADY_EXISTS && is_folder(folder)) return {};
    return std::unexpected(failure);
  }
  return {};
}

// temp must be on the same volume as target, because the rename does not allow a copy between
// volumes.
std::expected<void, OsError> replace_file(const std::filesystem::path& target,
                                          const std::filesystem::path& temp,
                                          std::string_view bytes) {
  // A leftover of an earlier run under the same name goes first, so that the exclusive
  // create below succeeds; deleting a link removes the link, never what it points at.
  if (!::DeleteFileW(temp.c_str())) {
    const OsError failure = last_os_error();
    if (!is_not_found(failure.code)) return std::unexpected(failure);
  }
  UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!win::valid(file)) return std::unexpected(last_os_error());
  if (auto done = write_temp_and_rename(target, temp, file, bytes); !done) {
    // The file was opened without sharing, so it has to be closed before the delete can work. The
    // error to return is already held in done.
    file.reset();
    ::DeleteFileW(temp.c_str());
    return done;
  }
  return {};
}

std::expected<void, OsError> remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) {
    const OsError failure = last_os_error();
    if (!is_not_found(failure.code)) return std::unexpected(failure);
  }
  return {};
}

}  // namespace qm::platform
