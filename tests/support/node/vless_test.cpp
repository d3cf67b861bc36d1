// The node's VLESS server: request headers as a table, Vision framing both ways, and the
// whole server behind the TLS front with a libssl client, hand-built requests and a
// loopback echo destination, including each misbehaviour.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/loopback_server.hpp"
#include "support/node/node_client.hpp"
#include "support/node/test_node.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

namespace qm::test::node {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The same id as kUserText below, here as its 16 bytes for building headers and frames by hand;
// start() hands the text form to the node. The two must name one user, or the node refuses the
// requests built here.
const Uuid kUser = *uuid_from_text("b831381d-6324-4d53-ad4f-8cda48b30811");
constexpr const char* kUserText = "b831381d-6324-4d53-ad4f-8cda48b30811";

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// Takes the left side by value and appends to that copy, so shared constants such as kLoopback4
// stay unchanged in a chain of pluses.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A request header built by hand: version, user, addons, command, port, address.
Bytes request(std::uint16_t port, std::uint8_t type, const Bytes& address, bool vision,
              std::uint8_t command = 1) {
  // Tests that spoil a header rely on these offsets: the version is byte 0 and the user id bytes 1
  // to 16.
  Bytes h = {0x00};
  h.insert(h.end(), kUser.begin(), kUser.end());
  if (vision) {
    // The addons block is 18 bytes long (0x12): a field tag, the text length 16 (0x10), then the
    // 16 characters of the flow name. Without a flow the block is a single zero length.
    h = h + Bytes{0x12, 0x0A, 0x10} + bytes_of("xtls-rprx-vision");
  } else {
    h.push_back(0x00);
  }
  // The port goes high byte first, so 443 (0x01BB) becomes 01 BB.
  h = h + Bytes{command, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), type};
  return h + address;
}
// A domain address carries its own length in one byte, so a name may have at most 255 characters.
// The fixed-size IPv4 and IPv6 addresses have no such byte.
Bytes domain(std::string_view name) { return Bytes{static_cast<std::uint8_t>(name.size())} + bytes_of(name); }
const Bytes kLoopback4 = {127, 0, 0, 1};

// A client frame: command, content length, padding length, content, padding.
Bytes frame(std::uint8_t command, const Bytes& content, std::uint16_t padding) {
  // Both lengths are big-endian 16-bit values. frame(0, "hello", 3) gives 00 00 05 00 03, the five
  // letters and three zero bytes, 13 bytes in all.
  Bytes f = {command, static_cast<std::uint8_t>(content.size() >> 8),
             static_cast<std::uint8_t>(content.size()), static_cast<std::uint8_t>(padding >> 8),
             static_cast<std::uint8_t>(padding)};
  f = f + content;
  f.insert(f.end(), padding, 0);
  return f;
}
// The user id stands once at the head of a framed stream, not before each frame, so wrap the
// joined frames and not the single ones.
Bytes with_uuid(const Bytes& b) { return Bytes(kUser.begin(), kUser.end()) + b; }

TEST(VlessRequest, HeadersAsTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string host;
    std::uint16_t port;
    std::string flow;
  };
  const Case cases[] = {
      {"domain, no flow", request(443, 2, domain("example.com"), false), "example.com", 443, ""},
      {"vision flow", request(80, 1, kLoopback4, true), "127.0.0.1", 80, "xtls-rprx-vision"},
      {"ipv6", request(8080, 3, Bytes(15, 0) + Bytes{1}, false), "::1", 8080, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The payload after the header shows that the parser stops at the right byte: size must be
    // that of the header alone, 34 bytes for the example.com case (22 up to the address type, 1
    // for the length, 11 for the name).
    const auto full = c.bytes + bytes_of("payload");
    const auto r = parse_vless_request(full, kUser);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->flow, c.flow);
    EXPECT_EQ(r->command, 1);
    EXPECT_EQ(r->size, c.bytes.size());
    // Every shorter prefix asks for more.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      // Starting from zero bytes, a cut header must be told apart from a bad one, since a server
      // that got Incomplete can read on while another problem ends the request.
      const auto part = parse_vless_request(std::span(c.bytes).first(n), kUser);
      ASSERT_FALSE(part.has_value()) << n;
      EXPECT_EQ(part.error(), RequestProblem::Incomplete) << n;
    }
  }
  auto wrong_user = request(80, 1, kLoopback4, false);
  // Byte 5 lies inside the id, so one flipped bit there must be enough for a refusal.
  wrong_user[5] ^= 1;
  auto bad_version = request(80, 1, kLoopback4, false);
  bad_version[0] = 1;
  // The last two cases have a valid version and user, so the parser gets as far as the address:
  // type 4 is none of the known 1, 2 and 3, and a domain of length zero is no name.
  const std::pair<Bytes, RequestProblem> bad[] = {
      {wrong_user, RequestProblem::WrongUser},
      {bad_version, RequestProblem::BadVersion},
      {request(80, 4, kLoopback4, false), RequestProblem::BadAddress},
      {request(80, 2, Bytes{0}, false), RequestProblem::BadAddress},
  };
  for (const auto& [bytes, problem] : bad) {
    const auto r = parse_vless_request(bytes, kUser);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), problem);
  }
}

