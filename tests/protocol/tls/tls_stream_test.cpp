// The record layer on a socket against a scripted server: the handshake phase's record
// reads, and TlsStream with truncations, oversized records, odd types and alerts, split
// post-handshake messages, KeyUpdates, and the records a write produces.

#include "protocol/tls/tls_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/connector/transport_tls.hpp"
#include "protocol/tls/handshake.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"
#include "support/tls/fault_server.hpp"

namespace qm::tls {
namespace {

using test::FaultConnection;
using test::FaultServer;

Task<std::expected<HandshakeResult, TlsError>> connect(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  const auto policy = CertPolicy::insecure("localhost");
  co_return co_await tls_handshake(std::move(socket), chrome_template(), "localhost", policy);
}

// The handshake's result, or none after recording the failure.
Task<std::optional<HandshakeResult>> connect_or_fail(std::uint16_t port) {
  auto r = co_await connect(port);
  if (!r) {
    ADD_FAILURE() << r.error().display();
    co_return std::nullopt;
  }
  co_return std::move(*r);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Waits until the server has said how many bytes it sends (`total`, set from its thread) and
// they all lie unread in the socket, so one read meets all of them.
Task<void> until_received(asio::ip::tcp::socket& socket, const std::atomic<std::size_t>& total) {
  std::error_code ec;
  while ((total.load() == 0 || socket.available(ec) < total.load()) && !ec) {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Waits for the client to close, so the script's socket outlives the client's reads.
void until_closed(FaultConnection& c) {
  while (!c.read_raw_record().empty()) {
  }
}

class Record : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempFolder();
    pki_ = new test::TestPki(dir_->path());
    identity_ = &pki_->identity(test::KeyKind::EcdsaP256);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static test::TempFolder* dir_;
  static test::TestPki* pki_;
  static const test::TestIdentity* identity_;
  test::Runtime rt_;
};
test::TempFolder* Record::dir_ = nullptr;
test::TestPki* Record::pki_ = nullptr;
const test::TestIdentity* Record::identity_ = nullptr;

// An unprotected record of that type with `length` zero bytes.
Bytes plaintext_record(std::uint8_t type, std::size_t length) {
  Bytes record = {type, 0x03, 0x03, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  record.resize(record.size() + length);
  return record;
}

// The largest NewSessionTicket RFC 8446, 4.6.1 allows: every length field at its maximum.
Bytes largest_ticket() {
  Bytes body = {0, 0, 0x1c, 0x20, 1, 2, 3, 4, 255};
  body.resize(body.size() + 255, 7);
  body.insert(body.end(), {0xff, 0xff});
  body.resize(body.size() + 65535, 8);
  body.insert(body.end(), {0xff, 0xfe});
  body.resize(body.size() + 65534, 0);
  EXPECT_EQ(body.size(), kMaxPostHandshakeMessage);
  Bytes message = {4, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
                   static_cast<std::uint8_t>(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

TEST_F(Record, HandshakePhaseFaults) {
  struct Case {
    const char* what;
    Bytes reply;  // sent after the ClientHello arrives, then the server closes
    TlsError error;
    ConnectError classified;
  };
  const Case cases[] = {
      {"close after the ClientHello", {}, TlsError::record("连接在对端关闭前未完成握手"), ConnectError::Handshake},
      {"truncated inside a record", {0x16, 0x03, 0x03, 0x00, 0x50, 0x02, 0x00},
       TlsError::record("连接在对端关闭前未完成握手"), ConnectError::Handshake},
      {"truncated inside a header", {0x16, 0x03}, TlsError::record("连接在对端关闭前未完成握手"),
       ConnectError::Handshake},
      {"oversized record", {0x16, 0x03, 0x03, 0x41, 0x01}, TlsError::record("记录超长: 16641"),
       ConnectError::Handshake},
      {"plaintext record of more than 2^14 bytes", plaintext_record(0x16, 16385),
       TlsError::record("记录明文超长: 16385"), ConnectError::Handshake},
      {"application data first", {0x17, 0x03, 0x03, 0x00, 0x01, 0x00},
       TlsError::handshake("期望 ServerHello，收到类型 23"), ConnectError::Handshake},
      {"alert", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}, TlsError::handshake("服务端告警: level=2 desc=40"),
       ConnectError::Handshake},
      {"one-byte alert", {0x15, 0x03, 0x03, 0x00, 0x01, 0x02}, TlsError::handshake("空告警记录"),
       ConnectError::Handshake},
  };
  for (const auto& c : cases) {
    FaultServer server([&](FaultConnection& conn) {
      EXPECT_FALSE(conn.read_raw_record().empty());
      conn.send(c.reply);
      conn.close();
    });
    auto r = rt_.run(connect(server.port()));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().display();
    EXPECT_EQ(transport::classify_tls_error(r.error()), c.classified) << c.what;
  }
  // A socket error is what the connector counts as an unreachable node; it is told by the
  // flag the record layer sets, not by words in a text.
  EXPECT_EQ(transport::classify_tls_error(TlsError::io("Connection reset by peer")),
            ConnectError::Unreachable);
  EXPECT_EQ(transport::classify_tls_error(TlsError::record("IO 错误: Connection reset by peer")),
            ConnectError::Handshake);
  EXPECT_EQ(transport::classify_tls_error(TlsError::cert("IO 错误")), ConnectError::Handshake);
}

TEST_F(Record, AnIpLiteralServerNameSendsNothing) {
  std::size_t bytes_seen = 1;
  {
    FaultServer server([&](FaultConnection& conn) { bytes_seen = conn.read_raw_record().size(); });
    auto r = rt_.run([&]() -> Task<std::expected<HandshakeResult, TlsError>> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
      const auto policy = CertPolicy::verify("127.0.0.1");
      co_return co_await tls_handshake(std::move(socket), chrome_template(), "127.0.0.1", policy);
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TlsError::handshake("SNI 必须为非空域名"));
  }
  EXPECT_EQ(bytes_seen, 0u);
}

// Reads until end of stream or error: the bytes and how it ended.
struct ReadOutcome {
  std::string data;
  std::optional<std::string> error;  // none: end of stream
};

Task<ReadOutcome> read_all(TlsStream& stream, std::size_t chunk = 4096) {
  ReadOutcome out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    auto n = co_await stream.read(buf);
    if (!n) {
      out.error = n.error().text;
      co_return out;
    }
    if (*n == 0) co_return out;
    out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST_F(Record, StreamReadFaults) {
  using Script = std::function<void(FaultConnection&)>;
  const Bytes big(16384, 'x');
  struct Case {
    const char* what;
    Script script;
    std::string data;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"close at a record boundary",
       [](FaultConnection& c) {
         c.send_sealed(23, bytes_of("hello"));
         c.close();
       },
       "hello", std::nullopt},
      {"close after three header bytes",
       [](FaultConnection& c) {
         c.send(Bytes{0x17, 0x03, 0x03});
         c.close();
       },
       "", "记录层错误: 连接在对端关闭前被截断"},
      {"oversized record",
       [](FaultConnection& c) {
         c.send(Bytes{0x17, 0x03, 0x03, 0x41, 0x01});
         until_closed(c);
       },
       "", "记录层错误: 记录超长: 16641"},
      {"largest record accepted",
       [](FaultConnection& c) {
         // 16384 content bytes with 239 bytes of padding: a body of exactly 16640.
         const Bytes record = c.seal(23, Bytes(16384, 'y'), 239);
         EXPECT_EQ(record.size(), 5u + 16640u);
         c.send(record);
         c.send_sealed(23, bytes_of("z"));
         c.close();
       },
       std::string(16384, 'y') + "z", std::nullopt},
      {"unprotected alert", 
       [](FaultConnection& c) {
         c.send(Bytes{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28});
         until_closed(c);
       },
       "", "记录层错误: 记录解密失败（tag 不匹配）"},
      {"fatal alert",
       [](FaultConnection& c) {
         c.send_sealed(21, Bytes{2, 40});
         until_closed(c);
       },
       "", "TLS 告警: level=2 desc=40"},
      {"one-byte alert",
       [](FaultConnection& c) {
         c.send_sealed(21, Bytes{2});
         until_closed(c);
       },
       "", "TLS 告警: level=2 desc=0"},
      {"unknown inner type",
       [](FaultConnection& c) {
         c.send_sealed(99, Bytes{1});
         until_closed(c);
       },
       "", "加密期非预期记录 99"},
      {"handshake message other than a ticket",
       [](FaultConnection& c) {
         c.send_sealed(22, Bytes{13, 0, 0, 0});
         until_closed(c);
       },
       "", "握手后非预期消息 13"},
      {"post-handshake message beyond the bound",
       [](FaultConnection& c) {
         c.send_sealed(22, Bytes{4, 0x02, 0x01, 0x0a});
         until_closed(c);
       },
       "", "握手后消息超长: 131338"},
      {"the largest legal ticket, over nine records",
       [](FaultConnection& c) {
         const Bytes ticket = largest_ticket();
         for (const auto piece : split_chunks(ticket, kMaxRecordContent)) c.send_sealed(22, piece);
         c.send_sealed(23, bytes_of("after the ticket"));
         c.close();
       },
       "after the ticket", std::nullopt},
      {"content of more than 2^14 bytes",
       [](FaultConnection& c) {
         c.send(c.seal(23, Bytes(16385, 'y'), 0));
         until_closed(c);
       },
       "", "记录层错误: 记录明文超长: 16385"},
      {"KeyUpdate with data behind it in the record",
       [](FaultConnection& c) {
         c.send_sealed(22, Bytes{24, 0, 0, 1, 0, 4, 0, 0, 0});
         until_closed(c);
       },
       "", "KeyUpdate 未对齐记录边界"},
      {"KeyUpdate with a bad request byte",
       [](FaultConnection& c) {
         c.send_sealed(22, Bytes{24, 0, 0, 1, 2});
         until_closed(c);
       },
       "", "KeyUpdate 内容非法"},
      {"close_notify, ignored types and tickets split across records",
       [](FaultConnection& c) {
         c.send_sealed(20, Bytes{1});
         c.send_sealed(23, {});
         // One ticket split over three records, a second whole one, a header split in two.
         const Bytes ticket = {4, 0, 0, 6, 1, 2, 3, 4, 5, 6};
         c.send_sealed(22, std::span(ticket).first(2));
         c.send_sealed(22, std::span(ticket).subspan(2, 5));
         c.send_sealed(22, std::span(ticket).subspan(7));
         c.send_sealed(22, Bytes{4, 0, 0, 1, 9, 4, 0});
         c.send_sealed(22, Bytes{0, 0});
         c.send_sealed(23, bytes_of("after tickets"));
         c.send_sealed(21, Bytes{1, 0});
         until_closed(c);
       },
       "after tickets", std::nullopt},
  };
  for (const auto& c : cases) {
    FaultServer server([&](FaultConnection& conn) {
      ASSERT_TRUE(conn.accept_tls(*identity_));
      c.script(conn);
    });
    auto outcome = rt_.run([&]() -> Task<ReadOutcome> {
      auto r = co_await connect(server.port());
      if (!r) co_return ReadOutcome{"", "handshake: " + r.error().display()};
      auto out = co_await read_all(*r->stream);
      if (!out.error) {
        // End of stream stays: every later read says so too.
        auto again = co_await r->stream->read(std::span<std::uint8_t>());
        if (!again || *again != 0) out.error = "end of stream did not stay";
      }
      co_return out;
    }());
    EXPECT_EQ(outcome.data, c.data) << c.what;
    EXPECT_EQ(outcome.error, c.error) << c.what;
  }
}

// A caller's buffer that holds the whole record takes another path: the same limit.
TEST_F(Record, ContentOfMoreThanTwoToTheFourteenIsRefusedIntoALargeBuffer) {
  FaultServer server([&](FaultConnection& conn) {
    ASSERT_TRUE(conn.accept_tls(*identity_));
    conn.send(conn.seal(23, Bytes(16385, 'y'), 0));
    until_closed(conn);
  });
  auto outcome = rt_.run([&]() -> Task<ReadOutcome> {
    auto r = co_await connect(server.port());
    if (!r) co_return ReadOutcome{"", "handshake: " + r.error().display()};
    co_return co_await read_all(*r->stream, 32768);
  }());
  EXPECT_EQ(outcome.data, "");
  EXPECT_EQ(outcome.error, "记录层错误: 记录明文超长: 16385");
}

TEST_F(Record, TruncatedBodyPrintsTheDiagnosticLine) {
  for (bool debug : {false, true}) {
    if (debug) {
      ::setenv("QUILLMARTEN_TLS_DEBUG", "1", 1);
    } else {
      ::unsetenv("QUILLMARTEN_TLS_DEBUG");
    }
    FaultServer server([&](FaultConnection& conn) {
      ASSERT_TRUE(conn.accept_tls(*identity_));
      const Bytes record = conn.seal(23, Bytes(16384, 'x'));
      ASSERT_EQ(record.size(), 5u + 16401u);
      conn.send(std::span(record).first(5 + 1000));
      conn.close();
    });
    testing::internal::CaptureStderr();
    auto outcome = rt_.run([&]() -> Task<ReadOutcome> {
      auto r = co_await connect(server.port());
      if (!r) co_return ReadOutcome{"", "handshake: " + r.error().display()};
      co_return co_await read_all(*r->stream);
    }());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.error, "记录层错误: 连接在对端关闭前被截断");
    EXPECT_EQ(err, debug ? "TRUNC: hdr=[17, 03, 03, 40, 11] hdr_pos=5 body_len=1000 body_parsed_len=16401\n" : "");
  }
  ::unsetenv("QUILLMARTEN_TLS_DEBUG");
}

TEST_F(Record, RecordsAlreadyReceivedAreHandedOverTogetherAsFarAsTheyFit) {
  // Three records of 10 bytes and a KeyUpdate between them, in one send; the client reads
  // only once all of it has arrived.
  std::atomic<std::size_t> total{0};
  FaultServer server([&](FaultConnection& conn) {
    ASSERT_TRUE(conn.accept_tls(*identity_));
    static constexpr std::uint8_t kKeyUpdate[] = {24, 0, 0, 1, 0};
    Bytes wire = conn.seal(23, bytes_of("0123456789"));
    const Bytes update = conn.seal(22, kKeyUpdate);
    wire.insert(wire.end(), update.begin(), update.end());
    conn.update_write_keys();
    for (std::string_view part : {"abcdefghij", "ABCDEFGHIJ"}) {
      const Bytes record = conn.seal(23, bytes_of(part));
      wire.insert(wire.end(), record.begin(), record.end());
    }
    total.store(wire.size());
    conn.send(wire);
    until_closed(conn);
  });
  rt_.run([&]() -> Task<void> {
    auto r = co_await connect_or_fail(server.port());
    if (!r) co_return;
    auto& socket = r->stream->socket();
    co_await until_received(socket, total);
    std::array<std::uint8_t, 25> buffer{};
    auto first = co_await r->stream->read(buffer);
    EXPECT_TRUE(first);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(first.value_or(0))),
              "0123456789abcdefghij");  // the third record does not fit and waits
    auto second = co_await r->stream->read(buffer);
    EXPECT_TRUE(second);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(second.value_or(0))),
              "ABCDEFGHIJ");
  }());
}

// For a peer that stops sealing after some record: with the bound on, each read stops at a
// record's end, and releasing the read side hands over the rest of the current record and
// every byte received behind it, unopened; the socket then carries the peer's own bytes to its
// FIN.
TEST_F(Record, OneRecordPerReadThenTheReadSideReleased) {
  const std::string raw = "\x17\x03\x03\x00\x03not ours";
  std::atomic<std::size_t> total{0};
  FaultServer server([&](FaultConnection& conn) {
    ASSERT_TRUE(conn.accept_tls(*identity_));
    Bytes wire = conn.seal(23, bytes_of("0123456789"));
    const Bytes second = conn.seal(23, bytes_of("abcdefghij"));
    wire.insert(wire.end(), second.begin(), second.end());
    wire.insert(wire.end(), raw.begin(), raw.end());
    total = wire.size();
    conn.send(wire);
    conn.close();
  });
  rt_.run([&]() -> Task<void> {
    auto r = co_await connect_or_fail(server.port());
    if (!r) co_return;
    auto& socket = r->stream->socket();
    co_await until_received(socket, total);
    r->stream->set_one_record_per_read(true);
    std::array<std::uint8_t, 25> buffer{};
    auto first = co_await r->stream->read(buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(first.value_or(0))),
              "0123456789");  // the second record would fit, but is another record
    auto part = co_await r->stream->read(std::span(buffer).first(4));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(part.value_or(0))), "abcd");
    const Bytes rest = r->stream->release_read_side();
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "efghij" + raw);
    auto [end, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(n, 0u);
  }());
}

