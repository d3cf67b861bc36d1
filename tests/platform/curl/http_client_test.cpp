// The panel's HTTP client against real local peers: our test origin (plain and TLS with
// a fresh authority), our forward proxy, and closed ports.

#include "platform/http_client.hpp"

#include <map>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace qm::platform {
namespace {

using testing::HasSubstr;
using Outcome = std::expected<HttpResponse, HttpError>;

// The returned closure owns the map, so it stays valid after the caller's variables are gone.
// Names match by exact case, which lets a test set HTTPS_PROXY and https_proxy apart, and a name
// not in the map reads as unset, not as empty. Without an argument, every variable is unset.
EnvironmentLookup environment(std::map<std::string, std::string> values = {}) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Both helpers copy byte for byte through the iterator range, so a NUL or a byte that is not valid
// UTF-8, such as 0xff in the POST test, comes through unchanged.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text(const std::vector<std::uint8_t>& body) { return {body.begin(), body.end()}; }

HttpRequest get(std::string url) { return HttpRequest{HttpMethod::Get, std::move(url), {}, std::nullopt}; }

// A client that reads no real environment variables (the machine's own must not leak in).
std::shared_ptr<PlatformHttpClient> client(HttpClientOptions options = {}) {
  // Fills the gap just when the caller set no lookup, so the variables handed to trusting() are
  // kept.
  if (!options.environment) options.environment = environment();
  auto built = build_http_client(std::move(options));
  EXPECT_TRUE(built) << built.error().text;
  return built ? *built : nullptr;
}

// Options for a client that accepts servers whose identity comes from pki. The environment is set
// here too, so the proxy test can combine its variables with the test authority.
HttpClientOptions trusting(test::TestPki& pki, std::map<std::string, std::string> env = {}) {
  HttpClientOptions options;
  options.environment = environment(std::move(env));
  options.roots_pem = test::read_bytes(pki.ca_cert());
  return options;
}

class HttpClientTest : public testing::Test {
 protected:
  // Blocks until the coroutine has finished, so requests sent one after another reach a server in
  // that order and tests can index server.requests() by it. The request is moved in: a caller that
  // needs its URL afterwards has to copy it first.
  Outcome send(PlatformHttpClient& http, HttpRequest request) { return rt.run(http.request(std::move(request))); }
  test::Runtime rt{2};
};

TEST_F(HttpClientTest, DefaultsAreTenSecondsAndTenRedirects) {
  EXPECT_EQ(HttpClientOptions{}.timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(kHttpMaxRedirects, 10);
  // The PEM marker shows that the built-in list is not empty.
  EXPECT_THAT(builtin_root_certificates(), HasSubstr("-----BEGIN CERTIFICATE-----"));
}

TEST_F(HttpClientTest, EveryStatusIsAnAnswerWithItsHeadAndBody) {
  // An error status such as 404 or 500 still lands on the value side of the result; HttpError is
  // for exchanges that gave no complete, acceptable answer.
  for (const std::uint16_t status : {200, 404, 500}) {
    test::HttpTestServer server([status](const test::ReceivedRequest&) {
      return test::TestReply::with(status,
                             {{"Set-Cookie", "a=1"}, {"X-Odd", "caf\xc3\xa9"}, {"set-cookie", "b=2"}, {"X-Tab", "a\tb"}},
                             "body of " + std::to_string(status));
    });
    auto http = client();
    const auto response = send(*http, get(server.url("/x")));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(text(response->body), "body of " + std::to_string(status));
    const HeaderList& h = response->headers;
    // Names come back in lower case and equal names are grouped where the first one stood: b=2
    // moves up beside a=1 although X-Odd was listed between them. The value with non-ASCII bytes
    // becomes an empty string but keeps its entry, while a tab inside a value is preserved.
    const HeaderList expected_start = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-odd", ""}, {"x-tab", "a\tb"}};
    // Fatal, because the next check takes begin() + 4 and needs at least four entries. The reply
    // carries more than these, Content-Length among them.
    ASSERT_GE(h.size(), expected_start.size());
    EXPECT_EQ(HeaderList(h.begin(), h.begin() + 4), expected_start);
    // The stored name is in lower case, so this also checks that the lookup ignores case. For
    // status 200 the body is "body of 200", which gives "11".
    EXPECT_EQ(header_value(h, "Content-Length"), std::to_string(("body of " + std::to_string(status)).size()));
  }
}

TEST_F(HttpClientTest, PostSendsBodyAndHeadersAsGiven) {
  test::HttpTestServer server([](const test::ReceivedRequest&) { return test::TestReply{}; });
  auto http = client();
  // The length is explicit: 12 characters up to the second '=', three for the literal text %00 and
  // one for the byte 0xff make 16. The client has to send them without decoding or re-encoding.
  const std::string body("user=a&pass=%00\xff", 16);
  HttpRequest post{HttpMethod::Post, server.url("/login"), {}, bytes(body)};
  // X-First appears twice on purpose: header() has to append, not replace. X-Empty checks that a
  // header with an empty value is still sent, since curl drops one written as a bare "Name:".
  post = std::move(post).header("X-First", "1").header("X-Second", "2").header("X-First", "3").header("X-Empty", "");
  ASSERT_TRUE(send(*http, std::move(post)));
  ASSERT_TRUE(send(*http, HttpRequest{HttpMethod::Post, server.url("/empty"), {}, std::nullopt}));
  // A GET with a body set: the checks below expect the body to be left out, along with any
  // Content-Length.
  ASSERT_TRUE(send(*http, HttpRequest{HttpMethod::Get, server.url("/get"), {}, bytes("ignored")}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/login");
  EXPECT_EQ(seen[0].body, body);
  std::vector<std::pair<std::string, std::string>> custom;
  for (const auto& [name, value] : seen[0].headers) {
    // The prefix test is case-sensitive, so the comparison below covers the spelling of the names
    // as well as their order, repeats and values.
    if (name.starts_with("X-")) custom.emplace_back(name, value);
  }
  EXPECT_EQ(custom, (std::vector<std::pair<std::string, std::string>>{
                        {"X-First", "1"}, {"X-Second", "2"}, {"X-First", "3"}, {"X-Empty", ""}}));
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  // A plain client: no user agent, no compression, no form type or Expect made up by curl.
  for (const char* absent : {"user-agent", "accept-encoding", "content-type", "expect"}) {
    EXPECT_EQ(seen[0].header(absent), std::nullopt) << absent;
  }
  EXPECT_EQ(seen[1].method, "POST");
  // A POST without a body still has to state a length of zero, so that the server does not wait
  // for one.
  EXPECT_EQ(seen[1].header("content-length"), "0");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].header("content-length"), std::nullopt);
}

TEST_F(HttpClientTest, CookieFromOneAnswerGoesWithTheNextRequest) {
  test::HttpTestServer server([](const test::ReceivedRequest& r) {
    test::TestReply reply;
    // Path=/ makes the cookie apply to /api/link as well as /login. Just the name and value go
    // back to the server, so the later request shows "session=abc123" without the attributes.
    if (r.target == "/login") reply.headers = {{"Set-Cookie", "session=abc123; Path=/; HttpOnly"}};
    return reply;
  });
  auto http = client();
  ASSERT_TRUE(send(*http, HttpRequest{HttpMethod::Post, server.url("/login"), {}, bytes("x=1")}));
  ASSERT_TRUE(send(*http, get(server.url("/api/link"))));
  // A second client has a jar of its own.
  auto other = client();
  ASSERT_TRUE(send(*other, get(server.url("/api/link"))));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("cookie"), std::nullopt);
  EXPECT_EQ(seen[1].header("cookie"), "session=abc123");
  EXPECT_EQ(seen[2].header("cookie"), std::nullopt);
}

TEST_F(HttpClientTest, SilentServerIsATimeoutOfTheConfiguredLength) {
  test::HttpTestServer server([](const test::ReceivedRequest&) { return test::TestReply::silent(); });
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto http = client(std::move(options));
  const auto outcome = send(*http, get(server.url("/slow")));
  ASSERT_FALSE(outcome);
  // Compares the whole error, so it has to carry the configured 300 milliseconds and not the time
  // that was measured.
  EXPECT_EQ(outcome.error(), HttpError::timeout(300));
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTen) {
  test::HttpTestServer server([](const test::ReceivedRequest& r) {
    // Counts down through the URL: "/r/10" gives 10 and redirects to "/r/9", and so on until
    // "/r/0" answers 200. The number in the first URL is therefore the number of redirects the
    // client has to follow.
    const int left = std::stoi(r.target.substr(3));  // "/r/<n>"
    if (left == 0) return test::TestReply::with(200, {}, "arrived by " + r.method);
    return test::TestReply::with(303, {{"Location", "/r/" + std::to_string(left - 1)}}, "");
  });
  auto http = client();
  const auto ten = send(*http, HttpRequest{HttpMethod::Post, server.url("/r/10"), {}, bytes("a=1")});
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(text(ten->body), "arrived by GET");  // 303: the follow-up is a GET
  EXPECT_EQ(ten->headers.front().first, "content-length");  // the final head only
  const auto eleven = send(*http, get(server.url("/r/11")));
  // Starting at 11 needs one redirect more than kHttpMaxRedirects. The result is an error, not the
  // last 303 handed back as an answer.
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, HttpError::Kind::Other);
}

