#pragma once
// In-memory port objects for engine tests. Every call is written, in the order it happened,
// to one log the fakes of a test share, so a test can assert on the whole sequence (the
// journal written before the system proxy set, and so on). Each fake can be scripted to fail.
// All are safe to call from several threads.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ports/ports.hpp"
#include "support/manual_clock.hpp"

namespace qm::test {

class CallLog {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  // The entries so far, leaving the log empty.
  std::vector<std::string> take();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// "{true, 127.0.0.1, 10808, localhost;127.0.0.1}"
std::string describe(const SysproxySnapshot& snapshot);
// "connected port=10808 prev={...} pid=4242"
std::string describe(const Journal& journal);

// Logs journal.load, journal.write <journal>, journal.remove.
class FakeJournal final : public JournalStore {
 public:
  explicit FakeJournal(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  Task<std::expected<std::optional<Journal>, JournalError>> load() override;
  Task<std::expected<void, JournalError>> write(Journal journal) override;
  Task<std::expected<void, JournalError>> remove() override;

  std::optional<Journal> stored() const;
  void store(std::optional<Journal> journal);
  // Until cleared, the operation fails with the error (and changes nothing).
  void fail_load(std::optional<JournalError> error);
  void fail_write(std::optional<JournalError> error);
  void fail_remove(std::optional<JournalError> error);

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  std::optional<Journal> stored_;
  std::optional<JournalError> load_error_, write_error_, remove_error_;
};

// Logs proxy.get and proxy.set <snapshot>, the latter with " failed" when it was refused.
class FakeSystemProxy final : public SystemProxy {
 public:
  explicit FakeSystemProxy(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  Task<std::expected<SysproxySnapshot, SysproxyError>> get() override;
  Task<std::expected<void, SysproxyError>> set(SysproxySnapshot snapshot) override;

  SysproxySnapshot current() const;
  void put(SysproxySnapshot snapshot);
  void fail_get(bool fail);
  // The next `count` writes fail with a back-end error whose text is "denied".
  void fail_next_sets(int count);

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  SysproxySnapshot current_;
  bool fail_get_ = false;
  int failing_sets_ = 0;
};

// Logs cred.get/cred.set/cred.delete with the kind's name; secret values are never logged.
class FakeCredentials final : public CredentialStore {
 public:
  explicit FakeCredentials(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  Task<std::expected<std::optional<std::string>, std::string>> get(CredentialKind kind) override;
  Task<std::expected<void, std::string>> set(CredentialKind kind, std::string secret) override;
  Task<std::expected<void, std::string>> remove(CredentialKind kind) override;

  std::optional<std::string> value(CredentialKind kind) const;
  void put(CredentialKind kind, std::optional<std::string> secret);
  void fail_all(bool fail);

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  std::map<CredentialKind, std::string> values_;
  bool fail_ = false;
};

// Logs owner.lookup <pid>, owner.identity, owner.terminate <pid>.
class FakeProcessOwner final : public ProcessOwner {
 public:
  explicit FakeProcessOwner(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  Task<std::optional<ProcessStatus>> lookup(std::uint32_t pid) override;
  Task<ProcessIdentity> current_identity() override;
  Task<void> terminate(std::uint32_t pid) override;

  // What current_identity answers: pid 4242, "quillmarten.exe", started at 1000 by default.
  void set_identity(ProcessIdentity identity);
  void add_process(std::uint32_t pid, ProcessStatus status);

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  ProcessIdentity identity_{4242, "quillmarten.exe", 1000};
  std::map<std::uint32_t, ProcessStatus> processes_;
};

// Probes and dials by the outbound's address. A probe answers its script (50 ms by default),
// or is held until released, or never answers (it gives way only when cancelled), or throws.
// Logs connector.probe <address> and connector.connect <address> <host>:<port>.
class FakeConnector final : public Connector {
 public:
  struct Hang {};
  struct Throw {};
  using ProbeScript = std::variant<std::expected<Duration, ConnectError>, Hang, Throw>;

  explicit FakeConnector(std::shared_ptr<CallLog> log);
  ~FakeConnector() override;

  Task<std::expected<Tunnel, ConnectError>> connect(const Outbound& outbound,
                                                    const Target& target) override;
  Task<std::expected<Duration, ConnectError>> probe(const Outbound& outbound) override;
  std::expected<void, ConnectError> validate(const Outbound& outbound) override;

  void script_probe(const std::string& address, ProbeScript script);
  // Probes of that address wait until released; each then answers its script.
  void hold_probes(const std::string& address);
  void release_probes(const std::string& address);
  // How many probes of that address are waiting now.
  std::size_t held(const std::string& address) const;

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_for(const std::string& address);
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  std::map<std::string, ProbeScript> probes_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
};

// Answers requests from per-URL queues of replies, then from one queue for any URL in
// order; a request with no reply left gets a request error. Keeps every request, and with
// a log writes "http GET <url>" or "http POST <url> <body>" to it.
class FakeHttp final : public HttpClient {
 public:
  using Reply = std::expected<HttpResponse, HttpError>;
  explicit FakeHttp(std::shared_ptr<CallLog> log = nullptr) : log_(std::move(log)) {}

  Task<Reply> request(HttpRequest request) override;

  void reply(const std::string& url, Reply reply);
  // The reply to the next request whose URL has none of its own.
  void push(Reply reply);
  // Requests of that URL never answer: each gives way only when its caller cancels it,
  // like a panel that accepted the connection and says nothing.
  void hang(const std::string& url);
  // How many such requests are waiting now.
  std::size_t hanging() const;
  static HttpResponse response(std::uint16_t status, std::string_view body, HeaderList headers = {});

  std::vector<HttpRequest> requests() const;
  std::size_t count() const;
  // Runs inside each request, before it is answered.
  void on_request(std::function<void()> hook);

 private:
  std::shared_ptr<CallLog> log_;
  std::function<void()> on_request_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> replies_;
  std::deque<Reply> any_url_;
  std::vector<HttpRequest> requests_;
  std::set<std::string> hung_urls_;
  std::size_t hanging_ = 0;
};

inline std::string body_of(const HttpRequest& request) {
  if (!request.body) return {};
  return std::string(request.body->begin(), request.body->end());
}

// One of each, sharing one log, with the manual clock as the Clock port.
struct FakePorts {
  FakePorts();
  Services services() const;

  std::shared_ptr<CallLog> log;
  std::shared_ptr<FakeHttp> http;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FakeCredentials> credentials;
  std::shared_ptr<FakeSystemProxy> system_proxy;
  std::shared_ptr<FakeJournal> journal;
  std::shared_ptr<FakeConnector> connector;
  std::shared_ptr<FakeProcessOwner> owner;
};

}  // namespace qm::test
