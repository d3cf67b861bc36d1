/*
 * Decides for each connection whether the client knows the node's public key and a listed short
 * id, and either serves it or hands it on. The ClientHello is read and parsed, its session id is
 * opened, and the time and short id inside are checked. If all of that succeeds, a one-off
 * certificate is built, TLS 1.3 is completed on the same socket and the handler gets the decrypted
 * stream; a failure up to the checks goes to the fallback instead. The bytes read so far are kept
 * whole, because the fallback must resend them and the handshake needs those after the hello.
 */
#include "support/node/reality_front.hpp"

#include <sys/socket.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/node/tls13_server.hpp"

namespace qm::test::node {

namespace {

using X509Free = tls::OpensslFree<X509_free>;

// A character's position is its six-bit value, for encoding and decoding alike: 'A' is 0, '-' is
// 62 and '_' is 63.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The auth key first opens the seal and later marks the certificate. The plaintext holds the time
// in bytes 4 to 7 and the short id in bytes 8 to 15.
struct Opened {
  std::array<std::uint8_t, 32> auth_key{};
  std::array<std::uint8_t, 16> plaintext{};
};

// Opens the sealed session id: X25519 of the node key and the client's share, HKDF-SHA256
// ("REALITY") keyed by the first 20 bytes of the client random, then AES-256-GCM over the
// 32 session id bytes with the last 12 random bytes as nonce and the whole ClientHello,
// session id zeroed, as additional data.
std::optional<Opened> open_seal(const HelloView& hello, const X25519Bytes& private_key) {
  // The 32 bytes are 16 of ciphertext followed by a 16-byte tag, so another length cannot be a
  // seal.
  if (hello.session_id.size() != 32 || !hello.x25519_share) return std::nullopt;
  auto shared = x25519(private_key, *hello.x25519_share);
  if (!shared) return std::nullopt;
  const auto salt = hello.random.first(20);
  // HKDF in its two steps: this HMAC keyed by the salt is the extraction, and hkdf_expand
  // stretches its result to the 32-byte AES key.
  auto prk = hmac(EVP_sha256(), salt, *shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  const std::string_view info = "REALITY";
  auto key = hkdf_expand(EVP_sha256(), prk, {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()}, 32);
  OPENSSL_cleanse(prk.data(), prk.size());

  // The client sealed while the session id field was still zero, so the field is cleared in a
  // copy; the hello itself must keep its bytes, which are decrypted below and used again by the
  // handshake.
  Bytes aad(hello.message.begin(), hello.message.end());
  std::fill_n(aad.begin() + static_cast<std::ptrdiff_t>(hello.session_id_offset), 32, 0);
  Opened out;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // GCM needs this order: key and nonce, additional data (null output), ciphertext, expected tag,
  // final. Only the final call checks the tag, so the plaintext means nothing until it returns 1.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), hello.random.data() + 20) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out.plaintext.data(), &n, hello.session_id.data(), 16) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<std::uint8_t*>(hello.session_id.data() + 16)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.plaintext.data() + n, &n) == 1;
  std::copy(key.begin(), key.end(), out.auth_key.begin());
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::nullopt;
  return out;
}

// A fresh Ed25519 leaf for this connection whose signature field holds HMAC-SHA512 of its
// public key under the auth key instead of a signature.
std::optional<Bytes> reality_leaf(EVP_PKEY* key, const std::array<std::uint8_t, 32>& auth_key,
                                  const std::string& name) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return std::nullopt;
  X509_set_version(cert.get(), X509_VERSION_3);
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&serial), sizeof serial);
  // The shift clears the top bit and the OR keeps the number above zero, as a certificate serial
  // must be positive: 4 becomes 3, and 0 becomes 1.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), (serial >> 1) | 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  auto* subject = X509_get_subject_name(cert.get());
  const std::string cn = name.empty() ? "reality" : name;
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key);
  // The certificate is really signed first, so that its DER has the right structure and length
  // before the last 64 bytes are replaced. Ed25519 takes no separate digest, hence the null.
  if (X509_sign(cert.get(), key, nullptr) <= 0) return std::nullopt;
  const int length = i2d_X509(cert.get(), nullptr);
  if (length < 64) return std::nullopt;
  Bytes der(static_cast<std::size_t>(length));
  auto* p = der.data();
  // i2d_X509 advances the pointer it is given, so it gets p and not the vector's own pointer.
  i2d_X509(cert.get(), &p);
  std::array<std::uint8_t, 32> public_key{};
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(key, public_key.data(), &n);
  // An Ed25519 signature is the last 64 bytes of the certificate (a BIT STRING of 65 bytes
  // with no unused bits), and the HMAC has the same size.
  const auto mac = hmac(EVP_sha512(), auth_key, public_key);
  std::copy(mac.begin(), mac.end(), der.end() - 64);
  return der;
}

class RealityFront final : public NodeFront {
 public:
  explicit RealityFront(RealityFrontOptions options) : options_(std::move(options)) {}
  ~RealityFront() override { OPENSSL_cleanse(options_.private_key.data(), options_.private_key.size()); }

