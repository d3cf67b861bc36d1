// The XHTTP session over our TLS client against the test node: the requests of each mode,
// the byte stream both ways, statuses, upload failures and a node that vanishes, what a
// node that takes no upload can make us hold, and what the session allocates on its thread
// (this binary counts heap blocks per thread).

#include "protocol/xhttp/session.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "protocol/connector/transport_tls.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"
#include "support/thread_allocations.hpp"
#include "support/within.hpp"
#include "support/xhttp/xhttp_node.hpp"

namespace qm::xhttp {
namespace {

using namespace asio::experimental::awaitable_operators;

// The test's certificate authority is the trusted root for the scope.
class TrustedRoots {
 public:
  explicit TrustedRoots(const std::filesystem::path& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }
  ~TrustedRoots() { ::unsetenv("SSL_CERT_FILE"); }
};

class XhttpSessionTest : public ::testing::Test {
 protected:
  XhttpSessionTest() : pki_(dir_.path()), roots_(pki_.ca_cert()) {}

  test::XhttpNodeOptions node_options() {
    test::XhttpNodeOptions o;
    const auto& identity = pki_.identity(test::KeyKind::EcdsaP256);
    o.front.cert_pem = identity.cert;
    o.front.key_pem = identity.key;
    o.base_path = "/xh/";
    return o;
  }

  // Options as an outbound's settings give them.
  static XhttpSession session(std::string extra = "{}", std::string path = "/xh?ed=1") {
    auto options = parse_xhttp_options(XhttpSettings{std::move(path), std::nullopt, std::move(extra), XhttpMode::Auto});
    EXPECT_TRUE(options);
    auto s = new_xhttp_session(*options, "localhost", "127.0.0.1");
    EXPECT_TRUE(s);
    return *s;
  }

  static Task<std::expected<std::unique_ptr<XhttpStream>, XhttpError>> connect(std::uint16_t port, XhttpSession s,
                                                                               XhttpMode mode) {
    Outbound o;
    o.address = "127.0.0.1";
    o.port = port;
    o.tls = TlsSettings{"localhost", {}, std::nullopt};
    auto tls = co_await transport::tls_connect(o);
    if (!tls) co_return std::unexpected(XhttpError::session("tls"));
    co_return co_await xhttp_connect(std::move(s), mode, std::move(tls->stream));
  }

  // A session in the mode, or none after a recorded failure.
  static Task<std::unique_ptr<XhttpStream>> open(std::uint16_t port, XhttpMode mode) {
    // Named, not a temporary inside the co_await (g++ 12 destroys those twice).
    XhttpSession fresh = session();
    co_return co_await open(port, mode, std::move(fresh));
  }
  static Task<std::unique_ptr<XhttpStream>> open(std::uint16_t port, XhttpMode mode, XhttpSession s) {
    auto stream = co_await connect(port, std::move(s), mode);
    if (!stream) {
      ADD_FAILURE() << stream.error().display();
      co_return nullptr;
    }
    co_return std::move(*stream);
  }

