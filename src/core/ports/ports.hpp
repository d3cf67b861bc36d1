#pragma once
// The seven ports through which the core reaches the outside world, and the records that
// cross them. Implementations live in the protocol and platform modules (and SystemClock
// here); every implementation must accept concurrent calls from several threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/model/language.hpp"
#include "core/model/node.hpp"
#include "core/model/time.hpp"
#include "core/model/utf8.hpp"

namespace qm {

template <class T>
using Task = asio::awaitable<T>;

// ---- HTTP ----

enum class HttpMethod : std::uint8_t { Get = 0, Post = 1 };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;  // absolute
  HeaderList headers;  // sent in this order
  std::optional<std::vector<std::uint8_t>> body;  // sent with Post only; absent means empty

  // Appends one header pair; chains while a request is built.
  static HttpRequest header(HttpRequest request, std::string_view name, std::string_view value) {
    request.headers.emplace_back(std::string(name), std::string(value));
    return request;
  }
  HttpRequest header(std::string_view name, std::string_view value) && {
    return header(std::move(*this), name, value);
  }
};

struct HttpResponse {
  std::uint16_t status = 0;  // every status, 4xx and 5xx included, is a successful call
  HeaderList headers;
  std::vector<std::uint8_t> body;

  // The body read as UTF-8, invalid sequences replaced by U+FFFD.
  std::string body_text() const {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  }
};

struct HttpError {
  enum class Kind : std::uint8_t { Timeout, Other, Request };
  Kind kind = Kind::Other;
  std::uint64_t timeout_ms = 0;  // Timeout only
  std::string text;              // Other and Request; never shown to the user

  static HttpError timeout(std::uint64_t ms) { return {Kind::Timeout, ms, {}}; }
  static HttpError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
  static HttpError request(std::string text) { return {Kind::Request, 0, std::move(text)}; }
  bool operator==(const HttpError&) const = default;
};

// The first value whose name matches ignoring ASCII letter case only.
std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One whole exchange: every status, 4xx and 5xx included, is a response. Timeout when the
  // request did not finish within the client's own limit, Request when it could not be sent,
  // Other for the rest (including a reply that could not be read). Many may be pending at
  // once, from any thread; the caller's thread never blocks. Cancelling the await (a time
  // limit raced against it) abandons the exchange; a request body is wiped once it is done
  // with (the sign-in form carries the password).
  virtual Task<std::expected<HttpResponse, HttpError>> request(HttpRequest request) = 0;
};

// ---- Clock ----

class Clock {
 public:
  virtual ~Clock() = default;
  // A monotonic reading, taken when awaited.
  virtual Task<Instant> now() = 0;
  // Completes once the duration has passed; completes early (returns) when cancelled.
  virtual Task<void> sleep(Duration duration) = 0;
};

// The run time's own steady timer.
class SystemClock final : public Clock {
 public:
  Task<Instant> now() override;
  Task<void> sleep(Duration duration) override;
};

// ---- Credentials ----

enum class CredentialKind : std::uint8_t { SubscriptionToken = 0, Password = 1 };

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Absent entry: nullopt, not an error.
  virtual Task<std::expected<std::optional<std::string>, std::string>> get(CredentialKind kind) = 0;
  virtual Task<std::expected<void, std::string>> set(CredentialKind kind, std::string secret) = 0;
  // An absent entry counts as deleted.
  virtual Task<std::expected<void, std::string>> remove(CredentialKind kind) = 0;
};

// ---- System proxy ----

// The system's proxy values exactly as they were read, for a setting the fields of
// `SysproxySnapshot` cannot say (a per-protocol list, a scheme prefix, a value that does
// not exist): a restore writes these back unchanged. Each is none when the value did not
// exist.
struct SysproxyValues {
  std::optional<std::uint32_t> enable;  // ProxyEnable
  std::optional<std::string> server;    // ProxyServer
  std::optional<std::string> bypass;    // ProxyOverride
  bool operator==(const SysproxyValues&) const = default;
};

struct SysproxySnapshot {
  bool enable = false;
  std::string server;
  std::uint16_t port = 0;
  std::string bypass;
  // Present only when writing the fields above would not give back what was read; a
  // snapshot this program builds never has it.
  std::optional<SysproxyValues> as_read = std::nullopt;

  static SysproxySnapshot disabled() { return {}; }
  bool operator==(const SysproxySnapshot&) const = default;
};

struct SysproxyError {
  enum class Kind : std::uint8_t { Backend = 0, Unsupported = 1 };
  Kind kind = Kind::Backend;
  std::string text;  // the operating system's or back end's own description

  static SysproxyError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static SysproxyError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  // Rendered in the language current when it is displayed.
  std::string display() const;
  bool operator==(const SysproxyError&) const = default;
};

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // The current user's setting as it is now. Values that do not exist read as off and empty;
  // whatever the fields cannot say is kept in `as_read`, so that setting the snapshot back
  // restores exactly what was read.
  virtual Task<std::expected<SysproxySnapshot, SysproxyError>> get() = 0;
  // Writes the whole setting (the values as read, when the snapshot has them) and then tells
  // running programs. A failure may leave part of it written: the caller decides what to
  // put back. Neither call blocks the caller's thread.
  virtual Task<std::expected<void, SysproxyError>> set(SysproxySnapshot snapshot) = 0;
};