  void serve(FdStream& tcp, const AppHandler& handler) override {
    Bytes read;
    // `read` collects all bytes taken from the socket, header included, while `record` is the
    // hello message alone. `record` must outlive `hello`, which is a view of it.
    const auto record = read_hello_record(tcp.fd(), read);
    std::optional<HelloView> hello;
    if (record) hello = parse_client_hello(*record);
    std::optional<Opened> opened;
    if (hello) opened = open_seal(*hello, options_.private_key);
    // A missing record, an unparsable hello, a seal that does not open and a refused time or short
    // id all take this one path. Past it, a failure just ends the connection, with nothing
    // relayed.
    if (!opened || !accepted(opened->plaintext)) {
      fall_back(tcp, read);
      return;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    auto leaf = key ? reality_leaf(key.get(), opened->auth_key, hello->server_name) : std::nullopt;
    OPENSSL_cleanse(opened->auth_key.data(), opened->auth_key.size());
    if (!leaf) return;
    FrontInfo info;
    info.reality_authenticated = true;
    // The node's order of preference wins: with h2 then http/1.1 here and the reverse from the
    // client, h2 is chosen. Without a common protocol the name stays empty.
    for (const auto& ours : options_.alpn) {
      for (const auto& theirs : hello->alpn) {
        if (info.alpn.empty() && ours == theirs) info.alpn = ours;
      }
    }
    // Five bytes of record header precede the message. With a 517-byte message and 600 bytes read,
    // the 78 bytes from offset 522 on belong to the handshake and would be lost if not passed
    // along.
    Bytes early(read.begin() + static_cast<std::ptrdiff_t>(5 + record->size()), read.end());
    auto stream = tls13_accept(tcp.fd(), *hello, std::move(early), *leaf, key.get(), info.alpn);
    if (!stream) return;
    handler(*stream, info);
  }

  std::size_t fallbacks() const override { return fallbacks_.load(); }

 private:
  // The time (low 32 bits of Unix seconds) within the allowed skew, and a known short id.
  bool accepted(const std::array<std::uint8_t, 16>& plain) const {
    const std::uint32_t sent = std::uint32_t{plain[4]} << 24 | std::uint32_t{plain[5]} << 16 |
                               std::uint32_t{plain[6]} << 8 | plain[7];
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    // The unsigned difference read as signed stays right across a wrap of the 32-bit clock: now 5
    // and sent 0xFFFFFFFB give 10. Widening before abs covers the lowest 32-bit value, which has
    // no positive counterpart. A skew equal to the limit still passes.
    const auto skew = static_cast<std::int32_t>(now - sent);
    if (std::abs(static_cast<std::int64_t>(skew)) > options_.max_time_skew.count()) return false;
    ShortId id{};
    std::copy(plain.begin() + 8, plain.end(), id.begin());
    // All eight bytes are compared, so "a1" matches only a1 followed by seven zero bytes.
    return std::find(options_.short_ids.begin(), options_.short_ids.end(), id) != options_.short_ids.end();
  }

  // Everything goes to "dest" unchanged, the bytes already read first, as if the node were
  // not there.
  void fall_back(FdStream& tcp, const Bytes& read) {
    // Counted before the port is looked at, so connections that are simply closed count too.
    fallbacks_.fetch_add(1);
    if (options_.dest_port == 0) return;
    auto dest = connect_loopback("127.0.0.1", options_.dest_port);
    // The hello has already left the socket, so it must be written before the relay, which copies
    // only what arrives from now on.
    if (!dest || !dest->write_all(read)) return;
    relay(tcp, *dest);
  }

  RealityFrontOptions options_;
  std::atomic<std::size_t> fallbacks_{0};
};

}  // namespace

std::optional<ShortId> short_id_from_text(std::string_view text) {
  // Two digits make one byte and eight bytes are the limit, so "abc" is refused for its odd
  // length.
  if (text.size() > 16 || text.size() % 2 != 0) return std::nullopt;
  ShortId id{};
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::unique_ptr<NodeFront> make_reality_front(RealityFrontOptions options) {
  return std::make_unique<RealityFront>(std::move(options));
}

X25519Bytes x25519_public_key(const X25519Bytes& private_key) {
  X25519Bytes out{};
  std::unique_ptr<EVP_PKEY, PkeyFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::size_t n = out.size();
  if (k) EVP_PKEY_get_raw_public_key(k.get(), out.data(), &n);
  return out;
}

RealityKeypair reality_keypair() {
  RealityKeypair pair;
  RAND_bytes(pair.private_key.data(), static_cast<int>(pair.private_key.size()));
  // Clamped as RFC 7748, 5 describes, so the bytes are the key itself in every reading.
  pair.private_key[0] &= 0xF8;
  // The top bit is cleared and the next one set: 0xFF becomes 0x7F, 0x00 becomes 0x40. This
  // precedes the derivations below, so that all four fields describe the same key.
  pair.private_key[31] = static_cast<std::uint8_t>((pair.private_key[31] & 0x7F) | 0x40);
  pair.public_key = x25519_public_key(pair.private_key);
  pair.private_key_base64url = base64url(pair.private_key);
  pair.public_key_base64url = base64url(pair.public_key);
  return pair;
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (auto b : bytes) {
    // `count` is the number of low bits not yet written; older bits above them are masked off. FB
    // FF gives 62 and 63, then the last four bits, padded with zeros to 60: "-_8".
    bits = bits << 8 | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kBase64Url[(bits >> count) & 0x3F];
    }
  }
  if (count > 0) out += kBase64Url[(bits << (6 - count)) & 0x3F];
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const char* at = std::strchr(kBase64Url, c);
    // strchr also finds the terminating zero, so a zero character would pass as value 64 without
    // its own test.
    if (c == 0 || at == nullptr) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(at - kBase64Url);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  // Whole bytes leave 0, 2 or 4 bits over: 43 characters carry 258 bits, which is 32 bytes and 2
  // spare bits.
  if (count >= 6) return std::nullopt;  // a lone sixth of a byte
  return out;
}

}  // namespace qm::test::node
