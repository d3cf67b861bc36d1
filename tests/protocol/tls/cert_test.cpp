// Certificate policy and path validation against a test CA made with the openssl command
// line: a root, an intermediate and leaves for each way a server's list can fail.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include "protocol/tls/cert.hpp"
#include "protocol/tls/system_roots.hpp"
#include "support/env.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

namespace qm::tls {
namespace {

namespace fs = std::filesystem;


class CertTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TempFolder();
    dir_ = folder_->path();
    try {
      test::TestPki pki(dir_);
      test::make_verification_set(pki);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    unsetenv("SSL_CERT_DIR");
    use_roots("root.pem");
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

  static fs::path path(const std::string& file) { return dir_ / file; }
  static void use_roots(const std::string& file) { setenv("SSL_CERT_FILE", path(file).string().c_str(), 1); }

  // The DER of the one certificate in a PEM file of the test CA.
  static Der der(const std::string& name) {
    roots::RootLoad load;
    roots::load_pem_file(path(name + ".pem"), load);
    EXPECT_EQ(load.certs.size(), 1u) << name;
    return load.certs.empty() ? Der{} : load.certs.front();
  }
  static std::vector<Der> chain(const std::string& leaf) { return {der(leaf), der("inter")}; }

  static inline test::TempFolder* folder_ = nullptr;
  static inline fs::path dir_;
};

std::string error_text(const std::expected<bool, TlsError>& got) {
  if (got) return "";
  EXPECT_EQ(got.error().kind, TlsError::Kind::Cert);
  return got.error().text;
}

TEST_F(CertTest, VerifyJudgesChainValidityUsageAndName) {
  struct Case {
    std::string what;
    std::vector<Der> certs;
    std::string name;
    std::string error;    // empty: accepted
    bool prefix = false;  // the error starts with `error` and goes on with OpenSSL's reason
  };
  const std::vector<Case> cases = {
      {"valid chain", chain("valid"), "good.test", ""},
      {"intermediates in any order", {der("valid"), der("other"), der("inter")}, "good.test", ""},
      {"wildcard entry", chain("valid"), "a.wild.test", ""},
      {"name with the root's final dot", chain("valid"), "good.test.", ""},
      {"names match regardless of case", chain("valid"), "GOOD.Test", ""},
      {"wrong host", chain("valid"), "other.test", "域名不匹配: hostname mismatch"},
      {"wildcard covers one label only", chain("valid"), "a.b.wild.test", "域名不匹配: hostname mismatch"},
      {"expired", chain("expired"), "good.test", "证书链校验失败: certificate has expired"},
      {"not yet valid", chain("future"), "good.test", "证书链校验失败: certificate is not yet valid"},
      {"untrusted root", {der("untrusted")}, "good.test", "证书链校验失败: unable to get local issuer certificate"},
      {"untrusted root sent along", {der("untrusted"), der("other")}, "good.test",
       "证书链校验失败: self-signed certificate in certificate chain"},
      {"intermediate missing", {der("valid")}, "good.test", "证书链校验失败: unable to get local issuer certificate"},
      {"no serverAuth usage", chain("client"), "good.test", "证书链校验失败: unsuitable certificate purpose"},
      {"IPv4 leaf", chain("ip"), "127.0.0.1", ""},
      {"IPv6 leaf", chain("ip"), "::1", ""},
      {"IPv6 leaf, other spelling", chain("ip"), "0:0::0:1", ""},
      {"IP not listed", chain("ip"), "127.0.0.2", "域名不匹配: IP address mismatch"},
      {"IP literal never matches a DNS entry", chain("valid"), "127.0.0.9", "域名不匹配: IP address mismatch"},
      {"DNS entry of an IP leaf", chain("ip"), "ip.test", ""},
      {"server name neither IP nor DNS", chain("valid"), "bad name!", "SNI 非法: bad name!"},
      {"empty server name", chain("valid"), "", "SNI 非法: "},
      {"numeric last label", chain("valid"), "1.2.3.256", "SNI 非法: 1.2.3.256"},
      {"NUL inside the name", chain("valid"), std::string("127.0.0.9\0x", 11), "SNI 非法: " + std::string("127.0.0.9\0x", 11)},
      {"unreadable leaf", {Der{0x30, 0x03, 0x02, 0x01, 0x01}, der("inter")}, "good.test", "叶子证书解析失败: ", true},
      {"unreadable intermediate is left out", {der("valid"), Der{0x01, 0x02}, der("inter")}, "good.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = verify_server_certificate(c.certs, CertPolicy::verify(c.name));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_FALSE(*got);
    } else if (c.prefix) {
      EXPECT_TRUE(error_text(got).starts_with(c.error)) << error_text(got);
      EXPECT_GT(error_text(got).size(), c.error.size());
    } else {
      EXPECT_EQ(error_text(got), c.error);
    }
  }
}

TEST_F(CertTest, ChainIsJudgedAtTheGivenTime) {
  const auto roots = std::vector<Der>{der("root")};
  constexpr std::uint64_t k2050 = 2524608000;
  constexpr std::uint64_t k2100 = 4102444800;
  EXPECT_TRUE(verify_chain_and_name(chain("expired"), roots, "good.test", 1600000000).has_value());
  EXPECT_TRUE(verify_chain_and_name(chain("future"), roots, "good.test", 3800000000).has_value());
  EXPECT_EQ(verify_chain_and_name(chain("valid"), roots, "good.test", k2100).error().text,
            "证书链校验失败: certificate has expired");
  // The chain's failure is reported before the name is even read.
  EXPECT_EQ(verify_chain_and_name(chain("future"), roots, "bad name!", k2050).error().text,
            "证书链校验失败: certificate is not yet valid");
  EXPECT_EQ(verify_chain_and_name({}, roots, "good.test", k2050).error(), TlsError::cert("服务端未提供证书"));
  EXPECT_EQ(verify_chain_and_name(chain("valid"), {}, "good.test", k2050).error(), TlsError::cert("信任根为空"));
}

// Certificates read once are kept for the next connections on the thread: only the very same
// bytes may be taken from there. Each list is judged right after the unchanged one.
TEST_F(CertTest, CertificatesKeptFromEarlierConnectionsMatchOnlyTheirOwnBytes) {
  Der bad_signature = der("valid");
  bad_signature.back() ^= 0x01;
  Der trailing = der("valid");
  trailing.push_back(0x00);
  Der bad_inter_signature = der("inter");
  bad_inter_signature.back() ^= 0x01;
  struct Case {
    std::string what;
    std::vector<Der> certs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"leaf signature changed", {bad_signature, der("inter")}, "证书链校验失败: certificate signature failure"},
      {"leaf with a byte after it", {trailing, der("inter")}, "叶子证书解析失败: trailing data after certificate"},
      {"intermediate signature changed", {der("valid"), bad_inter_signature},
       "证书链校验失败: certificate signature failure"},
  };
  const auto policy = CertPolicy::verify("good.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(verify_server_certificate(chain("valid"), policy).has_value());
    EXPECT_EQ(error_text(verify_server_certificate(c.certs, policy)), c.error);
  }
  // The same decoded certificate serves again and again, and several lists in turns.
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(verify_server_certificate(chain("valid"), policy).has_value());
    EXPECT_TRUE(verify_server_certificate(chain("ip"), CertPolicy::verify("127.0.0.1")).has_value());
  }
}

