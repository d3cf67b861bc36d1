#include "support/http_test_server.hpp"

#include "core/ports/ports.hpp"
#include "support/tls_pins.hpp"

#include <charconv>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace qm::test {

namespace {

using asio::ip::tcp;

// An io_context on its own thread with a listening socket on 127.0.0.1.
class LoopbackThread {
 public:
  // Port 0 lets the system choose a free port. The acceptor listens as soon as it is constructed,
  // so port() is valid and clients can connect even before start().
  LoopbackThread() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~LoopbackThread() { stop(); }
  void start() {
    // run() returns once there is no work, so the accept loop must be spawned before start() or
    // the thread would end at once.
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    // Makes a second call harmless: the owner's destructor stops the loop first, and this class's
    // destructor calls stop() again.
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  tcp::acceptor& acceptor() { return acceptor_; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct RequestHead {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Parses a request head (through the blank line) read into `text`.
RequestHead parse_head(std::string_view text) {
  RequestHead head;
  const auto line_end = text.find("\r\n");
  const std::string_view request_line = text.substr(0, line_end);
  const auto first = request_line.find(' ');
  const auto second = request_line.find(' ', first + 1);
  head.method = std::string(request_line.substr(0, first));
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
  // "/a".
  head.target = std::string(request_line.substr(first + 1, second - first - 1));
  std::size_t at = line_end + 2;
  while (at < text.size()) {
    const auto end = text.find("\r\n", at);
    // An empty line, where the next line break is right at the start, ends the headers.
    if (end == std::string_view::npos || end == at) break;
    const std::string_view line = text.substr(at, end - at);
    const auto colon = line.find(':');
    // A line without a colon becomes a name with an empty value. Leading spaces of the value are
    // dropped; trailing ones and the case of the name are kept.
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    at = end + 2;
  }
  return head;
}

std::string render(const TestReply& reply) {
  // Raw text goes out exactly as given, ignoring status, headers and body, so a test can send a
  // malformed response.
  if (!reply.raw.empty()) return reply.raw;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // The length always comes from the body, which lets the client find the end of the reply on a
  // connection that stays open.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
  return out;
}

template <class Stream>
asio::awaitable<void> wait_forever(Stream& stream) {
  // Suspends only this coroutine, so the thread keeps serving other connections. The client
  // leaving does not wake it.
  asio::steady_timer never(stream.get_executor(), asio::steady_timer::duration::max());
  co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  const auto value = header_value(headers, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// ---- HttpTestServer ----

struct HttpTestServer::State {
  // Runs on the loop's thread without the mutex held, so a handler sharing data with the test must
  // do its own locking.
  Handler handler;
  bool tls = false;
  std::optional<asio::ssl::context> ssl;
  LoopbackThread loop;
  mutable std::mutex mutex;
  std::vector<ReceivedRequest> requests;

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Lives across requests because a read may go past the blank line: the surplus is the start of
    // the body or of the next request.
    std::string buffer;
    for (;;) {
      const std::size_t head_end = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                                   asio::use_awaitable);
      RequestHead head = parse_head(std::string_view(buffer).substr(0, head_end));
      buffer.erase(0, head_end);
      ReceivedRequest request{std::move(head.method), std::move(head.target), std::move(head.headers), {}};
      // Stays 0 when the header is missing or not a number, which gives an empty body.
      std::size_t length = 0;
      if (auto value = request.header("content-length")) std::from_chars(value->data(), value->data() + value->size(), length);
      if (buffer.size() < length) {
        // Reads just the missing part: for a length of 10 with 4 bytes already buffered, exactly 6
        // more.
        co_await asio::async_read(stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()),
                                  asio::use_awaitable);
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      const TestReply reply = handler(request);
      // Worked out before the request is moved into the record below. A raw reply also closes the
      // connection, since it may carry no length that marks its end.
      const bool close = request.header("connection") == std::optional<std::string>("close") || !reply.raw.empty();
      {
        // Recording comes before the reply, so a client that has its response will find the
        // request in requests(), and a hanging request is visible too. The lock is released before
        // the next co_await.
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
      }
      if (reply.hang) co_await wait_forever(stream);
      co_await asio::async_write(stream, asio::buffer(render(reply)), asio::use_awaitable);
      if (close) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    try {
      if (tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(stream);
        // Reached only when serve returns after a closing reply; a client that disconnects ends
        // serve with an exception instead. The TLS shutdown tells the client that the data ended
        // on purpose and was not cut off.
        co_await stream.async_shutdown(asio::use_awaitable);
      } else {
        co_await serve(socket);
      }
    } catch (const std::exception&) {
      // The client went away or refused our certificate; either ends the connection.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await loop.acceptor().async_accept(asio::use_awaitable);
      asio::co_spawn(loop.io(), connection(std::move(socket)), asio::detached);
    }
  }
};

HttpTestServer::HttpTestServer(Handler handler, const TestIdentity* tls) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  if (tls) {
    state_->tls = true;
    state_->ssl.emplace(asio::ssl::context::tls_server);
    if (!tls_pins::pin(state_->ssl->native_handle())) throw std::runtime_error("libssl refused the pinned settings");
    state_->ssl->use_certificate_chain_file(tls->cert.string());
    state_->ssl->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
  }
  asio::co_spawn(state_->loop.io(), state_->accept_loop(), asio::detached);
  state_->loop.start();
}

// Joins the thread, so no handler runs after this; whatever the handler refers to must live until
// then.
HttpTestServer::~HttpTestServer() { state_->loop.stop(); }

std::uint16_t HttpTestServer::port() const { return state_->loop.port(); }

std::string HttpTestServer::url(std::string_view path) const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<ReceivedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// ---- TestProxy ----

struct TestProxy::State {
  LoopbackThread loop;
  mutable std::mutex mutex;
  std::vector<std::string> lines;

  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> chunk{};
    // The end of the stream arrives as an exception. It is caught here because one escaping from a
    // pump would make the && in connection() cancel the other direction.
    try {
      for (;;) {
        const std::size_t n = co_await from.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        co_await asio::async_write(to, asio::buffer(chunk.data(), n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    // Closes only the sending side, passing on the end of the data while the opposite direction
    // can still finish. The socket may already be closed, so the error is ignored.
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> connection(tcp::socket client) {
    try {
      std::string buffer;
      const std::size_t head_end = co_await asio::async_read_until(client, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                                   asio::use_awaitable);
      const RequestHead head = parse_head(std::string_view(buffer).substr(0, head_end));
      {
        // Recorded before any branch, so refused tunnels are listed too.
        std::lock_guard lock(mutex);
        lines.push_back(head.method + " " + head.target);
      }
      if (head.method != "CONNECT") {
        // A plain request is not forwarded; this fixed body of 9 bytes shows the test that the
        // proxy was used.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy";
        co_await asio::async_write(client, asio::buffer(reply), asio::use_awaitable);
        co_return;
      }
      // "localhost:8443" splits at the last colon into the host "localhost" and the port "8443".
      const auto colon = head.target.rfind(':');
      const std::string host = head.target.substr(0, colon);
      if (host != "127.0.0.1" && host != "localhost") {  // never a tunnel off this machine
        co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\n\r\n")),
                                   asio::use_awaitable);
        co_return;
      }
      tcp::socket upstream(loop.io());
      // A failed connection throws before the 200 is written, so the client sees its connection
      // close without a reply.
      co_await upstream.async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                        static_cast<std::uint16_t>(std::stoi(head.target.substr(colon + 1)))),
          asio::use_awaitable);
      co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                                 asio::use_awaitable);
      // The client may have sent tunnel data right behind its head. With a head of 50 bytes and 70
      // in the buffer, 20 go upstream here, before the pumps start, to keep the order.
      if (buffer.size() > head_end) {
        co_await asio::async_write(upstream, asio::buffer(buffer.data() + head_end, buffer.size() - head_end),
                                   asio::use_awaitable);
      }
      using namespace asio::experimental::awaitable_operators;
      // Waits for both directions, since the pumps hold references to sockets that live in this
      // coroutine.
      co_await (pump(client, upstream) && pump(upstream, client));
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await loop.acceptor().async_accept(asio::use_awaitable);
      asio::co_spawn(loop.io(), connection(std::move(socket)), asio::detached);
    }
  }
};

TestProxy::TestProxy() : state_(std::make_shared<State>()) {
  asio::co_spawn(state_->loop.io(), state_->accept_loop(), asio::detached);
  state_->loop.start();
}

TestProxy::~TestProxy() { state_->loop.stop(); }

std::uint16_t TestProxy::port() const { return state_->loop.port(); }

std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> TestProxy::request_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

}  // namespace qm::test