TEST_F(HttpClientTest, UnusableRequestsAndUnreachableServers) {
  auto http = client();
  struct Case {
    HttpRequest request;
    HttpError::Kind kind;
  };
  // A port that was free a moment ago: nothing listens there.
  const auto closed_port = [] {
    test::HttpTestServer gone([](const test::ReceivedRequest&) { return test::TestReply{}; });
    return gone.port();
  }();
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  // The two requests with bad headers go to the closed port on purpose. Had the client tried to
  // connect, they would fail with Kind::Request like the last case, so Kind::Other shows they were
  // refused before that. The line break in X-Split would otherwise turn one header into two.
  Case cases[] = {
      {get("127.0.0.1/no-scheme"), HttpError::Kind::Other},
      {get("ftp://127.0.0.1/file"), HttpError::Kind::Other},
      {get("http://[::1/"), HttpError::Kind::Other},
      {get(closed).header("Bad Name", "x"), HttpError::Kind::Other},
      {get(closed).header("X-Split", "a\r\nX-Injected: 1"), HttpError::Kind::Other},
      {get(closed), HttpError::Kind::Request},
  };
  for (auto& c : cases) {
    // Copied before the request is moved away, for use in the failure messages.
    const std::string url = c.request.url;
    const auto outcome = send(*http, std::move(c.request));
    ASSERT_FALSE(outcome) << url;
    EXPECT_EQ(outcome.error().kind, c.kind) << url << ": " << outcome.error().text;
    EXPECT_FALSE(outcome.error().text.empty());
  }
}

