/*
 * Issues certificates into one folder from CertSpec descriptions, keeping each as a PEM file
 * beside its key. A spec is built by root, intermediate or leaf and adjusted by the chained
 * setters; issue then makes or reuses the key, fills in the certificate, signs it and records it
 * by name. That record is how a later spec finds its issuer, so authorities must be issued before
 * what they sign. ca_cert and identity issue on first use and return the same result afterwards,
 * and OpenSSL failures that are checked end in fail, which throws.
 */
#include "support/test_pki.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "protocol/tls/openssl_ptr.hpp"
#include "support/temp_folder.hpp"

namespace qm::test {
namespace {

// Certificates are made in this process with libcrypto, as `openssl req` and `openssl ca`
// would make them, so that the tests need no openssl program (none runs beside a Windows
// test binary).
using Pkey = tls::PkeyPtr;
using Cert = tls::CertPtr;
using Bio = tls::BioPtr;

// Empties OpenSSL's per-thread error queue into the message, oldest entry first. Draining it also
// keeps these entries from turning up in the text of a later failure.
[[noreturn]] void fail(const std::string& what) {
  std::string text = what;
  char buf[256];
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    text += std::string("; ") + buf;
  }
  throw std::runtime_error(text);
}

Bio open_file(const std::filesystem::path& file, const char* mode) {
  // BIO_new_file takes a narrow name; these folders are ASCII.
  Bio bio(BIO_new_file(file.string().c_str(), mode));
  if (!bio) fail("cannot open " + file.string());
  return bio;
}

Pkey read_key(const std::filesystem::path& file) {
  const Bio bio = open_file(file, "rb");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("cannot read the key " + file.string());
  return key;
}

Cert read_cert(const std::filesystem::path& file) {
  const Bio bio = open_file(file, "rb");
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("cannot read the certificate " + file.string());
  return cert;
}

// The extensions of each role, in the order openssl's configuration files list them.
std::vector<std::pair<int, std::string>> extensions(const CertSpec& spec) {
  // A root gets no authority key identifier, while an intermediate copies its issuer's; that works
  // because each authority role includes a subject key identifier. pathlen:0 lets the intermediate
  // sign leaves but no further authorities. A leaf with empty usage or alt_names leaves that
  // extension out altogether.
  switch (spec.role) {
    case CertSpec::Role::Root:
      return {{NID_basic_constraints, "critical,CA:true"},
              {NID_key_usage, "critical,keyCertSign,cRLSign"},
              {NID_subject_key_identifier, "hash"}};
    case CertSpec::Role::Intermediate:
      return {{NID_basic_constraints, "critical,CA:true,pathlen:0"},
              {NID_key_usage, "critical,keyCertSign,cRLSign"},
              {NID_subject_key_identifier, "hash"},
              {NID_authority_key_identifier, "keyid"}};
    case CertSpec::Role::Leaf: {
      std::vector<std::pair<int, std::string>> ext = {{NID_basic_constraints, "CA:false"},
                                                      {NID_key_usage, "critical,digitalSignature"}};
      if (!spec.usage.empty()) ext.emplace_back(NID_ext_key_usage, spec.usage);
      if (!spec.alt_names.empty()) ext.emplace_back(NID_subject_alt_name, spec.alt_names);
      return ext;
    }
  }
  return {};
}

}  // namespace

CertSpec CertSpec::root(std::string name, std::string subject) {
  CertSpec spec;
  // The key name defaults to the certificate's name, and must be copied before name is moved from
  // on the next line.
  spec.key = name;
  spec.name = std::move(name);
  spec.subject = std::move(subject);
  spec.role = Role::Root;
  return spec;
}

CertSpec CertSpec::intermediate(std::string name, std::string subject, std::string issuer) {
  // Starting from root sets the key name as well; the issuer and role are then overwritten, which
  // turns the self-signed spec into one signed by another certificate.
  CertSpec spec = root(std::move(name), std::move(subject));
  spec.issuer = std::move(issuer);
  spec.role = Role::Intermediate;
  return spec;
}

CertSpec CertSpec::leaf(std::string name, std::string subject, std::string issuer, std::string alt_names) {
  CertSpec spec = root(std::move(name), std::move(subject));
  spec.issuer = std::move(issuer);
  spec.role = Role::Leaf;
  spec.usage = "serverAuth";
  spec.alt_names = std::move(alt_names);
  return spec;
}

