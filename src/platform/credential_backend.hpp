#pragma once
// The blocking calls of one operating system's secret store, behind SystemCredentialStore.
// Each runs on the blocking pool; the names were composed and checked before, and a
// secret to write already fits the store's limit.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_entry.hpp"

namespace qm::platform::credential_backend {

// What one call may need to be stopped from another thread.
class Call {
 public:
  virtual ~Call() = default;
  // Asks the pending store call to give up; safe from any thread, at any time.
  virtual void abandon() = 0;
};
std::shared_ptr<Call> begin_call();

// Absent entry: nullopt.
std::expected<std::optional<std::string>, std::string> read_credential(Call& call, const CredentialEntry& entry);
// Creates or replaces.
std::expected<void, std::string> write_credential(Call& call, const CredentialEntry& entry, std::string_view secret);
// An absent entry counts as deleted.
std::expected<void, std::string> delete_credential(Call& call, const CredentialEntry& entry);

}  // namespace qm::platform::credential_backend
