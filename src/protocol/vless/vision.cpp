#include "protocol/vless/vision.hpp"

#include <algorithm>

namespace qm::vless {
namespace {

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Big-endian, keeping the low 16 bits. Both uses fit: a piece has at most 16384 bytes and padding
// at most 1399.
void put_u16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// One frame: [uuid] command, content length, padding length, content, zero padding.
void frame(VisionPadder& padder, ByteView content, std::uint8_t command, bool long_padding, Bytes& out) {
  const Bytes r = padder.random(2);
  const std::size_t r0 = r.size() > 0 ? r[0] : 0;
  const std::size_t r1 = r.size() > 1 ? r[1] : 0;
  const std::size_t n = content.size();
  // With r0 = 1, r1 = 44 and 200 content bytes, padding is 300 + 900 - 200 = 1000, so the two
  // total 1200. The floor check also keeps the unsigned subtraction from wrapping; larger content,
  // or short padding, takes 0 to 255 bytes from r1.
  const std::size_t p = long_padding && n < kLongPaddingFloor
                            ? (r0 * 256 + r1) % kLongPaddingSpread + kLongPaddingFloor - n
                            : r1;
  out.reserve(out.size() + 16 + 5 + n + p);
  if (padder.uuid_pending) {
    append(out, padder.uuid);
    padder.uuid_pending = false;
  }
  out.push_back(command);
  put_u16(out, n);
  put_u16(out, p);
  append(out, content);
  out.insert(out.end(), p, std::uint8_t{0});
}

// Matches a TLS handshake record whose first message, after the five-byte record header, is a
// ClientHello.
bool starts_client_hello(ByteView piece) {
  return piece.size() >= 6 && piece[0] == 0x16 && piece[1] == 0x03 && piece[5] == 0x01;
}

bool starts_application_data(ByteView piece) {
  return piece.size() >= 3 && piece[0] == 0x17 && piece[1] == 0x03 && piece[2] == 0x03;
}

void pad_piece(VisionPadder& padder, ByteView piece, Bytes& out) {
  if (padder.budget > 0) {
    --padder.budget;
    if (starts_client_hello(piece)) padder.tls_seen = true;
  }
  // The budget starts at 8 and is lowered before this test, so the seventh piece leaves 1 and ends
  // the padding. Application data ends it sooner, but only once a ClientHello has been seen.
  const bool ends = (padder.tls_seen && starts_application_data(piece)) || padder.budget < 2;
  frame(padder, piece, ends ? kVisionEnd : kVisionContinue, padder.tls_seen, out);
  if (ends) padder.padding = false;
}

// Walks frame bytes: header fields, content delivered, padding skipped; after a frame with a
// non-zero command everything is payload.
void walk_frames(VisionUnpadder& u, ByteView data, Bytes& out) {
  std::size_t i = 0;
  // A frame is over when all three counters are zero. A continue command expects another five-byte
  // header; any other command makes the rest plain payload.
  auto complete_if_done = [&u] {
    if (u.remaining_command != 0 || u.remaining_content != 0 || u.remaining_padding != 0) return;
    if (u.command == kVisionContinue) {
      u.remaining_command = 5;
      return;
    }
    u.remaining_command = u.remaining_content = u.remaining_padding = -1;
    u.active = false;
  };
  while (i < data.size()) {
    if (!u.active) {
      append(out, data.subspan(i));
      return;
    }
    // The counters persist between calls, so a header may be split across reads. Bytes 00 00 C8 03
    // E8 give command 0, 200 content bytes and 1000 padding bytes.
    if (u.remaining_command > 0) {
      const std::uint8_t b = data[i++];
      switch (u.remaining_command) {
        case 5: u.command = b; break;
        case 4: u.remaining_content = std::int32_t{b} << 8; break;
        case 3: u.remaining_content |= b; break;
        case 2: u.remaining_padding = std::int32_t{b} << 8; break;
        case 1: u.remaining_padding |= b; break;
      }
      --u.remaining_command;
      complete_if_done();
      continue;
    }
    const std::size_t left = data.size() - i;
    if (u.remaining_content > 0) {
      const std::size_t n = std::min(left, static_cast<std::size_t>(u.remaining_content));
      append(out, data.subspan(i, n));
      u.remaining_content -= static_cast<std::int32_t>(n);
      i += n;
    } else if (u.remaining_padding > 0) {
      const std::size_t n = std::min(left, static_cast<std::size_t>(u.remaining_padding));
      u.remaining_padding -= static_cast<std::int32_t>(n);
      i += n;
    }
    complete_if_done();
  }
}

}  // namespace

void vision_pad(VisionPadder& padder, ByteView payload, Bytes& out) {
  if (!padder.padding) {
    append(out, payload);
    return;
  }
  if (payload.empty()) {
    frame(padder, payload, kVisionContinue, true, out);
    return;
  }
  // Padding can end partway through a write, so it is checked again for each piece; 40000 bytes
  // make pieces of 16384, 16384 and 7232.
  for (std::size_t at = 0; at < payload.size();) {
    const ByteView piece = payload.subspan(at, std::min(kVisionPiece, payload.size() - at));
    at += piece.size();
    if (padder.padding) {
      pad_piece(padder, piece, out);
    } else {
      append(out, piece);
    }
  }
}

void vision_unpad(VisionUnpadder& u, ByteView received, Bytes& out) {
  if (u.passthrough || !u.active) {
    append(out, u.carry);
    u.carry.clear();
    append(out, received);
    return;
  }
  if (u.remaining_command == -1 && u.remaining_content == -1 && u.remaining_padding == -1) {
    // The carry is always shorter than 21 bytes here, so the subtraction cannot wrap. Reads of 10
    // and then 30 bytes take 10 and 11, leaving 19 for the walk below.
    const std::size_t take = std::min(kFirstFrameProbe - u.carry.size(), received.size());
    append(u.carry, received.first(take));
    received = received.subspan(take);
    if (u.carry.size() < kFirstFrameProbe) return;
    const Bytes probe = std::move(u.carry);
    u.carry.clear();
    // Without the user id in front, the held bytes were payload all along and are delivered first
    // to keep the order.
    if (!std::equal(u.uuid.begin(), u.uuid.end(), probe.begin())) {
      u.passthrough = true;
      append(out, probe);
      append(out, received);
      return;
    }
    u.remaining_command = 5;
    walk_frames(u, ByteView(probe).subspan(u.uuid.size()), out);
  }
  walk_frames(u, received, out);
}

void vision_unpad_end(VisionUnpadder& u, Bytes& out) {
  append(out, u.carry);
  u.carry.clear();
}

}  // namespace qm::vless
