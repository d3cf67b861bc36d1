#pragma once
// The node side of XHTTP for tests: an HTTP/2 server (nghttp2's server API) behind the test
// node's TLS 1.3 or REALITY front (ALPN h2) on 127.0.0.1 that serves the three modes, joins
// each session's request bodies into one byte stream for a handler (the VLESS server, or a
// plain echo), and sends what the handler writes as the download body. It logs every
// request head and can answer other statuses, stall, or vanish on request. Two threads per
// connection (reading, writing) and one per session.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/node/test_node.hpp"
#include "support/node/vless_server.hpp"

namespace qm::test {

// One session's joined byte stream, as its handler sees it (thread-safe).
class JoinedStream final : public node::NodeStream {
 public:
  using node::NodeStream::write_all;
  // Blocks for upload bytes; 0 once the upload ended (or the session is gone), <0 never.
  std::ptrdiff_t read(std::uint8_t* out, std::size_t size) override;
  // Queues download bytes (blocks while much is queued); false once the session is gone.
  bool write_all(const std::uint8_t* data, std::size_t size) override;
  // Ends the download body.
  void shutdown_write() override;
  // The session is gone: blocked calls return.
  void abort() override;

  // The node's side.
  void push_upload(std::string_view bytes);
  void end_upload();
  // Up to `size` download bytes; `ended` when the download is over and nothing is left.
  std::size_t pull_download(std::uint8_t* out, std::size_t size, bool& ended);
  void set_wake(std::function<void()> wake);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string upload_;
  std::size_t upload_pos_ = 0;
  bool upload_ended_ = false;
  std::string download_;
  std::size_t download_pos_ = 0;
  bool download_ended_ = false;
  bool aborted_ = false;
  std::function<void()> wake_;
};

struct XhttpRequestLog {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;  // with the query
  std::vector<std::pair<std::string, std::string>> headers;  // regular fields, in order
  std::size_t body_bytes = 0;
  bool body_complete = false;
  std::optional<std::string> header(std::string_view name) const;
};

struct XhttpNodeOptions {
  // The front (TLS with its identity, or REALITY with its keys); ALPN is h2, the handler ours.
  node::TestNodeOptions front;
  std::string base_path = "/xh/";
  // The handler of each session's joined stream; returns when done (the download then ends).
  // Unset: the VLESS server with `vless` when that is set, else an echo.
  std::function<void(JoinedStream&)> handler;
  std::optional<node::VlessNodeConfig> vless;
  int download_status = 200;  // the GET, or the stream-one POST
  int upload_status = 200;    // the stream-up POST and the packet POSTs
  bool stall = false;         // take requests and never answer
  std::uint32_t max_concurrent_streams = 100;
  // The node's receive windows (stream and connection) for what clients upload; 0 keeps the
  // HTTP/2 default of 65,535 bytes.
  std::uint32_t receive_window = 0;
  // Until release_uploads(): the node hands back no flow-control window for request bodies
  // (so a client can send no more than the windows it was first given) and answers no
  // upload POST (stream-up's and the packets'), whose streams thus stay open.
  bool hold_uploads = false;
};

// The receive windows a client opened: the stream window of its SETTINGS, and the
// connection's (65,535 plus its WINDOW_UPDATEs on stream 0).
struct ClientWindows {
  std::optional<std::uint32_t> stream;
  std::uint64_t connection = 65535;
};

class XhttpNode {
 public:
  explicit XhttpNode(XhttpNodeOptions options);
  ~XhttpNode();
  XhttpNode(const XhttpNode&) = delete;
  XhttpNode& operator=(const XhttpNode&) = delete;

  std::uint16_t port() const;
  std::vector<XhttpRequestLog> requests() const;
  // The log once it holds at least `count` requests (the node logs as it reads, which may
  // trail the client's return), or as it is after the limit.
  std::vector<XhttpRequestLog> requests_once(std::size_t count,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Drops every connection at once, without a word (the node vanishes); new ones too.
  void vanish();
  // Ends hold_uploads: the windows withheld go back and the waiting POSTs are answered.
  void release_uploads();
  // The windows the latest client connection opened (the defaults before one came).
  ClientWindows client_windows() const;

  // An echo handler: the upload comes back as the download.
  static void echo(JoinedStream& stream);

  struct State;  // shared with the connection and session threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::test
