#include "protocol/connector/name_lookup.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/query.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qm::transport {

// Threads are started when a lookup finds none idle, up to the limit, and leave after a
// minute without work, so an idle program holds none.
struct NameLookup::Pool : std::enable_shared_from_this<NameLookup::Pool> {
  Resolve resolve;
  unsigned max_threads = 8;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable gone;
  std::deque<std::function<void()>> jobs;
  unsigned threads = 0;
  unsigned idle = 0;
  bool stopping = false;

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex);
    jobs.push_back(std::move(job));
    if (idle >= jobs.size()) {
      wake.notify_one();
      return;
    }
    if (threads < max_threads) {
      ++threads;
      // The thread shares the pool, so the mutex outlives its last unlock.
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    }
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (jobs.empty()) {
        if (stopping) break;
        ++idle;
        const bool woke = wake.wait_for(lock, std::chrono::minutes(1),
                                        [this] { return !jobs.empty() || stopping; });
        --idle;
        if (!woke) break;
        continue;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --threads;
    gone.notify_all();
  }

  void stop() {
    std::unique_lock lock(mutex);
    stopping = true;
    wake.notify_all();
    gone.wait(lock, [this] { return threads == 0; });
  }
};

namespace {

struct LookupStateBase;

// The lookups in flight whose caller runs on one execution context. When the context shuts
// down, those still waiting are dropped with it (their caller's frames with them), and a result
// that comes later finds nothing to complete: a pool thread never posts to a context that is
// gone. Shared by the context's service and every lookup, so it outlives both.
struct LookupRegistry {
  std::mutex mutex;
  bool shut = false;
  std::set<std::shared_ptr<LookupStateBase>> live;
};

class LookupService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LookupService(asio::execution_context& context)
      : asio::execution_context::service(context), registry(std::make_shared<LookupRegistry>()) {}
  void shutdown() override;
  std::shared_ptr<LookupRegistry> registry;
};

// One lookup in flight: completed once, by the pool thread or by a cancellation, whichever
// comes first, or dropped when its caller's context shuts down.
struct LookupStateBase {
  virtual ~LookupStateBase() = default;
  virtual void complete(LookupResult result) = 0;
  virtual void abandon() = 0;
};

void LookupService::shutdown() {
  std::set<std::shared_ptr<LookupStateBase>> waiting;
  {
    std::lock_guard lock(registry->mutex);
    registry->shut = true;
    waiting.swap(registry->live);
  }
  for (const auto& state : waiting) state->abandon();
}

template <class Handler>
struct LookupState final : LookupStateBase, std::enable_shared_from_this<LookupState<Handler>> {
  LookupState(Handler&& h, std::shared_ptr<LookupRegistry> r)
      : handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(*handler))),
        registry(std::move(r)) {}

  void complete(LookupResult result) override {
    std::lock_guard lock(registry->mutex);
    if (registry->shut || done) return;
    done = true;
    asio::post(asio::get_associated_executor(*handler), [self = this->shared_from_this(),
                                                        result = std::move(result)]() mutable {
      {
        std::lock_guard inner(self->registry->mutex);
        self->registry->live.erase(self);
      }
      asio::get_associated_cancellation_slot(*self->handler).clear();
      auto h = std::move(*self->handler);
      self->handler.reset();
      self->work.reset();
      std::move(h)(std::move(result));
    });
  }

  void abandon() override {
    {
      std::lock_guard lock(registry->mutex);
      if (done) return;
      done = true;
    }
    handler.reset();
    work.reset();
  }

  bool done = false;  // under the registry's mutex
  std::optional<Handler> handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  std::shared_ptr<LookupRegistry> registry;
};

}  // namespace

LookupResult NameLookup::system_resolve(const std::string& host, std::uint16_t port) {
  // Asio's synchronous resolve calls getaddrinfo on the calling thread.
  thread_local asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  std::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::unexpected(ec);
  Endpoints out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  if (out.empty()) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  return out;
}

NameLookup& NameLookup::system() {
  // Never destroyed: a lookup still blocked in the system resolver at exit is simply left.
  static NameLookup* const shared = new NameLookup();
  return *shared;
}

NameLookup::NameLookup(Resolve resolve, unsigned max_threads) : pool_(std::make_shared<Pool>()) {
  pool_->resolve = std::move(resolve);
  pool_->max_threads = max_threads == 0 ? 1 : max_threads;
}

NameLookup::~NameLookup() { pool_->stop(); }

Task<LookupResult> NameLookup::lookup(std::string host, std::uint16_t port) {
  auto initiate = [this, host = std::move(host), port](auto handler) mutable {
    using Handler = std::decay_t<decltype(handler)>;
    auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
    auto registry = asio::use_service<LookupService>(context).registry;
    auto state = std::make_shared<LookupState<Handler>>(std::move(handler), registry);
    {
      std::lock_guard lock(registry->mutex);
      registry->live.insert(state);
    }
    auto slot = asio::get_associated_cancellation_slot(*state->handler);
    if (slot.is_connected()) {
      std::weak_ptr<LookupState<Handler>> weak = state;
      slot.assign([weak](asio::cancellation_type) {
        if (auto s = weak.lock()) s->complete(std::unexpected(make_error_code(asio::error::operation_aborted)));
      });
    }
    std::shared_ptr<LookupStateBase> base = state;
    pool_->submit([pool = pool_, base, host = std::move(host), port] {
      LookupResult result = std::unexpected(std::make_error_code(std::errc::host_unreachable));
      try {
        result = pool->resolve(host, port);
      } catch (...) {
      }
      base->complete(std::move(result));
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(LookupResult)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace qm::transport
