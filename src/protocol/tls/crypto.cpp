#include "protocol/tls/crypto.hpp"
#include "protocol/tls/cert.hpp"
#include "protocol/tls/openssl_ptr.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#endif

namespace qm::tls {
namespace {

[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "quillmarten: broken invariant: %s\n", what);
  throw std::logic_error(what);
}

// Algorithms are fetched once; a fetch per call costs more than hashing a transcript.
struct Algorithms {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  EVP_CIPHER* aes128gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER* aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  // The member initialisers have already run, so one null pointer here means a fetch failed.
  // Checking all six at once lets md_of and cipher_of hand out pointers without a test.
  Algorithms() {
    if (!sha256 || !sha384 || !sha512 || !aes128gcm || !aes256gcm || !chacha) {
      broken_invariant("libcrypto lacks a required algorithm");
    }
  }
  ~Algorithms() {
    EVP_MD_free(sha256);
    EVP_MD_free(sha384);
    EVP_MD_free(sha512);
    EVP_CIPHER_free(aes128gcm);
    EVP_CIPHER_free(aes256gcm);
    EVP_CIPHER_free(chacha);
  }
};

const Algorithms& algorithms() {
  // Initialisation of a local static is thread-safe, and if the constructor throws, the next call
  // tries again. The table keeps ownership of the pointers, so users of md_of and cipher_of must
  // not free them.
  static const Algorithms all;
  return all;
}

const EVP_MD* md_of(HashKind kind) {
  switch (kind) {
    case HashKind::Sha256: return algorithms().sha256;
    case HashKind::Sha384: return algorithms().sha384;
    case HashKind::Sha512: return algorithms().sha512;
  }
  broken_invariant("hash kind");
}

const EVP_CIPHER* cipher_of(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm: return algorithms().aes128gcm;
    case AeadKind::Aes256Gcm: return algorithms().aes256gcm;
    case AeadKind::ChaCha20Poly1305: return algorithms().chacha;
  }
  broken_invariant("aead kind");
}


bool system_random(std::span<std::uint8_t> out) {
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) {
    return true;
  }
  using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);
  // Reached when BCryptGenRandom returns a nonzero status. A module that is already loaded is
  // reused before LoadLibraryA is tried.
  HMODULE advapi = GetModuleHandleA("advapi32.dll");
  if (!advapi) advapi = LoadLibraryA("advapi32.dll");
  if (!advapi) return false;
  auto fallback = reinterpret_cast<RtlGenRandomFn>(
      reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")));
  return fallback && fallback(out.data(), static_cast<ULONG>(out.size()));
#else
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked, so done tracks the progress. EINTR is retried;
  // another error or a zero return leaves the loop for the fallback below.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == out.size()) return true;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Continues from done and keeps the bytes already obtained: with 20 of 32 filled, read is asked
  // for 12 at offset 20. If this also falls short the result is false and the buffer must not be
  // used.
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == out.size();
#endif
}

std::atomic<RandomFill> g_random_fill{nullptr};

}  // namespace

std::size_t hash_length(HashKind kind) {
  switch (kind) {
    case HashKind::Sha256: return 32;
    case HashKind::Sha384: return 48;
    case HashKind::Sha512: return 64;
  }
  return 0;
}

std::size_t key_length(AeadKind kind) { return kind == AeadKind::Aes128Gcm ? 16 : 32; }

void wipe(std::span<std::uint8_t> bytes) {
  // OPENSSL_cleanse is used because a plain memset on memory that is about to die may be optimised
  // away.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// ---- Hashes ----

Bytes digest(HashKind kind, ByteView data) {
  Bytes out(hash_length(kind));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md_of(kind), nullptr) != 1 ||
      len != out.size()) {
    broken_invariant("digest");
  }
  return out;
}

struct HashContext::Impl {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
};

HashContext::HashContext(HashKind kind) : kind_(kind), impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), md_of(kind), nullptr) != 1) {
    broken_invariant("digest init");
  }
}
// The moves and the destructor are defaulted here, where Impl is complete and can be deleted. A
// moved-from context has no Impl left, so it must not be updated or snapshotted until it is
// assigned again.
HashContext::HashContext(HashContext&&) noexcept = default;
HashContext& HashContext::operator=(HashContext&&) noexcept = default;
HashContext::~HashContext() = default;

