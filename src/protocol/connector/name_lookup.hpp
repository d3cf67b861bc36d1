#pragma once
// Name lookups for the connector's dials, on a small pool of threads of their own.
//
// The system resolver blocks and cannot be interrupted, and Asio's own resolver runs every
// lookup of a run time one after another on a single hidden thread: one name that takes
// eight seconds would hold a five-second dial for eight, and every other dial queued behind
// it. Here each lookup runs on a pool thread while the caller waits on its own executor; a
// caller that gives up (its time limit won) is answered at once with operation_aborted, and
// the late result is dropped.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/ports/ports.hpp"

namespace qm::transport {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using LookupResult = std::expected<Endpoints, std::error_code>;

class NameLookup {
 public:
  // Blocking lookup of one name; runs on a pool thread.
  using Resolve = std::function<LookupResult(const std::string& host, std::uint16_t port)>;

  // The system resolver (getaddrinfo).
  static LookupResult system_resolve(const std::string& host, std::uint16_t port);
  // The process-wide pool the connector uses; it lives until the process ends.
  static NameLookup& system();

  explicit NameLookup(Resolve resolve = &system_resolve, unsigned max_threads = 8);
  // Waits for the pool threads, so every lookup already started must be able to finish.
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Completes on the caller's executor; cancellation completes it at once.
  Task<LookupResult> lookup(std::string host, std::uint16_t port);

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace qm::transport
