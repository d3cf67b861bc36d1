// The connector without the test node: outbound checks, key and address parsing, dials with a
// stalling resolver, handshake failures and their ConnectError values, and the VLESS tunnel
// stream against a scripted TLS 1.3 server (request header once and in front, the response
// header dropped across reads, a destination that speaks first, a write kept across a cancel).

#include "protocol/connector/transport_connector.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "support/env_override.hpp"
#include "support/free_port.hpp"
#include "support/loopback_server.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"
#include "support/tls/fault_server.hpp"

namespace qm::transport {
namespace {

constexpr const char* kId = "01234567-89ab-cdef-fedc-ba9876543210";

Outbound tls_node(std::uint16_t port, std::string flow = "") {
  Outbound o;
  o.address = "127.0.0.1";
  o.port = port;
  o.id = kId;
  o.flow = std::move(flow);
  o.security = Security::Tls;
  o.tls = TlsSettings{"localhost", {}, std::nullopt};
  return o;
}

Outbound reality_node(std::uint16_t port) {
  Outbound o = tls_node(port);
  o.security = Security::Reality;
  o.tls.reset();
  o.reality = RealitySettings{std::string(64, 'a'), "ab", "example.com", std::nullopt, std::nullopt};
  return o;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string as_text(const vless::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Connector, CheckOutbound) {
  struct Case {
    const char* what;
    Outbound outbound;
    bool accepted;
  };
  auto with = [](Outbound o, auto change) {
    change(o);
    return o;
  };
  auto as_xhttp = [](std::string path, std::optional<std::string> extra) {
    return [path, extra](Outbound& o) {
      o.network = Network::Xhttp;
      o.xhttp = XhttpSettings{path, std::nullopt, extra, XhttpMode::Auto};
    };
  };
  const Case cases[] = {
      {"tls", tls_node(443), true},
      {"tls, empty server name, address", with(tls_node(443), [](Outbound& o) { o.tls->server_name = ""; }), true},
      {"tls, no server name, no address",
       with(tls_node(443), [](Outbound& o) { o.tls->server_name = ""; o.address.clear(); }), false},
      {"tls, server name, no address", with(tls_node(443), [](Outbound& o) { o.address.clear(); }), true},
      {"tls settings absent", with(tls_node(443), [](Outbound& o) { o.tls.reset(); }), false},
      {"id not a UUID", with(tls_node(443), [](Outbound& o) { o.id = "user"; }), false},
      {"reality", reality_node(443), true},
      {"reality, key not checked here", with(reality_node(443), [](Outbound& o) { o.reality->public_key = "x"; }),
       true},
      {"reality, empty key", with(reality_node(443), [](Outbound& o) { o.reality->public_key.clear(); }), false},
      {"reality, empty short id", with(reality_node(443), [](Outbound& o) { o.reality->short_id.clear(); }), false},
      {"reality, empty server name", with(reality_node(443), [](Outbound& o) { o.reality->server_name.clear(); }),
       false},
      {"reality settings absent", with(reality_node(443), [](Outbound& o) { o.reality.reset(); }), false},
      {"xhttp", with(tls_node(443), as_xhttp("/p", std::nullopt)), true},
      {"xhttp over reality", with(reality_node(443), as_xhttp("/p", std::nullopt)), true},
      {"xhttp with a resembling flow", with(tls_node(443, "xtls-rprx-vision-udp443"), as_xhttp("/p", std::nullopt)),
       true},
      {"xhttp with vision", with(tls_node(443, "xtls-rprx-vision"), as_xhttp("/p", std::nullopt)), false},
      {"xhttp settings absent", with(tls_node(443), [](Outbound& o) { o.network = Network::Xhttp; }), false},
      {"xhttp, empty path", with(tls_node(443), as_xhttp("", std::nullopt)), false},
      {"xhttp, extra refused", with(tls_node(443), as_xhttp("/p", R"({"xPaddingBytes": {"from": 0, "to": 1}})")),
       false},
      {"xhttp, extra header HTTP/2 forbids", with(tls_node(443), as_xhttp("/p", R"({"headers": {"Connection": "x"}})")),
       false},
      {"xhttp, extra not JSON", with(tls_node(443), as_xhttp("/p", "{")), false},
      {"xhttp over tls without its name or address",
       with(tls_node(443), [&](Outbound& o) { as_xhttp("/p", std::nullopt)(o); o.tls->server_name.reset(); o.address.clear(); }),
       false},
  };
  TransportConnector connector;
  test::Runtime rt(1);
  for (const auto& c : cases) {
    EXPECT_EQ(check_outbound(c.outbound).has_value(), c.accepted) << c.what;
    const auto validated = connector.validate(c.outbound);
    EXPECT_EQ(validated.has_value(), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(validated.error(), ConnectError::IncompleteConfig) << c.what;
      // Refused before any socket is opened (port 443 on loopback is never dialed).
      auto connected = rt.run(connector.connect(c.outbound, Target{"example.com", 80}));
      ASSERT_FALSE(connected) << c.what;
      EXPECT_EQ(connected.error(), ConnectError::IncompleteConfig) << c.what;
      auto probed = rt.run(connector.probe(c.outbound));
      ASSERT_FALSE(probed) << c.what;
      EXPECT_EQ(probed.error(), ConnectError::IncompleteConfig) << c.what;
    }
  }
}

TEST(Connector, PublicKeys) {
  const std::string hex = "0123456789abcdefFEDCBA98765432100123456789ABCDEFfedcba9876543210";
  tls::X25519Key expected{};
  for (std::size_t i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {hex, true},
      {hex.substr(0, 16) + " " + hex.substr(16, 16) + " " + hex.substr(32, 16) + " " + hex.substr(48), true},
      {hex.substr(0, 16) + "\n" + hex.substr(16, 16) + "\r\n" + hex.substr(32, 16) + "\t" + hex.substr(48), true},
      {"\u3000" + hex + "\u00a0", true},  // ideographic and no-break spaces are white space too
      {hex.substr(1), false},
      {hex + "0", false},
      {hex.substr(0, 63) + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto key = parse_public_key(c.text);
    EXPECT_EQ(key.has_value(), c.ok) << c.text;
    if (key && c.ok) {
      EXPECT_EQ(*key, expected) << c.text;
    }
  }
  EXPECT_EQ(strip_white_space(" a\u2003b\u200bc "), "ab\u200bc");  // a zero-width space is not white space
  EXPECT_EQ(strip_white_space("\xff a"), "\xff" "a");                 // invalid UTF-8 kept as it is
}

TEST(Connector, TargetAddresses) {
  using Kind = std::size_t;  // the variant's index: 0 IPv4, 1 domain, 2 IPv6
  struct Case {
    std::string host;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"127.0.0.1", 0},
      {"::1", 2},
      {"[::1]", 1},
      {"fe80::1%eth0", 1},
      {"example.com", 1},
      {"1.2.3", 1},
      {std::string(255, 'a'), 1},
      {std::string(256, 'a'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto address = vless_address(c.host);
    ASSERT_EQ(address.has_value(), c.kind.has_value()) << c.host;
    if (address) {
      EXPECT_EQ(address->value.index(), *c.kind) << c.host;
    }
    if (!c.kind) {
      auto wrapped = vless_wrap(tls_node(1), Target{c.host, 80}, nullptr);
      ASSERT_FALSE(wrapped);
      EXPECT_EQ(wrapped.error(), ConnectError::IncompleteConfig);
    }
  }
  Outbound bad_id = tls_node(1);
  bad_id.id = "nope";
  EXPECT_EQ(vless_wrap(bad_id, Target{"a", 1}, nullptr).error(), ConnectError::IncompleteConfig);
}

// A resolver that answers at once for every name but one, which it holds until released.
struct StallingResolver {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  int stalled = 0;

  LookupResult resolve(const std::string& host, std::uint16_t port) {
    std::unique_lock lock(mutex);
    ++calls;
    if (host == "stall.test") {
      ++stalled;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
      return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    }
    return Endpoints{{asio::ip::make_address("127.0.0.1"), port}};
  }
  void wait_stalled() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return stalled > 0; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

TEST(Connector, AStalledLookupCostsOnlyItsOwnDialItsLimit) {
  StallingResolver resolver;
  NameLookup lookup([&](const std::string& host, std::uint16_t port) { return resolver.resolve(host, port); }, 4);
  {
    test::LoopbackServer server(test::echo_session);
    test::Runtime rt(2);
    auto named = [&](std::string address) {
      Outbound o = tls_node(server.port());
      o.address = std::move(address);
      return o;
    };
    // The dial's outcome: none when it connected.
    auto dial = [&](Outbound outbound) {
      return rt.run([&lookup](Outbound o) -> Task<std::optional<ConnectError>> {
        auto socket = co_await tcp_connect(o, lookup);
        if (socket) co_return std::nullopt;
        co_return socket.error();
      }(std::move(outbound)));
    };
    auto slow = std::async(std::launch::async, [&] { return dial(named("stall.test")); });
    resolver.wait_stalled();

    // Other dials go on while that lookup hangs: a name and literals (which ask no resolver).
    EXPECT_EQ(dial(named("quick.test")), std::nullopt);
    EXPECT_EQ(dial(named("127.0.0.1")), std::nullopt);
    EXPECT_EQ(dial(named("::ffff:127.0.0.1")), std::nullopt);

    // The stalled dial comes back at its 5-second limit while its lookup is still stuck.
    EXPECT_EQ(slow.get(), ConnectError::Unreachable);
    std::lock_guard lock(resolver.mutex);
    EXPECT_FALSE(resolver.released);
    EXPECT_EQ(resolver.calls, 2);
  }
  resolver.release();
}

TEST(Connector, ALookupOutlivingItsRunTimeFindsNothingToComplete) {
  StallingResolver resolver;
  NameLookup lookup([&](const std::string& host, std::uint16_t port) { return resolver.resolve(host, port); }, 2);
  bool completed = false;
  {
    asio::io_context io(1);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          (void)co_await lookup.lookup("stall.test", 1);
          completed = true;
        },
        asio::detached);
    std::thread runner([&] { io.run(); });
    resolver.wait_stalled();
    io.stop();
    runner.join();
  }  // the run time is gone with the lookup still waiting on the resolver
  resolver.release();
  // ~NameLookup waits for the pool: the late result has been dropped by then, touching nothing.
  EXPECT_FALSE(completed);
}

// A plain TCP listener whose session does one thing to the ClientHello.
enum class Reply { Silence, Reset, Close };

Task<void> answer(asio::ip::tcp::socket socket, Reply reply) {
  std::array<std::uint8_t, 5> header{};
  co_await asio::async_read(socket, asio::buffer(header), asio::experimental::as_tuple(asio::use_awaitable));
  switch (reply) {
    case Reply::Silence:
      co_await test::read_to_end(socket);
      break;
    case Reply::Reset: {
      // The reset comes while the client waits for the answer to its ClientHello. wine reads
      // a reset that arrived before the read was posted as the end of the stream (its server
      // has taken the socket's pending error by then); Windows and Linux report the reset.
      co_await sleep_for(std::chrono::milliseconds(300));
      socket.set_option(asio::socket_base::linger(true, 0));
      std::error_code ignored;
      socket.close(ignored);
      break;
    }
    case Reply::Close:
      socket.shutdown(asio::ip::tcp::socket::shutdown_both);
      break;
  }
}

TEST(Connector, FailuresAndTheirConnectErrors) {
  TransportConnector connector;
  test::Runtime rt(2);
  struct Case {
    const char* what;
    std::optional<Reply> reply;  // none: nothing listens
    bool reality;
    ConnectError error;
  };
  const Case cases[] = {
      {"refused port", std::nullopt, false, ConnectError::Unreachable},
      {"reset during the handshake", Reply::Reset, false, ConnectError::Unreachable},
      {"closed during the handshake", Reply::Close, false, ConnectError::Handshake},
      {"reality, reset during the handshake", Reply::Reset, true, ConnectError::Unreachable},
      {"reality, closed during the handshake", Reply::Close, true, ConnectError::Unreachable},
      {"silent listener: the 10-second handshake limit", Reply::Silence, false, ConnectError::Handshake},
  };
  for (const auto& c : cases) {
    std::optional<test::LoopbackServer> server;
    std::uint16_t port = test::free_loopback_port();
    if (c.reply) {
      const Reply reply = *c.reply;
      server.emplace([reply](asio::ip::tcp::socket s) { return answer(std::move(s), reply); });
      port = server->port();
    }
    const Outbound outbound = c.reality ? reality_node(port) : tls_node(port);
    auto result = rt.run(connector.connect(outbound, Target{"example.com", 443}));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }

  // IP literals as server names: refused by the ClientHello before anything is sent.
  Outbound tls_literal = tls_node(test::free_loopback_port());
  test::LoopbackServer listener([](asio::ip::tcp::socket s) { return answer(std::move(s), Reply::Silence); });
  tls_literal.port = listener.port();
  tls_literal.tls->server_name.reset();
  EXPECT_EQ(rt.run(connector.connect(tls_literal, Target{"a", 1})).error(), ConnectError::Handshake);
  Outbound reality_literal = reality_node(listener.port());
  reality_literal.reality->server_name = "127.0.0.1";
  EXPECT_EQ(rt.run(connector.connect(reality_literal, Target{"a", 1})).error(), ConnectError::Unreachable);
  // A key that is not 64 hexadecimal digits.
  Outbound bad_key = reality_node(listener.port());
  bad_key.reality->public_key = std::string(63, 'a');
  EXPECT_EQ(rt.run(connector.connect(bad_key, Target{"a", 1})).error(), ConnectError::IncompleteConfig);
}

// ---- The tunnel stream against a scripted TLS server ----

class TunnelStreamTest : public ::testing::Test {
 protected:
  TunnelStreamTest()
      : pki_(dir_.path()), roots_("SSL_CERT_FILE", pki_.ca_cert().c_str()), no_dir_("SSL_CERT_DIR", nullptr) {}

  const test::TestIdentity& identity() { return pki_.identity(test::KeyKind::EcdsaP256); }

  // Reads through libssl until `n` bytes have come or the stream ends.
  static std::string read_n(test::FaultConnection& conn, std::size_t n) {
    std::string got;
    while (got.size() < n) {
      std::string more = conn.tls_read();
      if (more.empty()) break;
      got += more;
    }
    return got;
  }
  static std::string read_all(test::FaultConnection& conn) { return read_n(conn, SIZE_MAX); }

  std::unique_ptr<TunnelStream> open(std::uint16_t port, const Target& target, std::string flow = "") {
    auto tunnel = rt_.run(connector_.connect(tls_node(port, std::move(flow)), target));
    EXPECT_TRUE(tunnel);
    if (!tunnel) return nullptr;
    EXPECT_EQ(tunnel->kind, Tunnel::Kind::Tls);
    return std::move(tunnel->stream);
  }

  std::string read_to_end(TunnelStream& stream) {
    return rt_.run([&]() -> Task<std::string> {
      std::string out;
      std::array<std::uint8_t, 4096> buffer{};
      for (;;) {
        auto n = co_await stream.read(buffer);
        if (!n || *n == 0) co_return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
    }());
  }

  static std::string header_for(const Target& target) {
    auto header = vless::vless_request_header(*vless::parse_uuid(kId), vless::kCommandTcp,
                                              *vless_address(target.host), target.port, "");
    return as_text(*header);
  }

  test::TempFolder dir_;
  test::TestPki pki_;
  test::EnvOverride roots_;
  test::EnvOverride no_dir_;
  TransportConnector connector_;
  test::Runtime rt_{2};
};

TEST_F(TunnelStreamTest, HeaderWithTheFirstWriteAndTheResponseHeaderDroppedAcrossReads) {
  const Target target{"example.com", 80};
  std::promise<std::string> received;
  test::FaultServer server([&](test::FaultConnection& conn) {
    ASSERT_TRUE(conn.accept_tls(identity()));
    received.set_value(read_n(conn, header_for(target).size() + 5));
    // Response header with three addon bytes, then the payload, one byte per record.
    for (std::uint8_t b : std::string_view("\x00\x03" "abc" "world", 10)) conn.send_sealed(23, std::span(&b, 1));
    conn.close();
  });
  auto stream = open(server.port(), target);
  ASSERT_TRUE(stream);
  auto written = rt_.run(stream->write(as_bytes("hello")));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 5u);
  EXPECT_EQ(received.get_future().get(), header_for(target) + "hello");
  EXPECT_EQ(read_to_end(*stream), "world");
}

TEST_F(TunnelStreamTest, ADestinationThatSpeaksFirstGetsTheHeaderAloneOnce) {
  const Target target{"127.0.0.1", 25};
  std::promise<std::string> first, second;
  test::FaultServer server([&](test::FaultConnection& conn) {
    ASSERT_TRUE(conn.accept_tls(identity()));
    first.set_value(read_n(conn, header_for(target).size()));
    const std::string greeting("\x00\x00" "220 ready\r\n", 13);
    conn.tls_write(as_bytes(greeting));
    second.set_value(read_all(conn));
  });
  auto stream = open(server.port(), target);
  ASSERT_TRUE(stream);
  // The local client writes nothing until it has the greeting.
  std::string greeting;
  std::array<std::uint8_t, 64> buffer{};
  while (greeting.size() < 11) {
    auto n = rt_.run(stream->read(buffer));
    ASSERT_TRUE(n && *n > 0);
    greeting.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  EXPECT_EQ(greeting, "220 ready\r\n");
  EXPECT_EQ(first.get_future().get(), header_for(target));
  ASSERT_TRUE(rt_.run(stream->write(as_bytes("QUIT\r\n"))));
  ASSERT_TRUE(rt_.run(stream->shutdown()));
  EXPECT_EQ(second.get_future().get(), "QUIT\r\n");
}

TEST_F(TunnelStreamTest, AClientThatEndsWithoutWritingStillSendsTheRequest) {
  const Target target{"example.com", 443};
  std::promise<std::string> received;
  test::FaultServer server([&](test::FaultConnection& conn) {
    ASSERT_TRUE(conn.accept_tls(identity()));
    received.set_value(read_all(conn));
    conn.tls_write(as_bytes(std::string_view("\x00\x00" "z", 3)));
    conn.close();
  });
  auto stream = open(server.port(), target);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(rt_.run(stream->shutdown()));
  EXPECT_EQ(received.get_future().get(), header_for(target));
  EXPECT_EQ(read_to_end(*stream), "z");
}

TEST_F(TunnelStreamTest, AVectoredWriteOfNothingSendsTheHeaderAloneThenTheFirstSlice) {
  const Target target{"example.com", 443};
  std::promise<std::string> received;
  test::FaultServer server([&](test::FaultConnection& conn) {
    ASSERT_TRUE(conn.accept_tls(identity()));
    received.set_value(read_all(conn));
  });
  auto stream = open(server.port(), target);
  ASSERT_TRUE(stream);
  const std::span<const std::uint8_t> none[] = {{}, {}};
  auto nothing = rt_.run(stream->write_vectored(none));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0u);
  const std::span<const std::uint8_t> slices[] = {{}, as_bytes("first"), as_bytes("second")};
  auto first = rt_.run(stream->write_vectored(slices));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 5u);
  ASSERT_TRUE(rt_.run(stream->shutdown()));
  EXPECT_EQ(received.get_future().get(), header_for(target) + "first");
}

TEST_F(TunnelStreamTest, AWriteCancelledPartWayIsFinishedNotEncodedAgain) {
  const Target target{"example.com", 80};
  // More than the loopback socket buffers hold, so the write cannot finish while the server
  // does not read.
  std::string payload(48u << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::promise<void> start_reading;
  std::promise<std::string> received;
  test::FaultServer server([&](test::FaultConnection& conn) {
    ASSERT_TRUE(conn.accept_tls(identity()));
    start_reading.get_future().wait();
    received.set_value(read_all(conn));
  });
  auto stream = open(server.port(), target);
  ASSERT_TRUE(stream);
  const auto bytes = as_bytes(payload);
  auto first = rt_.run([&]() -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (stream->write(bytes) || sleep_for(std::chrono::milliseconds(300)));
    co_return outcome.index() == 1;
  }());
  ASSERT_TRUE(first) << "the write finished although nobody read";
  start_reading.set_value();
  auto again = rt_.run(stream->write(bytes));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, payload.size());
  ASSERT_TRUE(rt_.run(stream->shutdown()));
  const std::string got = received.get_future().get();
  EXPECT_EQ(got.size(), header_for(target).size() + payload.size());
  EXPECT_TRUE(got == header_for(target) + payload);
}

// One Vision frame as a node writes it: command, content length, padding length, content,
// zero padding.
std::string vision_frame(std::uint8_t command, std::string_view content, std::size_t padding) {
  std::string frame{static_cast<char>(command), static_cast<char>(content.size() >> 8),
                    static_cast<char>(content.size()), static_cast<char>(padding >> 8), static_cast<char>(padding)};
  frame.append(content);
  frame.append(padding, '\0');
  return frame;
}

// A node's Vision frames that end with command 02 ("direct"): the rest of the record carrying
// that frame is payload, and everything the node sends after that record comes unsealed, up to
// its FIN, which is a clean end. A 01 end frame keeps everything sealed. Each case is read in
// three ways: large reads, reads of 7 bytes (a record opened in place and handed over in
// parts), and the relay's wait for readability before each read.
TEST_F(TunnelStreamTest, AfterADirectFrameTheNodeIsReadUnsealedToItsFin) {
  const Target target{"example.com", 443};
  const auto uuid_bytes = *vless::parse_uuid(kId);
  const std::string uuid(uuid_bytes.begin(), uuid_bytes.end());
  const std::string head = std::string("\x00\x00", 2) + uuid;  // response header, then the user id
  // What the destination sends once the node is direct: TLS records of its own, which would
  // fail to open as ours, and more than a socket read takes at once.
  std::string raw = "\x17\x03\x03\x00\x05inner";
  for (std::size_t i = 0; raw.size() < 70000; ++i) raw += static_cast<char>('a' + i % 23);
  const std::string large(7000, 'L');

  using Script = std::function<void(test::FaultConnection&)>;
  auto sealed = [](test::FaultConnection& conn, std::string_view content) {
    return conn.seal(23, as_bytes(content));
  };
  auto joined = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    Script send;
    std::string delivered;
  };
  const Case cases[] = {
      {"payload behind the direct frame in its record, the raw bytes sent later",
       [&](test::FaultConnection& conn) {
         conn.send(sealed(conn, head + vision_frame(2, "hello", 3) + "after"));
         conn.send(as_bytes(raw));
       },
       "helloafter" + raw},
      {"the raw bytes in the same send as the direct record",
       [&](test::FaultConnection& conn) {
         conn.send(joined(sealed(conn, head + vision_frame(2, "hello", 3) + "after"),
                          std::vector<std::uint8_t>(raw.begin(), raw.end())));
       },
       "helloafter" + raw},
      {"a 00 frame, then the direct frame in the next record",
       [&](test::FaultConnection& conn) {
         auto first = sealed(conn, head + vision_frame(0, "xy", 0));
         auto second = sealed(conn, vision_frame(2, "zzz", 1) + "tail");
         conn.send(joined(joined(first, second), std::vector<std::uint8_t>(raw.begin(), raw.end())));
       },
       "xyzzztail" + raw},
      {"a direct record larger than a read",
       [&](test::FaultConnection& conn) {
         conn.send(joined(sealed(conn, head + vision_frame(2, large, 100) + large),
                          std::vector<std::uint8_t>(raw.begin(), raw.end())));
       },
       large + large + raw},
      {"a 01 end frame: the node goes on sealing",
       [&](test::FaultConnection& conn) {
         auto first = sealed(conn, head + vision_frame(1, "ok", 2) + "one");  // sealed in order
         conn.send(joined(first, sealed(conn, raw.substr(0, 16000))));
       },
       "okone" + raw.substr(0, 16000)},
  };
  enum class Reads { Large, Small, AfterWaiting };
  for (const auto& c : cases) {
    for (Reads reads : {Reads::Large, Reads::Small, Reads::AfterWaiting}) {
      const std::string what = fmt::format("{}, reads {}", c.what, static_cast<int>(reads));
      test::FaultServer server([&](test::FaultConnection& conn) {
        ASSERT_TRUE(conn.accept_tls(identity()));
        (void)conn.tls_read();  // the request header and the first payload, framed
        c.send(conn);
        conn.close();
      });
      auto stream = open(server.port(), target, "xtls-rprx-vision");
      ASSERT_TRUE(stream) << what;
      ASSERT_TRUE(rt_.run(stream->write(as_bytes("GET"))).has_value()) << what;
      auto got = rt_.run([&]() -> Task<std::expected<std::string, IoError>> {
        std::string out;
        std::vector<std::uint8_t> buffer(reads == Reads::Small ? 7 : 16384);
        for (;;) {
          if (reads == Reads::AfterWaiting) {
            if (auto ready = co_await stream->wait_readable(); !ready) co_return std::unexpected(ready.error());
          }
          auto n = co_await stream->read(buffer);
          if (!n) co_return std::unexpected(n.error());
          if (*n == 0) co_return out;
          out.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
      }());
      ASSERT_TRUE(got) << what << ": " << got.error().text;
      EXPECT_EQ(got->size(), c.delivered.size()) << what;
      EXPECT_TRUE(*got == c.delivered) << what;
    }
  }
}

}  // namespace
}  // namespace qm::transport