void HashContext::update(ByteView data) {
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) {
    broken_invariant("digest update");
  }
}

Bytes HashContext::snapshot() const {
  // Finalising ends a digest context, so the copy is finalised and the running one stays open. A
  // transcript can thus be hashed at several points while update goes on adding messages.
  MdCtxPtr copy(EVP_MD_CTX_new());
  Bytes out(hash_length(kind_));
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), impl_->ctx.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1 || len != out.size()) {
    broken_invariant("digest snapshot");
  }
  return out;
}

Bytes hmac(HashKind kind, ByteView key, ByteView data) {
  Bytes out(hash_length(kind));
  unsigned int len = 0;
  // An empty view may carry a null pointer, so this byte's address is passed instead. The length
  // is still 0, so the byte itself does not enter the result.
  static const std::uint8_t empty = 0;
  if (!HMAC(md_of(kind), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &empty : data.data(), data.size(), out.data(), &len) ||
      len != out.size()) {
    broken_invariant("hmac");
  }
  return out;
}

// The salt is the HMAC key and the input keying material is the message. Both are ByteView, so
// swapping them would compile and give wrong secrets.
Bytes hkdf_extract(HashKind kind, ByteView salt, ByteView ikm) { return hmac(kind, salt, ikm); }

Bytes hkdf_expand(HashKind kind, ByteView prk, ByteView info, std::size_t length) {
  // Every length TLS 1.3 asks for fits the first output block T(1) = HMAC(prk, info || 01).
  if (length > hash_length(kind)) broken_invariant("长度一致");
  Bytes input;
  input.reserve(info.size() + 1);
  input.assign(info.begin(), info.end());
  input.push_back(0x01);
  Bytes out = hmac(kind, prk, input);
  // Shorter outputs are a prefix of the block: a 16-byte key from SHA-256 keeps the first 16 of 32
  // bytes.
  out.resize(length);
  return out;
}

Bytes hkdf_expand_label(HashKind kind, ByteView secret, std::string_view label, ByteView context,
                        std::size_t length) {
  static constexpr std::string_view kPrefix = "tls13 ";
  const std::size_t full = kPrefix.size() + label.size();
  // Label and context lengths are single bytes in the encoding. The prefix takes 6 of the 255,
  // which leaves 249 for the label; hkdf_expand then limits length further to one hash block.
  if (full > 255 || context.size() > 255 || length > 0xFFFF) broken_invariant("label length");
  Bytes info;
  info.reserve(4 + full + context.size());
  // Encodes the length in two bytes, high byte first, then label and context, each after its own
  // length byte. For label "key", length 16 and no context this gives 00 10 09, "tls13 key", 00:
  // 13 bytes.
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  info.push_back(static_cast<std::uint8_t>(full));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return hkdf_expand(kind, secret, info, length);
}

Bytes derive_secret(HashKind kind, ByteView secret, std::string_view label,
                    ByteView transcript_hash) {
  // transcript_hash is a finished hash, such as HashContext::snapshot returns, not the messages
  // themselves.
  return hkdf_expand_label(kind, secret, label, transcript_hash, hash_length(kind));
}

std::expected<Bytes, TlsError> expand_label(HashKind kind, ByteView secret,
                                            std::string_view label, std::size_t length) {
  // Reports an excessive length or an empty secret as an error, where hkdf_expand would throw for
  // the length. An overlong label still throws.
  if (length > hash_length(kind) || secret.empty()) {
    return std::unexpected(TlsError::handshake("密钥推导失败"));
  }
  return hkdf_expand_label(kind, secret, label, {}, length);
}

// ---- AEAD ----

struct AeadContext::Impl {
  CipherCtxPtr ctx{EVP_CIPHER_CTX_new()};
};

