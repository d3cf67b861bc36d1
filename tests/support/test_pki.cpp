#include "support/test_pki.hpp"

#include <stdexcept>
#include <vector>

#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace qm::test {
namespace {

// openssl ca rather than openssl x509: only it sets both ends of the validity window.
std::string ca_config(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  return R"(
[req]
distinguished_name = dn
[dn]
[ca]
default_ca = ca_default
[ca_default]
database = )" + d + R"(/index.txt
new_certs_dir = )" + d + R"(/issued
serial = )" + d + R"(/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
)";
}

std::string extensions(const CertSpec& spec) {
  std::string ext = "[ext]\n";
  switch (spec.role) {
    case CertSpec::Role::Root:
      ext += "basicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\n";
      break;
    case CertSpec::Role::Intermediate:
      ext += "basicConstraints = critical,CA:true,pathlen:0\nkeyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
      break;
    case CertSpec::Role::Leaf:
      ext += "basicConstraints = CA:false\nkeyUsage = critical,digitalSignature\n";
      if (!spec.usage.empty()) ext += "extendedKeyUsage = " + spec.usage + "\n";
      if (!spec.alt_names.empty()) ext += "subjectAltName = " + spec.alt_names + "\n";
      break;
  }
  return ext;
}

}  // namespace

CertSpec CertSpec::root(std::string name, std::string subject) {
  CertSpec spec;
  spec.key = name;
  spec.name = std::move(name);
  spec.subject = std::move(subject);
  spec.role = Role::Root;
  return spec;
}

CertSpec CertSpec::intermediate(std::string name, std::string subject, std::string issuer) {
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
  key = std::move(key_name);
  key_kind = kind;
  return *this;
}

CertSpec& CertSpec::with_usage(std::string extended_key_usage) {
  usage = std::move(extended_key_usage);
  return *this;
}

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

TestPki::TestPki(std::filesystem::path dir) : dir_(std::move(dir)), log_(dir_ / "pki.log") {
  std::filesystem::create_directories(dir_ / "issued");
  write_bytes(dir_ / "ca.cnf", ca_config(dir_));
  write_bytes(dir_ / "index.txt", "");
  write_bytes(dir_ / "serial", "1000\n");
}

void TestPki::run(const std::vector<std::string>& argv) {
  if (run_program(argv, log_.string()) != 0) {
    throw std::runtime_error("openssl " + argv[1] + " failed: " + read_bytes(log_));
  }
}

void TestPki::make_key(const std::filesystem::path& file, KeyKind kind) {
  std::vector<std::string> gen = {"openssl", "genpkey", "-out", file.string()};
  switch (kind) {
    case KeyKind::Rsa: gen.insert(gen.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}); break;
    case KeyKind::EcdsaP256: gen.insert(gen.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}); break;
    case KeyKind::EcdsaP384: gen.insert(gen.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}); break;
    case KeyKind::Ed25519: gen.insert(gen.end(), {"-algorithm", "ED25519"}); break;
  }
  run(gen);
}

TestIdentity TestPki::issue(const CertSpec& spec) {
  const TestIdentity made{dir_ / (spec.name + ".pem"), dir_ / (spec.key + ".key")};
  if (!std::filesystem::exists(made.key)) make_key(made.key, spec.key_kind);
  const auto csr = dir_ / (spec.name + ".csr");
  const auto ext = dir_ / (spec.name + ".ext");
  write_bytes(ext, extensions(spec));
  const std::string config = (dir_ / "ca.cnf").string();
  run({"openssl", "req", "-new", "-key", made.key.string(), "-subj", "/CN=" + spec.subject, "-config", config,
       "-out", csr.string()});
  std::vector<std::string> sign = {"openssl", "ca", "-batch", "-notext", "-config", config};
  if (spec.issuer.empty()) {
    sign.insert(sign.end(), {"-selfsign", "-keyfile", made.key.string()});
  } else {
    const auto issuer = issued_.find(spec.issuer);
    if (issuer == issued_.end()) throw std::runtime_error("no authority named " + spec.issuer);
    sign.insert(sign.end(), {"-cert", issuer->second.cert.string(), "-keyfile", issuer->second.key.string()});
  }
  sign.insert(sign.end(), {"-extfile", ext.string(), "-extensions", "ext", "-startdate", spec.not_before,
                           "-enddate", spec.not_after, "-in", csr.string(), "-out", made.cert.string()});
  run(sign);
  issued_[spec.name] = made;
  return made;
}

void TestPki::hash_folder(std::string_view folder, std::initializer_list<std::string_view> names) {
  const auto target = dir_ / folder;
  std::filesystem::create_directories(target);
  for (const auto name : names) {
    const std::string file = std::string(name) + ".pem";
    std::filesystem::copy_file(dir_ / file, target / file, std::filesystem::copy_options::overwrite_existing);
  }
  run({"openssl", "rehash", target.string()});
}

const std::filesystem::path& TestPki::ca_cert() {
  if (!ca_) ca_ = issue(CertSpec::root("ca", "quillmarten test CA"));
  return ca_->cert;
}

const TestIdentity& TestPki::identity(KeyKind kind) {
  auto& slot = made_[static_cast<int>(kind)];
  if (slot) return *slot;
  ca_cert();
  const std::string name = key_kind_name(kind);
  slot = issue(CertSpec::leaf(name, "localhost", "ca", "DNS:localhost,IP:127.0.0.1").with_key(name, kind));
  return *slot;
}

void make_verification_set(TestPki& pki) {
  using Spec = CertSpec;
  const std::string names = "DNS:good.test,DNS:*.wild.test,DNS:127.0.0.9";
  pki.issue(Spec::root("root", "qm test root").valid("20000101000000Z", "21001231000000Z"));
  pki.issue(Spec::root("other", "qm other root").valid("20000101000000Z", "21001231000000Z"));
  pki.issue(Spec::intermediate("inter", "qm test intermediate", "root"));
  const auto leaf = [](const std::string& name, const std::string& issuer, const std::string& alt_names) {
    return Spec::leaf(name, name, issuer, alt_names).with_key("leaf", KeyKind::EcdsaP256);
  };
  pki.issue(leaf("valid", "inter", names));
  pki.issue(leaf("expired", "inter", names).valid("20200101000000Z", "20210101000000Z"));
  pki.issue(leaf("future", "inter", names).valid("20900101000000Z", "20991231000000Z"));
  pki.issue(leaf("untrusted", "other", names));
  pki.issue(leaf("client", "inter", "DNS:good.test").with_usage("clientAuth"));
  pki.issue(leaf("ip", "inter", "IP:127.0.0.1,IP:::1,DNS:ip.test"));
  pki.issue(leaf("edleaf", "inter", names).with_key("ed", KeyKind::Ed25519));
  pki.issue(Spec::leaf("edself", "reality.test", "", "").with_key("ed", KeyKind::Ed25519));
  pki.hash_folder("dir", {"root"});
  write_bytes(pki.dir() / "empty.pem", "no certificate here\n");
}

}  // namespace qm::test
