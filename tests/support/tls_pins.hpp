#pragma once
// What the tests' libssl peers offer and accept, set in code. A machine's openssl.cnf is
// read by every libssl peer and may order the groups P-384 first, narrow the suites or
// restrict the signature algorithms (tests/support/openssl_unusual.cnf is such a file);
// a test must pass whatever it says.

#include <openssl/ssl.h>

namespace qm::test::tls_pins {

// Every TLS 1.3 suite.
inline constexpr const char* kSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// X25519 first: the product's own client sends an X25519 share and refuses a
// HelloRetryRequest; a libssl client sends a share for the first group only.
inline constexpr const char* kGroups = "X25519:P-256:P-384";
// What the test identities sign with: RSA (PSS in TLS 1.3), ECDSA P-256 and P-384, Ed25519.
inline constexpr const char* kSignatureAlgorithms =
    "ed25519:ECDSA+SHA256:ECDSA+SHA384:RSA-PSS+SHA256:RSA-PSS+SHA384:RSA-PSS+SHA512";

// All three on a client or server context; false when libssl refuses one.
inline bool pin(SSL_CTX* ctx) {
  return SSL_CTX_set_ciphersuites(ctx, kSuites) == 1 && SSL_CTX_set1_groups_list(ctx, kGroups) == 1 &&
         SSL_CTX_set1_sigalgs_list(ctx, kSignatureAlgorithms) == 1;
}

}  // namespace qm::test::tls_pins
