#include "support/xhttp/xhttp_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/ascii.hpp"
#include "support/free_port.hpp"

namespace qm::test {

// ---- JoinedStream ----

namespace {
constexpr std::size_t kMaxQueuedDownload = 1 << 20;
}

std::ptrdiff_t JoinedStream::read(std::uint8_t* out, std::size_t size) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !upload_.empty() || upload_ended_ || aborted_; });
  if (aborted_ || upload_.empty()) return 0;
  const std::size_t n = std::min(size, upload_.size());
  std::memcpy(out, upload_.data(), n);
  upload_.erase(0, n);
  return static_cast<std::ptrdiff_t>(n);
}

bool JoinedStream::write_all(const std::uint8_t* data, std::size_t size) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return download_.size() - download_pos_ < kMaxQueuedDownload || aborted_; });
    if (aborted_ || download_ended_) return false;
    if (download_pos_ == download_.size()) {
      download_.clear();
      download_pos_ = 0;
    }
    download_.append(reinterpret_cast<const char*>(data), size);
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

void JoinedStream::shutdown_write() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    download_ended_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

void JoinedStream::push_upload(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  upload_.append(bytes);
  changed_.notify_all();
}

void JoinedStream::end_upload() {
  std::lock_guard lock(mutex_);
  upload_ended_ = true;
  changed_.notify_all();
}

std::size_t JoinedStream::pull_download(std::uint8_t* out, std::size_t size, bool& ended) {
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(size, download_.size() - download_pos_);
  std::memcpy(out, download_.data() + download_pos_, n);
  download_pos_ += n;
  ended = download_ended_ && download_pos_ == download_.size();
  changed_.notify_all();
  return n;
}

void JoinedStream::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  changed_.notify_all();
}

void JoinedStream::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::optional<std::string> XhttpRequestLog::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equals_ignoring_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

void XhttpNode::echo(JoinedStream& stream) {
  std::uint8_t buffer[16384];
  while (true) {
    const auto n = stream.read(buffer, sizeof buffer);
    if (n <= 0) break;
    if (!stream.write_all(buffer, static_cast<std::size_t>(n))) return;
  }
  stream.shutdown_write();
}

// ---- The node ----

namespace {

struct Session {
  JoinedStream joined;
  std::thread handler;
  // Packet-up: bodies by sequence number until their turn comes.
  std::mutex order_mutex;
  std::map<std::uint64_t, std::string> early;
  std::uint64_t next = 0;
};

enum class Route { Download, StreamUpload, Packet, StreamOne, Unknown };

}  // namespace