  static Task<std::string> read_all(TunnelStream& stream, std::size_t limit = SIZE_MAX) {
    std::string got;
    std::vector<std::uint8_t> buffer(16384);
    while (got.size() < limit) {
      auto n = co_await stream.read(buffer);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    co_return got;
  }

  static Task<bool> write_all(TunnelStream& stream, std::string_view data, std::size_t piece, bool finish) {
    while (!data.empty()) {
      const auto n = std::min(piece, data.size());
      auto w = co_await stream.write({reinterpret_cast<const std::uint8_t*>(data.data()), n});
      if (!w || !co_await stream.flush()) co_return false;
      data.remove_prefix(n);
    }
    if (finish) co_return (co_await stream.shutdown()).has_value();
    co_return true;
  }

  test::TempFolder dir_;
  test::TestPki pki_;
  TrustedRoots roots_;
  test::Runtime rt_{1};  // one thread owns each connection
};

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using namespace std::chrono_literals;
// Long enough for every local step of a write to run; a write still pending then waits for
// the node.
constexpr auto kWaits = 300ms;
// Only a guard against a hang: a test that reaches it has failed already.
constexpr auto kHangGuard = 10s;

TEST_F(XhttpSessionTest, EachModeCarriesBytesBothWaysWithItsRequests) {
  test::XhttpNode node(node_options());
  const std::string payload = random_bytes(3 * 1024 * 1024 + 17);
  struct Case {
    XhttpMode mode;
    std::vector<std::string> methods;  // the first requests, in order
  };
  const Case cases[] = {
      {XhttpMode::PacketUp, {"GET", "POST"}},
      {XhttpMode::StreamUp, {"GET", "POST"}},
      {XhttpMode::StreamOne, {"POST"}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(to_text(c.mode));
    const auto s = session(R"({"xPaddingBytes": {"from": 8, "to": 12}, "headers": {"X-Test": "1"}})");
    std::string echoed;
    bool wrote = false;
    rt_.run([&]() -> Task<void> {
      auto stream = co_await connect(node.port(), s, c.mode);
      EXPECT_TRUE(stream) << stream.error().display();
      if (!stream) co_return;
      auto& x = **stream;
      // Packet-up has no end of upload for the node to see: the echo then never ends.
      auto [w, r] = co_await (write_all(x, payload, 200000, true) && read_all(x, payload.size()));
      wrote = w;
      echoed = std::move(r);
    }());
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(echoed == payload) << echoed.size() << " of " << payload.size();

    const auto log = node.requests();
    ASSERT_GT(log.size(), seen + c.methods.size() - 1);
    const std::string base = "/xh/";
    const std::string query = "?ed=1&x_padding=XXXXXXXX";
    for (std::size_t i = 0; i < c.methods.size(); ++i) EXPECT_EQ(log[seen + i].method, c.methods[i]);
    for (std::size_t i = seen; i < log.size(); ++i) {
      const auto& r = log[i];
      EXPECT_EQ(r.scheme, "https");
      EXPECT_EQ(r.authority, "localhost");
      const auto referer = r.header("referer");
      ASSERT_TRUE(referer);
      const auto padding = referer->size() - referer->find("?x_padding=") - 11;
      EXPECT_TRUE(padding >= 8 && padding < 12) << *referer;
      EXPECT_EQ(r.header("x-test"), "1");
      EXPECT_EQ(r.header("content-type"), r.method == "POST" ? std::optional<std::string>("application/grpc")
                                                             : std::nullopt);
      EXPECT_FALSE(r.header("user-agent"));
      if (c.mode == XhttpMode::StreamOne) {
        EXPECT_EQ(r.path, base + query);
      } else if (r.method == "GET" || c.mode == XhttpMode::StreamUp) {
        EXPECT_EQ(r.path, base + s.session_id + query);
      } else {
        EXPECT_EQ(r.path, base + s.session_id + "/" + std::to_string(i - seen - 1) + query);
        EXPECT_LE(r.body_bytes, 1000000u);
      }
    }
    // The GET's request side is never ended.
    if (c.methods[0] == "GET") {
        EXPECT_FALSE(log[seen].body_complete);
      }
    seen = log.size();
  }
}

TEST_F(XhttpSessionTest, PacketsAreCutAtTheLimitAndSentOnFlush) {
  test::XhttpNode node(node_options());
  const auto s = session(R"({"scMaxEachPostBytes": {"from": 1, "to": 4}})");
  rt_.run([&]() -> Task<void> {
    auto stream = co_await open(node.port(), XhttpMode::PacketUp, s);
    if (!stream) co_return;
    auto& x = *stream;
    const std::uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A write takes all ten bytes; full packets may leave at once, the rest on flush.
    EXPECT_EQ(co_await x.write(ten), std::size_t{10});
    EXPECT_TRUE(co_await x.flush());
    std::string got = co_await read_all(x, 10);
    EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(ten), 10));
  }());
  const auto log = node.requests();
  ASSERT_EQ(log.size(), 4u);
  std::vector<std::size_t> bodies;
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].path.substr(0, log[i].path.find('?')), "/xh/" + s.session_id + "/" + std::to_string(i - 1));
    bodies.push_back(log[i].body_bytes);
  }
  EXPECT_EQ(bodies, (std::vector<std::size_t>{4, 4, 2}));
}

