#include "platform/files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// Closes a descriptor once; the result of an explicit close() is the caller's to check.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A rename is only durable once the folder that holds the name is on the disk too.
std::expected<void, OsError> sync_folder(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(last_os_error());
  // Some file systems cannot sync a folder at all; the rename stands regardless.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<void, OsError> write_temp_and_rename(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp,
                                                   Fd& fd, std::string_view bytes) {
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return std::unexpected(last_os_error());
  if (!fd.close()) return std::unexpected(last_os_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, OsError> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(last_os_error());
  }
  std::string contents;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    contents.append(chunk, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(contents));
}

std::expected<void, OsError> create_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(EEXIST));
  }
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = create_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0777) != 0) {
    const OsError failure = last_os_error();
    // Another process may have made it in the meantime.
    if (failure.code == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(failure);
  }
  return {};
}

std::expected<void, OsError> replace_file(const std::filesystem::path& target,
                                          const std::filesystem::path& temp,
                                          std::string_view bytes) {
  // A leftover of an earlier run under the same name goes first, so that the exclusive
  // create below succeeds; unlink removes a planted link itself, never what it points at.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(last_os_error());
  if (auto done = write_temp_and_rename(target, temp, fd, bytes); !done) {
    if (fd.valid()) fd.close();
    ::unlink(temp.c_str());
    return done;
  }
  return sync_folder(target);
}

std::expected<void, OsError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  return {};
}

}  // namespace qm::platform
