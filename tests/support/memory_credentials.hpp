#pragma once
// A CredentialStore kept in memory that remembers every call with its secret (the fakes of
// fake_ports.hpp never log secrets; these tests assert on which secret was stored).

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ports/ports.hpp"

namespace qm::test {

class MemoryCredentials final : public CredentialStore {
 public:
  // "get token", "set token Ab12", "remove password", ... in call order (secrets included:
  // this store exists only in tests).
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<std::string> stored(CredentialKind kind) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(kind);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void preset(CredentialKind kind, std::string secret) {
    std::lock_guard lock(mutex_);
    entries_[kind] = std::move(secret);
  }
  // Every later operation fails with this text.
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

  Task<std::expected<std::optional<std::string>, std::string>> get(CredentialKind kind) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("get " + name(kind));
    if (failure_) co_return std::unexpected(*failure_);
    auto it = entries_.find(kind);
    co_return it == entries_.end() ? std::nullopt : std::optional(it->second);
  }
  Task<std::expected<void, std::string>> set(CredentialKind kind, std::string secret) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("set " + name(kind) + " " + secret);
    if (failure_) co_return std::unexpected(*failure_);
    entries_[kind] = std::move(secret);
    co_return std::expected<void, std::string>{};
  }
  Task<std::expected<void, std::string>> remove(CredentialKind kind) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("remove " + name(kind));
    if (failure_) co_return std::unexpected(*failure_);
    entries_.erase(kind);
    co_return std::expected<void, std::string>{};
  }

 private:
  static std::string name(CredentialKind kind) {
    return kind == CredentialKind::Password ? "password" : "token";
  }
  mutable std::mutex mutex_;
  std::map<CredentialKind, std::string> entries_;
  std::vector<std::string> calls_;
  std::optional<std::string> failure_;
};

}  // namespace qm::test
