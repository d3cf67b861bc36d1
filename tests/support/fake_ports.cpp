#include "support/fake_ports.hpp"

#include <stdexcept>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

namespace qm::test {
namespace {

using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Waits for the signal; false when the wait was cancelled instead.
Task<bool> wait_for(std::shared_ptr<Signal> signal) {
  // as_tuple delivers a cancelled wait as an error code instead of an exception. The signal is
  // taken by value, so the coroutine keeps it alive for as long as it waits.
  auto [ec, value] =
      co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec && value;
}

// Every kind other than SubscriptionToken is logged as "password", so a new kind needs its own
// branch here to be told apart in the log.
std::string_view kind_name(CredentialKind kind) {
  return kind == CredentialKind::SubscriptionToken ? "subscription_token" : "password";
}

}  // namespace

// ---- CallLog ----

void CallLog::add(std::string entry) {
  // This lock is taken last: FakeSystemProxy::set calls add while holding its own mutex. Nothing
  // here calls back into a fake, so the two locks cannot be taken in the opposite order.
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> CallLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> CallLog::take() {
  std::lock_guard lock(mutex_);
  // Copying out and emptying happen under one lock, so an entry added by another thread lands
  // either in this batch or in the next, and none is lost between them.
  return std::exchange(entries_, {});
}

std::string describe(const SysproxySnapshot& s) {
  // The doubled braces are fmt's escape for literal ones, so the first three braces print one "{"
  // and then the first field.
  return fmt::format("{{{}, {}, {}, {}}}", s.enable, s.server, s.port, s.bypass);
}

std::string describe(const Journal& j) {
  return fmt::format("{} port={} prev={} pid={}",
                     j.state == JournalState::Connected ? "connected" : "disconnected", j.port,
                     describe(j.prev_sysproxy), j.pid);
}

// ---- FakeJournal ----

Task<std::expected<std::optional<Journal>, JournalError>> FakeJournal::load() {
  log_->add("journal.load");
  std::lock_guard lock(mutex_);
  // A scripted error wins over a stored journal. With neither, the result is a success holding an
  // empty optional, which callers must tell apart from an error.
  if (load_error_) co_return std::unexpected(*load_error_);
  co_return stored_;
}

Task<std::expected<void, JournalError>> FakeJournal::write(Journal journal) {
  // The text is built before the journal is moved into stored_ below, and the entry appears even
  // when the write then fails.
  log_->add("journal.write " + describe(journal));
  std::lock_guard lock(mutex_);
  // The error is copied, not consumed, so each later write fails too until fail_write is called
  // with an empty optional.
  if (write_error_) co_return std::unexpected(*write_error_);
  stored_ = std::move(journal);
  co_return std::expected<void, JournalError>{};
}

Task<std::expected<void, JournalError>> FakeJournal::remove() {
  log_->add("journal.remove");
  std::lock_guard lock(mutex_);
  if (remove_error_) co_return std::unexpected(*remove_error_);
  // Removing when nothing is stored also succeeds.
  stored_.reset();
  co_return std::expected<void, JournalError>{};
}

std::optional<Journal> FakeJournal::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}
void FakeJournal::store(std::optional<Journal> journal) {
  std::lock_guard lock(mutex_);
  stored_ = std::move(journal);
}
void FakeJournal::fail_load(std::optional<JournalError> error) {
  std::lock_guard lock(mutex_);
  load_error_ = std::move(error);
}
void FakeJournal::fail_write(std::optional<JournalError> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}
void FakeJournal::fail_remove(std::optional<JournalError> error) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(error);
}

// ---- FakeSystemProxy ----

Task<std::expected<SysproxySnapshot, SysproxyError>> FakeSystemProxy::get() {
  log_->add("proxy.get");
  std::lock_guard lock(mutex_);
  if (fail_get_) co_return std::unexpected(SysproxyError::backend("unreadable"));
  co_return current_;
}

Task<std::expected<void, SysproxyError>> FakeSystemProxy::set(SysproxySnapshot snapshot) {
  // Unlike the other fakes, this one locks before logging, because the outcome decides the text of
  // the entry. It also keeps the order of "proxy.set" entries equal to the order in which the
  // writes took effect. After fail_next_sets(2), two calls log " failed" and leave current_ alone,
  // and the third is stored.
  std::lock_guard lock(mutex_);
  if (failing_sets_ > 0) {
    --failing_sets_;
    log_->add("proxy.set " + describe(snapshot) + " failed");
    co_return std::unexpected(SysproxyError::backend("denied"));
  }
  log_->add("proxy.set " + describe(snapshot));
  current_ = std::move(snapshot);
  co_return std::expected<void, SysproxyError>{};
}

