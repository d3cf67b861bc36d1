// PlatformHttpClient on libcurl.
//
// Why a thread of our own: all transfers run in one curl multi handle, driven by one
// private thread that waits in curl_multi_poll and is woken with curl_multi_wakeup when a
// request arrives or is cancelled. Requests therefore never block the engine's threads,
// any number may be in flight at once, connections are reused, and every curl object
// (the multi handle, the easy handles, the share holding the cookie jar) is touched by
// that one thread only, so the share needs no locks. Driving the multi handle from Asio
// instead would mean wrapping curl's sockets in Asio descriptor types, which differ
// between here and Windows; running easy handles on the blocking pool would hold a pool
// thread for up to the whole time limit per request.
//
// Results travel back by posting the awaiting coroutine's handler to its own executor.

#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/model/ascii.hpp"
#include "core/model/secret.hpp"

namespace qm::platform {

namespace {

using Outcome = std::expected<HttpResponse, HttpError>;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Url = std::unique_ptr<CURLU, UrlCleanup>;

// One request from submission to its answer. Owned by the caller until submitted, then
// by the driver thread.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The request body can hold a password (the sign-in form).
  ~Transfer() { wipe_secret(body); }

  std::uint64_t id = 0;
  Easy easy;
  Slist headers;
  std::vector<std::uint8_t> body;  // curl reads it in place
  std::size_t max_body = kHttpMaxBody;
  std::optional<std::string> body_refused;  // why on_body stopped the transfer
  HttpResponse response;
  std::vector<RawHeader> raw_headers;  // of the latest response head only
  bool head_complete = false;          // a final head arrived; failures now are the body's
  bool seen_https = false;
  bool refused_downgrade = false;
  char error_text[CURL_ERROR_SIZE] = {};
  std::move_only_function<void(Outcome)> complete;
};

// libcurl's callbacks are C: nothing may be thrown through them. An allocation that fails
// ends the transfer (returning a count other than the one given does).
template <class F>
std::size_t no_throw(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return 0;
  }
}