AeadContext::AeadContext(const AeadKey& key, Direction direction)
    : impl_(std::make_unique<Impl>()) {
  // EVP_CipherInit_ex takes the key as a bare pointer and reads as many bytes as the cipher needs,
  // so a short key must be stopped here.
  if (key.key.size() != key_length(key.kind)) broken_invariant("key length checked");
  const int enc = direction == Direction::Seal ? 1 : 0;
  if (!impl_->ctx ||
      EVP_CipherInit_ex(impl_->ctx.get(), cipher_of(key.kind), nullptr, key.key.data(), nullptr,
                        enc) != 1) {
    broken_invariant("key length checked");
  }
}
AeadContext::AeadContext(AeadContext&&) noexcept = default;
AeadContext& AeadContext::operator=(AeadContext&&) noexcept = default;
// EVP_CIPHER_CTX_free cleanses the expanded key.
AeadContext::~AeadContext() = default;

// Encrypts the inputs as one continuous plaintext into out, whose size must equal their total. The
// caller must never repeat a nonce under the same key, as that breaks both secrecy and
// authentication.
void AeadContext::seal(std::span<const std::uint8_t, kAeadNonceLength> nonce, ByteView aad,
                       std::span<const ByteView> inputs, std::span<std::uint8_t> out,
                       std::span<std::uint8_t, kAeadTagLength> tag) {
  EVP_CIPHER_CTX* c = impl_->ctx.get();
  int len = 0;
  // A null cipher and key keep the key schedule set by the constructor, so only the nonce changes
  // per record. Associated data is passed with a null output pointer, which authenticates it
  // without encrypting it.
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(c, nullptr, &len, aad.data(),
                                              static_cast<int>(aad.size())) == 1);
  std::size_t at = 0;
  for (const ByteView in : inputs) {
    if (!ok || in.empty()) continue;
    // The space check stands before the write. With inputs of 5 and 1 bytes, the second lands at
    // offset 5 and out must hold exactly 6.
    ok = at + in.size() <= out.size() &&
         EVP_EncryptUpdate(c, out.data() + at, &len, in.data(), static_cast<int>(in.size())) == 1 &&
         static_cast<std::size_t>(len) == in.size();
    at += in.size();
  }
  // The tag exists only after the final call, so this order is fixed. A size mismatch is a
  // caller's error and throws; unlike open, nothing is reported back.
  ok = ok && at == out.size() && EVP_EncryptFinal_ex(c, out.data() + at, &len) == 1 && len == 0 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, tag.data()) == 1;
  if (!ok) broken_invariant("seal cannot fail with valid key");
}

bool AeadContext::open(std::span<const std::uint8_t, kAeadNonceLength> nonce, ByteView aad,
                       ByteView in, std::span<std::uint8_t> out,
                       std::span<const std::uint8_t, kAeadTagLength> tag) {
  if (out.size() != in.size()) broken_invariant("open output length");
  EVP_CIPHER_CTX* c = impl_->ctx.get();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(c, nullptr, &len, aad.data(),
                                              static_cast<int>(aad.size())) == 1);
  if (ok && !in.empty()) {
    ok = EVP_DecryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
         static_cast<std::size_t>(len) == in.size();
  }
  // OpenSSL compares the tag in constant time.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagLength,
                           const_cast<std::uint8_t*>(tag.data())) == 1 &&
       EVP_DecryptFinal_ex(c, out.data() + out.size(), &len) == 1;
  // Decryption writes plaintext to out before the tag is checked, so a failure must erase it. When
  // out and in share memory, the ciphertext is lost too.
  if (!ok) wipe(out);
  return ok;
}

Bytes aead_seal(const AeadKey& key, std::span<const std::uint8_t, kAeadNonceLength> nonce,
                ByteView aad, ByteView plaintext) {
  AeadContext ctx(key, AeadContext::Direction::Seal);
  Bytes out(plaintext.size() + kAeadTagLength);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  // Encrypts over the copy made above, and the tag fills the last kAeadTagLength bytes, the layout
  // aead_open expects.
  ctx.seal(nonce, aad, std::span(out).first(plaintext.size()),
           std::span(out).last<kAeadTagLength>());
  return out;
}

std::optional<Bytes> aead_open(const AeadKey& key,
                               std::span<const std::uint8_t, kAeadNonceLength> nonce,
                               ByteView aad, ByteView ciphertext) {
  // Without this test the subtraction below would wrap around. Input of exactly kAeadTagLength
  // bytes is valid and opens to an empty plaintext, so callers must tell that apart from nullopt.
  if (ciphertext.size() < kAeadTagLength) return std::nullopt;
  AeadContext ctx(key, AeadContext::Direction::Open);
  const std::size_t n = ciphertext.size() - kAeadTagLength;
  Bytes out(ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(n));
  if (!ctx.open(nonce, aad, out, ciphertext.last<kAeadTagLength>())) return std::nullopt;
  return out;
}

