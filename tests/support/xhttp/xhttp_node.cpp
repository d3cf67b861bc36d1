#include "support/xhttp/xhttp_node.hpp"


#include <algorithm>
#include <charconv>
#include <cstring>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <nghttp2/nghttp2.h>

#include "core/model/ascii.hpp"

namespace qm::test {

// ---- JoinedStream ----

namespace {
// Unsent download bytes above which a handler has to wait.
constexpr std::size_t kMaxQueuedDownload = 1 << 20;
}

std::ptrdiff_t JoinedStream::read(std::uint8_t* out, std::size_t size) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return upload_pos_ < upload_.size() || upload_ended_ || aborted_; });
  if (aborted_ || upload_pos_ == upload_.size()) return 0;
  const std::size_t n = std::min(size, upload_.size() - upload_pos_);
  std::memcpy(out, upload_.data() + upload_pos_, n);
  // Taken from the front without moving the rest, which may be megabytes.
  upload_pos_ += n;
  if (upload_pos_ == upload_.size()) {
    upload_.clear();
    upload_pos_ = 0;
  }
  return static_cast<std::ptrdiff_t>(n);
}

bool JoinedStream::write_all(const std::uint8_t* data, std::size_t size) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mutex_);
    // The limit is checked before appending, so one write can take the queue past it by its own
    // size.
    changed_.wait(lock, [&] { return download_.size() - download_pos_ < kMaxQueuedDownload || aborted_; });
    if (aborted_ || download_ended_) return false;
    // Taken bytes are only skipped by download_pos_; their space is reclaimed once the queue has
    // been emptied.
    if (download_pos_ == download_.size()) {
      download_.clear();
      download_pos_ = 0;
    }
    download_.append(reinterpret_cast<const char*>(data), size);
    wake = wake_;
  }
  // Called after mutex_ is released, because wake locks the connection, and the connection calls
  // pull_download, which locks mutex_, while it holds its own lock. Waking under mutex_ could
  // deadlock the two.
  if (wake) wake();
  return true;
}

// The wake is needed even though no bytes were added: a deferred download has to be asked again to
// learn that it has ended.
void JoinedStream::shutdown_write() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    download_ended_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

// Never waits for room, since the nghttp2 callbacks call it while holding the connection's lock,
// and waiting there would stall both of its threads.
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

// ended turns true only when the handler has finished and the last byte has been taken. The
// notification lets a write_all that waits for room go on.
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

// Replaces the previous callback, so the latest request of a session decides which connection is
// woken.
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

// When a write fails the stream is over, so it returns without ending the download; the session's
// thread does that after any handler.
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

// What the requests with one id share. It must not be destroyed before its handler thread is
// joined, since that thread uses it through a plain pointer.
struct Session {
  JoinedStream joined;
  std::thread handler;
  // Packet-up: bodies by sequence number until their turn comes.
  std::mutex order_mutex;
  std::map<std::uint64_t, std::string> early;
  // The sequence number whose body is to be pushed next; bodies that came too soon wait in early.
  std::uint64_t next = 0;
};

enum class Route { Download, StreamUpload, Packet, StreamOne, Unknown };

}  // namespace

// One connection's lock: nghttp2 is driven from its reading and its writing thread.
struct ConnectionSync {
  std::mutex mutex;
  std::condition_variable changed;
  bool dirty = false;  // input arrived or a session queued bytes
  std::atomic<bool> done{false};  // also read by a writer outside the lock
};

struct XhttpNode::State {
  XhttpNodeOptions options;
  std::unique_ptr<node::TestNode> node;

  mutable std::mutex mutex;
  bool vanished = false;
  std::atomic<bool> holding{false};
  std::optional<ClientWindows> latest_client_windows;
  // Plain pointers, valid because serve removes its own under the mutex before it returns, and
  // vanish uses them under the same mutex.
  std::set<node::NodeStream*> live;
  std::vector<XhttpRequestLog> log;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::uint64_t stream_one_count = 0;

  // Whichever request comes first creates the session and starts its handler; later ones with the
  // same id get the same object. An explicit handler wins over the VLESS configuration, and echo
  // is used when neither is set.
  std::shared_ptr<Session> session(const std::string& id) {
    std::lock_guard lock(mutex);
    auto& s = sessions[id];
    if (!s) {
      s = std::make_shared<Session>();
      auto raw = s.get();
      std::function<void(JoinedStream&)> handler = options.handler;
      if (!handler && options.vless) {
        handler = [config = *options.vless](JoinedStream& joined) { node::serve_vless(joined, config); };
      }
      if (!handler) handler = XhttpNode::echo;
      s->handler = std::thread([raw, handler] {
        handler(raw->joined);
        // Ends the download even if the handler returned without doing so; otherwise the client's
        // response would stay open.
        raw->joined.shutdown_write();
      });
    }
    return s;
  }
  // The index stays valid because entries are only ever appended.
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
  void serve(node::NodeStream& tls);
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
  bool answer_held = false;  // an upload POST waiting for release_uploads
  // Set when read_download had nothing to give; nghttp2 leaves the stream alone until pump resumes
  // it.
  bool deferred = false;
  bool refused = false;  // answered with an error status: its body is dropped
};