TEST(VlessRequest, OnlyLoopbackDestinations) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "::1", "localhost"}) {
    EXPECT_TRUE(is_loopback_destination(host)) << host;
  }
  for (const char* host : {"10.0.0.1", "128.0.0.1", "::2", "example.com", "localhost.", "0.0.0.0"}) {
    EXPECT_FALSE(is_loopback_destination(host)) << host;
  }
}

TEST(Vision, UnframesWholeAndByteByByte) {
  // 60 bytes in: the id (16), frames of 13, 12 and 9 bytes, and a raw tail of 10. What comes out
  // is 5 + 0 + 2 + 10 = 17 bytes. The padding of the frame with command 1 is still dropped before
  // the raw tail begins.
  const auto stream = with_uuid(frame(0, bytes_of("hello"), 3) + frame(0, {}, 7) +
                                frame(1, bytes_of("ab"), 2)) +
                      bytes_of("plain tail");
  Bytes whole;
  VisionUnframer a(kUser);
  a.feed(stream, whole);
  EXPECT_EQ(whole, bytes_of("helloabplain tail"));
  EXPECT_TRUE(a.plain());

  Bytes split;
  VisionUnframer b(kUser);
  // Feeding single bytes puts a break at every position, inside the id, the frame headers and the
  // padding, so the unframer has to carry its state from one call to the next.
  for (auto byte : stream) b.feed(std::span(&byte, 1), split);
  EXPECT_EQ(split, whole);

  // A stream that does not start with the user's id passes unchanged.
  const auto other = bytes_of("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Bytes passed;
  VisionUnframer c(kUser);
  c.feed(other, passed);
  EXPECT_EQ(passed, other);
}

// The node's framing, read back by hand: (command, content, padding) per frame.
struct Frame {
  std::uint8_t command;
  Bytes content;
  // Only the length is kept; the padding bytes themselves are skipped and not checked.
  std::size_t padding;
};
// Pass lead_uuid for the first output of a framer, which starts with the id; later outputs start
// directly with a frame.
std::vector<Frame> read_frames(const Bytes& b, bool lead_uuid, Bytes* rest = nullptr) {
  std::size_t pos = 0;
  if (lead_uuid) {
    EXPECT_TRUE(std::equal(kUser.begin(), kUser.end(), b.begin()));
    pos = 16;
  }
  std::vector<Frame> frames;
  while (pos + 5 <= b.size()) {
    Frame f{b[pos], {}, static_cast<std::size_t>(b[pos + 3] << 8 | b[pos + 4])};
    const std::size_t n = b[pos + 1] << 8 | b[pos + 2];
    f.content.assign(b.begin() + pos + 5, b.begin() + pos + 5 + n);
    pos += 5 + n + f.padding;
    frames.push_back(f);
    // A command other than 0 marks the last frame; what follows is raw data and must not be read
    // as a frame header.
    if (f.command != 0) break;
  }
  if (rest) rest->assign(b.begin() + std::min(pos, b.size()), b.end());
  return frames;
}

TEST(Vision, FramesAServerHandshakeThenGoesPlain) {
  VisionFramer framer(kUser);
  // Starts like a TLS handshake record (0x16) holding a ServerHello (0x02). The record length
  // 0x007A is 122, and with the 5-byte record header that makes the 127 bytes it is resized to.
  Bytes server_hello = {0x16, 0x03, 0x03, 0x00, 0x7A, 0x02};
  server_hello.resize(127, 0xAA);
  auto f = read_frames(framer.frame(server_hello), true);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].command, 0);
  EXPECT_EQ(f[0].content, server_hello);
  // Padding hides the size of this small message: with 127 bytes of content it must be between 773
  // and 1272 bytes.
  EXPECT_GE(f[0].content.size() + f[0].padding, 900u);
  EXPECT_LE(f[0].content.size() + f[0].padding, 1399u);

  const Bytes big(40000, 0x42);  // pieces of 16384, 16384, 7232; short padding
  f = read_frames(framer.frame(big), false);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].content.size(), 16384u);
  EXPECT_EQ(f[2].content.size(), 7232u);
  for (const auto& x : f) EXPECT_LE(x.padding, 255u);

  // A complete TLS application data record (0x17) with a 2-byte body. It makes the framer send its
  // last frame, with command 1, and from then on frame() returns its input unchanged.
  const Bytes app = {0x17, 0x03, 0x03, 0x00, 0x02, 0x01, 0x02};
  f = read_frames(framer.frame(app), false);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].command, 1);
  EXPECT_FALSE(framer.framing());
  EXPECT_EQ(framer.frame(app), app);
}

