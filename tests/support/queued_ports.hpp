#pragma once
// Port stand-ins that answer from a script and remember every call: an HttpClient that
// hands out queued replies in order, and a CredentialStore kept in memory.

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ports.hpp"

namespace qm::test {

inline HttpResponse http_reply(std::uint16_t status, std::string_view body, HeaderList headers = {}) {
  return HttpResponse{status, std::move(headers), std::vector<std::uint8_t>(body.begin(), body.end())};
}

inline std::string body_of(const HttpRequest& request) {
  if (!request.body) return {};
  return std::string(request.body->begin(), request.body->end());
}

class QueuedHttp final : public HttpClient {
 public:
  using Reply = std::expected<HttpResponse, HttpError>;

  void push(Reply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  // Runs inside each request, before it is answered.
  void on_request(std::function<void()> hook) { on_request_ = std::move(hook); }

  // An unscripted request fails as a transport error would.
  Task<Reply> request(HttpRequest request) override {
    if (on_request_) on_request_();
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (script_.empty()) co_return std::unexpected(HttpError::request("no scripted reply"));
    Reply reply = std::move(script_.front());
    script_.pop_front();
    co_return reply;
  }

 private:
  std::function<void()> on_request_;
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<HttpRequest> requests_;
};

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
