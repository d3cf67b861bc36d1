#pragma once
// SystemCredentialStore: the CredentialStore port on the operating system's own secret
// store — the Windows Credential Manager there, the desktop's Secret Service here. Both
// keep one entry per secret under the names of credential_entry.hpp and accept the same
// secrets. A secret never goes to a file, a log or standard error on the way.

#include <string>

#include "core/ports.hpp"

namespace qm::platform {

class SystemCredentialStore final : public CredentialStore {
 public:
  // `service` names the program's entries ("quillmarten").
  explicit SystemCredentialStore(std::string service) : service_(std::move(service)) {}

  // Each call runs the store's blocking call on the blocking pool. Errors are texts.
  Task<std::expected<std::optional<std::string>, std::string>> get(CredentialKind kind) override;
  Task<std::expected<void, std::string>> set(CredentialKind kind, std::string secret) override;
  Task<std::expected<void, std::string>> remove(CredentialKind kind) override;

 private:
  std::string service_;
};

}  // namespace qm::platform
