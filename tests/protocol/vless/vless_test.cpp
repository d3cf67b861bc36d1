// VLESS and Vision byte formats: user ids, request headers, the response header reader, and
// Vision frames with their lengths (random source injected), the unpadder on split input.

#include "protocol/vless/vless.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <optional>
#include <string>

#include "protocol/tls/crypto.hpp"
#include "protocol/vless/random.hpp"
#include "protocol/vless/vision.hpp"

namespace qm::vless {
namespace {

const Uuid kUuid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                    0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Vless, ParseUuid) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"01234567-89ab-cdef-fedc-ba9876543210", true},
      {"0123456789abcdeffedcba9876543210", true},
      {"0123456789ABCDEFFEDCBA9876543210", true},
      {"0-123456789abcdeffedcba987654321-0", true},  // hyphens need not stand in their places
      {"0123456789abcdeffedcba987654321", false},    // 31 digits
      {"0123456789abcdeffedcba98765432100", false},  // 33 digits
      {"0123456789abcdeffedcba987654321g", false},   // a letter beyond f
      {"", false},
      {"01234567 89ab cdef fedc ba9876543210", false},
  };
  for (const auto& c : cases) {
    const auto uuid = parse_uuid(c.text);
    EXPECT_EQ(uuid.has_value(), c.ok) << c.text;
    if (uuid && c.ok) {
      EXPECT_EQ(*uuid, kUuid) << c.text;
    }
  }
}

TEST(Vless, RequestHeaders) {
  const Bytes uuid(kUuid.begin(), kUuid.end());
  const Bytes vision_addons = concat({Bytes{0x12, 0x0A, 0x10}, bytes_of("xtls-rprx-vision")});
  struct Case {
    const char* what;
    VlessAddress address;
    std::uint16_t port;
    std::string flow;
    std::optional<Bytes> expected;
  };
  const Case cases[] = {
      {"11-byte domain, port 443, no flow", {VlessAddress::Domain{"example.com"}}, 443, "",
       concat({Bytes{0x00}, uuid, Bytes{0x00, 0x01, 0x01, 0xBB, 0x02, 0x0B}, bytes_of("example.com")})},
      {"vision flow: 18 bytes longer", {VlessAddress::Domain{"example.com"}}, 443, "xtls-rprx-vision",
       concat({Bytes{0x00}, uuid, vision_addons, Bytes{0x01, 0x01, 0xBB, 0x02, 0x0B}, bytes_of("example.com")})},
      {"flow that only resembles vision", {VlessAddress::Domain{"a"}}, 80, "XTLS-RPRX-VISION",
       concat({Bytes{0x00}, uuid, Bytes{0x00, 0x01, 0x00, 0x50, 0x02, 0x01, 'a'}})},
      {"longer flow starting like vision", {VlessAddress::Domain{"a"}}, 80, "xtls-rprx-vision-udp443",
       concat({Bytes{0x00}, uuid, Bytes{0x00, 0x01, 0x00, 0x50, 0x02, 0x01, 'a'}})},
      {"IPv4", {VlessAddress::Ipv4{{127, 0, 0, 1}}}, 8080, "",
       concat({Bytes{0x00}, uuid, Bytes{0x00, 0x01, 0x1F, 0x90, 0x01, 127, 0, 0, 1}})},
      {"IPv6", {VlessAddress::Ipv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 1, "",
       concat({Bytes{0x00}, uuid, Bytes{0x00, 0x01, 0x00, 0x01, 0x03}, Bytes(15, 0), Bytes{1}})},
      {"255-byte domain", {VlessAddress::Domain{std::string(255, 'x')}}, 1, "",
       concat({Bytes{0x00}, uuid, Bytes{0x00, 0x01, 0x00, 0x01, 0x02, 0xFF}, Bytes(255, 'x')})},
      {"256-byte domain", {VlessAddress::Domain{std::string(256, 'x')}}, 1, "", std::nullopt},
      {"empty domain", {VlessAddress::Domain{""}}, 1, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto header = vless_request_header(kUuid, kCommandTcp, c.address, c.port, c.flow);
    if (c.expected) {
      ASSERT_TRUE(header) << c.what;
      EXPECT_EQ(*header, *c.expected) << c.what;
    } else {
      EXPECT_FALSE(header) << c.what;
    }
  }
}

// Feeds the reader in pieces and collects what it delivers, then the end of stream.
Bytes read_in_pieces(ResponseReader& reader, const Bytes& input, std::size_t piece, bool end = true) {
  Bytes out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    reader.on_bytes(ByteView(input).subspan(at, std::min(piece, input.size() - at)), out);
  }
  if (end) reader.on_end(out);
  return out;
}

TEST(Vless, ResponseHeaderReader) {
  struct Case {
    const char* what;
    Bytes input;
    Bytes delivered;
  };
  const Case cases[] = {
      {"00 00 alone", {0x00, 0x00}, {}},
      {"00 00 then payload", {0x00, 0x00, 'h', 'i'}, bytes_of("hi")},
      {"three addon bytes dropped", {0x00, 0x03, 9, 9, 9, 'o', 'k'}, bytes_of("ok")},
      {"another version accepted", {0x07, 0x00, 'x'}, bytes_of("x")},
      {"one byte and the end", {'z'}, bytes_of("z")},
      {"incomplete addons and the end", {0x00, 0x04, 1, 2}, Bytes{0x00, 0x04, 1, 2}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{100}}) {
      ResponseReader reader;
      EXPECT_EQ(read_in_pieces(reader, c.input, piece), c.delivered) << c.what << ", pieces of " << piece;
    }
  }
}

