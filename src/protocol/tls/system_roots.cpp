// Root loading. Every verification uses the roots as their sources are now: the decoded
// roots are kept, with the identity of each file and folder entry they came from, and read
// again whenever one of those has changed, so a change to the store takes effect with the
// next connection while an unchanged store costs a few stat calls, no reading or decoding.

#include "protocol/tls/openssl_error.hpp"
#include "protocol/tls/system_roots.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace qm::tls {

namespace roots {

namespace {

#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

std::string describe(const std::filesystem::path& path, std::string_view what) {
  return fmt::format("{}: {}", path.string(), what);
}

void read_pem_blocks(const std::filesystem::path& file, std::string_view text, RootLoad& out) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    out.errors.push_back(describe(file, take_openssl_error()));
    return;
  }
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the normal end: no further block
      } else {
        out.errors.push_back(describe(file, take_openssl_error()));
      }
      return;
    }
    std::unique_ptr<char, OpensslFree> name_owner(name);
    std::unique_ptr<char, OpensslFree> header_owner(header);
    std::unique_ptr<unsigned char, OpensslFree> data_owner(data);
    if (std::string_view(name) == PEM_STRING_X509) out.certs.emplace_back(data, data + length);
  }
}

}  // namespace

namespace {

enum class FileKind : std::uint8_t { Unread, AlreadyRead, NotAFile, Missing };

// What a path leads to (links followed). On POSIX a file already read, through another
// link or as the named file, is noted so that it is read once.
FileKind classify(const std::filesystem::path& path, [[maybe_unused]] RootLoad& out) {
#ifdef _WIN32
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return FileKind::Missing;
  return std::filesystem::is_regular_file(status) ? FileKind::Unread : FileKind::NotAFile;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileKind::Missing;
  if (!S_ISREG(st.st_mode)) return FileKind::NotAFile;
  const bool fresh = out.files_read.emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)).second;
  return fresh ? FileKind::Unread : FileKind::AlreadyRead;
#endif
}

void read_pem_file(const std::filesystem::path& file, RootLoad& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    out.errors.push_back(describe(file, "cannot be opened"));
    return;
  }
  std::string text;
  char chunk[16384];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) {
    out.errors.push_back(describe(file, "read failed"));
    return;
  }
  read_pem_blocks(file, text, out);
}

}  // namespace

void load_pem_file(const std::filesystem::path& file, RootLoad& out) {
  switch (classify(file, out)) {
    case FileKind::Unread: read_pem_file(file, out); return;
    case FileKind::AlreadyRead: return;
    case FileKind::NotAFile: out.errors.push_back(describe(file, "not a file")); return;
    case FileKind::Missing: out.errors.push_back(describe(file, "no such file")); return;
  }
}

void load_pem_dir(const std::filesystem::path& dir, RootLoad& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    out.errors.push_back(describe(dir, ec.message()));
    return;
  }
  std::vector<std::filesystem::path> entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (ec) out.errors.push_back(describe(dir, ec.message()));
  // Names first, so that of several links to one file the same one is read each time.
  std::ranges::sort(entries);
  for (const auto& entry : entries) {
    if (classify(entry, out) == FileKind::Unread) read_pem_file(entry, out);
  }
}

#ifndef _WIN32
void load_platform_store(RootLoad& out) {
  load_pem_file(X509_get_default_cert_file(), out);
  load_pem_dir(X509_get_default_cert_dir(), out);
}
#endif

}  // namespace roots

