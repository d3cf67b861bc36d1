// Root loading. Roots are read afresh on every verification, so a change to the store takes
// effect with the next connection.

#include "protocol/tls/system_roots.hpp"
#include "protocol/tls/openssl_error.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>

#ifndef _WIN32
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

roots::RootLoad load_configured_roots() {
  roots::RootLoad load;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  const bool has_file = file != nullptr && *file != '\0';
  const bool has_dirs = dirs != nullptr && *dirs != '\0';
  if (!has_file && !has_dirs) {
    roots::load_platform_store(load);
    return load;
  }
  if (has_file) roots::load_pem_file(file, load);
  // A list of folders, as OpenSSL reads the same variable.
  std::string_view rest = has_dirs ? std::string_view(dirs) : std::string_view{};
  while (!rest.empty()) {
    const auto cut = rest.find(roots::kPathListSeparator);
    const std::string_view dir = rest.substr(0, cut);
    if (!dir.empty()) roots::load_pem_dir(std::filesystem::path(dir), load);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  return load;
}

}  // namespace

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
  // A folder often holds each root several times (a bundle and the single files).
  std::ranges::sort(load.certs);
  const auto [first, last] = std::ranges::unique(load.certs);
  load.certs.erase(first, last);
  return std::move(load.certs);
}

}  // namespace qm::tls