// Fewer bytes than the user id and a frame header cannot hold a frame: whatever the unpadder
// held waiting for its first frame is payload once the node's stream ends, and only then.
TEST(Vless, WithVisionAReplyTooShortForAFrameIsDeliveredAtTheEnd) {
  const Bytes uuid(kUuid.begin(), kUuid.end());
  struct Case {
    const char* what;
    Bytes input;
    Bytes delivered;
    bool held_until_end;
  };
  const Case cases[] = {
      {"a short reply behind the header", concat({Bytes{0x00, 0x00}, bytes_of("503 busy")}), bytes_of("503 busy"),
       true},
      {"one header byte and the end", {0x00}, {0x00}, true},
      {"the first ten bytes of the user id", concat({Bytes{0x00, 0x00}, ByteView(uuid).first(10)}),
       Bytes(uuid.begin(), uuid.begin() + 10), true},
      {"twenty bytes", concat({Bytes{0x00, 0x00}, Bytes(20, 'q')}), Bytes(20, 'q'), true},
      {"a whole frame, then the end",
       concat({Bytes{0x00, 0x00}, uuid, Bytes{0x00, 0x00, 0x02, 0x00, 0x01}, bytes_of("ok"), Bytes(1, 0)}),
       bytes_of("ok"), false},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
      ResponseReader open_ended(VisionUnpadder{kUuid});
      EXPECT_EQ(read_in_pieces(open_ended, c.input, piece, false), c.held_until_end ? Bytes{} : c.delivered)
          << c.what << ", pieces of " << piece << ", before the end";
      ResponseReader reader(VisionUnpadder{kUuid});
      EXPECT_EQ(read_in_pieces(reader, c.input, piece), c.delivered) << c.what << ", pieces of " << piece;
    }
  }
}

// A random source that hands out a fixed pattern and counts what it gave.
struct ScriptedRandom {
  std::deque<std::uint8_t> bytes;
  RandomSource source() {
    return [this](std::size_t n) {
      Bytes out;
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(bytes.empty() ? 0xA5 : bytes.front());
        if (!bytes.empty()) bytes.pop_front();
      }
      return out;
    };
  }
};

struct Frame {
  bool uuid = false;
  std::uint8_t command = 0;
  std::size_t content = 0;
  std::size_t padding = 0;
};

// Reads frames the way a node would; whatever follows the end frame is the plain tail.
std::vector<Frame> parse_frames(const Bytes& wire, Bytes* tail = nullptr, Bytes* content = nullptr) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < wire.size()) {
    Frame f;
    if (at + 16 <= wire.size() && std::equal(kUuid.begin(), kUuid.end(), wire.begin() + at)) {
      f.uuid = true;
      at += 16;
    }
    EXPECT_LE(at + 5, wire.size());
    if (at + 5 > wire.size()) break;
    f.command = wire[at];
    f.content = std::size_t{wire[at + 1]} << 8 | wire[at + 2];
    f.padding = std::size_t{wire[at + 3]} << 8 | wire[at + 4];
    at += 5;
    EXPECT_LE(at + f.content + f.padding, wire.size());
    if (content) content->insert(content->end(), wire.begin() + at, wire.begin() + at + f.content);
    at += f.content;
    EXPECT_TRUE(std::all_of(wire.begin() + at, wire.begin() + at + f.padding, [](auto b) { return b == 0; }));
    at += f.padding;
    frames.push_back(f);
    if (f.command != kVisionContinue) {
      if (tail) tail->assign(wire.begin() + at, wire.end());
      break;
    }
  }
  return frames;
}

