#include "core/local_proxy/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/local_proxy/connection.hpp"
#include "core/local_proxy/http_proxy.hpp"
#include "core/local_proxy/socks5.hpp"
#include "support/direct_connector.hpp"
#include "support/loopback_server.hpp"
#include "support/run.hpp"
#include "support/scripted_connector.hpp"

namespace qm {
namespace {

using asio::ip::tcp;
using namespace std::string_literals;

// The proxy under test, on a run time of its own: the listener on its first context, the
// clients spread over all of them, as the engine runs it.
class Proxy {
 public:
  explicit Proxy(std::shared_ptr<Connector> connector, Outbound outbound = {}) {
    tcp::acceptor listener(rt_.executor(0), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = listener.local_endpoint().port();
    handle_.emplace(InboundProxy::start(std::move(listener), std::move(outbound), std::move(connector),
                                        rt_.placement()));
  }
  ~Proxy() { stop(); }
  void stop() {
    if (handle_) std::move(*handle_).stop();
    handle_.reset();
  }
  InboundHandle& handle() { return *handle_; }
  std::uint16_t port() const { return port_; }

 private:
  Runtime rt_{4};
  std::uint16_t port_ = 0;
  std::optional<InboundHandle> handle_;
};

// A blocking client on a plain socket; every wait gives up after 20 s so a fault fails the
// test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Up to n bytes, fewer when the stream ends first.
  std::string read(std::size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20'000) != 1) break;
      const auto got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  std::string read_to_end() { return read(std::string::npos); }
  // True once the peer has closed or reset the stream.
  bool sees_end() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

Outbound named_outbound(std::string address) {
  Outbound outbound;
  outbound.address = std::move(address);
  return outbound;
}

std::string socks_greeting() { return "\x05\x01\x00"s; }
std::string socks_connect_ipv4(std::uint16_t port) {
  return "\x05\x01\x00\x01\x7f\x00\x00\x01"s + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}
std::string socks_reply(char rep) { return "\x05"s + rep + "\x00\x01\x00\x00\x00\x00\x00\x00"s; }

std::string run_curl(const std::string& args) {
  const std::string command = "curl -s --max-time 20 " + args + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// ---- Parsing ----

TEST(InboundParse, ConnectTargets) {
  struct Case {
    std::string_view text;
    std::optional<Target> expected;
  };
  const Case cases[] = {
      {"example.com:443", Target{"example.com", 443}},
      {"example.com:+443", Target{"example.com", 443}},
      {"example.com:0", Target{"example.com", 0}},
      {"example.com:65535", Target{"example.com", 65535}},
      {"::1:443", Target{"::1", 443}},  // unbracketed: split at the last ':'
      {"[::1]:443", Target{"::1", 443}},
      {"[2001:db8::1]:8443", Target{"2001:db8::1", 8443}},
      {"example.com", std::nullopt},
      {"example.com:65536", std::nullopt},
      {"example.com:", std::nullopt},
      {"example.com:+", std::nullopt},
      {"example.com:-1", std::nullopt},
      {"example.com:44a", std::nullopt},
      {":443", std::nullopt},
      {"[]:443", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]x:443", std::nullopt},
      {"[::1:443", std::nullopt},
      {"[not-v6]:443", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_connect_target(c.text), c.expected) << c.text;
}

// The parse is judged at every length the bytes may have arrived in: a prefix is
// incomplete, never refused, unless the field that decides the refusal is in it.
TEST(InboundParse, SocksRequests) {
  auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  using Parsed = std::expected<std::optional<SocksConnect>, SocksRefusal>;
  struct Case {
    std::string request;
    Parsed expected;
  };
  const Case cases[] = {
      {"\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50"s, SocksConnect{{"10.0.0.1", 80}, 10}},
      {"\x05\x01\x00\x04"s + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x01\xbb"s,
       SocksConnect{{"2001:db8::1", 443}, 22}},
      {"\x05\x01\x00\x03\x0b" "example.com" "\x00\x50"s, SocksConnect{{"example.com", 80}, 18}},
      {"\x05\x01\x00\x03\x00\x00\x50"s, SocksConnect{{"", 80}, 7}},
      {"\x04\x01\x00\x01"s, std::unexpected(SocksRefusal::Version)},
      {"\x05\x02\x00\x01"s, std::unexpected(SocksRefusal::Command)},
      {"\x05\x01\x00\x05"s, std::unexpected(SocksRefusal::AddressType)},
      {"\x05\x01\x00\x03\x02\xff\xfe\x01\xbb"s, std::unexpected(SocksRefusal::Name)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.request));
    // Bytes behind the request are the tunnel's: neither read nor counted.
    EXPECT_EQ(parse_socks_request(bytes(c.request + "early")), c.expected);
    EXPECT_EQ(parse_socks_request(bytes(c.request)), c.expected);
    // A refusal is decided by the first four bytes, but for a name, which must be all here.
    const bool whole = c.expected || c.expected.error() == SocksRefusal::Name;
    const std::size_t decided = whole ? c.request.size() : 4;
    for (std::size_t n = 0; n < decided; ++n) {
      EXPECT_EQ(parse_socks_request(bytes(c.request).first(n)), Parsed{std::nullopt}) << n;
    }
  }

  EXPECT_EQ(socks_greeting_size(bytes("\x05\x02\x01\x02\x05\x01"s)), 4u);
  EXPECT_EQ(socks_greeting_size(bytes("\x05\x00"s)), 2u);
  for (const std::string& partial : {""s, "\x05"s, "\x05\x02\x01"s}) {
    EXPECT_EQ(socks_greeting_size(bytes(partial)), std::nullopt);
  }
}

TEST(InboundParse, AbsoluteUris) {
  struct Case {
    std::string_view text;
    std::optional<AbsoluteHttpUri> expected;
  };
  const Case cases[] = {
      {"http://example.com/a/b?c=d", AbsoluteHttpUri{{"example.com", 80}, "/a/b?c=d"}},
      {"http://example.com", AbsoluteHttpUri{{"example.com", 80}, "/"}},
      {"http://example.com:8080/", AbsoluteHttpUri{{"example.com", 8080}, "/"}},
      {"http://[::1]:8080/x", AbsoluteHttpUri{{"::1", 8080}, "/x"}},
      {"http://[::1]/x", AbsoluteHttpUri{{"::1", 80}, "/x"}},
      {"http:///x", std::nullopt},
      {"http://:80/x", std::nullopt},
      {"http://example.com:99999/", std::nullopt},
      {"HTTP://example.com/", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"/just/a/path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_absolute_http_uri(c.text), c.expected) << c.text;
  EXPECT_TRUE(is_connect_method("connect"));
  EXPECT_TRUE(is_connect_method("CoNnEcT"));
  EXPECT_FALSE(is_connect_method("CONNECTX"));
  EXPECT_FALSE(is_connect_method("GET"));
}

TEST(InboundParse, ConnectionHeadersReplacedByClose) {
  struct Case {
    std::string_view block;
    std::string_view expected;
  };
  const Case cases[] = {
      {"Host: a\r\n\r\n", "Connection: close\r\nHost: a\r\n\r\n"},
      {"\r\n", "Connection: close\r\n\r\n"},
      {"Host: a\r\nProxy-Connection: keep-alive\r\nCONNECTION: keep-alive,\r\n  upgrade\r\nX: 1\r\n\r\n",
       "Connection: close\r\nHost: a\r\nX: 1\r\n\r\n"},
      // Only the header section is edited; body bytes pass as sent, invalid UTF-8 included.
      {"X-Raw: \xff\xfe\r\nContent-Length: 14\r\n\r\nConnection: \xff\r\n",
       "Connection: close\r\nX-Raw: \xff\xfe\r\nContent-Length: 14\r\n\r\nConnection: \xff\r\n"},
      {"X-Connection-Id: 7\r\n\r\n", "Connection: close\r\nX-Connection-Id: 7\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_connection_close(c.block), c.expected) << c.block;
}

// ---- Real clients through the direct connector ----

TEST(InboundProxyTest, CurlThroughSocksConnectAndAbsoluteForm) {
  test::HttpOrigin origin;
  Proxy proxy(std::make_shared<test::DirectConnector>());
  const auto p = proxy.port();
  const auto o = origin.port();

  EXPECT_EQ(run_curl(fmt::format("--socks5-hostname 127.0.0.1:{} http://localhost:{}/s", p, o)), "hello");
  EXPECT_EQ(run_curl(fmt::format("-p -x http://127.0.0.1:{} http://127.0.0.1:{}/c", p, o)), "hello");
  EXPECT_EQ(run_curl(fmt::format("-x http://127.0.0.1:{} 'http://127.0.0.1:{}/a?q=1'", p, o)), "hello");

  const auto heads = origin.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[0].starts_with("GET /s HTTP/1.1\r\nHost: localhost:")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("GET /c HTTP/1.1\r\nHost: 127.0.0.1:")) << heads[1];
  // Rewritten to origin form; curl's Proxy-Connection gives way to Connection: close.
  EXPECT_TRUE(heads[2].starts_with(fmt::format("GET /a?q=1 HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:{}\r\n", o)))
      << heads[2];
  EXPECT_EQ(heads[2].find("Proxy-Connection"), std::string::npos) << heads[2];
}


TEST(InboundProxyTest, EchoThroughSocksAndConnectWithEarlyBytes) {
  test::LoopbackServer echo(test::echo_session);
  Proxy proxy(std::make_shared<test::DirectConnector>());

  Client socks(proxy.port());
  socks.send(socks_greeting());
  EXPECT_EQ(socks.read(2), "\x05\x00"s);
  socks.send(socks_connect_ipv4(echo.port()));
  EXPECT_EQ(socks.read(10), socks_reply(0));
  socks.send("ping");
  EXPECT_EQ(socks.read(4), "ping");

  // The bytes behind the CONNECT head arrive with it in one read and must not be lost.
  Client http(proxy.port());
  http.send(fmt::format("connect 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n\r\nearly", echo.port()));
  EXPECT_EQ(http.read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(http.read(5), "early");
  http.send("late");
  EXPECT_EQ(http.read(4), "late");
}

TEST(InboundProxyTest, AbsoluteFormKeepsRawHeaderAndBodyBytes) {
  // Collects everything a client sends until it ends its sending, then answers "ok".
  std::mutex mutex;
  std::string received;
  test::LoopbackServer sink([&](tcp::socket socket) -> Task<void> {
    std::string all = co_await test::read_to_end(socket);
    {
      std::lock_guard lock(mutex);
      received = std::move(all);
    }
    co_await test::write_text(socket, "ok");
  });
  Proxy proxy(std::make_shared<test::DirectConnector>());
  Client client(proxy.port());
  const std::string headers = "Host: h\r\nX-Raw: \xff\xc3\x28\r\nContent-Length: 6\r\n\r\nbo\xff\xfe" "dy";
  client.send(fmt::format("POST http://127.0.0.1:{}/up?x HTTP/1.0\r\n", sink.port()) + headers);
  client.shutdown_send();
  EXPECT_EQ(client.read_to_end(), "ok");
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, "POST /up?x HTTP/1.1\r\nConnection: close\r\n" + headers);
}

TEST(InboundProxyTest, SocksRepliesExactly) {
  struct Case {
    const char* name;
    std::shared_ptr<Connector> connector;
    std::string request;  // after the greeting
    std::string reply;
  };
  auto unreachable = std::make_shared<test::ScriptedConnector>(ConnectError::Unreachable);
  auto handshake = std::make_shared<test::ScriptedConnector>(ConnectError::Handshake);
  auto incomplete = std::make_shared<test::ScriptedConnector>(ConnectError::IncompleteConfig);
  const Case cases[] = {
      {"unreachable", unreachable, socks_connect_ipv4(443), socks_reply(3)},
      {"handshake", handshake, socks_connect_ipv4(443), socks_reply(1)},
      {"incomplete config", incomplete, socks_connect_ipv4(443), socks_reply(1)},
      {"bind", unreachable, "\x05\x02\x00\x01"s, socks_reply(7)},
      {"udp associate", unreachable, "\x05\x03\x00\x01"s, socks_reply(7)},
      {"address type 5", unreachable, "\x05\x01\x00\x05"s, socks_reply(8)},
      {"version 4 request", unreachable, "\x04\x01\x00\x01"s, ""},
      {"domain not UTF-8", unreachable, "\x05\x01\x00\x03\x02\xff\xfe\x01\xbb"s, ""},
  };
  for (const auto& c : cases) {
    Proxy proxy(c.connector);
    Client client(proxy.port());
    client.send("\x05\x02\x01\x02"s);  // offers only methods other than "no authentication"
    EXPECT_EQ(client.read(2), "\x05\x00"s) << c.name;
    client.send(c.request);
    EXPECT_EQ(client.read(11), c.reply) << c.name;  // and then the stream ends

    // The same request sent without waiting for the method choice: the choice still comes
    // first, with the reply behind it.
    Client eager(proxy.port());
    eager.send("\x05\x02\x01\x02"s + c.request);
    EXPECT_EQ(eager.read(13), "\x05\x00"s + c.reply) << c.name << " sent at once";
  }
  {
    // A request that trickles in a byte at a time is put together across reads.
    test::LoopbackServer echo(test::echo_session);
    Proxy proxy(std::make_shared<test::DirectConnector>());
    Client slow(proxy.port());
    const std::string request = "\x05\x01\x00"s + "\x05\x01\x00\x03\x09localhost"s +
                                static_cast<char>(echo.port() >> 8) + static_cast<char>(echo.port() & 0xff);
    for (char c : request) {
      slow.send(std::string(1, c));
      ::usleep(1000);
    }
    EXPECT_EQ(slow.read(12), "\x05\x00"s + socks_reply(0));
    slow.send("after");
    EXPECT_EQ(slow.read(5), "after");
  }
  Proxy proxy(unreachable);
  Client empty_greeting(proxy.port());
  empty_greeting.send("\x05\x00"s);
  EXPECT_EQ(empty_greeting.read(2), "\x05\x00"s);
}

TEST(InboundProxyTest, SocksDestinationsReachTheConnectorAsText) {
  auto connector = std::make_shared<test::ScriptedConnector>(ConnectError::Handshake);
  Proxy proxy(connector, named_outbound("node-a"));
  const std::string requests[] = {
      "\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50"s,
      "\x05\x01\x00\x04"s + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s + "\x01\xbb"s,
      "\x05\x01\x00\x04"s + std::string(10, '\0') + "\xff\xff\x01\x02\x03\x04"s + "\x00\x00"s,
      "\x05\x01\x00\x03\x0b" "example.com" "\x00\x50"s,
      "\x05\x01\x00\x03\x00\x00\x50"s,
  };
  for (const auto& request : requests) {
    Client client(proxy.port());
    client.send(socks_greeting() + request);
    EXPECT_EQ(client.read(12), "\x05\x00"s + socks_reply(1));
  }
  const auto calls = connector->calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].target, (Target{"10.0.0.1", 80}));
  EXPECT_EQ(calls[1].target, (Target{"2001:db8::1", 443}));
  EXPECT_EQ(calls[2].target, (Target{"::ffff:1.2.3.4", 0}));
  EXPECT_EQ(calls[3].target, (Target{"example.com", 80}));
  EXPECT_EQ(calls[4].target, (Target{"", 80}));
  EXPECT_EQ(calls[0].outbound_address, "node-a");

  // A switch reaches the next dial.
  proxy.handle().set_outbound(named_outbound("node-b"));
  Client client(proxy.port());
  client.send(socks_greeting() + requests[0]);
  EXPECT_EQ(client.read(12), "\x05\x00"s + socks_reply(1));
  EXPECT_EQ(connector->calls().back().outbound_address, "node-b");
}

TEST(InboundProxyTest, HttpRepliesExactly) {
  const std::string r400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
  const std::string r502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", r502},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", r400},
      {"CONNECT example.com:70000 HTTP/1.1\r\n\r\n", r400},
      {"CONNECT :443 HTTP/1.1\r\n\r\n", r400},
      {"GET http://example.com/ HTTP/1.1\r\n\r\n", r502},
      {"GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n", r400},
      {"GET https://example.com/ HTTP/1.1\r\n\r\n", r400},
      {"GET http://[::1] HTTP/1.1\r\n\r\n", r502},
      {"GET http:///x HTTP/1.1\r\n\r\n", r400},
      {"GET\r\n\r\n", ""},                           // one word: closed without a reply
      {"\r\n\r\n", ""},
      {"GET http://example.com/", ""},               // the stream ends before the blank line
      {std::string(16385, 'a'), ""},                 // no blank line within the limit
  };
  auto connector = std::make_shared<test::ScriptedConnector>(ConnectError::Unreachable);
  Proxy proxy(connector);
  for (const auto& c : cases) {
    Client client(proxy.port());
    client.send(c.request);
    if (c.reply.empty()) {
      if (!c.request.ends_with("\r\n\r\n") && c.request.size() < 100) client.shutdown_send();
      EXPECT_TRUE(client.sees_end()) << c.request.substr(0, 40);
    } else {
      EXPECT_EQ(client.read(c.reply.size() + 1), c.reply) << c.request.substr(0, 40);
    }
  }
  Client crossing(proxy.port());
  std::string head = "GET http://a/ HTTP/1.1\r\nX: ";
  head += std::string(16384 + 50 - head.size(), 'a') + "\r\n\r\n";
  crossing.send(head);  // one write: its last read crosses 16,384 bytes and holds the blank line
  EXPECT_EQ(crossing.read(r502.size() + 1), r502);
  // The head arrives in small pieces; and a blank line past byte 16,384 still counts when it
  // came in the read that crossed that size.
  Client pieces(proxy.port());
  for (std::string_view piece : {"CONN", "ECT a", ":1 HT", "TP/1.1\r", "\n", "\r", "\n"}) {
    pieces.send(piece);
    ::usleep(1000);
  }
  EXPECT_EQ(pieces.read(r502.size() + 1), r502);
  const auto calls = connector->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().target, (Target{"a", 1}));
}

TEST(InboundConnectionTest, DialLimitAnswersByProtocol) {
  test::Runtime rt;
  auto connector = test::ScriptedConnector::hanging();
  auto outbound = std::make_shared<SharedOutbound>(Outbound{});
  tcp::acceptor listener(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {socks_greeting() + socks_connect_ipv4(443), "\x05\x00"s + socks_reply(1)},
      {"CONNECT a:1 HTTP/1.1\r\n\r\n", "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n"},
      {"GET http://a/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client client(port);
    auto accepted = listener.accept();
    asio::co_spawn(rt.io(), serve_inbound_connection(std::move(accepted), connector, outbound,
                                                     std::chrono::milliseconds(20)),
                   asio::detached);
    client.send(c.request);
    EXPECT_EQ(client.read(c.reply.size() + 1), c.reply) << c.request;
  }
}

TEST(InboundProxyTest, HalfCloseEachWay) {
  // The client ends its sending first: the server still answers afterwards.
  test::LoopbackServer late_answer([](tcp::socket socket) -> Task<void> {
    const std::string answer = "got " + co_await test::read_to_end(socket);
    co_await test::write_text(socket, answer);
  });
  // The server ends its sending first: the client still sends afterwards.
  std::promise<std::string> heard;
  test::LoopbackServer early_end([&](tcp::socket socket) -> Task<void> {
    co_await test::write_text(socket, "bye");
    socket.shutdown(tcp::socket::shutdown_send);
    heard.set_value(co_await test::read_to_end(socket));
  });
  Proxy proxy(std::make_shared<test::DirectConnector>());

  Client first(proxy.port());
  first.send(socks_greeting() + socks_connect_ipv4(late_answer.port()));
  EXPECT_EQ(first.read(12), "\x05\x00"s + socks_reply(0));
  first.send("question");
  first.shutdown_send();
  EXPECT_EQ(first.read_to_end(), "got question");

  Client second(proxy.port());
  second.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", early_end.port()));
  EXPECT_EQ(second.read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(second.read_to_end(), "bye");
  second.send("still here");
  second.shutdown_send();
  auto answer = heard.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "still here");
}

TEST(InboundProxyTest, StopClosesRelayedClientsAndTunnelsAndFreesThePort) {
  // Counts the tunnels that the proxy closed.
  std::atomic<int> closed{0};
  test::LoopbackServer echo([&](tcp::socket socket) -> Task<void> {
    co_await test::echo_session(std::move(socket));
    ++closed;
  });
  auto proxy = std::make_unique<Proxy>(std::make_shared<test::DirectConnector>());
  const auto port = proxy->port();

  Client socks(port);
  socks.send(socks_greeting() + socks_connect_ipv4(echo.port()) + "x");
  EXPECT_EQ(socks.read(13), "\x05\x00"s + socks_reply(0) + "x");
  Client http(port);
  http.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\ny", echo.port()));
  EXPECT_EQ(http.read(40), "HTTP/1.1 200 Connection established\r\n\r\ny");
  Client waiting(port);  // in the middle of its request
  waiting.send("GET http://127.0.0.1/ HT");

  proxy->stop();
  // The port is free the moment stop returns.
  test::Runtime rt(1);
  std::error_code ec;
  tcp::acceptor again(rt.io());
  again.open(tcp::v4());
  again.set_option(tcp::acceptor::reuse_address(true));
  again.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << ec.message();

  EXPECT_TRUE(socks.sees_end());
  EXPECT_TRUE(http.sees_end());
  EXPECT_TRUE(waiting.sees_end());
  for (int i = 0; i < 2000 && closed < 2; ++i) ::usleep(10'000);
  EXPECT_EQ(closed, 2);
}

// Dials directly and remembers, for every tunnel, the thread its connect ran on; each later
// operation on that tunnel from another thread counts as a stray.
class ThreadCheckingConnector final : public Connector {
 public:
  Task<std::expected<Tunnel, ConnectError>> connect(const Outbound& outbound, const Target& target) override {
    auto tunnel = co_await direct_.connect(outbound, target);
    if (!tunnel) co_return tunnel;
    {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
    }
    tunnel->stream = std::make_unique<Stream>(std::move(tunnel->stream), strays_);
    co_return tunnel;
  }
  Task<std::expected<Duration, ConnectError>> probe(const Outbound& outbound) override {
    return direct_.probe(outbound);
  }
  std::expected<void, ConnectError> validate(const Outbound&) override { return {}; }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  int strays() const { return *strays_; }

 private:
  class Stream final : public TunnelStream {
   public:
    Stream(std::unique_ptr<TunnelStream> inner, std::shared_ptr<std::atomic<int>> strays)
        : inner_(std::move(inner)), strays_(std::move(strays)) {}
    Task<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override {
      check();
      return inner_->read(buffer);
    }
    Task<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
      check();
      return inner_->write(data);
    }
    Task<IoResult<void>> flush() override {
      check();
      return inner_->flush();
    }
    Task<IoResult<void>> shutdown() override {
      check();
      return inner_->shutdown();
    }
    void close() override {
      check();
      inner_->close();
    }

   private:
    void check() {
      if (std::this_thread::get_id() != owner_) ++*strays_;
    }
    std::unique_ptr<TunnelStream> inner_;
    std::shared_ptr<std::atomic<int>> strays_;
    std::thread::id owner_ = std::this_thread::get_id();
  };

  test::DirectConnector direct_;
  mutable std::mutex mutex_;
  std::set<std::thread::id> threads_;
  std::shared_ptr<std::atomic<int>> strays_ = std::make_shared<std::atomic<int>>(0);
};

TEST(InboundRunTime, ClientsSpreadOverTheContextsAndEachTunnelStaysOnOneThread) {
  test::LoopbackServer echo(test::echo_session);
  auto connector = std::make_shared<ThreadCheckingConnector>();
  Proxy proxy(connector);  // four contexts
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    auto& client = *clients.emplace_back(std::make_unique<Client>(proxy.port()));
    client.send(socks_greeting() + socks_connect_ipv4(echo.port()));
    ASSERT_EQ(client.read(12), "\x05\x00"s + socks_reply(0));
  }
  // Several rounds each, so both relay directions run many times on every connection.
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const std::string text = fmt::format("round {} client {}|", round, i);
      clients[i]->send(text);
      ASSERT_EQ(clients[i]->read(text.size()), text);
    }
  }
  for (auto& client : clients) {
    client->shutdown_send();
    EXPECT_TRUE(client->sees_end());
  }
  EXPECT_EQ(connector->threads(), 4u);
  EXPECT_EQ(connector->strays(), 0);
}

TEST(InboundRunTime, EndingTheRunTimeUnderLiveConnectionsClosesThem) {
  test::LoopbackServer echo(test::echo_session);
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<Client>> clients;
  {
    Runtime rt(3);
    tcp::acceptor listener(rt.executor(0), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = listener.local_endpoint().port();
    // Never stopped: the run time's end alone has to take the proxy and its clients down,
    // though each context holds a share of objects that belong to another.
    auto handle = InboundProxy::start(std::move(listener), Outbound{}, std::make_shared<test::DirectConnector>(),
                                      rt.placement());
    for (int i = 0; i < 4; ++i) {
      auto& client = *clients.emplace_back(std::make_unique<Client>(port));
      client.send(socks_greeting() + socks_connect_ipv4(echo.port()) + "x");
      ASSERT_EQ(client.read(13), "\x05\x00"s + socks_reply(0) + "x");
    }
    clients.push_back(std::make_unique<Client>(port));  // still to send its request
  }
  for (auto& client : clients) EXPECT_TRUE(client->sees_end());
  EXPECT_FALSE(Client(port).connected());
}

}  // namespace
}  // namespace qm
