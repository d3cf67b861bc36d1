#pragma once
// The TLS 1.3 client handshake (RFC 8446): the browser-like ClientHello, exactly the server
// answers it can provoke, the key schedule, the server's handshake messages, the certificate
// judged by the connection's policy, the client Finished, then an established TlsStream.
//
// The handshake is data plus one driver: HandshakeState holds the state and has one small
// synchronous function per state, testable with byte fixtures; run_handshake is the single
// coroutine that reads and writes the records.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "protocol/tls/cert.hpp"
#include "protocol/tls/client_hello.hpp"
#include "protocol/tls/crypto.hpp"
#include "protocol/tls/error.hpp"
#include "protocol/tls/record.hpp"
#include "protocol/tls/tls_stream.hpp"

namespace qm::tls {

// Handshake message types (RFC 8446, 4; RFC 8879).
namespace handshake_type {
inline constexpr std::uint8_t kClientHello = 1;
inline constexpr std::uint8_t kServerHello = 2;
inline constexpr std::uint8_t kNewSessionTicket = 4;
inline constexpr std::uint8_t kEncryptedExtensions = 8;
inline constexpr std::uint8_t kCertificate = 11;
inline constexpr std::uint8_t kCertificateRequest = 13;
inline constexpr std::uint8_t kCertificateVerify = 15;
inline constexpr std::uint8_t kFinished = 20;
inline constexpr std::uint8_t kKeyUpdate = 24;
inline constexpr std::uint8_t kCompressedCertificate = 25;
}  // namespace handshake_type

// A ClientHello this long or longer does not fit one plaintext record.
inline constexpr std::size_t kMaxClientHello = 16640;
// RFC 8879 gives no limit; a certificate message that inflates beyond this is refused.
inline constexpr std::size_t kMaxUncompressedCertificate = std::size_t{1} << 20;
// The largest server handshake message gathered across records. The 24-bit length would let
// a server make us hold 16 MiB before anything is checked; the largest message it has cause
// to send is its Certificate, and 1 MiB is far beyond any real chain.
inline constexpr std::size_t kMaxHandshakeMessage = std::size_t{1} << 20;

struct SuiteParams {
  std::uint16_t code = 0;
  const char* name = "";
  AeadKind aead = AeadKind::Aes128Gcm;
  HashKind hash = HashKind::Sha256;
  std::size_t key_length = 16;
  std::size_t hash_length = 32;
};
std::optional<SuiteParams> suite_params(std::uint16_t code);

struct ServerHelloInfo {
  Bytes session_id;
  std::uint16_t cipher_suite = 0;
  std::optional<X25519Key> x25519_share;
};

// The ServerHello handshake message with its 4-byte header.
std::expected<ServerHelloInfo, TlsError> parse_server_hello(ByteView message);
std::expected<X25519Key, TlsError> require_x25519_share(const ServerHelloInfo& info);
// The Certificate body (no header): the DER certificates in order, possibly none.
std::expected<std::vector<Der>, TlsError> parse_certificate_message(ByteView body);
// The CompressedCertificate body (RFC 8879, 4): the Certificate body it inflates to.
std::expected<Bytes, TlsError> decompress_certificate_message(ByteView body);
// An alert record's content; always a failure.
TlsError parse_alert(ByteView content);
// Type byte, 24-bit big-endian length, body.
Bytes handshake_message(std::uint8_t type, ByteView body);

// What the handshake leaves for the stream. The traffic secrets not moved on into a stream
// are wiped with it: after a failed write of the client Finished, or when the caller's time
// limit ends the handshake in the middle of that write.
struct HandshakeSecrets {
  HandshakeSecrets() = default;
  HandshakeSecrets(HandshakeSecrets&&) noexcept = default;
  HandshakeSecrets& operator=(HandshakeSecrets&&) noexcept = default;
  ~HandshakeSecrets() {
    wipe(server_application.secret);
    wipe(client_application.secret);
  }