// ---- X25519 ----

X25519Key x25519_public_key(const X25519Key& private_key) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                           private_key.size()));
  X25519Key out{};
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 ||
      len != out.size()) {
    broken_invariant("x25519 public key");
  }
  return out;
}

X25519Key x25519_shared(const X25519Key& private_key, const X25519Key& peer_public) {
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                            private_key.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                           peer_public.size()));
  if (!mine || !peer) broken_invariant("x25519 key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  X25519Key out{};
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result itself; the caller's check then sees zeros.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // Returns a fresh zero key rather than out, which a failed derive may have touched. Callers
    // must test for all zeros before using the secret.
    return X25519Key{};
  }
  return out;
}

// ---- Signatures ----

std::expected<void, std::string> verify_certificate_signature(ByteView certificate_der,
                                                              std::uint16_t scheme,
                                                              ByteView message,
                                                              ByteView signature) {
  // Read through the per-thread store, where the path check then finds it.
  auto cert = decode_certificate(certificate_der);
  if (!cert) return std::unexpected("叶子证书公钥无法读取");
  // This pointer is borrowed from the certificate, so cert must stay alive until verification
  // ends.
  EVP_PKEY* key = X509_get0_pubkey(cert->cert.get());
  if (!key) return std::unexpected("叶子证书公钥无法读取");

  const EVP_MD* md = nullptr;
  bool pss = false;
  // The scheme fixes both the key type and the hash, so a signature made under one scheme cannot
  // pass under another. RSA PKCS#1 v1.5 schemes such as 0x0401 fall to the default case, since TLS
  // 1.3 does not allow them for CertificateVerify.
  switch (scheme) {
    case 0x0403:
    case 0x0503: {
      char group[32] = {};
      std::size_t glen = 0;
      if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
          EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &glen) != 1) {
        return std::unexpected("签名算法与叶子公钥类型不符");
      }
      // TLS 1.3 ties each ECDSA scheme to one curve: 0x0403 needs P-256 with SHA-256, and 0x0503
      // needs P-384 with SHA-384.
      const std::string_view want = scheme == 0x0403 ? "prime256v1" : "secp384r1";
      if (std::string_view(group, glen) != want) {
        return std::unexpected("签名算法与叶子公钥类型不符");
      }
      md = md_of(scheme == 0x0403 ? HashKind::Sha256 : HashKind::Sha384);
      break;
    }
    case 0x0804:
    case 0x0805:
    case 0x0806:
      if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return std::unexpected("签名算法与叶子公钥类型不符");
      }
      md = md_of(scheme == 0x0804 ? HashKind::Sha256
                 : scheme == 0x0805 ? HashKind::Sha384 : HashKind::Sha512);
      pss = true;
      break;
    case 0x0807:
      if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        return std::unexpected("签名算法与叶子公钥类型不符");
      }
      // md stays null because Ed25519 does its own hashing and OpenSSL rejects a separate digest
      // for it.
      break;
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "不支持的签名算法 0x%04x", scheme);
      return std::unexpected(std::string(text));
    }
  }

  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return std::unexpected("签名校验初始化失败");
  }
  // TLS 1.3 requires a salt as long as the digest and the same hash in MGF1. For 0x0805 that is
  // SHA-384 and a 48-byte salt. pctx belongs to ctx and is not freed separately.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)) {
    return std::unexpected("签名校验初始化失败");
  }
  // The one-shot call is needed for Ed25519, which cannot be fed in pieces. It takes the full
  // signed content, not its hash, and errors may be 0 or negative, so only 1 counts as valid.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) != 1) {
    return std::unexpected("CertificateVerify 签名无效");
  }
  return {};
}

// ---- System services ----

RandomFill set_random_fill(RandomFill source) { return g_random_fill.exchange(source); }

bool fill_random(std::span<std::uint8_t> out) {
  if (RandomFill source = g_random_fill.load()) return source(out);
  return system_random(out);
}

std::uint64_t unix_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string hex_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble comes first, so 0xAF becomes "af".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace qm::tls
