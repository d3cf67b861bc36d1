#pragma once
// Reading root certificates for the verifier: PEM files and folders, and the platform's
// own store. Internal to the cert module.

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/tls/cert.hpp"

namespace qm::tls::roots {

// What one load found: the certificates (DER, not yet parsed) and a description of each
// thing that could not be read.
struct RootLoad {
  std::vector<Der> certs;
  std::vector<std::string> errors;
};

// Every CERTIFICATE block of a PEM file.
void load_pem_file(const std::filesystem::path& file, RootLoad& out);

// Every PEM file of a folder (links followed); the folder's other entries are skipped.
void load_pem_dir(const std::filesystem::path& dir, RootLoad& out);

// The store used when no variable names one: OpenSSL's default certificate file and folder
// on Linux, the ROOT system store on Windows (win/system_roots_win.cpp).
void load_platform_store(RootLoad& out);

}  // namespace qm::tls::roots