struct Connection {
  XhttpNode::State* node = nullptr;
  nghttp2_session* session = nullptr;
  std::shared_ptr<ConnectionSync> sync;
  std::map<std::int32_t, std::unique_ptr<NodeStream>> streams;
  // Request body bytes received and not yet handed back as window (hold_uploads).
  std::vector<std::pair<std::int32_t, std::size_t>> window_owed;
  ClientWindows client;
};

NodeStream* stream_of(nghttp2_session* session, std::int32_t id) {
  return static_cast<NodeStream*>(nghttp2_session_get_stream_user_data(session, id));
}

// Has three outcomes: bytes, bytes with the end flag (possibly none), or a deferral when the queue
// is empty but the handler may still write.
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

// The local status string may go away afterwards, as nghttp2 copies header fields unless told
// otherwise. Without a data provider the response consists of headers alone and ends the stream.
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
  // With base "/x/", "/x/abc/7?p=1" is cut to "/x/abc/7", leaving "abc/7": id "abc", sequence 7. A
  // GET of "/x/abc" is the download, and any other method there is a streamed upload.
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
  // Text that does not start with a digit, or a number too large for 64 bits, makes the route
  // unknown.
  if (std::from_chars(n.data(), n.data() + n.size(), sequence).ec != std::errc{}) return Route::Unknown;
  return method == "POST" ? Route::Packet : Route::Unknown;
}

// Only a new request gets a stream object; trailers are left out by the category check. It is
// attached before any field arrives because on_header looks it up through nghttp2.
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

// If 1 arrives while next is 0, it waits in early; when 0 arrives, both are pushed and next
// becomes 2. The lock is held during the pushes because packets of one session may come over
// several connections, and their bytes must not change places.
void deliver_packet(Session& session, std::uint64_t sequence, std::string body) {
  std::lock_guard lock(session.order_mutex);
  session.early[sequence] = std::move(body);
  while (!session.early.empty() && session.early.begin()->first == session.next) {
    session.joined.push_upload(session.early.begin()->second);
    session.early.erase(session.early.begin());
    ++session.next;
  }
}

// The end of a packet POST completes only that packet, so it leaves the session's upload open.
// Only the streamed routes end the upload along with their request.
void upload_ended(NodeStream& stream) {
  if (stream.refused || !stream.session) return;
  if (stream.route == Route::Packet) {
    deliver_packet(*stream.session, stream.sequence, std::move(stream.packet));
  } else if (stream.route == Route::StreamUpload || stream.route == Route::StreamOne) {
    stream.session->joined.end_upload();
  }
}

void note_client_windows(Connection& c, const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    for (std::size_t i = 0; i < frame->settings.niv; ++i) {
      if (frame->settings.iv[i].settings_id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) {
        c.client.stream = frame->settings.iv[i].value;
      }
    }
  } else if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && frame->hd.stream_id == 0) {
    c.client.connection += static_cast<std::uint32_t>(frame->window_update.window_size_increment);
  } else {
    return;
  }
  std::lock_guard lock(c.node->mutex);
  c.node->latest_client_windows = c.client;
}

void answer_upload(nghttp2_session* session, NodeStream& stream, std::int32_t id, int status) {
  stream.refused = status != 200;
  respond(session, stream, id, status, false);
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.stream_id == 0 || frame->hd.type == NGHTTP2_WINDOW_UPDATE) note_client_windows(*c, frame);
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
      stream->session->joined.set_wake([sync = std::weak_ptr<ConnectionSync>(c->sync)] {
        if (auto s = sync.lock()) {
          std::lock_guard lock(s->mutex);
          s->dirty = true;
          s->changed.notify_all();
        }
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
          if (c->node->holding) {
            stream->answer_held = true;
          } else {
            answer_upload(session, *stream, frame->hd.stream_id, options.upload_status);
          }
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
  // The window goes back as the bytes are taken, unless it is being withheld.
  if (c->node->holding) {
    c->window_owed.emplace_back(id, len);
  } else {
    nghttp2_session_consume(session, id, len);
  }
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
  // Frees the stream object, so it has to come after its last use above.
  c->streams.erase(id);
  return 0;
}

}  // namespace