TEST_F(HttpClientTest, BodyCutShortIsADecodeFailure) {
  test::HttpTestServer server([](const test::ReceivedRequest&) {
    // The head promises 100 bytes and "short" is 5, so the body is incomplete although a status of
    // 200 has already arrived.
    return test::TestReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  });
  auto http = client();
  const auto outcome = send(*http, get(server.url("/cut")));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, HttpError::Kind::Other);
  EXPECT_THAT(outcome.error().text, testing::StartsWith("响应解码失败: "));
}

TEST_F(HttpClientTest, ABodyBeyondTheCapEndsTheRequest) {
  // The default cap is 16 * 1048576 = 16777216 bytes.
  EXPECT_EQ(HttpClientOptions{}.max_body, std::size_t{16} << 20);
  test::HttpTestServer server([](const test::ReceivedRequest& request) {
    if (request.target == "/unsized") {
      // No length: the body runs until the server closes.
      return test::TestReply::bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'u'));
    }
    // One byte either side of the limit: with max_body at 1000, a body of 1000 bytes passes and
    // one of 1001 is refused.
    return test::TestReply::with(200, {}, std::string(request.target == "/fits" ? 1000 : 1001, 'b'));
  });
  HttpClientOptions options;
  options.max_body = 1000;
  auto http = client(std::move(options));
  const auto fits = send(*http, get(server.url("/fits")));
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->body.size(), 1000u);
  // "/over" announces its size, while "/unsized" sends 5000 bytes with no length, so the cap has
  // to hold for the bytes as they arrive and not just for Content-Length. Both give the same
  // error.
  for (const char* path : {"/over", "/unsized"}) {
    const auto refused = send(*http, get(server.url(path)));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(),
              HttpError::other("the response body is larger than 1000 bytes, the most this client keeps"))
        << path;
  }
}