TEST_F(CertTest, EmptyListFailsUnderEveryPolicy) {
  const std::array<std::uint8_t, 32> key{};
  for (const auto& policy : {CertPolicy::verify("good.test"), CertPolicy::insecure("good.test"),
                             CertPolicy::reality("good.test", key)}) {
    EXPECT_EQ(verify_server_certificate({}, policy).error(), TlsError::cert("服务端未提供证书"));
  }
}

TEST_F(CertTest, InsecureAcceptsAnyNonEmptyList) {
  use_roots("empty.pem");  // no roots are read at all
  for (const auto& certs : {chain("expired"), std::vector<Der>{der("untrusted")}, std::vector<Der>{Der{0x01}},
                            std::vector<Der>{Der{}}}) {
    const auto got = verify_server_certificate(certs, CertPolicy::insecure("another.name"));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);
  }
}

TEST_F(CertTest, RootsFromEnvironment) {
  const auto verify = [] { return verify_server_certificate(chain("valid"), CertPolicy::verify("good.test")); };

  use_roots("empty.pem");
  EXPECT_EQ(error_text(verify()), "系统信任根加载失败或为空: []");

  use_roots("missing.pem");
  EXPECT_EQ(error_text(verify()), "系统信任根加载失败或为空: [" + path("missing.pem").string() + ": no such file]");

  // A folder of hash links, as c_rehash leaves it; the same root reached three ways counts once.
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", path("dir").string().c_str(), 1);
  EXPECT_TRUE(verify().has_value()) << error_text(verify());
  const auto loaded = load_system_roots();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->size(), 1u);

  // Both variables: the file and the folders (a list, as OpenSSL reads it) all count.
  use_roots("other.pem");
