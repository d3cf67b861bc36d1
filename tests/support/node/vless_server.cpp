#include "support/node/vless_server.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

namespace qm::test::node {

namespace {

constexpr std::uint8_t kCommandTcp = 1;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressDomain = 2;
constexpr std::uint8_t kAddressIpv6 = 3;
// Keeps each piece within the 16-bit content length of a frame.
constexpr std::size_t kPieceLimit = 16384;

// Used only to draw padding lengths, so a failing generator costs no more than variety: 0 gives
// the shortest padding.
std::uint16_t random_u16() {
  std::uint8_t r[2];
  if (RAND_bytes(r, 2) != 1) return 0;
  return static_cast<std::uint16_t>(r[0] << 8 | r[1]);
}

// Reads a protobuf varint from the addons.
std::optional<std::uint64_t> varint(std::span<const std::uint8_t> d, std::size_t& pos) {
  std::uint64_t value = 0;
  // Seven bits a byte, lowest first: 96 01 gives 0x16 + (1 << 7) = 150. Input that ends early, or
  // a tenth byte that still has its continuation bit, gives none.
  for (int shift = 0; shift < 64 && pos < d.size(); shift += 7) {
    const auto b = d[pos++];
    value |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// The flow (field 1) of the addons message; other fields are skipped.
std::optional<std::string> addons_flow(std::span<const std::uint8_t> d) {
  std::string flow;
  std::size_t pos = 0;
  while (pos < d.size()) {
    const auto key = varint(d, pos);
    if (!key) return std::nullopt;
    // The low three bits are the wire type and the rest is the field number: 0x0A is field 1 with
    // wire type 2, a length-delimited value.
    const auto wire = *key & 7;
    if (wire == 0) {
      if (!varint(d, pos)) return std::nullopt;
    } else if (wire == 2) {
      const auto length = varint(d, pos);
      // Compared with what is left rather than added to `pos`, since a huge length could make the
      // sum wrap around.
      if (!length || *length > d.size() - pos) return std::nullopt;
      if ((*key >> 3) == 1) flow.assign(reinterpret_cast<const char*>(d.data() + pos), *length);
      pos += *length;
    } else {
      return std::nullopt;
    }
  }
  return flow;
}

}  // namespace

std::optional<Misbehave> parse_misbehave(std::string_view name) {
  static constexpr std::pair<std::string_view, Misbehave> kNames[] = {
      {"none", Misbehave::None},
      {"wrong-response-version", Misbehave::WrongResponseVersion},
      {"addons-in-response", Misbehave::AddonsInResponse},
      {"one-byte-per-write", Misbehave::OneBytePerWrite},
      {"close-in-response-header", Misbehave::CloseInResponseHeader},
      {"close-in-vision-frame", Misbehave::CloseInVisionFrame},
      {"vision-direct", Misbehave::VisionDirect},
  };
  for (const auto& [text, value] : kNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

std::optional<Uuid> uuid_from_text(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In a 36-character text these four places must hold dashes, which leaves 32 digits. A text of
    // any other length is taken as digits alone, so it passes only with exactly 32.
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (text.size() == 36 && dash_place) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    digits += text[i];
  }
  if (digits.size() != 32) return std::nullopt;
  Uuid out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Keeps nothing between calls: the caller adds bytes and parses again from the start. Version and
// user are checked as soon as their bytes are there, so a wrong one is refused without waiting for
// the rest of the header.
std::expected<VlessRequest, RequestProblem> parse_vless_request(std::span<const std::uint8_t> d,
                                                                const Uuid& user) {
  const auto incomplete = std::unexpected(RequestProblem::Incomplete);
  if (d.empty()) return incomplete;
  if (d[0] != 0) return std::unexpected(RequestProblem::BadVersion);
  if (d.size() < 17) return incomplete;
  if (!std::equal(user.begin(), user.end(), d.begin() + 1)) {
    return std::unexpected(RequestProblem::WrongUser);
  }
  if (d.size() < 18) return incomplete;
  const std::size_t addons_length = d[17];
  // Version, 16 id bytes and the length byte make 18. With 18 bytes of addons the command is at
  // offset 36, and an IPv4 request ends at 36 + 4 + 4 = 44.
  std::size_t pos = 18 + addons_length;
  if (d.size() < pos) return incomplete;
  VlessRequest request;
  // Parsed only when all the addon bytes are present, so a failure here means malformed addons and
  // never a need for more input.
  const auto flow = addons_flow(d.subspan(18, addons_length));
  if (!flow) return std::unexpected(RequestProblem::BadAddons);
  request.flow = *flow;
  if (d.size() < pos + 4) return incomplete;
  request.command = d[pos];
  // Big-endian: 01 BB is port 443.
  request.port = static_cast<std::uint16_t>(d[pos + 1] << 8 | d[pos + 2]);
  const auto type = d[pos + 3];
  pos += 4;
  if (type == kAddressIpv4) {
    if (d.size() < pos + 4) return incomplete;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, d.data() + pos, text, sizeof text);
    request.host = text;
    pos += 4;
  } else if (type == kAddressIpv6) {
    if (d.size() < pos + 16) return incomplete;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, d.data() + pos, text, sizeof text);
    request.host = text;
    pos += 16;
  } else if (type == kAddressDomain) {
    if (d.size() < pos + 1) return incomplete;
    const std::size_t length = d[pos];
    if (length == 0) return std::unexpected(RequestProblem::BadAddress);
    if (d.size() < pos + 1 + length) return incomplete;
    request.host.assign(reinterpret_cast<const char*>(d.data() + pos + 1), length);
    pos += 1 + length;
  } else {
    return std::unexpected(RequestProblem::BadAddress);
  }
  // Whatever follows this offset is already tunnel payload.
  request.size = pos;
  return request;
}

bool is_loopback_destination(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  const std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Input may be split anywhere, even inside the id or a frame header. Partial ones wait in held_,
// and the content and padding counters carry over to the next call.
void VisionUnframer::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    switch (stage_) {
      case Stage::Uuid: {
        const auto take = std::min(in.size() - pos, 16 - held_.size());
        held_.insert(held_.end(), in.begin() + pos, in.begin() + pos + take);
        pos += take;
        if (held_.size() < 16) break;
        if (std::equal(held_.begin(), held_.end(), uuid_.begin())) {
          stage_ = Stage::Header;
        } else {
          // No id at the start means no framing, so the bytes held back for the comparison are
          // payload and must be handed on.
          out.insert(out.end(), held_.begin(), held_.end());
          stage_ = Stage::Plain;
        }
        held_.clear();
        break;
      }
      case Stage::Header: {
        const auto take = std::min(in.size() - pos, 5 - held_.size());
        held_.insert(held_.end(), in.begin() + pos, in.begin() + pos + take);
        pos += take;
        if (held_.size() < 5) break;
        // 00 00 05 00 03 reads as command 0, 5 bytes of content and 3 of padding: five bytes are
        // passed on and three dropped.
        command_ = held_[0];
        content_ = static_cast<std::size_t>(held_[1] << 8 | held_[2]);
        padding_ = static_cast<std::size_t>(held_[3] << 8 | held_[4]);
        held_.clear();
        stage_ = Stage::Content;
        if (content_ == 0) stage_ = Stage::Padding;
        // An empty frame ends with its header. Finishing it here sets the right stage at once,
        // even when the input stops at this byte.
        if (content_ == 0 && padding_ == 0) frame_done();
        break;
      }
      case Stage::Content: {
        const auto take = std::min(in.size() - pos, content_);
        out.insert(out.end(), in.begin() + pos, in.begin() + pos + take);
        pos += take;
        content_ -= take;
        if (content_ == 0) {
          stage_ = Stage::Padding;
          if (padding_ == 0) frame_done();
        }
        break;
      }
      case Stage::Padding: {
        const auto take = std::min(in.size() - pos, padding_);
        pos += take;
        padding_ -= take;
        if (padding_ == 0) frame_done();
        break;
      }
      case Stage::Plain:
        out.insert(out.end(), in.begin() + pos, in.end());
        pos = in.size();
        break;
    }
  }
}

// After command 0 comes another 5-byte header, without the id, which leads only the first frame.
void VisionUnframer::frame_done() { stage_ = command_ == 0 ? Stage::Header : Stage::Plain; }

bool server_hello_selects_tls13(std::span<const std::uint8_t> r) {
  // Record header, handshake header, legacy version, random; then the session id.
  std::size_t pos = 5 + 4 + 2 + 32;
  if (r.size() <= pos) return false;
  pos += 1 + r[pos] + 2 + 1;  // session id, cipher suite, compression method
  if (r.size() < pos + 2) return false;
  const std::size_t end = std::min(r.size(), pos + 2 + (std::size_t{r[pos]} << 8 | r[pos + 1]));
  pos += 2;
  while (pos + 4 <= end) {
    const std::size_t type = std::size_t{r[pos]} << 8 | r[pos + 1];
    const std::size_t length = std::size_t{r[pos + 2]} << 8 | r[pos + 3];
    pos += 4;
    if (type == 0x002b) return length == 2 && pos + 2 <= end && r[pos] == 0x03 && r[pos + 1] == 0x04;
    pos += length;
  }
  return false;
}

std::vector<std::uint8_t> VisionFramer::frame(std::span<const std::uint8_t> payload) {
  direct_at_.reset();
  if (!framing_) return {payload.begin(), payload.end()};
  std::vector<std::uint8_t> out;
  while (!payload.empty()) {
    const auto n = std::min(payload.size(), kPieceLimit);
    if (framing_) {
      piece(payload.first(n), out);
    } else {
      out.insert(out.end(), payload.begin(), payload.begin() + n);
    }
    payload = payload.subspan(n);
  }
  return out;
}

void VisionFramer::piece(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  const auto n = bytes.size();
  if (budget_ > 0) {
    --budget_;
    // A handshake record whose first message is a ServerHello (RFC 8446, 4.1.3).
    if (n >= 6 && bytes[0] == 0x16 && bytes[1] == 0x03 && bytes[5] == 0x02) {
      handshake_seen_ = true;
      tls13_ = server_hello_selects_tls13(bytes);
    }
  }
  const bool application_data = n >= 3 && bytes[0] == 0x17 && bytes[1] == 0x03 && bytes[2] == 0x03;
  const bool last = (handshake_seen_ && application_data) || budget_ < 2;
  const bool direct = direct_ && tls13_ && handshake_seen_ && application_data;
  const auto r = random_u16();
  std::size_t padding = r & 0xFF;
  if (handshake_seen_ && n < 900) padding = r % 500 + 900 - n;
  if (uuid_pending_) {
    out.insert(out.end(), uuid_.begin(), uuid_.end());
    uuid_pending_ = false;
  }
  out.push_back(direct ? 0x02 : last ? 0x01 : 0x00);
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(padding >> 8));
  out.push_back(static_cast<std::uint8_t>(padding));
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), padding, 0);
  if (last) framing_ = false;
  if (direct) direct_at_ = out.size();
}