TEST(Vision, WithoutTlsTheSeventhPieceEnds) {
  VisionFramer framer(kUser);
  // None of the pieces looks like TLS, so the count decides: pieces 1 to 6 carry command 0, the
  // seventh carries command 1 and the eighth passes without a frame.
  for (int i = 1; i <= 7; ++i) {
    const auto f = read_frames(framer.frame(bytes_of("x")), i == 1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].command, i == 7 ? 1 : 0) << i;
  }
  EXPECT_EQ(framer.frame(bytes_of("y")), bytes_of("y"));
}

// A ServerHello record; with `tls13` its supported_versions extension selects TLS 1.3.
Bytes server_hello_record(bool tls13) {
  Bytes body = {0x03, 0x03};
  body.resize(2 + 32, 0x5A);                          // random
  body = body + Bytes{32} + Bytes(32, 0x11);          // session id
  body = body + Bytes{0x13, 0x01, 0x00};              // suite, compression
  Bytes ext = {0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20};
  ext.resize(ext.size() + 32, 0x22);                  // key_share
  if (tls13) ext = Bytes{0x00, 0x2B, 0x00, 0x02, 0x03, 0x04} + ext;
  body = body + Bytes{static_cast<std::uint8_t>(ext.size() >> 8), static_cast<std::uint8_t>(ext.size())} + ext;
  const Bytes message = Bytes{0x02, 0x00, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())} + body;
  return Bytes{0x16, 0x03, 0x03, static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())} +
         message;
}

// With the direct option the node ends its framing with 02 when application data follows a
// ServerHello selecting TLS 1.3, and the rest of that write (beyond the framed piece) is to go
// unsealed; otherwise, and without the option, it ends with 01 as before.
TEST(Vision, DirectEndsTheFramingOfATls13Destination) {
  struct Case {
    const char* what;
    bool direct;
    bool tls13;
    std::uint8_t end_command;
  };
  const Case cases[] = {
      {"direct, TLS 1.3 selected", true, true, 2},
      {"direct, TLS 1.3 not selected", true, false, 1},
      {"without the option", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(server_hello_selects_tls13(server_hello_record(c.tls13)), c.tls13);
    VisionFramer framer(kUser, c.direct);
    auto f = read_frames(framer.frame(server_hello_record(c.tls13)), true);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].command, 0);
    EXPECT_FALSE(framer.direct_at());

    Bytes app = {0x17, 0x03, 0x03, 0x40, 0x00};
    app.resize(20000, 0x44);  // a framed piece of 16384, then 3616 bytes behind it
    const Bytes out = framer.frame(app);
    Bytes rest;
    f = read_frames(out, false, &rest);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].command, c.end_command);
    EXPECT_EQ(rest, Bytes(app.begin() + 16384, app.end()));
    if (c.end_command == 2) {
      ASSERT_TRUE(framer.direct_at());
      EXPECT_EQ(*framer.direct_at(), out.size() - rest.size());
    } else {
      EXPECT_FALSE(framer.direct_at());
    }
    EXPECT_EQ(framer.frame(bytes_of("next")), bytes_of("next"));
    EXPECT_FALSE(framer.direct_at());
  }
  EXPECT_FALSE(server_hello_selects_tls13(Bytes{0x16, 0x03, 0x03, 0x00, 0x10, 0x02}));
}