TEST_F(XhttpSessionTest, DefaultLimitHoldsSmallWritesUntilFlush) {
  test::XhttpNode node(node_options());
  const auto s = session();
  rt_.run([&]() -> Task<void> {
    auto stream = co_await open(node.port(), XhttpMode::PacketUp, s);
    if (!stream) co_return;
    auto& x = *stream;
    const std::uint8_t ten[10] = {};
    EXPECT_EQ(co_await x.write(ten), std::size_t{10});
    EXPECT_EQ(node.requests().size(), 1u);  // the GET alone
    EXPECT_TRUE(co_await x.flush());
    EXPECT_TRUE(co_await x.write(ten));
    EXPECT_TRUE(co_await x.flush());
    EXPECT_EQ((co_await read_all(x, 20)).size(), 20u);
  }());
  const auto log = node.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[1].path.find(s.session_id + "/0?"), std::string::npos);
  EXPECT_NE(log[2].path.find(s.session_id + "/1?"), std::string::npos);
  EXPECT_EQ(log[1].body_bytes, 10u);
}

TEST_F(XhttpSessionTest, DownloadStatusOtherThan200FailsTheSetUp) {
  auto o = node_options();
  o.download_status = 404;
  test::XhttpNode node(o);
  for (auto mode : {XhttpMode::PacketUp, XhttpMode::StreamUp, XhttpMode::StreamOne}) {
    auto result = rt_.run(connect(node.port(), session(), mode));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), XhttpError::session("下载通道状态码非 200: 404"));
  }
  // Stream-up sends its POST only after the GET's 200: no POST reached the node.
  for (const auto& r : node.requests()) EXPECT_EQ(r.method == "POST", r.path.find("/xh/?") == 0) << r.path;
}

TEST_F(XhttpSessionTest, StallingNodeLeavesTheLimitToTheCaller) {
  auto o = node_options();
  o.stall = true;
  test::XhttpNode node(o);
  std::size_t seen = 0;
  for (auto mode : {XhttpMode::PacketUp, XhttpMode::StreamOne}) {
    // The set-up has no limit of its own: it waits for the answer until the caller gives up,
    // and giving up drops the half-open session cleanly. The caller gives up once the node
    // holds the request (a fixed delay lost the race to a handshake on a loaded machine), and
    // a little after, so an answer the set-up wrongly stopped waiting for would have come.
    ++seen;
    const bool gave_up = rt_.run([&]() -> Task<bool> {
      const auto executor = co_await asio::this_coro::executor;
      auto give_up = [&]() -> Task<void> {
        asio::steady_timer pause(executor);
        for (int i = 0; node.requests().size() < seen && i < 2000; ++i) {
          pause.expires_after(std::chrono::milliseconds(5));
          co_await pause.async_wait(asio::use_awaitable);
        }
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
      };
      XhttpSession s = session();  // named: g++ 12 destroys temporaries in a co_await twice
      auto outcome = co_await (connect(node.port(), std::move(s), mode) || give_up());
      co_return outcome.index() == 1;
    }());
    EXPECT_TRUE(gave_up) << to_text(mode);
  }
  EXPECT_EQ(node.requests_once(2).size(), 2u);  // each request reached the node
}