namespace {

// Where the roots come from at this moment: the variables when either is set, else the
// platform's store.
struct RootSources {
  bool platform = false;
  std::optional<std::filesystem::path> file;
  std::vector<std::filesystem::path> dirs;
};

RootSources configured_sources() {
  RootSources sources;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  const bool has_file = file != nullptr && *file != '\0';
  const bool has_dirs = dirs != nullptr && *dirs != '\0';
  if (!has_file && !has_dirs) {
    sources.platform = true;
    return sources;
  }
  if (has_file) sources.file = std::filesystem::path(file);
  // A list of folders, as OpenSSL reads the same variable.
  std::string_view rest = has_dirs ? std::string_view(dirs) : std::string_view{};
  while (!rest.empty()) {
    const auto cut = rest.find(roots::kPathListSeparator);
    const std::string_view dir = rest.substr(0, cut);
    if (!dir.empty()) sources.dirs.emplace_back(dir);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  return sources;
}

roots::RootLoad load_configured_roots() {
  roots::RootLoad load;
  const RootSources sources = configured_sources();
  if (sources.platform) {
    roots::load_platform_store(load);
    return load;
  }
  if (sources.file) roots::load_pem_file(*sources.file, load);
  for (const auto& dir : sources.dirs) roots::load_pem_dir(dir, load);
  return load;
}

}  // namespace

namespace roots {

namespace {

#ifndef _WIN32
SourceStamp stamp_from(std::string path, int status, const struct stat& st) {
  SourceStamp stamp;
  stamp.path = std::move(path);
  if (status != 0) return stamp;
  stamp.exists = true;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  return stamp;
}

SourceStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  const int status = ::stat(path.c_str(), &st);
  return stamp_from(path.string(), status, st);
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A folder, then every entry of it in name order (links followed, each looked up from the
// open folder rather than by its whole path): an entry added, removed, renamed, changed or
// pointed elsewhere changes the list.
void stamp_dir(const std::filesystem::path& dir, std::vector<SourceStamp>& out) {
  out.push_back(stamp_of(dir));
  std::unique_ptr<DIR, DirClose> folder(::opendir(dir.c_str()));
  if (!folder) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::ranges::sort(names);
  const std::string prefix = dir.string() + "/";
  for (const std::string& name : names) {
    struct stat st {};
    const int status = ::fstatat(::dirfd(folder.get()), name.c_str(), &st, 0);
    out.push_back(stamp_from(prefix + name, status, st));
  }
}
#else
SourceStamp stamp_of(const std::filesystem::path& path) {
  SourceStamp stamp;
  stamp.path = path.string();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return stamp;
  stamp.exists = true;
  if (std::filesystem::is_regular_file(status)) stamp.size = std::filesystem::file_size(path, ec);
  stamp.modified_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::filesystem::last_write_time(path, ec).time_since_epoch())
                          .count();
  return stamp;
}

void stamp_dir(const std::filesystem::path& dir, std::vector<SourceStamp>& out) {
  out.push_back(stamp_of(dir));
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::filesystem::path> entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::ranges::sort(entries);
  for (const auto& entry : entries) out.push_back(stamp_of(entry));
}
#endif

}  // namespace

std::optional<std::vector<SourceStamp>> stamp_sources() {
  const RootSources sources = configured_sources();
  std::vector<SourceStamp> stamps;
  if (sources.platform) {
#ifdef _WIN32
    return std::nullopt;
#else
    stamps.push_back(stamp_of(X509_get_default_cert_file()));
    stamp_dir(X509_get_default_cert_dir(), stamps);
    return stamps;
#endif
  }
  if (sources.file) stamps.push_back(stamp_of(*sources.file));
  for (const auto& dir : sources.dirs) stamp_dir(dir, stamps);
  return stamps;
}

bool too_recent(const std::vector<SourceStamp>& stamps) {
  // File times come from a coarse clock (a few milliseconds on Linux); a margin of a whole
  // second also covers file systems that keep seconds only.
  constexpr std::int64_t kMarginNs = 1'000'000'000;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return std::ranges::any_of(stamps, [now](const SourceStamp& s) {
    return s.exists && (now - s.modified_ns < kMarginNs || now - s.changed_ns < kMarginNs);
  });
}

}  // namespace roots

std::expected<std::vector<Der>, TlsError> load_system_roots() {
  roots::RootLoad load;
  try {
    load = load_configured_roots();
  } catch (const std::exception& e) {  // a path the platform cannot convert, memory
    load.certs.clear();
    load.errors.assign(1, e.what());
  }
  if (load.certs.empty()) {
    return std::unexpected(
        TlsError::cert(fmt::format("系统信任根加载失败或为空: [{}]", fmt::join(load.errors, ", "))));
  }
  // A folder often holds each root several times (a bundle and the single files). Sizes
  // first, then the bytes of equal sizes: g++ 12 at -O3 takes the memcmp inside the standard
  // lexicographic order of two byte vectors for an overread (a false positive it reports as
  // an error under -Werror), and this order serves the de-duplication just as well.
  std::ranges::sort(load.certs, [](const Der& a, const Der& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  });
  const auto [first, last] = std::ranges::unique(load.certs);
  load.certs.erase(first, last);
  return std::move(load.certs);
}

namespace {

struct KeptRoots {
  std::vector<roots::SourceStamp> stamps;
  std::shared_ptr<const SystemRoots> roots;
};

}  // namespace

std::expected<std::shared_ptr<const SystemRoots>, TlsError> system_roots() {
  static std::mutex mutex;
  static KeptRoots kept;  // guarded by mutex
  const auto before = roots::stamp_sources();
  if (before) {
    std::lock_guard lock(mutex);
    if (kept.roots && kept.stamps == *before) return kept.roots;
  }
  auto loaded = load_system_roots();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto decoded = SystemRoots::decode(std::move(*loaded));
  if (!decoded) return decoded;
  // Kept only when nothing changed while it was read and no change can hide in a stamp.
  if (before && roots::stamp_sources() == before && !roots::too_recent(*before)) {
    std::lock_guard lock(mutex);
    kept = KeptRoots{*before, *decoded};
  }
  return decoded;
}

}  // namespace qm::tls