class NodeOverTls : public ::testing::Test {
 protected:
  // The folder and the test PKI are made once and shared by the tests of this suite; each test
  // starts its own node and echo server.
  static void SetUpTestSuite() {
    dir_ = new TempFolder();
    pki_ = new TestPki(dir_->path());
  }
  static void TearDownTestSuite() {
    // The PKI was built on the folder's path, so it goes before the folder.
    delete pki_;
    delete dir_;
  }
  std::unique_ptr<TestNode> start(Misbehave misbehave = Misbehave::None, AppHandler handler = {},
                                  std::vector<std::string> alpn = {}) {
    TestNodeOptions o;
    const auto& id = pki_->identity(KeyKind::EcdsaP256);
    o.cert_pem = id.cert;
    o.key_pem = id.key;
    o.uuid = kUserText;
    o.misbehave = misbehave;
    o.handler = std::move(handler);
    o.alpn = std::move(alpn);
    auto node = TestNode::start(std::move(o));
    EXPECT_TRUE(node);
    return node;
  }
  Bytes echo_request(bool vision) {
    return request(echo_.port(), 1, kLoopback4, vision);
  }
  static TempFolder* dir_;
  static TestPki* pki_;
  // Echoes what the node relays to it. As a fixture member it outlives the node, which is a local
  // variable of the test body.
  LoopbackServer echo_{echo_session};
};
TempFolder* NodeOverTls::dir_ = nullptr;
TestPki* NodeOverTls::pki_ = nullptr;

TEST_F(NodeOverTls, RelaysToTheDestinationWithHalfClose) {
  auto node = start();
  auto client = TestTlsClient::connect(node->port());
  ASSERT_TRUE(client);
  // The header and the first payload in one write, as the client sends them.
  ASSERT_TRUE(client->write(echo_request(false) + bytes_of("ping ")));
  ASSERT_TRUE(client->write(bytes_of("pong")));
  // Closes just the sending side. The end of input has to reach the echo server through the node
  // while the reply still flows back, so a node that closed both directions here would lose the
  // answer.
  client->shutdown_write();
  EXPECT_EQ(client->read_to_end(), Bytes({0, 0}) + bytes_of("ping pong"));
}

TEST_F(NodeOverTls, VisionBothWays) {
  auto node = start();
  auto client = TestTlsClient::connect(node->port());
  ASSERT_TRUE(client);
  const Bytes big(20000, 0x33);
  // The second frame has no content and 300 bytes of padding (0x012C), so the high byte of the
  // padding length counts too.
  ASSERT_TRUE(client->write(echo_request(true) +
                            with_uuid(frame(0, bytes_of("one "), 10) + frame(0, {}, 300))));
  // Command 1 ends the framing, so the 20000 bytes of big follow raw in the same write.
  ASSERT_TRUE(client->write(frame(1, bytes_of("two "), 0) + big));
  client->shutdown_write();
  const auto got = client->read_to_end();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0);
  Bytes payload;
  VisionUnframer unframe(kUser);
  unframe.feed(std::span(got).subspan(2), payload);
  EXPECT_EQ(payload, bytes_of("one two ") + big);
  // Needed besides the payload check: the unframer passes a stream without the leading id
  // unchanged, so an unframed reply would pass that check as well.
  EXPECT_TRUE(std::equal(kUser.begin(), kUser.end(), got.begin() + 2));
}