TEST_F(XhttpSessionTest, UploadRefusedFailsWritesWhileReadsGoOn) {
  auto o = node_options();
  o.upload_status = 500;
  o.handler = [](test::JoinedStream& joined) {
    const std::string hello = "hello from the node";
    joined.write_all(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
    std::uint8_t sink[256];
    while (joined.read(sink, sizeof sink) > 0) {
    }
  };
  test::XhttpNode node(o);
  for (auto mode : {XhttpMode::PacketUp, XhttpMode::StreamUp}) {
    SCOPED_TRACE(to_text(mode));
    rt_.run([&]() -> Task<void> {
      auto stream = co_await open(node.port(), mode);
      if (!stream) co_return;
      auto& x = *stream;
      const std::uint8_t data[100] = {};
      // The first write and flush may pass before the answer arrives; one soon fails.
      std::optional<IoError> failed;
      for (int i = 0; i < 200 && !failed; ++i) {
        auto w = co_await x.write(data);
        if (!w) failed = w.error();
        else if (auto f = co_await x.flush(); !f) failed = f.error();
        if (!failed) {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      EXPECT_TRUE(failed);
      if (failed) {
        EXPECT_EQ(failed->text, "上传通道状态码非 200: 500");
      }
      // Every later write-side call fails the same way; reads are not affected.
      auto again = co_await x.write(data);
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().text, "上传通道状态码非 200: 500");
      }
      auto shut = co_await x.shutdown();
      EXPECT_FALSE(shut);
      EXPECT_EQ(co_await read_all(x, 19), "hello from the node");
    }());
  }
}

TEST_F(XhttpSessionTest, ShutdownClosesTheUploadAndReadsCarryOn) {
  test::XhttpNode node(node_options());
  for (auto mode : {XhttpMode::PacketUp, XhttpMode::StreamUp, XhttpMode::StreamOne}) {
    SCOPED_TRACE(to_text(mode));
    rt_.run([&]() -> Task<void> {
      auto stream = co_await open(node.port(), mode);
      if (!stream) co_return;
      auto& x = *stream;
      const std::uint8_t abc[3] = {'a', 'b', 'c'};
      EXPECT_TRUE(co_await x.write(abc));
      EXPECT_TRUE(co_await x.shutdown());
      EXPECT_TRUE(co_await x.shutdown());  // a second one completes at once
      auto w = co_await x.write(abc);
      EXPECT_FALSE(w);
      if (!w) {
        EXPECT_EQ(w.error().text, "上传通道已关闭");
      }
      // The echo ends the download once the upload ended (packet-up has no such end).
      EXPECT_EQ(co_await read_all(x, 3), "abc");
      if (mode == XhttpMode::PacketUp) co_return;
      std::uint8_t one[1];
      EXPECT_EQ(co_await x.read(one), std::size_t{0});
      EXPECT_EQ(co_await x.read(one), std::size_t{0});
    }());
  }
}

TEST_F(XhttpSessionTest, VanishingNodeFailsPendingOperationsAtOnce) {
  for (auto mode : {XhttpMode::PacketUp, XhttpMode::StreamUp, XhttpMode::StreamOne}) {
    SCOPED_TRACE(to_text(mode));
    test::XhttpNode node(node_options());
    rt_.run([&]() -> Task<void> {
      auto stream = co_await open(node.port(), mode);
      if (!stream) co_return;
      auto& x = *stream;
      // A read waits for data that never comes; the node vanishes under it.
      std::thread vanish([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        node.vanish();
      });
      std::uint8_t buffer[64];
      auto r = co_await x.read(buffer);
      vanish.join();
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().text.rfind("下载通道失败: ", 0), 0u) << r.error().text;
      }
      // Writes fail as well, packet-up's too, whose writes would otherwise only buffer.
      const std::uint8_t data[4] = {};
      EXPECT_FALSE(co_await x.write(data));
      EXPECT_FALSE(co_await x.flush());
    }());
  }
}

// Packet-up, whose writes would otherwise only buffer: the download and the upload of every
// mode fail alike once the connection under them is closed.
TEST_F(XhttpSessionTest, CloseFailsAPendingReadAndEveryLaterOperation) {
  test::XhttpNode node(node_options());
  rt_.run([&]() -> Task<void> {
    auto x = co_await open(node.port(), XhttpMode::PacketUp);
    if (!x) co_return;
    // The read waits for data that never comes; another task of the same thread closes the
    // stream under it.
    auto closer = [&]() -> Task<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      x->close();
    };
    std::uint8_t buffer[64];
    auto r = co_await (x->read(buffer) && closer());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text.rfind("下载通道失败: ", 0), 0u) << r.error().text;
    }
    const std::uint8_t data[4] = {};
    EXPECT_FALSE(co_await x->write(data));
    EXPECT_FALSE(co_await x->flush());
    EXPECT_FALSE(co_await x->read(buffer));
    x->close();  // a second close does nothing
  }());
}

TEST_F(XhttpSessionTest, OpensItsReceiveWindowsInTheFirstFlight) {
  test::XhttpNode node(node_options());
  rt_.run([&]() -> Task<void> {
    auto stream = co_await open(node.port(), XhttpMode::StreamOne);
    if (!stream) co_return;
    // The SETTINGS and the WINDOW_UPDATE left ahead of the request the node has answered.
    const auto windows = node.client_windows();
    EXPECT_EQ(windows.stream, static_cast<std::uint32_t>(kReceiveWindow));
    EXPECT_EQ(windows.connection, static_cast<std::uint64_t>(kReceiveWindow));
  }());
}