std::size_t read_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx, a redirect hop, or the final response.
    t.raw_headers.clear();
    t.head_complete = false;
    const auto space = line.find(' ');
    std::uint16_t status = 0;
    for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size() && i < space + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
    }
    t.response.status = status;
  } else if (line.empty()) {
    if (t.response.status >= 200) t.head_complete = true;
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t.raw_headers.empty()) {  // an obsolete folded line continues the value (RFC 9112, 5.2)
      t.raw_headers.back().value += ' ';
      t.raw_headers.back().value += line;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.raw_headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  return no_throw([&] { return read_header_line(data, size, count, user); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.head_complete = true;
  if (length > t.max_body - t.response.body.size()) {
    t.body_refused = fmt::format("the response body is larger than {} bytes, the most this client keeps", t.max_body);
    return 0;
  }
  const std::size_t kept = no_throw([&] {
    t.response.body.insert(t.response.body.end(), data, data + length);
    return length;
  });
  if (kept != length) t.body_refused = "not enough memory for the response body";
  return kept;
}

// Called once per hop, when the connection stands and before anything is sent on it.
// Once a chain has been on https, a hop to plain http would carry the request (a panel
// password, the cookies) in the clear: it is refused.
int on_before_request(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  char* url = nullptr;
  curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &url);
  const bool https = url && starts_with_ignoring_ascii_case(url, "https:");
  if (https) {
    t.seen_https = true;
  } else if (t.seen_https) {
    t.refused_downgrade = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// The request was not sent or not answered.
bool is_send_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

// The body broke off or could not be read after the head arrived.
bool is_body_failure(CURLcode code) {
  switch (code) {
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
      return true;
    default:
      return false;
  }
}

// Tested in this order: the time limit, a request not sent or not answered, a body that
// failed, anything else.
HttpError classify(const Transfer& t, CURLcode code, std::chrono::milliseconds limit) {
  const std::string detail =
      t.error_text[0] ? fmt::format("{}: {}", curl_easy_strerror(code), t.error_text) : curl_easy_strerror(code);
  if (t.body_refused) return HttpError::other(*t.body_refused);
  if (code == CURLE_OPERATION_TIMEDOUT) return HttpError::timeout(static_cast<std::uint64_t>(limit.count()));
  if (t.refused_downgrade) {
    return HttpError::other("refused a redirect from https:// to http://, which would send the request in the clear");
  }
  if (t.head_complete && is_body_failure(code)) return HttpError::other(fmt::format("响应解码失败: {}", detail));
  if (is_send_failure(code)) return HttpError::request(detail);
  return HttpError::other(detail);
}

bool has_header(const HeaderList& headers, std::string_view name) { return header_value(headers, name).has_value(); }

}  // namespace

// Owns the multi handle and the cookie share and runs them on its own thread.
struct PlatformHttpClient::Driver {
  Driver(CURLM* multi_handle, CURLSH* share_handle, HttpClientOptions options)
      : multi(multi_handle), share(share_handle), timeout(options.timeout), max_body(options.max_body),
        proxies(read_proxy_environment(options.environment)),
        own_roots(options.roots_pem.value_or(std::string())),
        roots(options.roots_pem ? std::string_view(own_roots) : builtin_root_certificates()) {}

  ~Driver() {
    stop();
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
  }

  void start() {
    thread = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        incoming.push_back(std::move(transfer));
        transfer = nullptr;
      }
    }
    if (transfer) {
      transfer->complete(std::unexpected(HttpError::other("the HTTP client is shut down")));
      return;
    }
    curl_multi_wakeup(multi);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      cancelled.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  std::expected<std::unique_ptr<Transfer>, HttpError> prepare(HttpRequest request);

  CURLM* multi;
  CURLSH* share;
  const std::chrono::milliseconds timeout;
  const std::size_t max_body;
  const ProxyEnvironment proxies;
  const std::string own_roots;
  const std::string_view roots;
  std::atomic<std::uint64_t> last_id{0};

 private:
  void run();
  void finish(std::unique_ptr<Transfer> transfer, Outcome outcome) {
    curl_multi_remove_handle(multi, transfer->easy.get());
    auto complete = std::move(transfer->complete);
    transfer.reset();  // the easy handle leaves the share before anything else happens
    complete(std::move(outcome));
  }

  std::mutex mutex;  // guards the three fields below
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancelled;
  bool stopping = false;
  std::thread thread;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;  // driver thread only
};

void PlatformHttpClient::Driver::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> arrived;
    std::vector<std::uint64_t> withdrawn;
    bool stop_now;
    {
      std::lock_guard lock(mutex);
      arrived.swap(incoming);
      withdrawn.swap(cancelled);
      stop_now = stopping;
    }
    for (auto& transfer : arrived) {
      curl_easy_setopt(transfer->easy.get(), CURLOPT_SHARE, share);
      if (const CURLMcode added = curl_multi_add_handle(multi, transfer->easy.get()); added != CURLM_OK) {
        auto complete = std::move(transfer->complete);
        transfer.reset();
        complete(std::unexpected(HttpError::other(curl_multi_strerror(added))));
        continue;
      }
      const auto id = transfer->id;
      active.emplace(id, std::move(transfer));
    }
    for (const auto id : withdrawn) {
      if (auto found = active.find(id); found != active.end()) {
        auto transfer = std::move(found->second);
        active.erase(found);
        finish(std::move(transfer), std::unexpected(HttpError::other("the request was cancelled")));
      }
    }
    if (stop_now) break;

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      const CURLcode code = message->data.result;
      auto found = raw ? active.find(raw->id) : active.end();
      if (found == active.end()) continue;  // not ours: nothing else is added to this multi handle
      auto transfer = std::move(found->second);
      active.erase(found);
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
        transfer->response.status = static_cast<std::uint16_t>(status);
        transfer->response.headers = shape_response_headers(std::move(transfer->raw_headers));
        auto response = std::move(transfer->response);
        finish(std::move(transfer), std::move(response));
      } else {
        const HttpError error = classify(*transfer, code, timeout);
        finish(std::move(transfer), std::unexpected(error));
      }
    }
    // curl shortens the wait to its own next deadline; a wake-up ends it early.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  for (auto& [id, transfer] : active) {
    finish(std::move(transfer), std::unexpected(HttpError::other("the HTTP client is shut down")));
  }
  active.clear();
}