TEST_F(NodeOverTls, RefusesStrangersAndOutsideDestinations) {
  auto node = start();
  auto wrong_user = echo_request(false);
  wrong_user[1] ^= 0xFF;
  // The last case names the reachable echo port, which leaves the command as the one reason to
  // refuse it.
  const Bytes cases[] = {
      wrong_user,
      request(80, 1, Bytes{10, 0, 0, 1}, false),
      request(80, 2, domain("example.com"), false),
      request(echo_.port(), 1, kLoopback4, false, 2),  // the UDP command
  };
  for (const auto& bytes : cases) {
    auto client = TestTlsClient::connect(node->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write(bytes));
    // A refusal sends nothing at all, not even the two-byte response header.
    EXPECT_TRUE(client->read_to_end().empty());
  }
}

TEST_F(NodeOverTls, Misbehaviours) {
  struct Case {
    Misbehave misbehave;
    bool vision;
    Bytes expected;  // everything the client reads (before unframing)
  };
  // A response header with addons: version 0, block length 18, tag, text length 16 and the flow
  // name, 20 bytes before the data.
  Bytes addons = {0x00, 18, 0x0A, 16};
  addons = addons + bytes_of("xtls-rprx-vision");
  const Case cases[] = {
      {Misbehave::WrongResponseVersion, false, Bytes{1, 0} + bytes_of("data")},
      {Misbehave::AddonsInResponse, false, addons + bytes_of("data")},
      {Misbehave::OneBytePerWrite, false, Bytes{0, 0} + bytes_of("data")},
      {Misbehave::CloseInResponseHeader, false, Bytes{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.misbehave));
    auto node = start(c.misbehave);
    auto client = TestTlsClient::connect(node->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write(echo_request(c.vision) + bytes_of("data")));
    client->shutdown_write();
    if (c.misbehave == Misbehave::OneBytePerWrite) {
      // Each record carries a single byte.
      Bytes all;
      // Reads are checked one at a time, as joined bytes would hide their sizes. Six reads are
      // expected, two for the header and four for "data"; an empty one ends the loop.
      for (auto some = client->read_some(); !some.empty(); some = client->read_some()) {
        EXPECT_EQ(some.size(), 1u);
        all = all + some;
      }
      EXPECT_EQ(all, c.expected);
    } else {
      EXPECT_EQ(client->read_to_end(), c.expected);
    }
  }

  // Cut in the middle of the first frame: the header, the user id and part of a frame.
  auto node = start(Misbehave::CloseInVisionFrame);
  auto client = TestTlsClient::connect(node->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write(echo_request(true) + with_uuid(frame(1, bytes_of("data"), 0))));
  const auto got = client->read_to_end();
  ASSERT_GT(got.size(), 2u + 16u);
  // Takes off the 2-byte response header and the 16-byte id that come before the first frame.
  const auto frame_bytes = got.size() - 2 - 16;
  ASSERT_GE(frame_bytes, 5u);
  const std::size_t whole = 5 + (got[21] << 8 | got[22]) + (got[23] << 8 | got[24]);
  EXPECT_LT(frame_bytes, whole);
}

TEST_F(NodeOverTls, AgreesAlpnAndRunsTheGivenHandler) {
  // Declared before the node so that it outlives the connection's thread, which writes it. The
  // start value tells a handler that never ran from one that saw an empty ALPN.
  std::string seen = "unset";
  auto node = start(Misbehave::None,
                    [&](NodeStream& s, const FrontInfo& info) {
                      seen = info.alpn;
                      const Bytes ok = bytes_of("ok");
                      s.write_all(ok);
                      s.shutdown_write();
                    },
                    {"h2"});
  auto client = TestTlsClient::connect(node->port(), {"h2", "http/1.1"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->alpn(), "h2");
  // The client sent no request: the given handler replaces the VLESS one, so its bytes arrive
  // without a response header.
  EXPECT_EQ(client->read_to_end(), bytes_of("ok"));
  node.reset();  // joins the connection's thread
  // Read only after the reset above, because until the join the handler's thread may still be
  // writing the string.
  EXPECT_EQ(seen, "h2");
}

}  // namespace
}  // namespace qm::test::node
