#pragma once
// A Connector that answers every dial from a script: a fixed failure, or no answer at all
// until the dial is cancelled. It records what it was asked, for tests of what reaches it.

#include <expected>
#include <mutex>
#include <vector>

#include "core/ports/ports.hpp"

namespace qm::test {

class ScriptedConnector final : public Connector {
 public:
  // Every connect fails with this error.
  explicit ScriptedConnector(ConnectError error) : error_(error) {}
  // Every connect waits until it is cancelled.
  static std::shared_ptr<ScriptedConnector> hanging();

  Task<std::expected<Tunnel, ConnectError>> connect(const Outbound& outbound, const Target& target) override;
  Task<std::expected<Duration, ConnectError>> probe(const Outbound&) override;
  std::expected<void, ConnectError> validate(const Outbound&) override { return {}; }

  struct Call {
    std::string outbound_address;
    Target target;
  };
  std::vector<Call> calls() const;

 private:
  ScriptedConnector() = default;
  std::optional<ConnectError> error_;  // none: hang
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace qm::test