TEST_F(HttpClientTest, HttpsTrustsTheBuiltInRootsOnly) {
  test::TempFolder dir;
  test::TestPki pki(dir.path());
  const auto& identity = pki.identity(test::KeyKind::EcdsaP256);
  // The identity is passed by address. The server is declared after pki and is therefore destroyed
  // before it; keep that order.
  test::HttpTestServer server([](const test::ReceivedRequest&) { return test::TestReply::with(200, {}, "secure"); }, &identity);
  auto trusting_client = client(trusting(pki));
  const auto trusted = send(*trusting_client, get(server.url("/")));
  ASSERT_TRUE(trusted) << trusted.error().text;
  EXPECT_EQ(text(trusted->body), "secure");
  // Our authority is in no public list: the built-in roots refuse it.
  auto http = client();
  const auto refused = send(*http, get(server.url("/")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Request) << refused.error().text;
  // The one request is the trusting client's. The refused client stopped at the TLS handshake, so
  // no HTTP request of its own reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsRefused) {
  test::TempFolder dir;
  test::TestPki pki(dir.path());
  const auto& identity = pki.identity(test::KeyKind::EcdsaP256);
  test::HttpTestServer plain([](const test::ReceivedRequest&) { return test::TestReply::with(200, {}, "in the clear"); });
  // Two steps: /hop leads to /down on the same https server, which is allowed, and /down leads to
  // the plain server, which is not. This shows that the rule applies to later redirects too, not
  // just to the first.
  test::HttpTestServer secure([&](const test::ReceivedRequest& r) {
    if (r.target == "/hop") return test::TestReply::with(302, {{"Location", "/down"}}, "");
    return test::TestReply::with(302, {{"Location", plain.url("/landing")}}, "");
  }, &identity);
  auto http = client(trusting(pki));
  HttpRequest login{HttpMethod::Post, secure.url("/hop"), {}, bytes("password=hunter2")};
  const auto outcome = send(*http, std::move(login).header("Cookie", "session=abc"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, HttpError::Kind::Other);
  EXPECT_THAT(outcome.error().text, HasSubstr("https:// to http://"));
  // Both https requests arrived, so the first redirect was followed and the refusal came at the
  // second. With nothing seen by the plain server, neither the form nor the cookie went out
  // unencrypted.
  EXPECT_EQ(secure.requests().size(), 2u);
  EXPECT_TRUE(plain.requests().empty());
  // http -> http stays allowed.
  test::HttpTestServer bounce([&](const test::ReceivedRequest&) {
    return test::TestReply::with(301, {{"Location", plain.url("/landing")}}, "");
  });
  const auto plain_hop = send(*http, get(bounce.url("/")));
  ASSERT_TRUE(plain_hop) << plain_hop.error().text;
  EXPECT_EQ(text(plain_hop->body), "in the clear");
}

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironmentByScheme) {
  test::TempFolder dir;
  test::TestPki pki(dir.path());
  const auto& identity = pki.identity(test::KeyKind::EcdsaP256);
  test::HttpTestServer secure([](const test::ReceivedRequest&) { return test::TestReply::with(200, {}, "origin"); }, &identity);
  test::HttpTestServer plain([](const test::ReceivedRequest&) { return test::TestReply::with(200, {}, "origin"); });
  const std::string secure_authority = "127.0.0.1:" + std::to_string(secure.port());
  struct Case {
    std::map<std::string, std::string> env;
    bool https;
    std::string body;                     // "via proxy" when the proxy answered itself
    std::vector<std::string> proxy_saw;  // request lines at the proxy
  };
  test::TestProxy proxy;
  const std::string p = proxy.url();
  const std::string plain_url = plain.url("/x");
  // For https the proxy sees just a CONNECT with host and port, and the body comes from the origin
  // through the tunnel. For http it sees the full URL and answers itself, hence "via proxy".
  // REQUEST_METHOD marks a CGI process, where http_proxy is expected to be ignored.
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", p}}, true, "origin", {"CONNECT " + secure_authority}},
      {{{"https_proxy", p}}, true, "origin", {"CONNECT " + secure_authority}},
      {{{"ALL_PROXY", p}}, true, "origin", {"CONNECT " + secure_authority}},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, true, "origin", {}},
      {{{"HTTPS_PROXY", p}}, false, "origin", {}},  // an http URL does not use the https proxy
      {{{"HTTP_PROXY", p}}, false, "via proxy", {"GET " + plain_url}},
      {{{"http_proxy", p}, {"REQUEST_METHOD", "GET"}}, false, "origin", {}},
      {{}, true, "origin", {}},
  };
  // One proxy serves all cases and its log keeps growing, so each case compares just the lines
  // added since the last. After the first case this is 1, and the second case looks from index 1
  // on; a case that goes direct leaves an empty range.
  std::size_t seen_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env) + (c.https ? " https" : " http"));
    // The variables belong to a client's options, so each case needs a client of its own.
    auto http = client(trusting(pki, c.env));
    const auto outcome = send(*http, get(c.https ? secure.url("/x") : plain_url));
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(text(outcome->body), c.body);
    const auto lines = proxy.request_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen_before), lines.end()),
              c.proxy_saw);
    seen_before = lines.size();
  }
}