void XhttpNode::State::serve(node::NodeStream& tls) {
  {
    std::lock_guard lock(mutex);
    if (vanished) return;
    live.insert(&tls);
  }
  auto sync = std::make_shared<ConnectionSync>();
  Connection c;
  c.node = this;
  c.sync = sync;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  // The window is handed back by on_data_chunk (or on release_uploads), not by the library.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_server_new2(&c.session, callbacks, &c, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.receive_window}};
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, options.receive_window ? 2 : 1);
  if (options.receive_window) {
    nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(options.receive_window));
  }

  // Whoever has something to send writes it: the reading thread right after the input that
  // made it sendable (a WINDOW_UPDATE, a request), the writing thread for bytes a session
  // queued. One writer at a time, holding the turn from producing the frames to writing them.
  std::mutex write_turn;
  auto pump = [&] {
    std::unique_lock turn(write_turn, std::try_to_lock);
    if (!turn) return;  // the writer in hand looks again before it stops
    std::vector<std::uint8_t> out;
    while (true) {
      {
        std::lock_guard lock(sync->mutex);
        if (sync->done) return;
        sync->dirty = false;
        if (!holding) {
          for (const auto& [id, n] : c.window_owed) nghttp2_session_consume(c.session, id, n);
          c.window_owed.clear();
        }
        for (auto& [id, stream] : c.streams) {
          if (!holding && stream->answer_held && !stream->answered) {
            answer_upload(c.session, *stream, id, options.upload_status);
          }
          if (stream->deferred) {
            stream->deferred = false;
            nghttp2_session_resume_data(c.session, id);
          }
        }
        out.clear();
        while (out.size() < (256u << 10)) {
          const std::uint8_t* data = nullptr;
          const auto n = nghttp2_session_mem_send(c.session, &data);
          if (n <= 0) break;
          out.insert(out.end(), data, data + n);
        }
        if (out.empty()) {
          if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) sync->done = true;
          if (!sync->done) return;
        }
      }
      if (sync->done || !tls.write_all(out.data(), out.size())) {
        std::lock_guard lock(sync->mutex);
        sync->done = true;
        sync->changed.notify_all();
        tls.abort();  // the reading thread returns
        return;
      }
    }
  };
  std::thread writer([&] {
    std::unique_lock lock(sync->mutex);
    while (!sync->done) {
      sync->changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return sync->dirty || sync->done; });
      if (sync->done) break;
      sync->dirty = false;
      lock.unlock();
      pump();
      lock.lock();
    }
  });
  pump();  // the server's SETTINGS

  // Reading thread (this one): everything from the client goes into nghttp2.
  std::vector<std::uint8_t> buffer(32768);
  while (true) {
    const auto n = tls.read(buffer.data(), buffer.size());
    if (n <= 0) break;
    {
      std::lock_guard lock(sync->mutex);
      if (sync->done || nghttp2_session_mem_recv(c.session, buffer.data(), static_cast<std::size_t>(n)) < 0) break;
      sync->dirty = true;
    }
    pump();
    sync->changed.notify_all();
  }
  {
    std::lock_guard lock(sync->mutex);
    sync->done = true;
    sync->changed.notify_all();
  }
  writer.join();
  for (auto& [id, stream] : c.streams) {
    if (stream->session) stream->session->joined.abort();
  }
  nghttp2_session_del(c.session);
  std::lock_guard lock(mutex);
  live.erase(&tls);
}

XhttpNode::XhttpNode(XhttpNodeOptions options) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.options = std::move(options);
  s.holding = s.options.hold_uploads;
  auto front = s.options.front;
  front.alpn = {"h2"};
  auto state = state_;
  front.handler = [state](node::NodeStream& stream, const node::FrontInfo&) { state->serve(stream); };
  s.node = node::TestNode::start(std::move(front));
  if (!s.node) throw std::runtime_error("xhttp node: the front did not start");
}

// The front stops first, so no request can add a session while they are being taken down. The map
// is moved out so that the joins happen without the state's lock. The abort comes before each join
// because it makes a handler's blocked read or write return.
XhttpNode::~XhttpNode() {
  auto& s = *state_;
  s.node.reset();  // stops every connection
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(s.mutex);
    sessions = std::move(s.sessions);
  }
  for (auto& [id, session] : sessions) {
    session->joined.abort();
    session->handler.join();
  }
}

std::uint16_t XhttpNode::port() const { return state_->node->port(); }

std::vector<XhttpRequestLog> XhttpNode::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// Looks every 5 ms and returns a copy of the log. When time runs out it returns what there is,
// which may be fewer than count entries, so callers have to check the size.
std::vector<XhttpRequestLog> XhttpNode::requests_once(std::size_t count, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto log = requests();
    if (log.size() >= count || std::chrono::steady_clock::now() >= end) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void XhttpNode::release_uploads() {
  // Each connection's writer looks at the flag at its next turn (at most 50 ms away).
  state_->holding = false;
}

ClientWindows XhttpNode::client_windows() const {
  std::lock_guard lock(state_->mutex);
  return state_->latest_client_windows.value_or(ClientWindows{});
}

// Cuts the open connections and makes serve turn away later ones at once. The listening front
// itself keeps running.
void XhttpNode::vanish() {
  std::lock_guard lock(state_->mutex);
  state_->vanished = true;
  for (auto* stream : state_->live) stream->abort();
}

}  // namespace qm::test
