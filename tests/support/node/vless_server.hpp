#pragma once
// The node side of VLESS and XTLS Vision: reads a request header, answers, and relays to a
// loopback destination, unpadding Vision frames from the client and padding its own.
// Written from the byte formats alone, apart from the client's code, so that one
// misreading shared by both sides cannot pass the tests.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/node/node_stream.hpp"

namespace qm::test::node {

using Uuid = std::array<std::uint8_t, 16>;

// What the node does wrong on request, to test how the client copes.
enum class Misbehave {
  None,
  WrongResponseVersion,   // the response header's version byte is 01
  AddonsInResponse,       // the response header carries 18 addon bytes
  OneBytePerWrite,        // everything to the client goes out one byte per write
  CloseInResponseHeader,  // one byte of the response header, then the connection ends
  CloseInVisionFrame,     // the first frame to the client (or the first payload without
                          // Vision) is cut in the middle, then the connection ends
  VisionDirect,           // as nodes in service do: when the destination's TLS 1.3
                          // application data begins, the Vision frames to the client end with
                          // command 02 and the node writes on unsealed, on the TCP connection
                          // itself, ending that direction with a FIN instead of close_notify
};

// The names of the command line: none, wrong-response-version, addons-in-response,
// one-byte-per-write, close-in-response-header, close-in-vision-frame, vision-direct.
std::optional<Misbehave> parse_misbehave(std::string_view name);

struct VlessNodeConfig {
  Uuid uuid{};
  Misbehave misbehave = Misbehave::None;
  std::atomic<std::size_t>* direct_switches = nullptr;  // counts tunnels that went direct
};

// A UUID in its usual 8-4-4-4-12 form or as 32 hexadecimal digits.
std::optional<Uuid> uuid_from_text(std::string_view text);

inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

struct VlessRequest {
  std::uint8_t command = 0;
  std::uint16_t port = 0;
  std::string host;         // a dotted IPv4, an IPv6 text or a domain name
  std::string flow;         // from the addons; empty when none
  std::size_t size = 0;     // bytes of the header
};

enum class RequestProblem { Incomplete, BadVersion, WrongUser, BadAddons, BadAddress };

// The request header at the start of `bytes` (more may follow), or why not yet / not at all.
std::expected<VlessRequest, RequestProblem> parse_vless_request(std::span<const std::uint8_t> bytes,
                                                                const Uuid& user);

// 127.0.0.0/8, ::1 and "localhost": the only destinations a test node dials.
bool is_loopback_destination(std::string_view host);

// Removes the client's Vision framing: the UUID, then frames of command, content length,
// padding length, content and padding, until a frame with a non-zero command; after it (or
// when the stream does not start with the UUID) bytes pass unchanged.
class VisionUnframer {
 public:
  explicit VisionUnframer(const Uuid& uuid) : uuid_(uuid) {}
  // Appends the payload found in `in` to `out`.
  void feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  bool plain() const { return stage_ == Stage::Plain; }

 private:
  enum class Stage { Uuid, Header, Content, Padding, Plain };
  void frame_done();

  Uuid uuid_;
  Stage stage_ = Stage::Uuid;
  std::vector<std::uint8_t> held_;  // UUID or frame-header bytes read so far
  std::uint8_t command_ = 0;
  std::size_t content_ = 0;
  std::size_t padding_ = 0;
};

// The node's own Vision framing of what it sends: the first writes become frames (the
// first one led by the UUID), padded, long while a TLS handshake is seen; the frame that
// carries the first TLS application-data record after a ServerHello, or the seventh piece
// without one, ends the framing with command 01.
//
// With `direct`, the node decides as nodes in service do: when that application-data record
// follows a ServerHello that selects TLS 1.3 (the destination's handshake is over and what
// comes is its own sealed data), the end frame has command 02 and everything after it is
// written unsealed. Without TLS 1.3 (plain HTTP, an older TLS) the framing ends with 01.
class VisionFramer {
 public:
  explicit VisionFramer(const Uuid& uuid, bool direct = false) : uuid_(uuid), direct_(direct) {}
  std::vector<std::uint8_t> frame(std::span<const std::uint8_t> payload);
  bool framing() const { return framing_; }
  // After the frame() call whose output ended the framing with 02: where in that output the
  // bytes to write unsealed begin. None after any other call.
  std::optional<std::size_t> direct_at() const { return direct_at_; }

 private:
  void piece(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

  Uuid uuid_;
  bool direct_ = false;
  int budget_ = 8;
  bool uuid_pending_ = true;
  bool framing_ = true;
  bool handshake_seen_ = false;
  bool tls13_ = false;  // the ServerHello seen selects TLS 1.3
  std::optional<std::size_t> direct_at_;
};

// Whether a record holding a ServerHello (RFC 8446, 4.1.3) selects TLS 1.3 in its
// supported_versions extension.
bool server_hello_selects_tls13(std::span<const std::uint8_t> record);

// Serves one VLESS tunnel on the stream (the default handler of the node): reads the
// header, refuses a wrong user, a command other than TCP and any destination outside the
// loopback, answers, and relays both ways with half-close until both ends have closed.
void serve_vless(NodeStream& client, const VlessNodeConfig& config);

}  // namespace qm::test::node
