#pragma once
// A Connector for speed-test tests, run on a ManualClock: each node (by outbound address)
// has a list of probe answers, each taking a set time, and a download whose stream delivers
// a set number of bytes in chunks at a set pace. Hooks run when a probe or a read begins,
// so a test can raise the cancel flag at an exact point.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "core/ports/ports.hpp"
#include "support/manual_clock.hpp"

namespace qm::test {

struct ProbeStep {
  std::expected<Duration, ConnectError> result;
  Duration takes{};
  bool stubborn = false;  // does not give way to cancellation
};

inline ProbeStep probe_ok(Duration latency) { return {latency, latency, false}; }
inline ProbeStep probe_fails(Duration takes = std::chrono::milliseconds(10)) {
  return {std::unexpected(ConnectError::Handshake), takes, false};
}

struct DownloadScript {
  std::optional<ConnectError> dial_error{};
  bool write_fails = false;
  std::size_t total = 10'485'760;  // bytes before the stream ends
  std::size_t chunk = 65'536;      // at most this many per read
  Duration pace{};                 // each read waits this long first
  std::optional<std::size_t> fail_read{};  // this read (from 0) fails
};

class PacedConnector final : public Connector {
 public:
  struct NodeScript {
    std::vector<ProbeStep> probes;  // the last one repeats
    DownloadScript download;
  };
  using Hook = std::function<void(const std::string& address, std::size_t index)>;

  explicit PacedConnector(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

  void script(const std::string& address, NodeScript script) {
    std::lock_guard lock(mutex_);
    scripts_[address] = std::move(script);
  }
  void on_probe(Hook hook) { on_probe_ = std::move(hook); }
  void on_read(Hook hook) { on_read_ = std::move(hook); }

  std::size_t probes(const std::string& address) const { return count(probes_, address); }
  std::size_t connects(const std::string& address) const { return count(connects_, address); }
  std::size_t reads(const std::string& address) const { return count(reads_, address); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Target> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  Task<std::expected<Duration, ConnectError>> probe(const Outbound& outbound) override {
    const std::string address = outbound.address;
    ProbeStep step;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = probes_[address]++;
      const auto& steps = scripts_[address].probes;
      step = steps.empty() ? probe_fails() : steps[std::min(index, steps.size() - 1)];
    }
    if (on_probe_) on_probe_(address, index);
    if (step.stubborn) {
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    }
    co_await clock_->sleep(step.takes);
    co_return step.result;
  }

  Task<std::expected<Tunnel, ConnectError>> connect(const Outbound& outbound,
                                                    const Target& target) override {
    const std::string address = outbound.address;
    DownloadScript download;
    {
      std::lock_guard lock(mutex_);
      ++connects_[address];
      targets_.push_back(target);
      download = scripts_[address].download;
    }
    if (download.dial_error) co_return std::unexpected(*download.dial_error);
    co_return Tunnel{Tunnel::Kind::Tls, std::make_unique<Stream>(*this, address, download)};
  }

  std::expected<void, ConnectError> validate(const Outbound&) override { return {}; }

 private:
  class Stream final : public TunnelStream {
   public:
    Stream(PacedConnector& owner, std::string address, DownloadScript script)
        : owner_(owner), address_(std::move(address)), script_(script) {}

    Task<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override {
      std::size_t index;
      {
        std::lock_guard lock(owner_.mutex_);
        index = owner_.reads_[address_]++;
      }
      if (owner_.on_read_) owner_.on_read_(address_, index);
      if (script_.pace > Duration::zero()) co_await owner_.clock_->sleep(script_.pace);
      if (script_.fail_read == index || closed_) {
        co_return std::unexpected(IoError{std::make_error_code(std::errc::connection_reset), "reset"});
      }
      const std::size_t n = std::min({buffer.size(), script_.chunk, script_.total - sent_});
      std::fill_n(buffer.begin(), n, std::uint8_t{'x'});
      sent_ += n;
      co_return n;
    }
    Task<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
      if (script_.write_fails || closed_) {
        co_return std::unexpected(IoError{std::make_error_code(std::errc::broken_pipe), "pipe"});
      }
      // Takes the request in two pieces, so a caller that ignores short writes is caught.
      const std::size_t n = std::max<std::size_t>(1, data.size() / 2);
      std::lock_guard lock(owner_.mutex_);
      if (!written_) owner_.requests_.emplace_back();
      written_ = true;
      owner_.requests_.back().append(reinterpret_cast<const char*>(data.data()), n);
      co_return n;
    }
    Task<IoResult<void>> flush() override { co_return IoResult<void>{}; }
    Task<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
    // No connection under it: reads and writes fail from now on, as over a closed one.
    void close() override { closed_ = true; }

   private:
    PacedConnector& owner_;
    std::string address_;
    DownloadScript script_;
    std::size_t sent_ = 0;
    bool written_ = false;
    bool closed_ = false;
  };

  std::size_t count(const std::map<std::string, std::size_t>& counts,
                    const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = counts.find(address);
    return it == counts.end() ? 0 : it->second;
  }

  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, NodeScript> scripts_;
  std::map<std::string, std::size_t> probes_, connects_, reads_;
  std::vector<std::string> requests_;
  std::vector<Target> targets_;
  Hook on_probe_, on_read_;
};

}  // namespace qm::test