CertSpec& CertSpec::with_key(std::string key_name, KeyKind kind) {
  // Specs that name the same key share one key file. The kind matters just for the spec that first
  // causes the file to be made.
  key = std::move(key_name);
  key_kind = kind;
  return *this;
}

CertSpec& CertSpec::with_usage(std::string extended_key_usage) {
  usage = std::move(extended_key_usage);
  return *this;
}

// Both times are text such as 20200101000000Z (YYYYMMDDHHMMSSZ). They are parsed in issue, so a
// malformed one throws there and not here.
CertSpec& CertSpec::valid(std::string from, std::string until) {
  not_before = std::move(from);
  not_after = std::move(until);
  return *this;
}

const char* key_kind_name(KeyKind kind) {
  switch (kind) {
    case KeyKind::Rsa: return "rsa";
    case KeyKind::EcdsaP256: return "p256";
    case KeyKind::EcdsaP384: return "p384";
    case KeyKind::Ed25519: return "ed25519";
  }
  return "?";
}

TestPki::TestPki(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

void TestPki::make_key(const std::filesystem::path& file, KeyKind kind) {
  Pkey key;
  switch (kind) {
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int 2048 would
    // have the wrong type.
    case KeyKind::Rsa: key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})); break;
    case KeyKind::EcdsaP256: key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); break;
    case KeyKind::EcdsaP384: key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")); break;
    case KeyKind::Ed25519: key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); break;
  }
  if (!key) fail(std::string("cannot make a key of kind ") + key_kind_name(kind));
  const Bio out = open_file(file, "wb");
  if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("cannot write " + file.string());
  }
}

TestIdentity TestPki::issue(const CertSpec& spec) {
  // The certificate and key names are independent: a spec named "valid" with key "leaf" gives
  // valid.pem and leaf.key.
  const TestIdentity made{dir_ / (spec.name + ".pem"), dir_ / (spec.key + ".key")};
  if (!std::filesystem::exists(made.key)) make_key(made.key, spec.key_kind);
  // The key is read back from the file whether it is new or reused. make_key has closed its file
  // by the time it returns, so the read finds the complete key.
  const Pkey key = read_key(made.key);

  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) fail("X509_new");
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<std::int64_t>(next_serial_++));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.subject.c_str()), -1, -1, 0) != 1) {
    fail("bad subject " + spec.subject);
  }
  // UTCTime up to 2049 and GeneralizedTime after, as RFC 5280, 4.1.2.5 asks.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), spec.not_before.c_str()) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), spec.not_after.c_str()) != 1) {
    fail("bad validity " + spec.not_before + " " + spec.not_after);
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) fail("X509_set_pubkey");

  Cert issuer_cert;
  Pkey issuer_key;
  if (!spec.issuer.empty()) {
    // Issuers are looked up among the certificates this object has issued, not in the folder, so a
    // PEM file put there by other means cannot sign.
    const auto issuer = issued_.find(spec.issuer);
    if (issuer == issued_.end()) throw std::runtime_error("no authority named " + spec.issuer);
    issuer_cert = read_cert(issuer->second.cert);
    issuer_key = read_key(issuer->second.key);
  }
  // With no issuer named, the certificate is its own signer: its subject becomes its issuer name
  // and its own key signs it.
  X509* signer_cert = issuer_cert ? issuer_cert.get() : cert.get();
  EVP_PKEY* signer_key = issuer_key ? issuer_key.get() : key.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer_cert)) != 1) fail("X509_set_issuer_name");

  X509V3_CTX ctx;
  // The context gives the extension parser the issuer and the subject. The public key is already
  // set above, since "hash" is computed from it.
  X509V3_set_ctx(&ctx, signer_cert, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions(spec)) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("bad extension " + value);
    // X509_add_ext adds a copy, so ext is freed before the result is checked and does not leak
    // when fail throws.
    const int added = X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (added != 1) fail("X509_add_ext");
  }
  // Ed25519 signs the message itself, with no separate digest.
  const EVP_MD* digest = EVP_PKEY_get_id(signer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), signer_key, digest) <= 0) fail("cannot sign " + spec.name);

  const Bio out = open_file(made.cert, "wb");
  if (PEM_write_bio_X509(out.get(), cert.get()) != 1) fail("cannot write " + made.cert.string());
  // Recorded after the file is written, so a name found here has a certificate on disk. Issuing
  // the same name again replaces the entry and overwrites the file.
  issued_[spec.name] = made;
  return made;
}