// ---- Journal ----

enum class JournalState : std::uint8_t { Connected, Disconnected };

struct Journal {
  JournalState state = JournalState::Connected;
  std::uint16_t port = 0;
  SysproxySnapshot prev_sysproxy;
  std::uint32_t pid = 0;
  std::string process_name;
  std::uint64_t process_start_epoch_secs = 0;  // 0 when unknown
  std::uint64_t updated_at = 0;                // Unix seconds
  bool operator==(const Journal&) const = default;
};

struct JournalError {
  enum class Kind : std::uint8_t { Corrupted, Io };
  Kind kind = Kind::Io;
  std::string text;  // Io only

  static JournalError corrupted() { return {Kind::Corrupted, {}}; }
  static JournalError io(std::string text) { return {Kind::Io, std::move(text)}; }
  bool operator==(const JournalError&) const = default;
};

class JournalStore {
 public:
  virtual ~JournalStore() = default;
  // No journal: nullopt.
  virtual Task<std::expected<std::optional<Journal>, JournalError>> load() = 0;
  virtual Task<std::expected<void, JournalError>> write(Journal journal) = 0;
  // No journal counts as removed.
  virtual Task<std::expected<void, JournalError>> remove() = 0;
};

// ---- Process identity ----

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::string process_name;
  std::uint64_t process_start_epoch_secs = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

struct ProcessStatus {
  std::string process_name;
  std::uint64_t process_start_epoch_secs = 0;
  bool alive = false;
  bool operator==(const ProcessStatus&) const = default;
};

class ProcessOwner {
 public:
  virtual ~ProcessOwner() = default;
  // What runs under the id now, or none when nothing can be said about it (no such process,
  // or one the implementation does not look into). A process id from a journal may by now
  // belong to any program, so an implementation may always answer none.
  virtual Task<std::optional<ProcessStatus>> lookup(std::uint32_t pid) = 0;
  // This process: its id, executable name and start time (0 when not determined). Never fails.
  virtual Task<ProcessIdentity> current_identity() = 0;
  // Asks the process to end, without reporting whether it did; may do nothing at all. The
  // caller goes on either way.
  virtual Task<void> terminate(std::uint32_t pid) = 0;
};

// ---- Connector ----

struct Target {
  std::string host;  // IPv4 literal, IPv6 literal (no brackets) or a domain name of 1..255 bytes
  std::uint16_t port = 0;
  bool operator==(const Target&) const = default;
};

// A failed stream operation; the text is the stack's own and never reaches the user.
struct IoError {
  std::error_code code;
  std::string text;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// An owned byte stream through a node. At most one read and one write may be pending at
// a time; a read and a write may be pending together (the relay runs both directions).
class TunnelStream {
 public:
  virtual ~TunnelStream() = default;
  // Fills part of the buffer; 0 bytes means the node ended the stream.
  virtual Task<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // Accepts some of the bytes and says how many.
  virtual Task<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) = 0;
  virtual Task<IoResult<void>> flush() = 0;
  // Ends the sending direction.
  virtual Task<IoResult<void>> shutdown() = 0;
  // Completes once a read would find bytes (or the end, or a failure) without waiting for
  // the node, so that a caller needs no buffer while the stream is idle. It reads nothing;
  // a stream that cannot tell completes at once, and its next read then does the waiting.
  // It counts as the one pending read.
  virtual Task<IoResult<void>> wait_readable() { co_return IoResult<void>{}; }
  // Writes the first non-empty slice.
  virtual Task<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> slices) {
    for (auto slice : slices) {
      if (!slice.empty()) co_return co_await write(slice);
    }
    co_return std::size_t{0};
  }
  // Closes the stream at once, and the connection under it, without a closing exchange (no
  // close_notify, no end of an upload). An operation pending on the stream ends with an
  // error once it next reaches the connection, and every later one fails; what is left is
  // to drop the stream. Never waits; a second call does nothing. It lets an owner end the
  // stream while one of its tasks is inside an operation, which dropping the stream would
  // pull from under that task.
  virtual void close() = 0;
};

struct Tunnel {
  enum class Kind : std::uint8_t { Tls = 1, Reality = 2, Xhttp = 3 };
  Kind kind = Kind::Tls;
  std::unique_ptr<TunnelStream> stream;
};

enum class ConnectError : std::uint8_t {
  Unreachable = 0,
  Handshake = 1,
  IncompleteConfig = 2,
  UnsupportedTransport = 3,
};

class Connector {
 public:
  virtual ~Connector() = default;
  virtual Task<std::expected<Tunnel, ConnectError>> connect(const Outbound& outbound,
                                                            const Target& target) = 0;
  // The transport handshake alone (no VLESS request); yields how long it took.
  virtual Task<std::expected<Duration, ConnectError>> probe(const Outbound& outbound) = 0;
  // Synchronous: accepted, or refused with ConnectError::IncompleteConfig.
  virtual std::expected<void, ConnectError> validate(const Outbound& outbound) = 0;
};

// ---- The block the engine holds ----

struct Services {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<SystemProxy> system_proxy;
  std::shared_ptr<JournalStore> journal;
  std::shared_ptr<Connector> connector;
  std::shared_ptr<ProcessOwner> owner;
};

}  // namespace qm