Bytes client_hello(std::size_t n) {
  Bytes b(n, 0x42);
  b[0] = 0x16;
  b[1] = 0x03;
  b[2] = 0x01;
  b[5] = 0x01;
  return b;
}

Bytes application_data(std::size_t n) {
  Bytes b(n, 0x43);
  b[0] = 0x17;
  b[1] = 0x03;
  b[2] = 0x03;
  return b;
}

TEST(Vision, ClientHelloGetsLongPaddingAndApplicationDataEndsIt) {
  ScriptedRandom random;
  VisionPadder padder(kUuid, VisionMode::On, random.source());
  for (std::uint8_t r0 : {0x00, 0xFF, 0x7E}) {
    random.bytes.insert(random.bytes.end(), {r0, 0xFF});
  }

  Bytes first;
  vision_pad(padder, client_hello(517), first);
  auto frames = parse_frames(first);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].uuid);
  EXPECT_EQ(frames[0].command, kVisionContinue);
  EXPECT_EQ(frames[0].content, 517u);
  // (0x00FF mod 500) + 900 - 517
  EXPECT_EQ(frames[0].padding, 255u + 900 - 517);
  EXPECT_TRUE(padder.tls_seen);

  Bytes second;
  vision_pad(padder, Bytes(2000, 0x01), second);
  frames = parse_frames(second);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].uuid);
  EXPECT_EQ(frames[0].padding, 0xFFu);  // r1 alone: content is over 900

  Bytes third, tail;
  vision_pad(padder, application_data(100), third);
  frames = parse_frames(third, &tail);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, kVisionEnd);
  EXPECT_GE(frames[0].content + frames[0].padding, 900u);
  EXPECT_LE(frames[0].content + frames[0].padding, 1399u);
  EXPECT_FALSE(padder.padding);

  Bytes plain;
  vision_pad(padder, application_data(50), plain);
  EXPECT_EQ(plain, application_data(50));
}

TEST(Vision, LongPaddingStaysInItsRange) {
  for (unsigned r = 0; r < 65536; r += 97) {
    ScriptedRandom random;
    random.bytes = {static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)};
    VisionPadder padder(kUuid, VisionMode::On, random.source());
    Bytes out;
    vision_pad(padder, client_hello(517), out);
    const auto frames = parse_frames(out);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_GE(frames[0].content + frames[0].padding, 900u) << r;
    EXPECT_LE(frames[0].content + frames[0].padding, 1399u) << r;
  }
}

TEST(Vision, WithoutTlsTheSeventhPieceEndsAndEmptyWritesDoNotCount) {
  ScriptedRandom random;
  VisionPadder padder(kUuid, VisionMode::On, random.source());
  std::vector<Frame> all;
  for (int i = 1; i <= 7; ++i) {
    Bytes out;
    vision_pad(padder, Bytes(10, static_cast<std::uint8_t>(i)), out);
    auto frames = parse_frames(out);
    ASSERT_EQ(frames.size(), 1u) << i;
    EXPECT_EQ(frames[0].uuid, i == 1);
    EXPECT_EQ(frames[0].command, i == 7 ? kVisionEnd : kVisionContinue) << i;
    EXPECT_LE(frames[0].padding, 255u);
    if (i == 3) {
      // An empty write in between: a padding-only frame with long padding, no budget spent.
      Bytes empty;
      vision_pad(padder, {}, empty);
      auto only = parse_frames(empty);
      ASSERT_EQ(only.size(), 1u);
      EXPECT_EQ(only[0].command, kVisionContinue);
      EXPECT_EQ(only[0].content, 0u);
      EXPECT_GE(only[0].padding, 900u);
      EXPECT_LE(only[0].padding, 1399u);
    }
  }
  EXPECT_FALSE(padder.padding);
}