TEST_F(Record, SmallReadsDrainOneRecord) {
  std::string sent(100, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  FaultServer server([&](FaultConnection& conn) {
    ASSERT_TRUE(conn.accept_tls(*identity_));
    conn.send_sealed(23, bytes_of(sent));
    until_closed(conn);
  });
  rt_.run([&]() -> Task<void> {
    auto r = co_await connect_or_fail(server.port());
    if (!r) co_return;
    std::string got;
    std::array<std::uint8_t, 10> buf;
    for (int i = 0; i < 10; ++i) {
      auto n = co_await r->stream->read(buf);
      EXPECT_EQ(n.value_or(0), 10u);
      got.append(reinterpret_cast<const char*>(buf.data()), 10);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(r->stream->read_sequence(), 1u);
  }());
}

TEST_F(Record, WritesAreSplitIntoFullRecordsAndShutdownSendsOneCloseNotify) {
  std::vector<std::size_t> bodies;
  std::string received;
  Bytes close_record;
  bool clean_end = false;
  {  // the server thread is joined before its findings are read
    FaultServer server([&](FaultConnection& conn) {
      ASSERT_TRUE(conn.accept_tls(*identity_));
      // The raw records of the 40000-byte write, then of the empty write.
      for (int i = 0; i < 4; ++i) {
        const Bytes record = conn.read_raw_record();
        bodies.push_back(record.size() - 5);
      }
      close_record = conn.read_raw_record();
      clean_end = conn.read_raw_record().empty();
    });
    rt_.run([&]() -> Task<void> {
      auto r = co_await connect_or_fail(server.port());
      if (!r) co_return;
      TlsStream& s = *r->stream;
      const Bytes data(40000, 7);
      EXPECT_EQ((co_await s.write(data)).value_or(0), 40000u);
      EXPECT_EQ(s.write_sequence(), 3u);
      EXPECT_EQ((co_await s.write({})).value_or(1), 0u);
      EXPECT_TRUE((co_await s.flush()).has_value());
      EXPECT_TRUE((co_await s.shutdown()).has_value());
      EXPECT_TRUE((co_await s.shutdown()).has_value());
      EXPECT_EQ(s.write_sequence(), 5u);
    }());
  }
  EXPECT_EQ(bodies, (std::vector<std::size_t>{16401, 16401, 7249, 17}));
  ASSERT_EQ(close_record.size(), 5u + 19u);
  EXPECT_EQ(Bytes(close_record.begin(), close_record.begin() + 5), (Bytes{0x17, 0x03, 0x03, 0x00, 0x13}));
  EXPECT_TRUE(clean_end);
}

TEST_F(Record, AfterThePeersCloseNotifyShutdownSendsNoAlert) {
  bool clean_end = false;
  {  // the server thread is joined before its findings are read
    FaultServer server([&](FaultConnection& conn) {
      ASSERT_TRUE(conn.accept_tls(*identity_));
      conn.send_sealed(21, Bytes{1, 0});
      clean_end = conn.read_raw_record().empty();
    });
    rt_.run([&]() -> Task<void> {
      auto r = co_await connect_or_fail(server.port());
      if (!r) co_return;
      std::array<std::uint8_t, 16> buf;
      EXPECT_EQ((co_await r->stream->read(buf)).value_or(1), 0u);
      EXPECT_TRUE((co_await r->stream->shutdown()).has_value());
    }());
  }
  EXPECT_TRUE(clean_end);
}

TEST_F(Record, SplitKeyUpdateIsFollowedAndAnswered) {
  std::string received;
  {  // the server thread is joined before its findings are read
    FaultServer server([&](FaultConnection& conn) {
      ASSERT_TRUE(conn.accept_tls(*identity_, "TLS_AES_256_GCM_SHA384"));
      // KeyUpdate(update_requested) split over two records, then data under the next key.
      const Bytes key_update = {24, 0, 0, 1, 1};
      conn.send_sealed(22, std::span(key_update).first(3));
      conn.send_sealed(22, std::span(key_update).subspan(3));
      conn.update_write_keys();
      conn.send_sealed(23, bytes_of("new keys"));
      // libssl reads the client's own KeyUpdate, then its data under the client's next key.
      received = conn.tls_read();
      until_closed(conn);
    });
    rt_.run([&]() -> Task<void> {
      auto r = co_await connect_or_fail(server.port());
      if (!r) co_return;
      std::array<std::uint8_t, 64> buf;
      auto n = co_await r->stream->read(buf);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), n.value_or(0)), "new keys");
      const auto before = r->stream->write_sequence();
      EXPECT_TRUE((co_await r->stream->write(bytes_of("answer"))).has_value());
      // The reply's KeyUpdate went out under the old key; the data starts the new one at 0.
      EXPECT_EQ(r->stream->write_sequence(), 1u);
      EXPECT_EQ(before, 0u);
    }());
  }
  EXPECT_EQ(received, "answer");
}