// A node that takes no upload: packet-up writes wait after a few packets instead of taking
// everything into memory, whether the bound on unsent bodies or the node's stream limit
// holds them up; a write given up on there and repeated sends its packet, number and bytes,
// once the node takes uploads again.
TEST_F(XhttpSessionTest, PacketUpWritesWaitWhileTheNodeTakesNoUpload) {
  constexpr std::size_t kPacket = 16384;
  struct Case {
    const char* what;
    std::uint32_t node_streams;
  };
  const Case cases[] = {{"unsent bodies", 100}, {"the node's stream limit", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = node_options();
    o.hold_uploads = true;
    o.max_concurrent_streams = c.node_streams;
    test::XhttpNode node(o);
    const auto s = session(R"({"scMaxEachPostBytes": {"from": 1, "to": 16384}})");
    const std::string payload = random_bytes(64 * kPacket);
    std::size_t accepted = 0;
    bool waited = false;
    std::size_t taken_before_waiting = 0;
    std::optional<std::string> echoed;
    rt_.run([&]() -> Task<void> {
      auto stream = co_await open(node.port(), XhttpMode::PacketUp, s);
      if (!stream) co_return;
      auto& x = *stream;
      auto write_piece = [&]() { return x.write(bytes_of(payload).subspan(accepted, kPacket)); };
      while (accepted < payload.size() && !waited) {
        auto write = write_piece();
        auto w = co_await test::within(std::move(write), kWaits);
        if (!w) {
          waited = true;
          taken_before_waiting = accepted;
        } else if (!*w) {
          ADD_FAILURE() << w->error().text;
          co_return;
        } else {
          accepted += kPacket;
        }
      }
      node.release_uploads();
      while (accepted < payload.size()) {
        auto w = co_await write_piece();
        if (!w) co_return;
        accepted += kPacket;
      }
      EXPECT_TRUE(co_await x.flush());
      auto read = read_all(x, payload.size());
      echoed = co_await test::within(std::move(read), kHangGuard);
    }());
    EXPECT_TRUE(waited);
    // The few unsent bodies, the packets the node's first windows let out, the one cut.
    EXPECT_LE(taken_before_waiting, 12 * kPacket);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->size(), payload.size());
    EXPECT_TRUE(*echoed == payload);
  }
}

TEST_F(XhttpSessionTest, PacketBodyIsFreedOnceItsEndIsOut) {
  auto o = node_options();
  o.hold_uploads = true;  // the node answers no POST: the stream stays open
  test::XhttpNode node(o);
  const auto s = session();
  std::shared_ptr<H2Connection> connection;
  rt_.run([&]() -> Task<void> {
    Outbound outbound;
    outbound.address = "127.0.0.1";
    outbound.port = node.port();
    outbound.tls = TlsSettings{"localhost", {}, std::nullopt};
    auto tls = co_await transport::tls_connect(outbound);
    if (!tls) co_return ADD_FAILURE();
    auto opened = co_await H2Connection::open(std::move(tls->stream));
    if (!opened) co_return ADD_FAILURE();
    connection = *opened;
    auto head = build_xhttp_request(s, "POST", packet_url(s, 0));
    if (!head) co_return ADD_FAILURE();
    auto post = connection->submit(*head, H2Connection::Body::Whole, Bytes(40000, 7));
    if (!post) co_return ADD_FAILURE();
    EXPECT_TRUE(co_await connection->body_sent(**post));
    EXPECT_FALSE((*post)->closed);
    EXPECT_TRUE((*post)->body.empty());
    EXPECT_EQ((*post)->owned.capacity(), 0u);
  }());
  // The node has it all while the stream is still open.
  const auto log = node.requests_once(1);
  ASSERT_EQ(log.size(), 1u);
  for (int i = 0; i < 1000 && !node.requests()[0].body_complete; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(node.requests()[0].body_bytes, 40000u);
  EXPECT_TRUE(node.requests()[0].body_complete);
  rt_.run([&]() -> Task<void> {
    connection->close("done");
    co_return;
  }());
}

// Packet-up and stream-up hold the GET open beside a POST: a node allowing one stream at a
// time would leave them waiting for ever.
TEST_F(XhttpSessionTest, NodeAllowingOneStreamIsRefusedWhereAPostRunsBesideTheDownload) {
  auto o = node_options();
  o.max_concurrent_streams = 1;
  test::XhttpNode node(o);
  for (auto mode : {XhttpMode::PacketUp, XhttpMode::StreamUp}) {
    SCOPED_TRACE(to_text(mode));
    auto result = rt_.run([&]() -> Task<std::optional<std::expected<std::unique_ptr<XhttpStream>, XhttpError>>> {
      auto set_up = connect(node.port(), session(), mode);
      co_return co_await test::within(std::move(set_up), kHangGuard);
    }());
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), XhttpError::session(fmt::format(
                                   "节点只允许 1 个并发流（SETTINGS_MAX_CONCURRENT_STREAMS），{} 模式至少需要 2 个",
                                   to_text(mode))));
  }
  // Stream-one needs no second stream.
  rt_.run([&]() -> Task<void> {
    auto stream = co_await open(node.port(), XhttpMode::StreamOne);
    if (!stream) co_return;
    const std::uint8_t abc[3] = {'a', 'b', 'c'};
    EXPECT_TRUE(co_await stream->write(abc));
    EXPECT_TRUE(co_await stream->shutdown());
    EXPECT_EQ(co_await read_all(*stream), "abc");
  }());
}