TEST_F(HttpClientTest, RequestsRunSideBySideAndGiveWayToCancellation) {
  test::HttpTestServer silent([](const test::ReceivedRequest&) { return test::TestReply::silent(); });
  test::HttpTestServer quick([](const test::ReceivedRequest&) { return test::TestReply::with(200, {}, "quick"); });
  // A limit no test waits for: a request that ignored cancellation would stall this test.
  HttpClientOptions options;
  options.timeout = std::chrono::hours(1);
  auto http = client(std::move(options));
  auto race = [&]() -> Task<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto hung = http->request(get(silent.url("/wait")));
    auto fast = http->request(get(quick.url("/now")));
    // Awaitables can be moved but not copied, hence std::move. The operator takes the first to
    // finish, cancels the other and waits for that one to end as well, so the race completes early
    // just if the hung request reacts to the cancellation.
    auto first = co_await (std::move(hung) || std::move(fast));
    // Index 1 is the quick request. Reading std::get<1> with index 0 would throw, so the body is
    // checked just in this case and the index is left to the caller.
    if (first.index() == 1) {
      EXPECT_EQ(text(std::get<1>(first)->body), "quick");
    }
    co_return first.index();
  };
  EXPECT_EQ(rt.run(race()), 1u);
  // The client is still usable after a cancelled request.
  const auto after = send(*http, get(quick.url("/again")));
  ASSERT_TRUE(after) << after.error().text;
}

}  // namespace
}  // namespace qm::platform