TEST(Vision, LongWritesAreCutInto16KiBPieces) {
  ScriptedRandom random;
  VisionPadder padder(kUuid, VisionMode::On, random.source());
  Bytes payload(40000);
  std::iota(payload.begin(), payload.end(), std::uint8_t{0});
  Bytes out, content;
  vision_pad(padder, payload, out);
  const auto frames = parse_frames(out, nullptr, &content);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].content, 16384u);
  EXPECT_EQ(frames[1].content, 16384u);
  EXPECT_EQ(frames[2].content, 7232u);
  EXPECT_EQ(content, payload);

  // Pieces after the end frame of the same write go out unframed.
  VisionPadder late(kUuid, VisionMode::On, random.source());
  late.budget = 2;  // this piece is the last one framed
  Bytes out2, tail;
  vision_pad(late, payload, out2);
  const auto frames2 = parse_frames(out2, &tail);
  ASSERT_EQ(frames2.size(), 1u);
  EXPECT_EQ(frames2[0].command, kVisionEnd);
  EXPECT_EQ(tail, Bytes(payload.begin() + 16384, payload.end()));
}

TEST(Vision, UnpadderCases) {
  const Bytes uuid(kUuid.begin(), kUuid.end());
  struct Case {
    const char* what;
    Bytes input;
    Bytes delivered;
  };
  const Bytes not_uuid = bytes_of("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const Case cases[] = {
      {"no UUID in front: delivered unchanged", not_uuid, not_uuid},
      {"one frame: content only", concat({uuid, Bytes{0x00, 0x00, 0x05, 0x00, 0x03}, bytes_of("hello"), Bytes(3, 0)}),
       bytes_of("hello")},
      {"end frame then plain bytes",
       concat({uuid, Bytes{0x01, 0x00, 0x02, 0x00, 0x01}, bytes_of("ab"), Bytes(1, 0), bytes_of("plain")}),
       bytes_of("abplain")},
      {"two frames, then direct",
       concat({uuid, Bytes{0x00, 0x00, 0x01, 0x00, 0x00}, bytes_of("x"), Bytes{0x02, 0x00, 0x01, 0x00, 0x02},
               bytes_of("y"), Bytes(2, 0), bytes_of("z")}),
       bytes_of("xyz")},
      {"empty end frame", concat({uuid, Bytes{0x01, 0x00, 0x00, 0x00, 0x00}, bytes_of("rest")}), bytes_of("rest")},
      {"fewer than 21 bytes", concat({uuid, Bytes{0x00, 0x00}}), {}},
  };
  for (const auto& c : cases) {
    // Every split point gives the same delivery.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      VisionUnpadder unpadder(kUuid);
      Bytes out;
      vision_unpad(unpadder, ByteView(c.input).first(cut), out);
      vision_unpad(unpadder, ByteView(c.input).subspan(cut), out);
      EXPECT_EQ(out, c.delivered) << c.what << ", cut at " << cut;
    }
    VisionUnpadder bytewise(kUuid);
    Bytes out;
    for (auto b : c.input) vision_unpad(bytewise, ByteView(&b, 1), out);
    EXPECT_EQ(out, c.delivered) << c.what << ", one byte at a time";
  }
}

TEST(Vision, PadderAndUnpadderRoundTrip) {
  ScriptedRandom random;
  VisionPadder padder(kUuid, VisionMode::On, random.source());
  Bytes wire, sent;
  const std::vector<Bytes> writes = {client_hello(517), {}, Bytes(2000, 7), Bytes(40000, 9),
                                     application_data(300), Bytes(70000, 3)};
  for (const auto& w : writes) {
    vision_pad(padder, w, wire);
    sent.insert(sent.end(), w.begin(), w.end());
  }
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{16384}}) {
    VisionUnpadder unpadder(kUuid);
    Bytes got;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      vision_unpad(unpadder, ByteView(wire).subspan(at, std::min(piece, wire.size() - at)), got);
    }
    EXPECT_EQ(got, sent) << "pieces of " << piece;
    EXPECT_TRUE(unpadder.plain());
  }
}

TEST(Vision, TheSystemSourceGivesWhatWasAsked) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);

  // With both generators failing the task ends with the message, never an abort.
  const auto previous = tls::set_random_fill([](std::span<std::uint8_t>) { return false; });
  try {
    (void)random_bytes(2);
    ADD_FAILURE() << "no failure reported";
  } catch (const RandomUnavailable& e) {
    EXPECT_STREQ(e.what(), "系统随机源不可用");
  }
  VisionPadder padder(kUuid);  // the system source by default
  Bytes out;
  EXPECT_THROW(vision_pad(padder, Bytes(3, 1), out), RandomUnavailable);
  tls::set_random_fill(previous);
}

}  // namespace
}  // namespace qm::vless