  TrafficSecret server_application;
  TrafficSecret client_application;
  Bytes client_finished_records;  // sealed, ready to write
  bool reality_verified = false;
};

// Where a handshake stands: the server message it waits for next, or what it sends. The
// server's flight comes in this order and no other (RFC 8446, 2 and 4.4); a message that
// does not belong to the current state is refused as unexpected_message (4.4.2.4, 6.2).
enum class ClientState : std::uint8_t {
  SendClientHello,
  ReadServerHello,
  ReadEncryptedExtensions,
  ReadCertificate,  // a Certificate or a CompressedCertificate
  ReadCertificateVerify,
  ReadServerFinished,
  SendClientFinished,
  Done,
};

// One handshake's state and its steps, each synchronous: it takes what the server sent and
// returns the state that follows, or the failure. run_handshake does the socket's part.
class HandshakeState {
 public:
  HandshakeState(BuiltHello hello, const CertPolicy& policy);
  ~HandshakeState();
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;

  ClientState state() const { return state_; }

  // SendClientHello: the record header and message to send first, or "记录超长" when it
  // cannot be framed.
  std::expected<Bytes, TlsError> client_hello_record();
  // ReadServerHello: the first record from the server (outer type and content); sets up the
  // handshake keys.
  std::expected<ClientState, TlsError> on_server_hello(std::uint8_t type, ByteView content);
  // The cipher for the encrypted handshake records.
  RecordCipher& server_handshake_cipher() { return *server_handshake_cipher_; }
  // One opened record of the encrypted phase. Its whole messages go through the state they
  // arrive in, in order; a message split over records waits for its rest. The state after
  // them is SendClientFinished once the server Finished is accepted.
  std::expected<ClientState, TlsError> on_encrypted_record(std::uint8_t type, ByteView content);
  // SendClientFinished: the certificate judged, the client Finished sealed, the application
  // secrets derived.
  std::expected<HandshakeSecrets, TlsError> finish();

  const std::vector<Der>& certificates() const { return certificates_; }
  const SuiteParams& suite() const { return suite_; }

 private:
  // One whole message (type, length, body) to the function of the current state.
  std::expected<ClientState, TlsError> on_message(ByteView message);
  std::expected<ClientState, TlsError> read_encrypted_extensions(ByteView message);
  std::expected<ClientState, TlsError> read_certificate(ByteView message);
  std::expected<ClientState, TlsError> read_certificate_verify(ByteView message);
  std::expected<ClientState, TlsError> read_server_finished(ByteView message);
  void append_transcript(ByteView message);

  ClientState state_ = ClientState::SendClientHello;
  BuiltHello hello_;
  const CertPolicy& policy_;
  SuiteParams suite_;
  std::optional<HashContext> transcript_;
  Bytes empty_hash_;
  Bytes handshake_secret_;
  Bytes client_handshake_secret_;
  Bytes server_handshake_secret_;
  Bytes server_finished_key_;
  std::optional<RecordCipher> server_handshake_cipher_;
  Bytes pending_;  // handshake bytes not yet consumed as whole messages
  std::vector<Der> certificates_;  // from the Certificate message, possibly none
};

struct HandshakeResult {
  std::unique_ptr<TlsStream> stream;
  bool reality_verified = false;
};

// When the client Finished leaves. Alone: before the stream is handed over. WithFirstWrite:
// at the head of the stream's outgoing bytes, so the first write (or flush, or shutdown)
// sends it and its own records in one socket write, one segment where they fit. A server may
// send nothing until it has the Finished (libssl's accept waits for it), so WithFirstWrite
// is for a caller that writes before it waits to read.
enum class FinishedFlight : std::uint8_t { Alone, WithFirstWrite };

// Builds the ClientHello from a copy of the template (random client random and session id)
// and runs the handshake.
Task<std::expected<HandshakeResult, TlsError>> tls_handshake(
    asio::ip::tcp::socket socket, const ClientHelloTemplate& hello_template,
    const std::string& server_name, const CertPolicy& policy,
    FinishedFlight finished = FinishedFlight::Alone);

// Runs the handshake with a ClientHello built (and for REALITY sealed) by the caller.
Task<std::expected<HandshakeResult, TlsError>> run_handshake(asio::ip::tcp::socket socket,
                                                             BuiltHello hello,
                                                             const CertPolicy& policy,
                                                             FinishedFlight finished = FinishedFlight::Alone);

}  // namespace qm::tls
