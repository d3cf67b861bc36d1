#pragma once
// Throwaway certificates, made with libcrypto into a folder the caller owns: authorities,
// intermediates and leaves with any key type, validity window, usage and names, plus the
// usual set-up of one authority and a server leaf per key type for localhost and 127.0.0.1.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

enum class KeyKind { Rsa, EcdsaP256, EcdsaP384, Ed25519 };
const char* key_kind_name(KeyKind kind);

struct TestIdentity {
  std::filesystem::path cert;  // PEM certificate
  std::filesystem::path key;   // PEM private key
};

// What one certificate holds; made with one of the three roles, then adjusted.
struct CertSpec {
  enum class Role { Root, Intermediate, Leaf };
  // A self-signed authority.
  static CertSpec root(std::string name, std::string subject);
  static CertSpec intermediate(std::string name, std::string subject, std::string issuer);
  // An end-entity certificate with serverAuth usage; an empty issuer makes it self-signed.
  static CertSpec leaf(std::string name, std::string subject, std::string issuer, std::string alt_names);
  // Its key is <key>.key, made with that kind unless it exists already (shared keys).
  CertSpec& with_key(std::string key_name, KeyKind kind);
  CertSpec& with_usage(std::string extended_key_usage);
  // openssl's YYYYMMDDHHMMSSZ.
  CertSpec& valid(std::string from, std::string until);

  std::string name;     // the certificate goes to <name>.pem
  std::string subject;  // its common name
  std::string issuer;   // the name of the authority that signs it; empty: self-signed
  std::string key;      // the key file's stem
  KeyKind key_kind = KeyKind::EcdsaP256;
  Role role = Role::Leaf;
  std::string usage;      // leaves: extendedKeyUsage
  std::string alt_names;  // leaves: subjectAltName
  std::string not_before = "20200101000000Z";
  std::string not_after = "20991231000000Z";
};

class TestPki {
 public:
  // Certificates are made into dir when asked for. Failures throw std::runtime_error with
  // what libcrypto said.
  explicit TestPki(std::filesystem::path dir);
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  TestIdentity issue(const CertSpec& spec);
  // Copies the named certificates into dir/folder and adds their hash links, as c_rehash does.
  void hash_folder(std::string_view folder, std::initializer_list<std::string_view> names);

  // The usual set-up: the authority "ca" (P-256) and, per key type, a leaf it signed for
  // localhost and 127.0.0.1 with serverAuth usage, each made on first use.
  const std::filesystem::path& ca_cert();
  const TestIdentity& identity(KeyKind kind);

 private:
  void make_key(const std::filesystem::path& file, KeyKind kind);

  std::filesystem::path dir_;
  std::uint64_t next_serial_ = 0x1000;
  std::map<std::string, TestIdentity> issued_;  // by name, for signing
  std::optional<TestIdentity> ca_;
  std::optional<TestIdentity> made_[4];
};

// Into pki's folder, the certificates for judging a server's list every way it can fail
// (PEM, each <name>.pem): a root valid 2000-2100, other (a second root that test stores
// leave out), inter (signed by root); leaves signed by inter, all P-256 with one key:
// valid (good.test, *.wild.test, and the DNS entry 127.0.0.9), expired (2020-2021), future
// (2090-2099), client (clientAuth only), ip (127.0.0.1, ::1, ip.test); edleaf (Ed25519,
// names as valid); untrusted (as valid, signed by other); edself (a self-signed Ed25519
// certificate for reality.test); dir/ (root.pem and its hash link); empty.pem (no
// certificate).
void make_verification_set(TestPki& pki);

}  // namespace qm::test
