#pragma once
// A small TLS 1.3 server (RFC 8446) on libcrypto, for the REALITY front: libssl will not
// sign with an Ed25519 key for a client whose signature_algorithms omit ed25519, which is
// what a browser-like ClientHello does and what a REALITY server must answer anyway.
// One X25519 key exchange (a hello without an X25519 share gets a HelloRetryRequest for
// one), the three TLS 1.3 suites, no resumption, no client certificates.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "protocol/tls/openssl_ptr.hpp"

#include "support/node/node_stream.hpp"

namespace qm::test::node {

using Bytes = std::vector<std::uint8_t>;

// The parts of a ClientHello the node looks at; views into the message.
struct HelloView {
  std::span<const std::uint8_t> message;  // from the handshake type byte on
  std::span<const std::uint8_t> random;
  std::span<const std::uint8_t> session_id;
  std::size_t session_id_offset = 0;     // in the message
  std::vector<std::uint16_t> cipher_suites;
  std::optional<std::array<std::uint8_t, 32>> x25519_share;
  bool offers_x25519 = false;  // among supported_groups
  bool offers_tls13 = false;
  std::vector<std::string> alpn;
  std::string server_name;
};

// The first record from the client on `fd`, when it is a handshake record (a view into
// `read`); `read` gets every byte taken from the socket, whether it parses or not (a
// fallback passes them on).
std::optional<std::span<const std::uint8_t>> read_hello_record(int fd, Bytes& read);

// The ClientHello message in `message` (exactly one), or none when it does not parse.
std::optional<HelloView> parse_client_hello(std::span<const std::uint8_t> message);

// Completes the handshake on `fd` after the ClientHello (its record already read; `early`
// holds any bytes read after that record): the leaf (DER) and its Ed25519 key, the ALPN
// name to agree to (empty: none). Null when the handshake fails.
std::unique_ptr<NodeStream> tls13_accept(int fd, const HelloView& hello, Bytes early,
                                         const Bytes& leaf_der, EVP_PKEY* leaf_key,
                                         const std::string& alpn);

// ---- libcrypto helpers shared with the REALITY front ----
using PkeyFree = tls::OpensslFree<EVP_PKEY_free>;
using CipherCtxFree = tls::OpensslFree<EVP_CIPHER_CTX_free>;
Bytes hmac(const EVP_MD* md, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Bytes hkdf_expand(const EVP_MD* md, std::span<const std::uint8_t> prk,
                  std::span<const std::uint8_t> info, std::size_t length);
// X25519; none for a bad or low-order public key.
std::optional<std::array<std::uint8_t, 32>> x25519(std::span<const std::uint8_t> private_key,
                                                   std::span<const std::uint8_t> public_key);

}  // namespace qm::test::node