#ifdef _WIN32
  const std::string list_separator = ";";
#else
  const std::string list_separator = ":";
#endif
  setenv("SSL_CERT_DIR", (path("missing-dir").string() + list_separator + path("dir").string()).c_str(), 1);
  EXPECT_EQ(load_system_roots().value().size(), 2u);
  EXPECT_TRUE(verify().has_value()) << error_text(verify());

  // Without the root the chain leads nowhere.
  unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(error_text(verify()), "证书链校验失败: unable to get local issuer certificate");
}

TEST_F(CertTest, DecodedRootsAreKeptUntilASourceChanges) {
  const auto verify = [] { return verify_server_certificate(chain("valid"), CertPolicy::verify("good.test")); };
  fs::create_directories(path("kept-dir"));
  fs::copy_file(path("other.pem"), path("kept.pem"), fs::copy_options::overwrite_existing);
  fs::copy_file(path("other.pem"), path("kept-dir/a.pem"), fs::copy_options::overwrite_existing);
  // Sources changed within the last second are read every time; these have settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  use_roots("kept.pem");
  setenv("SSL_CERT_DIR", path("kept-dir").string().c_str(), 1);

  const auto first = system_roots();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->get(), system_roots()->get());  // nothing changed: nothing read again
  EXPECT_FALSE(verify().has_value());

  // A root added to the folder between two connections is seen by the second.
  fs::copy_file(path("root.pem"), path("kept-dir/b.pem"));
  EXPECT_TRUE(verify().has_value()) << error_text(verify());
  const auto second = system_roots();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->certs().size(), 2u);

  // So is the named file rewritten in place, same name and same inode.
  fs::remove(path("kept-dir/b.pem"));
  EXPECT_FALSE(verify().has_value());
  {
    std::ifstream in(path("root.pem"), std::ios::binary);
    std::ofstream out(path("kept.pem"), std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  EXPECT_TRUE(verify().has_value()) << error_text(verify());
  // And a different variable is a different source.
  use_roots("other.pem");
  unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(verify().has_value());
}

TEST_F(CertTest, EveryRootIsAnAnchor) {
  // An intermediate in the store ends the path itself, whether the server sends it or not.
  use_roots("inter.pem");
  for (const auto& certs : {chain("valid"), std::vector<Der>{der("valid")}}) {
    const auto got = verify_server_certificate(certs, CertPolicy::verify("good.test"));
    EXPECT_TRUE(got.has_value()) << got.error().text;
  }
  // Among many unrelated roots the one on the path is found.
  roots::RootLoad platform;
  roots::load_platform_store(platform);
  platform.certs.push_back(der("other"));
  platform.certs.push_back(der("root"));
  EXPECT_TRUE(verify_chain_and_name(chain("valid"), platform.certs, "good.test", 2000000000).has_value());
}

TEST_F(CertTest, OneUnreadableRootFailsEveryVerification) {
  // A well-formed PEM block whose content is no certificate, beside the real root.
  std::ofstream(path("bad-roots.pem")) << "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n"
                                       << std::ifstream(path("root.pem")).rdbuf();
  use_roots("bad-roots.pem");
  const std::string text = error_text(verify_server_certificate(chain("valid"), CertPolicy::verify("good.test")));
  EXPECT_TRUE(text.starts_with("信任根解析失败: ")) << text;
  EXPECT_GT(text.size(), std::string("信任根解析失败: ").size());
  EXPECT_FALSE(trust_anchor_from_der(Der{0x30, 0x03, 0x02, 0x01, 0x01}).has_value());
  EXPECT_TRUE(trust_anchor_from_der(der("root")).has_value());
}

TEST_F(CertTest, PlatformStoreWhenNoVariableIsSet) {
  unsetenv("SSL_CERT_FILE");
  roots::RootLoad platform;
  roots::load_platform_store(platform);
  if (platform.certs.empty()) GTEST_SKIP() << "this machine has no root certificates installed";
  const auto loaded = load_system_roots();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_FALSE(loaded->empty());
  // Our test root is in no system store.
  EXPECT_EQ(error_text(verify_server_certificate(chain("valid"), CertPolicy::verify("good.test"))),
            "证书链校验失败: unable to get local issuer certificate");
}

// ---- REALITY ----

using AuthKey = std::array<std::uint8_t, 32>;

constexpr AuthKey auth_key(std::uint8_t seed) {
  AuthKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// The Ed25519 key of a certificate as OpenSSL reads it, independently of our DER reader.
Ed25519Key openssl_ed25519_key(const Der& cert) {
  const unsigned char* p = cert.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
  EXPECT_NE(x, nullptr);
  Ed25519Key key{};
  std::size_t length = key.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(X509_get0_pubkey(x), key.data(), &length), 1);
  X509_free(x);
  return key;
}

// A self-signed Ed25519 certificate ends with its signature, BIT STRING 03 41 00 and 64
// bytes; the node puts HMAC-SHA512 of its public key there instead.
Der with_reality_signature(Der cert, const AuthKey& key) {
  const Ed25519Key public_key = openssl_ed25519_key(cert);
  EXPECT_EQ(Der(cert.end() - 67, cert.end() - 64), (Der{0x03, 0x41, 0x00}));
  unsigned int length = 64;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), public_key.data(), public_key.size(),
       &*(cert.end() - 64), &length);
  EXPECT_EQ(length, 64u);
  return cert;
}

