#pragma once
// Reading root certificates for the verifier: PEM files and folders, and the platform's
// own store. Internal to the cert module.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/tls/cert.hpp"

namespace qm::tls::roots {

// What one load found: the certificates (DER, not yet parsed) and a description of each
// thing that could not be read.
struct RootLoad {
  std::vector<Der> certs;
  std::vector<std::string> errors;
  // (device, inode) of every file read, so that a file reached again through a link (a
  // folder of hash links, or the bundle both named and in the folder) is read once. POSIX.
  std::set<std::pair<std::uint64_t, std::uint64_t>> files_read;
};

// Every CERTIFICATE block of a PEM file.
void load_pem_file(const std::filesystem::path& file, RootLoad& out);

// Every file of a folder (links followed), read as PEM; entries that are no files, such
// as sub-folders, are skipped.
void load_pem_dir(const std::filesystem::path& dir, RootLoad& out);

// The store used when no variable names one: OpenSSL's default certificate file and folder
// on Linux, the ROOT system store on Windows (win/system_roots_win.cpp).
void load_platform_store(RootLoad& out);

// The identity of one source of roots as it is now: a file (links followed) or a folder.
struct SourceStamp {
  std::string path;
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const SourceStamp&) const = default;
};

// Every source the roots are read from at this moment: the named (or default) file, each
// folder and each of its entries. Nothing when a source has no identity to compare (the
// Windows system store).
std::optional<std::vector<SourceStamp>> stamp_sources();

// Whether a source changed so recently that a change within the file system's timestamp
// granularity could leave its stamp the same: such a load is not kept.
bool too_recent(const std::vector<SourceStamp>& stamps);

}  // namespace qm::tls::roots