SysproxySnapshot FakeSystemProxy::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}
void FakeSystemProxy::put(SysproxySnapshot snapshot) {
  std::lock_guard lock(mutex_);
  current_ = std::move(snapshot);
}
void FakeSystemProxy::fail_get(bool fail) {
  std::lock_guard lock(mutex_);
  fail_get_ = fail;
}
// Replaces what is left of an earlier count and does not add to it; zero ends the failures.
void FakeSystemProxy::fail_next_sets(int count) {
  std::lock_guard lock(mutex_);
  failing_sets_ = count;
}

// ---- FakeCredentials ----

Task<std::expected<std::optional<std::string>, std::string>> FakeCredentials::get(CredentialKind kind) {
  log_->add(fmt::format("cred.get {}", kind_name(kind)));
  std::lock_guard lock(mutex_);
  if (fail_) co_return std::unexpected(std::string("store unavailable"));
  // A secret that is not there is a success with an empty optional; only fail_all produces the
  // error branch.
  const auto it = values_.find(kind);
  co_return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

Task<std::expected<void, std::string>> FakeCredentials::set(CredentialKind kind, std::string secret) {
  log_->add(fmt::format("cred.set {}", kind_name(kind)));
  std::lock_guard lock(mutex_);
  if (fail_) co_return std::unexpected(std::string("store unavailable"));
  values_[kind] = std::move(secret);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> FakeCredentials::remove(CredentialKind kind) {
  log_->add(fmt::format("cred.delete {}", kind_name(kind)));
  std::lock_guard lock(mutex_);
  if (fail_) co_return std::unexpected(std::string("store unavailable"));
  values_.erase(kind);
  co_return std::expected<void, std::string>{};
}

std::optional<std::string> FakeCredentials::value(CredentialKind kind) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(kind);
  return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
}
// An empty optional deletes the entry. This works even while fail_all is on, so a test can prepare
// the store at any point.
void FakeCredentials::put(CredentialKind kind, std::optional<std::string> secret) {
  std::lock_guard lock(mutex_);
  if (secret) values_[kind] = std::move(*secret);
  else values_.erase(kind);
}
void FakeCredentials::fail_all(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

// ---- FakeProcessOwner ----

Task<std::optional<ProcessStatus>> FakeProcessOwner::lookup(std::uint32_t pid) {
  log_->add(fmt::format("owner.lookup {}", pid));
  std::lock_guard lock(mutex_);
  // A pid that was not added, or was terminated since, answers with an empty optional, as a
  // process that does not exist.
  const auto it = processes_.find(pid);
  co_return it == processes_.end() ? std::nullopt : std::optional<ProcessStatus>(it->second);
}

Task<ProcessIdentity> FakeProcessOwner::current_identity() {
  log_->add("owner.identity");
  std::lock_guard lock(mutex_);
  co_return identity_;
}

Task<void> FakeProcessOwner::terminate(std::uint32_t pid) {
  log_->add(fmt::format("owner.terminate {}", pid));
  std::lock_guard lock(mutex_);
  processes_.erase(pid);
  co_return;
}

void FakeProcessOwner::set_identity(ProcessIdentity identity) {
  std::lock_guard lock(mutex_);
  identity_ = std::move(identity);
}
void FakeProcessOwner::add_process(std::uint32_t pid, ProcessStatus status) {
  std::lock_guard lock(mutex_);
  processes_[pid] = std::move(status);
}

// ---- FakeConnector ----

struct FakeConnector::Gate {
  // Both members are guarded by the connector's mutex_. While holding is true, each new probe of
  // the address adds its own signal to waiting.
  bool holding = false;
  std::vector<std::shared_ptr<Signal>> waiting;
};

FakeConnector::FakeConnector(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
FakeConnector::~FakeConnector() = default;

// The caller must hold mutex_. The map's operator[] inserts a null pointer for a new address,
// which is then filled in, so holding an address before its first probe works.
std::shared_ptr<FakeConnector::Gate> FakeConnector::gate_for(const std::string& address) {
  auto& gate = gates_[address];
  if (!gate) gate = std::make_shared<Gate>();
  return gate;
}

Task<std::expected<Tunnel, ConnectError>> FakeConnector::connect(const Outbound& outbound,
                                                                     const Target& target) {
  log_->add(fmt::format("connector.connect {} {}:{}", outbound.address, target.host, target.port));
  // Dialling has no script: it is logged and then fails, so no Tunnel ever comes from this fake.
  co_return std::unexpected(ConnectError::Unreachable);
}

Task<std::expected<Duration, ConnectError>> FakeConnector::probe(const Outbound& outbound) {
  log_->add("connector.probe " + outbound.address);
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Signal> held;
  ProbeScript script = std::expected<Duration, ConnectError>(std::chrono::milliseconds(50));
  {
    // Reading the script, checking holding and joining the gate share one lock; otherwise a
    // release could fall between the check and the push_back and leave the probe waiting for a
    // signal already missed. The block ends before any co_await, since release_probes needs this
    // mutex. The script is copied here, so changing it later does not affect a probe already held.
    std::lock_guard lock(mutex_);
    if (auto it = probes_.find(outbound.address); it != probes_.end()) script = it->second;
    auto gate = gate_for(outbound.address);
    if (gate->holding) {
      // Room for one value lets release_probes send before the probe has started to receive; the
      // value then waits in the channel.
      held = std::make_shared<Signal>(executor, 1);
      gate->waiting.push_back(held);
    }
  }
  // A probe cut off by its caller's limit ends as unreachable; the caller has gone anyway.
  if (held) {
    const bool released = co_await wait_for(held);
    if (!released) co_return std::unexpected(ConnectError::Unreachable);
  }
  if (std::holds_alternative<Hang>(script)) {
    // Nobody else has this signal, so nothing can send on it and only cancellation ends the wait.
    // An address that is both held and scripted to hang waits for its release first.
    co_await wait_for(std::make_shared<Signal>(executor, 1));
    co_return std::unexpected(ConnectError::Unreachable);
  }
  if (std::holds_alternative<Throw>(script)) throw std::runtime_error("probe blew up");
  // Alternative 0 is the scripted result, which may itself be an error.
  co_return std::get<0>(script);
}

std::expected<void, ConnectError> FakeConnector::validate(const Outbound&) { return {}; }

void FakeConnector::script_probe(const std::string& address, ProbeScript script) {
  std::lock_guard lock(mutex_);
  probes_[address] = std::move(script);
}

void FakeConnector::hold_probes(const std::string& address) {
  std::lock_guard lock(mutex_);
  // Affects probes that start from now on; those already past the gate go on.
  gate_for(address)->holding = true;
}

void FakeConnector::release_probes(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto gate = gate_for(address);
  gate->holding = false;
  // One signal per held probe: with three waiting, three values are sent and held() drops to 0.
  // try_send does not wait, so it can run under the lock.
  for (auto& signal : gate->waiting) signal->try_send(asio::error_code{}, true);
  gate->waiting.clear();
}

std::size_t FakeConnector::held(const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto it = gates_.find(address);
  return it == gates_.end() ? 0 : it->second->waiting.size();
}

// ---- FakeHttp ----

Task<FakeHttp::Reply> FakeHttp::request(HttpRequest request) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_request_;
  }
  if (hook) hook();
  if (log_) {
    if (request.method == HttpMethod::Post) {
      log_->add(fmt::format("http POST {} {}", request.url, body_of(request)));
    } else {
      log_->add("http GET " + request.url);
    }
  }
  bool hangs = false;
  {
    std::lock_guard lock(mutex_);
    hangs = hung_urls_.contains(request.url);
    if (hangs) {
      requests_.push_back(std::move(request));
      ++hanging_;
    }
  }
  if (hangs) {
    // Nothing ever sends on it: only a cancellation ends the wait.
    co_await wait_for(std::make_shared<Signal>(co_await asio::this_coro::executor, 1));
    std::lock_guard lock(mutex_);
    --hanging_;
    co_return std::unexpected(HttpError::request("the request was cancelled"));
  }
  std::lock_guard lock(mutex_);
  auto& queue = replies_[request.url];
  std::deque<Reply>& source = queue.empty() ? any_url_ : queue;
  requests_.push_back(std::move(request));
  if (source.empty()) co_return std::unexpected(HttpError::request("no reply scripted"));
  Reply reply = std::move(source.front());
  source.pop_front();
  co_return reply;
}

void FakeHttp::hang(const std::string& url) {
  std::lock_guard lock(mutex_);
  hung_urls_.insert(url);
}

std::size_t FakeHttp::hanging() const {
  std::lock_guard lock(mutex_);
  return hanging_;
}

void FakeHttp::reply(const std::string& url, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[url].push_back(std::move(reply));
}

void FakeHttp::push(Reply reply) {
  std::lock_guard lock(mutex_);
  any_url_.push_back(std::move(reply));
}

std::vector<HttpRequest> FakeHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttp::count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeHttp::on_request(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_request_ = std::move(hook);
}

HttpResponse FakeHttp::response(std::uint16_t status, std::string_view body, HeaderList headers) {
  return HttpResponse{status, std::move(headers), std::vector<std::uint8_t>(body.begin(), body.end())};
}

// ---- FakePorts ----

FakePorts::FakePorts()
    : log(std::make_shared<CallLog>()),
      http(std::make_shared<FakeHttp>(log)),
      clock(std::make_shared<ManualClock>()),
      credentials(std::make_shared<FakeCredentials>(log)),
      system_proxy(std::make_shared<FakeSystemProxy>(log)),
      journal(std::make_shared<FakeJournal>(log)),
      connector(std::make_shared<FakeConnector>(log)),
      owner(std::make_shared<FakeProcessOwner>(log)) {}

// Passes on the same objects the public members point to, so a test can still script and inspect
// them after the engine has them. The log is no port and stays with the test.
Services FakePorts::services() const {
  return Services{http, clock, credentials, system_proxy, journal, connector, owner};
}

}  // namespace qm::test
