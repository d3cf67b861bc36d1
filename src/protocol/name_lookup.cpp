#include "protocol/name_lookup.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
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

// One lookup in flight: completed once, by the pool thread or by a cancellation, whichever
// comes first.
struct LookupStateBase {
  virtual ~LookupStateBase() = default;
  virtual void complete(LookupResult result) = 0;
};

template <class Handler>
struct LookupState final : LookupStateBase, std::enable_shared_from_this<LookupState<Handler>> {
  explicit LookupState(Handler&& h)
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}

  void complete(LookupResult result) override {
    if (done.exchange(true)) return;
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [self = this->shared_from_this(), result = std::move(result)]() mutable {
      asio::get_associated_cancellation_slot(self->handler).clear();
      auto h = std::move(self->handler);
      self->work.reset();
      std::move(h)(std::move(result));
    });
  }

  std::atomic<bool> done{false};
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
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
    auto state = std::make_shared<LookupState<Handler>>(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(state->handler);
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