TEST_F(Record, ReadAndWriteRunAtTheSameTime) {
  constexpr std::size_t kTotal = 8 << 20;
  FaultServer server([&](FaultConnection& conn) {
    ASSERT_TRUE(conn.accept_tls(*identity_));
    // Echo everything back until the client ends its side.
    for (;;) {
      const std::string got = conn.tls_read();
      if (got.empty()) break;
      if (!conn.tls_write(bytes_of(got))) break;
    }
  });
  rt_.run([&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await connect_or_fail(server.port());
    if (!r) co_return;
    TlsStream& s = *r->stream;
    auto writer = [&]() -> Task<std::size_t> {
      std::vector<std::uint8_t> chunk(65536);
      std::size_t sent = 0;
      while (sent < kTotal) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) * 31);
        auto n = co_await s.write(chunk);
        if (!n) co_return sent;
        sent += *n;
      }
      co_return sent;
    };
    auto reader = [&]() -> Task<std::size_t> {
      std::vector<std::uint8_t> buf(40000);
      std::size_t got = 0;
      while (got < kTotal) {
        auto n = co_await s.read(buf);
        if (!n || *n == 0) co_return got;
        for (std::size_t i = 0; i < *n; ++i) {
          if (buf[i] != static_cast<std::uint8_t>((got + i) * 31)) co_return got + i;
        }
        got += *n;
      }
      co_return got;
    };
    auto [sent, received] = co_await (writer() && reader());
    EXPECT_EQ(sent, kTotal);
    EXPECT_EQ(received, kTotal);
    EXPECT_TRUE((co_await s.shutdown()).has_value());
  }());
}