struct XhttpNode::State {
  XhttpNodeOptions options;
  std::uint16_t port = 0;
  int listen_fd = -1;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stopping{false};
  std::atomic<bool> vanished{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::vector<XhttpRequestLog> log;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::vector<std::thread> threads;
  std::vector<int> connection_fds;
  std::uint64_t stream_one_count = 0;

  std::shared_ptr<Session> session(const std::string& id) {
    std::lock_guard lock(mutex);
    auto& s = sessions[id];
    if (!s) {
      s = std::make_shared<Session>();
      auto raw = s.get();
      auto handler = options.handler ? options.handler : XhttpNode::echo;
      s->handler = std::thread([raw, handler] {
        handler(raw->joined);
        raw->joined.shutdown_write();
      });
    }
    return s;
  }
  std::size_t add_log(XhttpRequestLog entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
    return log.size() - 1;
  }
  void update_log(std::size_t index, std::size_t body, bool complete) {
    std::lock_guard lock(mutex);
    log[index].body_bytes += body;
    if (complete) log[index].body_complete = true;
  }
  void serve(int fd);
};

namespace {

// One request stream on the node.
struct NodeStream {
  XhttpRequestLog head;
  std::size_t log_index = 0;
  Route route = Route::Unknown;
  std::shared_ptr<Session> session;
  std::uint64_t sequence = 0;
  std::string packet;  // a packet POST's body until it is complete
  bool answered = false;
  bool deferred = false;
  bool refused = false;  // answered with an error status: its body is dropped
};

struct Connection {
  XhttpNode::State* node = nullptr;
  nghttp2_session* session = nullptr;
  int wake_fd = -1;
  std::map<std::int32_t, std::unique_ptr<NodeStream>> streams;
};

NodeStream* stream_of(nghttp2_session* session, std::int32_t id) {
  return static_cast<NodeStream*>(nghttp2_session_get_stream_user_data(session, id));
}

ssize_t read_download(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                      std::uint32_t* flags, nghttp2_data_source* /*source*/, void* /*user*/) {
  auto* stream = stream_of(session, id);
  if (!stream || !stream->session) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  bool ended = false;
  const auto n = stream->session->joined.pull_download(buf, length, ended);
  if (ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (n == 0 && !ended) {
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void respond(nghttp2_session* session, NodeStream& stream, std::int32_t id, int status, bool with_download) {
  stream.answered = true;
  const std::string code = std::to_string(status);
  nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(code.c_str())), 7, code.size(),
                NGHTTP2_NV_FLAG_NONE};
  if (with_download) {
    nghttp2_data_provider provider{};
    provider.read_callback = read_download;
    nghttp2_submit_response(session, id, &nv, 1, &provider);
  } else {
    nghttp2_submit_response(session, id, &nv, 1, nullptr);
  }
}

// path (query dropped) under the base path: "" stream-one, "id" session, "id/n" packet.
Route route_of(const std::string& method, std::string_view path, std::string_view base, std::string& id,
               std::uint64_t& sequence) {
  path = path.substr(0, path.find('?'));
  if (!path.starts_with(base)) return Route::Unknown;
  auto rest = path.substr(base.size());
  if (rest.empty()) return method == "POST" ? Route::StreamOne : Route::Unknown;
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    id = std::string(rest);
    return method == "GET" ? Route::Download : Route::StreamUpload;
  }
  id = std::string(rest.substr(0, slash));
  const auto n = rest.substr(slash + 1);
  if (std::from_chars(n.data(), n.data() + n.size(), sequence).ec != std::errc{}) return Route::Unknown;
  return method == "POST" ? Route::Packet : Route::Unknown;
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* c = static_cast<Connection*>(user);
  auto stream = std::make_unique<NodeStream>();
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  c->streams[frame->hd.stream_id] = std::move(stream);
  return 0;
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
              const std::uint8_t* value, std::size_t value_len, std::uint8_t, void*) {
  auto* stream = stream_of(session, frame->hd.stream_id);
  if (!stream) return 0;
  std::string n(reinterpret_cast<const char*>(name), name_len);
  std::string v(reinterpret_cast<const char*>(value), value_len);
  if (n == ":method") stream->head.method = v;
  else if (n == ":scheme") stream->head.scheme = v;
  else if (n == ":authority") stream->head.authority = v;
  else if (n == ":path") stream->head.path = v;
  else stream->head.headers.emplace_back(std::move(n), std::move(v));
  return 0;
}

void deliver_packet(Session& session, std::uint64_t sequence, std::string body) {
  std::lock_guard lock(session.order_mutex);
  session.early[sequence] = std::move(body);
  while (!session.early.empty() && session.early.begin()->first == session.next) {
    session.joined.push_upload(session.early.begin()->second);
    session.early.erase(session.early.begin());
    ++session.next;
  }
}

void upload_ended(NodeStream& stream) {
  if (stream.refused || !stream.session) return;
  if (stream.route == Route::Packet) {
    deliver_packet(*stream.session, stream.sequence, std::move(stream.packet));
  } else if (stream.route == Route::StreamUpload || stream.route == Route::StreamOne) {
    stream.session->joined.end_upload();
  }
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto* stream = stream_of(session, frame->hd.stream_id);
  if (!stream) return 0;
  const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->log_index = c->node->add_log(stream->head);
    std::string id;
    stream->route = route_of(stream->head.method, stream->head.path, c->node->options.base_path, id, stream->sequence);
    const auto& options = c->node->options;
    if (stream->route == Route::StreamOne) {
      std::lock_guard lock(c->node->mutex);
      id = "stream-one-" + std::to_string(c->node->stream_one_count++);
    }
    if (stream->route != Route::Unknown) {
      stream->session = c->node->session(id);
      const int wake_fd = c->wake_fd;
      stream->session->joined.set_wake([wake_fd] {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
      });
    }
    if (!options.stall) {
      switch (stream->route) {
        case Route::Download:
        case Route::StreamOne:
          stream->refused = options.download_status != 200;
          respond(session, *stream, frame->hd.stream_id, options.download_status, !stream->refused);
          break;
        case Route::StreamUpload:
        case Route::Packet:
          stream->refused = options.upload_status != 200;
          respond(session, *stream, frame->hd.stream_id, options.upload_status, false);
          break;
        case Route::Unknown:
          stream->refused = true;
          respond(session, *stream, frame->hd.stream_id, 404, false);
          break;
      }
    }
  }
  if (end) {
    c->node->update_log(stream->log_index, 0, true);
    upload_ended(*stream);
  }
  return 0;
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                  void* user) {
  auto* c = static_cast<Connection*>(user);
  auto* stream = stream_of(session, id);
  if (!stream) return 0;
  c->node->update_log(stream->log_index, len, false);
  if (stream->refused || !stream->session) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), len);
  if (stream->route == Route::Packet) {
    stream->packet.append(bytes);
  } else if (stream->route == Route::StreamUpload || stream->route == Route::StreamOne) {
    stream->session->joined.push_upload(bytes);
  }
  return 0;
}