void TestPki::hash_folder(std::string_view folder, std::initializer_list<std::string_view> names) {
  const auto target = dir_ / folder;
  std::filesystem::create_directories(target);
  for (const auto name : names) {
    const std::string file = std::string(name) + ".pem";
    std::filesystem::copy_file(dir_ / file, target / file, std::filesystem::copy_options::overwrite_existing);
    // <subject hash>.<n>, as `openssl rehash` names its links; a copy where links are not
    // to be had.
    char hash[16];
    // The hash is 32 bits, printed as eight zero-padded hex digits, which fits the 16-byte buffer
    // with its terminator. OpenSSL looks up authorities in a folder by this name.
    std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(read_cert(dir_ / file).get()));
    for (int n = 0;; ++n) {
      const auto link = target / (std::string(hash) + "." + std::to_string(n));
      // Subjects with equal hashes take .0, .1 and so on, with no gaps. symlink_status looks at
      // the link itself, so a dangling link also counts as taken; following it would report the
      // name free and creating the link would then fail.
      if (std::filesystem::exists(std::filesystem::symlink_status(link))) continue;
#ifdef _WIN32
      std::filesystem::copy_file(target / file, link);
#else
      // The link target is the bare file name, resolved relative to the link's own folder, so it
      // does not depend on the working directory.
      std::filesystem::create_symlink(file, link);
#endif
      break;
    }
  }
}

const std::filesystem::path& TestPki::ca_cert() {
  if (!ca_) ca_ = issue(CertSpec::root("ca", "quillmarten test CA"));
  return ca_->cert;
}

const TestIdentity& TestPki::identity(KeyKind kind) {
  auto& slot = made_[static_cast<int>(kind)];
  if (slot) return *slot;
  // The leaf below names "ca" as its issuer, so the authority must be issued first; later calls
  // return the stored one.
  ca_cert();
  const std::string name = key_kind_name(kind);
  // The kind's name serves for both files, so P-256 gives p256.pem and p256.key.
  slot = issue(CertSpec::leaf(name, "localhost", "ca", "DNS:localhost,IP:127.0.0.1").with_key(name, kind));
  return *slot;
}

// Authorities are issued first, since issue throws on an unknown issuer name. The leaves then
// differ from "valid" in a single respect or so: the dates, the issuer, the usage, the names or
// the key type.
void make_verification_set(TestPki& pki) {
  using Spec = CertSpec;
  const std::string names = "DNS:good.test,DNS:*.wild.test,DNS:127.0.0.9";
  pki.issue(Spec::root("root", "qm test root").valid("20000101000000Z", "21001231000000Z"));
  pki.issue(Spec::root("other", "qm other root").valid("20000101000000Z", "21001231000000Z"));
  pki.issue(Spec::intermediate("inter", "qm test intermediate", "root"));
  const auto leaf = [](const std::string& name, const std::string& issuer, const std::string& alt_names) {
    // The first leaf issued creates leaf.key and the later ones reuse it, unless with_key is
    // called again, as for "edleaf".
    return Spec::leaf(name, name, issuer, alt_names).with_key("leaf", KeyKind::EcdsaP256);
  };
  pki.issue(leaf("valid", "inter", names));
  pki.issue(leaf("expired", "inter", names).valid("20200101000000Z", "20210101000000Z"));
  pki.issue(leaf("future", "inter", names).valid("20900101000000Z", "20991231000000Z"));
  pki.issue(leaf("untrusted", "other", names));
  pki.issue(leaf("client", "inter", "DNS:good.test").with_usage("clientAuth"));
  pki.issue(leaf("ip", "inter", "IP:127.0.0.1,IP:::1,DNS:ip.test"));
  pki.issue(leaf("edleaf", "inter", names).with_key("ed", KeyKind::Ed25519));
  // The empty issuer makes this self-signed although its role stays Leaf, so it carries CA:false.
  // The empty alt_names leaves the subject's common name as its one name. It shares ed.key with
  // "edleaf".
  pki.issue(Spec::leaf("edself", "reality.test", "", "").with_key("ed", KeyKind::Ed25519));
  // Only the root goes into the folder, so a client using it as its trust store must get the
  // intermediate from the server.
  pki.hash_folder("dir", {"root"});
  write_bytes(pki.dir() / "empty.pem", "no certificate here\n");
}

}  // namespace qm::test