TEST_F(Record, CloseEndsAPendingReadWithoutACloseNotify) {
  bool nothing_sent = false;
  {  // the server thread is joined before its findings are read
    FaultServer server([&](FaultConnection& conn) {
      ASSERT_TRUE(conn.accept_tls(*identity_));
      // Silent, so the client's read waits; then the connection ends with no record at all.
      nothing_sent = conn.read_raw_record().empty();
    });
    rt_.run([&]() -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await connect_or_fail(server.port());
      if (!r) co_return;
      TlsStream& s = *r->stream;
      auto closer = [&]() -> Task<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        s.close();
      };
      std::array<std::uint8_t, 16> buf;
      auto read = co_await (s.read(buf) && closer());
      EXPECT_FALSE(read);
      EXPECT_FALSE(co_await s.write(bytes_of("late")));
      s.close();  // a second close does nothing
    }());
  }
  EXPECT_TRUE(nothing_sent);
}

TEST_F(Record, AnAbandonedWriteIsFinishedByTheNextOne) {
  // More than the socket buffers of both ends can hold, so the write cannot finish while
  // the server is not reading.
  constexpr std::size_t kFirst = 64 << 20;
  std::atomic<bool> start_reading{false};
  std::size_t received = 0;
  {
    FaultServer server([&](FaultConnection& conn) {
      ASSERT_TRUE(conn.accept_tls(*identity_));
      while (!start_reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (;;) {
        const std::string got = conn.tls_read();
        if (got.empty()) break;
        received += got.size();
      }
    });
    rt_.run([&]() -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await connect_or_fail(server.port());
      if (!r) co_return;
      TlsStream& s = *r->stream;
      const Bytes first(kFirst, 1);
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      auto raced = co_await (s.write(first) || timer.async_wait(asio::use_awaitable));
      EXPECT_EQ(raced.index(), 1u);  // the write was abandoned part-way
      start_reading.store(true);
      // The next write, whatever it carries, finishes the earlier one and reports its length.
      auto n = co_await s.write(bytes_of("not sent"));
      EXPECT_EQ(n.value_or(0), kFirst);
      EXPECT_TRUE((co_await s.shutdown()).has_value());
    }());
  }
  EXPECT_EQ(received, kFirst);
}

}  // namespace
}  // namespace qm::tls