int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto* stream = stream_of(session, id);
  if (stream && stream->session && (stream->route == Route::Download || stream->route == Route::StreamOne)) {
    // The client let go of the download: the session is over.
    stream->session->joined.abort();
  }
  c->streams.erase(id);
  return 0;
}

bool write_all_ssl(SSL* ssl, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void XhttpNode::State::serve(int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  Connection c;
  c.node = this;
  c.wake_fd = ::eventfd(0, EFD_NONBLOCK);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_server_new(&c.session, callbacks, &c);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options.max_concurrent_streams}};
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);

  if (SSL_accept(ssl) == 1 && !vanished) {
    std::uint8_t buffer[32768];
    while (!stopping && !vanished) {
      bool ok = true;
      while (ok && nghttp2_session_want_write(c.session)) {
        const std::uint8_t* out = nullptr;
        const auto n = nghttp2_session_mem_send(c.session, &out);
        if (n <= 0) break;
        ok = write_all_ssl(ssl, out, static_cast<std::size_t>(n));
      }
      if (!ok || (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session))) break;
      pollfd fds[2] = {{fd, POLLIN, 0}, {c.wake_fd, POLLIN, 0}};
      if (SSL_pending(ssl) == 0) ::poll(fds, 2, 50);
      std::uint64_t drained;
      while (::read(c.wake_fd, &drained, sizeof drained) > 0) {
      }
      // Downloads with new bytes (or a new end) carry on; the short poll covers a missed wake.
      for (auto& [id, stream] : c.streams) {
        if (stream->deferred) {
          stream->deferred = false;
          nghttp2_session_resume_data(c.session, id);
        }
      }
      if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        if (nghttp2_session_mem_recv(c.session, buffer, static_cast<std::size_t>(n)) < 0) break;
      }
    }
  }
  for (auto& [id, stream] : c.streams) {
    if (stream->session) stream->session->joined.abort();
  }
  nghttp2_session_del(c.session);
  if (!vanished) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(c.wake_fd);
  {
    std::lock_guard lock(mutex);
    std::erase(connection_fds, fd);
  }
  ::close(fd);
}

XhttpNode::XhttpNode(XhttpNodeOptions options) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  // A connection the client (or vanish) closed must fail a write, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  s.options = std::move(options);
  s.ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(s.ctx, s.options.identity.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.ctx, s.options.identity.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("xhttp node: cannot load the identity");
  }
  SSL_CTX_set_alpn_select_cb(
      s.ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
        unsigned char* selected = nullptr;
        static const unsigned char h2[] = {2, 'h', '2'};
        if (SSL_select_next_proto(&selected, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);

  s.port = free_loopback_port();
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listen_fd, 256) != 0) {
    throw std::runtime_error("xhttp node: cannot listen");
  }
  auto state = state_;
  s.acceptor = std::thread([state] {
    while (!state->stopping) {
      const int fd = ::accept(state->listen_fd, nullptr, nullptr);
      if (fd < 0) {
        if (state->stopping) break;
        continue;
      }
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(state->mutex);
      if (state->vanished) {
        ::close(fd);
        continue;
      }
      state->connection_fds.push_back(fd);
      state->threads.emplace_back([state, fd] { state->serve(fd); });
    }
  });
}

XhttpNode::~XhttpNode() {
  auto& s = *state_;
  s.stopping = true;
  ::shutdown(s.listen_fd, SHUT_RDWR);
  ::close(s.listen_fd);
  s.acceptor.join();
  std::vector<std::thread> threads;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(s.mutex);
    for (int fd : s.connection_fds) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(s.threads);
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(s.mutex);
    sessions = std::move(s.sessions);
  }
  for (auto& [id, session] : sessions) {
    session->joined.abort();
    session->handler.join();
  }
  SSL_CTX_free(s.ctx);
}

std::uint16_t XhttpNode::port() const { return state_->port; }

std::vector<XhttpRequestLog> XhttpNode::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

void XhttpNode::vanish() {
  std::lock_guard lock(state_->mutex);
  state_->vanished = true;
  for (int fd : state_->connection_fds) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace qm::test
