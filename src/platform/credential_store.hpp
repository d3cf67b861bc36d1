#pragma once
// SystemCredentialStore: the CredentialStore port on the operating system's own secret
// store — the Windows Credential Manager there, the desktop's Secret Service here. Both
// keep one entry per secret under the names of credential_entry.hpp and accept the same
// secrets. A secret never goes to a file, a log or standard error on the way.

#include <chrono>
#include <string>

#include "core/ports/ports.hpp"

namespace qm::platform {

// A store that is registered but does not answer (a hung keyring daemon, a prompt nobody
// can see) must not hold the engine: past this wait a call fails, and the blocked store
// call is told to give up and left to end on its own.
inline constexpr std::chrono::milliseconds kCredentialStoreWait{15000};

class SystemCredentialStore final : public CredentialStore {
 public:
  // `service` names the program's entries ("quillmarten").
  explicit SystemCredentialStore(std::string service, std::chrono::milliseconds wait = kCredentialStoreWait)
      : service_(std::move(service)), wait_(wait) {}

  // Each call runs the store's blocking call on the blocking pool. Errors are texts.
  Task<std::expected<std::optional<std::string>, std::string>> get(CredentialKind kind) override;
  Task<std::expected<void, std::string>> set(CredentialKind kind, std::string secret) override;
  Task<std::expected<void, std::string>> remove(CredentialKind kind) override;

 private:
  std::string service_;
  std::chrono::milliseconds wait_;
};

}  // namespace qm::platform