namespace {

// The client's side of one tunnel as the relay sees it: Vision removed from what the client
// sends and added to what it receives, and the misbehaviours that touch the bytes.
class ClientSide final : public NodeStream {
 public:
  ClientSide(NodeStream& inner, const VlessNodeConfig& config, bool vision)
      : inner_(inner), misbehave_(config.misbehave), direct_switches_(config.direct_switches) {
    if (vision) {
      unframer_.emplace(config.uuid);
      framer_.emplace(config.uuid, config.misbehave == Misbehave::VisionDirect);
    }
  }

  // Bytes of the first read that followed the request header.
  void push_front(std::span<const std::uint8_t> early) {
    // Despite the name, bytes are added at the end of pending_. read() uses this for everything it
    // receives, so early and later bytes go through the same unframer in order.
    if (unframer_) {
      std::vector<std::uint8_t> out;
      unframer_->feed(early, out);
      pending_.insert(pending_.end(), out.begin(), out.end());
    } else {
      pending_.insert(pending_.end(), early.begin(), early.end());
    }
  }

  std::ptrdiff_t read(std::uint8_t* data, std::size_t size) override {
    // One read may hold nothing but ids, headers or padding. Returning 0 then would look like the
    // end of the stream, so it reads on until there is payload or the client stops.
    while (pending_.empty()) {
      const auto n = inner_.read(buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      push_front({buffer_.data(), static_cast<std::size_t>(n)});
    }
    const auto n = std::min(size, pending_.size());
    std::copy_n(pending_.begin(), n, data);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<std::ptrdiff_t>(n);
  }

  bool write_all(const std::uint8_t* data, std::size_t size) override {
    std::vector<std::uint8_t> framed;
    std::span<const std::uint8_t> out(data, size);
    if (direct_) return send_unsealed(out);
    if (framer_) {
      framed = framer_->frame(out);
      out = framed;
    }
    if (const auto at = framer_ ? framer_->direct_at() : std::nullopt) {
      // The 02 frame is the last thing sealed in this direction; what follows it, of this
      // write too, goes onto the TCP connection as it is.
      if (!send(out.first(*at))) return false;
      direct_ = true;
      if (direct_switches_ != nullptr) direct_switches_->fetch_add(1);
      return send_unsealed(out.subspan(*at));
    }
    if (misbehave_ == Misbehave::CloseInVisionFrame && !cut_) {
      cut_ = true;
      // Inside the first frame and past its 5-byte header (after the 16-byte user id that
      // leads it), so the reader sees the lengths of a frame that never ends. Half of the
      // whole write could end inside the user id when the padding drawn is short.
      constexpr std::size_t kFrameStart = 16 + 5;
      const std::size_t cut = framer_ && out.size() > kFrameStart
                                  ? kFrameStart + (out.size() - kFrameStart) / 2
                                  : std::max<std::size_t>(out.size() / 2, 1);
      send(out.first(cut));
      inner_.shutdown_write();
      return false;
    }
    return send(out);
  }

  void shutdown_write() override {
    // A direct direction ends with the TCP FIN alone: the outer TLS never sees its end.
    if (direct_) {
      ::shutdown(inner_.raw_fd(), SHUT_WR);
      return;
    }
    inner_.shutdown_write();
  }
  void abort() override { inner_.abort(); }

  bool send_unsealed(std::span<const std::uint8_t> bytes) {
    const int fd = inner_.raw_fd();
    return fd >= 0 && send_all(fd, bytes.data(), bytes.size());
  }

  // Skips the framer, so serve_vless can send the response header through it and still have the
  // one-byte mode apply.
  bool send(std::span<const std::uint8_t> bytes) {
    if (misbehave_ != Misbehave::OneBytePerWrite) return inner_.write_all(bytes);
    for (auto b : bytes) {
      if (!inner_.write_all(&b, 1)) return false;
    }
    return true;
  }

 private:
  NodeStream& inner_;
  Misbehave misbehave_;
  std::optional<VisionUnframer> unframer_;
  std::optional<VisionFramer> framer_;
  std::deque<std::uint8_t> pending_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
  bool cut_ = false;
  bool direct_ = false;
  std::atomic<std::size_t>* direct_switches_;
};

const char* problem_text(RequestProblem p) {
  switch (p) {
    case RequestProblem::Incomplete: return "the request header ended early";
    case RequestProblem::BadVersion: return "a request version other than 0";
    case RequestProblem::WrongUser: return "an unknown user id";
    case RequestProblem::BadAddons: return "unreadable addons";
    case RequestProblem::BadAddress: return "an unreadable address";
  }
  return "?";
}

}  // namespace

void serve_vless(NodeStream& client, const VlessNodeConfig& config) {
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> buffer(16 * 1024);
  // Starts as Incomplete, the same result an empty `head` gives. If the client stops before the
  // header is whole, that value remains and the request is refused below.
  std::expected<VlessRequest, RequestProblem> request = std::unexpected(RequestProblem::Incomplete);
  for (;;) {
    request = parse_vless_request(head, config.uuid);
    if (request || request.error() != RequestProblem::Incomplete) break;
    const auto n = client.read(buffer.data(), buffer.size());
    if (n <= 0) break;
    head.insert(head.end(), buffer.begin(), buffer.begin() + n);
  }
  if (!request) {
    std::fprintf(stderr, "test node: refused a request with %s\n", problem_text(request.error()));
    return;
  }
  if (request->command != kCommandTcp) {
    std::fprintf(stderr, "test node: refused command %u\n", request->command);
    return;
  }
  if (!is_loopback_destination(request->host)) {
    std::fprintf(stderr, "test node: refused destination %s (not loopback)\n", request->host.c_str());
    return;
  }
  // Dialled before anything is answered, so a target that cannot be reached leaves the client
  // without a response header.
  auto target = connect_loopback(request->host, request->port);
  if (!target) return;

  std::vector<std::uint8_t> response = {0x00, 0x00};
  if (config.misbehave == Misbehave::WrongResponseVersion) response[0] = 0x01;
  if (config.misbehave == Misbehave::AddonsInResponse) {
    // The addons are 18 bytes: tag 0A (field 1, length-delimited), length 16, and the 16
    // characters of the flow name.
    response = {0x00, 18, 0x0A, 16};
    response.insert(response.end(), kVisionFlow.begin(), kVisionFlow.end());
  }
  // Any other flow, including none, is relayed without framing.
  ClientSide side(client, config, request->flow == kVisionFlow);
  if (config.misbehave == Misbehave::CloseInResponseHeader) {
    side.send(std::span(response).first(1));
    client.shutdown_write();
    return;
  }
  if (!side.send(response)) return;
  // Payload that arrived with the header must be queued before relay() reads, or it would be lost
  // to the target.
  side.push_front(std::span(head).subspan(request->size));
  relay(side, *target);
}

}  // namespace qm::test::node