std::expected<std::unique_ptr<Transfer>, HttpError> PlatformHttpClient::Driver::prepare(HttpRequest request) {
  // The body first: whatever happens next, the transfer wipes it when it ends.
  auto t = std::make_unique<Transfer>();
  if (request.body) t->body = std::move(*request.body);
  request.body.reset();
  t->max_body = max_body;

  // The URL: absolute, http or https. curl would otherwise guess a scheme for "host/path".
  const Url url(curl_url());
  if (!url) return std::unexpected(HttpError::other("out of memory"));
  if (const CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); parsed != CURLUE_OK) {
    return std::unexpected(HttpError::other(fmt::format("unusable URL: {}", curl_url_strerror(parsed))));
  }
  char* scheme_text = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_text, 0);
  const std::string scheme = scheme_text ? scheme_text : "";
  curl_free(scheme_text);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(HttpError::other(fmt::format("unusable URL: the scheme \"{}\" is not http or https", scheme)));
  }

  t->id = ++last_id;
  t->easy.reset(curl_easy_init());
  if (!t->easy) return std::unexpected(HttpError::other("could not start a transfer"));

  // Headers in their order, each pair as a further value of its name. curl's own
  // defaults that a plain client would not send are switched off by naming them empty.
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown) list = grown;
    return grown != nullptr;
  };
  bool appended = true;
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) {
      curl_slist_free_all(list);
      return std::unexpected(HttpError::other(fmt::format("the header name \"{}\" is not allowed", name)));
    }
    if (!is_valid_header_value(value)) {
      curl_slist_free_all(list);
      return std::unexpected(HttpError::other(fmt::format("the value of header \"{}\" is not allowed", name)));
    }
    // "Name;" is curl's form for a header with an empty value.
    appended = appended && append(value.empty() ? name + ";" : name + ": " + value);
  }
  const bool post = request.method == HttpMethod::Post;
  if (!has_header(request.headers, "expect")) appended = appended && append("Expect:");
  if (post && !has_header(request.headers, "content-type")) appended = appended && append("Content-Type:");
  t->headers.reset(list);
  if (!appended) return std::unexpected(HttpError::other("out of memory"));

  CURL* easy = t->easy.get();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_text);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kHttpMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers.get());
  if (post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.empty() ? "" : reinterpret_cast<const char*>(t->body.data()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  // The cookie engine on, with no file: the jar lives in the share, in memory only.
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  // Always set, so curl never falls back to its own reading of the environment.
  const std::string proxy(proxy_for_scheme(proxies, scheme));
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The built-in roots and nothing else: no bundle file, no certificate folder.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_before_request);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());
  return t;
}

PlatformHttpClient::PlatformHttpClient(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}

PlatformHttpClient::~PlatformHttpClient() { driver_->stop(); }

Task<std::expected<HttpResponse, HttpError>> PlatformHttpClient::request(HttpRequest request) {
  auto prepared = driver_->prepare(std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::weak_ptr<Driver> weak = driver_;
  auto initiate = [driver = driver_, weak](auto handler, std::unique_ptr<Transfer> transfer) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak, id = transfer->id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto alive = weak.lock()) alive->cancel(id);
      });
    }
    auto caller = asio::make_work_guard(asio::get_associated_executor(handler));
    transfer->complete = [handler = std::move(handler), caller = std::move(caller)](Outcome outcome) mutable {
      auto executor = caller.get_executor();
      asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome),
                            caller = std::move(caller)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(outcome));
      });
    };
    driver->submit(std::move(transfer));
  };
  Outcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      std::move(initiate), asio::use_awaitable, std::move(*prepared));
  co_return outcome;
}

std::expected<std::shared_ptr<PlatformHttpClient>, HttpError> build_http_client(HttpClientOptions options) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(HttpError::request(curl_easy_strerror(global)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL)) {
    return std::unexpected(HttpError::request("libcurl was built without TLS"));
  }
  CURLM* multi = curl_multi_init();
  CURLSH* share = curl_share_init();
  if (!multi || !share) {
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
    return std::unexpected(HttpError::request("libcurl could not make its handles"));
  }
  // The cookie jar, and caches that make later requests to the panel cheaper.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  auto driver = std::make_shared<PlatformHttpClient::Driver>(multi, share, std::move(options));
  driver->start();
  return std::make_shared<PlatformHttpClient>(std::move(driver));
}

}  // namespace qm::platform
