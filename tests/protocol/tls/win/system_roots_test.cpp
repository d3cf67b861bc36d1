// The Windows root store as the trust of a verified handshake: with SSL_CERT_FILE and
// SSL_CERT_DIR unset, an authority is trusted exactly while it is in the user's ROOT store.

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "protocol/tls/client_hello.hpp"
#include "protocol/tls/handshake.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"
#include "support/tls/fault_server.hpp"

namespace qm::tls {
namespace {

std::vector<std::uint8_t> der_of(const std::filesystem::path& pem) {
  const std::string text = test::read_bytes(pem);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int n = cert ? i2d_X509(cert, &der) : -1;
  X509_free(cert);
  if (n <= 0) return {};
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// An authority in the current user's ROOT store for the scope, written where the certificate
// manager keeps it: the registry store under HKCU\Software\Microsoft\SystemCertificates\Root,
// which the ROOT system store includes. No handle is kept between the calls: wine reads the
// ROOT store's contents once while any of its handles lives, so a kept one would hide the
// change from the verifier's own reading.
class TrustedRoot {
 public:
  explicit TrustedRoot(std::vector<std::uint8_t> der) : der_(std::move(der)) {
    HCERTSTORE store = open();
    if (store == nullptr ||
        !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      ADD_FAILURE() << "cannot add the test authority to the ROOT store (error " << GetLastError() << ")";
    }
    if (store != nullptr) CertCloseStore(store, 0);
  }
  ~TrustedRoot() {
    HCERTSTORE store = open();
    if (store == nullptr) return;
    PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
    PCCERT_CONTEXT found =
        mine ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr) : nullptr;
    if (found == nullptr || !CertDeleteCertificateFromStore(found)) {  // frees the found context
      ADD_FAILURE() << "cannot remove the test authority from the ROOT store (error " << GetLastError() << ")";
    }
    if (mine != nullptr) CertFreeCertificateContext(mine);
    CertCloseStore(store, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

 private:
  static HCERTSTORE open() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\SystemCertificates\\Root", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return nullptr;
    }
    // The store keeps its own copy of the key.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_REG, 0, 0, 0, key);
    RegCloseKey(key);
    return store;
  }

  std::vector<std::uint8_t> der_;
};

Task<std::expected<HandshakeResult, TlsError>> verified_connect(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return co_await tls_handshake(std::move(socket), chrome_template(), "localhost", CertPolicy::verify("localhost"));
}

TEST(WindowsRootStore, TrustsTheAuthoritiesOfTheRootStore) {
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  test::TempFolder dir;
  test::TestPki pki(dir.path());
  const auto& identity = pki.identity(test::KeyKind::EcdsaP256);
  const auto ca = der_of(pki.ca_cert());
  ASSERT_FALSE(ca.empty());
  test::Runtime rt;
  // Not in the store first: wine shows an addition to the running process at once, a removal
  // only to the next one.
  for (const bool in_store : {false, true}) {
    SCOPED_TRACE(in_store ? "authority in the ROOT store" : "authority not in the store");
    std::optional<TrustedRoot> root;
    if (in_store) root.emplace(ca);
    test::FaultServer server([&](test::FaultConnection& c) {
      if (!c.accept_tls(identity)) return;
      while (!c.read_raw_record().empty()) {
      }
    });
    const auto result = rt.run(verified_connect(server.port()));
    if (in_store) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, TlsError::Kind::Cert);
      EXPECT_EQ(result.error().text, "证书链校验失败: unable to get local issuer certificate");
    }
  }
}

}  // namespace
}  // namespace qm::tls