TEST_F(CertTest, RealityAuthenticatedLeafSkipsEverythingElse) {
  const AuthKey key = auth_key(7);
  const Der leaf = with_reality_signature(der("edself"), key);
  ASSERT_EQ(read_ed25519_key(leaf).value(), openssl_ed25519_key(leaf));
  EXPECT_EQ(reality_certificate_check(leaf, key), true);

  use_roots("empty.pem");  // no roots needed, name and chain not looked at
  const auto got = verify_server_certificate(std::vector<Der>{leaf}, CertPolicy::reality("other.name", key));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(*got);
}

TEST_F(CertTest, RealityUnauthenticatedLeafFallsThroughToVerification) {
  const AuthKey key = auth_key(7);
  const Der forged = with_reality_signature(der("edself"), auth_key(8));
  struct Case {
    std::string what;
    std::vector<Der> certs;
    std::string name;
    std::string error;  // empty: accepted, as an ordinary certificate
  };
  const std::vector<Case> cases = {
      {"HMAC under another key", {forged}, "reality.test", "证书链校验失败: self-signed certificate"},
      {"Ed25519 signature itself", {der("edself")}, "reality.test", "证书链校验失败: self-signed certificate"},
      {"Ed25519 leaf of a trusted CA", chain("edleaf"), "good.test", ""},
      {"... for another name", chain("edleaf"), "other.test", "域名不匹配: hostname mismatch"},
      {"ECDSA leaf of a trusted CA", chain("valid"), "good.test", ""},
      {"ECDSA leaf, expired", chain("expired"), "good.test", "证书链校验失败: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reality_certificate_check(c.certs.front(), key), false);
    const auto got = verify_server_certificate(c.certs, CertPolicy::reality(c.name, key));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_FALSE(*got);
    } else {
      EXPECT_EQ(error_text(got), c.error);
    }
  }
  // Falling through reads the roots like any verification.
  use_roots("empty.pem");
  EXPECT_EQ(error_text(verify_server_certificate(chain("valid"), CertPolicy::reality("good.test", key))),
            "系统信任根加载失败或为空: []");
}

TEST_F(CertTest, RealitySignatureWithUnusedBitsIsRefused) {
  const AuthKey key = auth_key(7);
  Der unused_bits = with_reality_signature(der("edself"), key);
  *(unused_bits.end() - 65) = 0x01;

  // The same certificate with an empty signature BIT STRING: 03 00, outer length 65 less.
  Der empty = der("edself");
  empty.resize(empty.size() - 67);
  empty.insert(empty.end(), {0x03, 0x00});
  // (Our reader takes the long form even where it is no longer the shortest.)
  ASSERT_TRUE(empty[1] == 0x81 || empty[1] == 0x82);
  const std::size_t n = empty[1] & 0x7F;
  std::size_t outer = 0;
  for (std::size_t i = 0; i < n; ++i) outer = (outer << 8) | empty[2 + i];
  outer -= 65;
  for (std::size_t i = n; i > 0; --i, outer >>= 8) empty[1 + i] = static_cast<std::uint8_t>(outer);

  for (const Der& leaf : {unused_bits, empty}) {
    EXPECT_EQ(reality_certificate_check(leaf, key).error(), TlsError::cert("签名 BIT STRING 含 unused bits"));
    EXPECT_EQ(error_text(verify_server_certificate(std::vector<Der>{leaf}, CertPolicy::reality("r.test", key))),
              "签名 BIT STRING 含 unused bits");
  }
  // DER failures on the way come back as they are.
  EXPECT_EQ(reality_certificate_check(Der{0x30, 0x05, 0x01}, key).error(), TlsError::cert("DER 内容截断"));
}

}  // namespace
}  // namespace qm::tls