// A write given up on while it waits for the node's window is repeated with the same bytes,
// as the VLESS layer above repeats it: the bytes already out are not sent again.
TEST_F(XhttpSessionTest, StreamWriteGivenUpOnAndRepeatedCarriesOn) {
  for (auto mode : {XhttpMode::StreamUp, XhttpMode::StreamOne}) {
    SCOPED_TRACE(to_text(mode));
    auto o = node_options();
    o.hold_uploads = true;
    test::XhttpNode node(o);
    const std::string payload = random_bytes(256 * 1024);
    std::optional<std::string> echoed;
    rt_.run([&]() -> Task<void> {
      auto stream = co_await open(node.port(), mode);
      if (!stream) co_return;
      auto& x = *stream;
      // The node's first windows let 64 KiB out; the rest waits.
      auto first = x.write(bytes_of(payload));
      EXPECT_FALSE(co_await test::within(std::move(first), kWaits));
      node.release_uploads();
      EXPECT_EQ(co_await x.write(bytes_of(payload)), payload.size());
      EXPECT_TRUE(co_await x.shutdown());
      auto read = read_all(x);
      echoed = co_await test::within(std::move(read), kHangGuard);
    }());
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->size(), payload.size());
    EXPECT_TRUE(*echoed == payload);
  }
}

TEST_F(XhttpSessionTest, ReadBufferIsTakenOncePerConnection) {
  constexpr std::size_t kDownload = 16u << 20;
  auto o = node_options();
  o.handler = [](test::JoinedStream& joined) {
    const std::vector<std::uint8_t> block(256 << 10, 0x5A);
    for (std::size_t sent = 0; sent < kDownload; sent += block.size()) {
      if (!joined.write_all(block.data(), block.size())) return;
    }
  };
  test::XhttpNode node(o);
  std::size_t got = 0;
  test::thread_allocations::Count taken;
  rt_.run([&]() -> Task<void> {
    test::thread_allocations::start(H2Connection::kReadBuffer);
    if (auto stream = co_await open(node.port(), XhttpMode::StreamOne)) {
      std::vector<std::uint8_t> buffer(16384);
      for (;;) {
        auto n = co_await stream->read(buffer);
        if (!n || *n == 0) break;
        got += *n;
      }
    }
    taken = test::thread_allocations::stop();
  }());
  EXPECT_EQ(got, kDownload);
  EXPECT_EQ(taken.of_watched_size, 1u);
}

// nghttp2 reads a write's bytes where the caller holds them: a write the node's window holds
// up makes the session take no copy of them.
TEST_F(XhttpSessionTest, StreamWriteHeldUpByTheNodeTakesNoCopyOfItsBytes) {
  auto o = node_options();
  o.hold_uploads = true;
  test::XhttpNode node(o);
  const std::string payload = random_bytes(8u << 20);
  std::optional<std::size_t> taken;
  rt_.run([&]() -> Task<void> {
    auto stream = co_await open(node.port(), XhttpMode::StreamUp);
    if (!stream) co_return;
    test::thread_allocations::start();
    auto look = [&]() -> Task<void> {
      asio::steady_timer wait(co_await asio::this_coro::executor, kWaits);
      co_await wait.async_wait(asio::use_awaitable);
      taken = test::thread_allocations::so_far().bytes;
    };
    auto write = stream->write(bytes_of(payload));
    co_await (std::move(write) || look());
    test::thread_allocations::stop();
  }());
  ASSERT_TRUE(taken);
  EXPECT_LT(*taken, payload.size() / 8);
}

}  // namespace
}  // namespace qm::xhttp
