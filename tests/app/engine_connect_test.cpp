// The headless engine's whole product path: the fake panel's subscription names test nodes
// (TLS and REALITY fronts with Vision) run by this test, the engine connects through its
// real connector, and curl fetches pages from a local origin through the local proxy. The
// stand-in system proxy and the journal are checked before, during and after.

#include <sys/time.h>

#include <random>

#include "engine_harness.hpp"
#include "platform/journal.hpp"
#include "support/http_test_server.hpp"
#include "support/loopback_server.hpp"
#include "support/node/panel_nodes.hpp"
#include "support/peers.hpp"
#include "support/socks_client.hpp"

namespace qm::test {
namespace {

// The nodes are built with this id and the hand-written share links carry it, so both ends name
// the same user; change it in one place only.
constexpr const char* kUuid = "6f9c2a3e-4b1d-4c8e-9a7f-1e2d3c4b5a69";
// 10 * 1024 * 1024 = 10485760 bytes.
constexpr std::size_t kBigSize = 10 * 1024 * 1024;
// Goes to the nodes and, as sid, into the REALITY share link; the two have to agree.
constexpr const char* kShortId = "0123abcd";

// Bytes that differ at every position within a period longer than any buffer on the way.
std::string big_body() {
  // A 32-bit xorshift generator with a fixed seed, so the body is the same in every run. The seed
  // must not be 0: shifts and XORs of 0 give 0 again, and the whole body would be zero bytes. The
  // low byte of each state becomes one byte of the body.
  std::string body(kBigSize, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return body;
}

// Host and bypass list differ from those of ours(), so a check can tell the user's setting from
// the engine's and a half-restored one from both.
const SysproxySnapshot kUserProxy{true, "10.20.30.40", 3128, "*.corp.example;<local>"};

// Adds to the harness a local origin, one TLS and one REALITY node, and helpers that fetch through
// the engine's proxy. The nodes run inside the test process; only the engine and curl are separate
// programs.
class EngineConnect : public EngineHarness {
 protected:
  // The base class is built first, so pki_ is ready when nodes_ asks it for an identity. The
  // origin's handler captures this and reads big_, which is why big_ is initialized before the
  // server.
  EngineConnect()
      : big_(big_body()),
        origin_([this](const ReceivedRequest& r) {
          if (r.target == "/page") return TestReply::with(200, {{"Content-Type", "text/html"}}, "<p>hello through the node</p>");
          // The speed test's download asks for a target starting with /__down, whatever follows
          // it, and gets the same 10 MiB as /big.
          if (r.target == "/big" || r.target.starts_with("/__down")) return TestReply::with(200, {}, big_);
          return TestReply::with(404);
        }),
        nodes_(pki_.identity(KeyKind::EcdsaP256), kUuid, kShortId) {
    tls_node_ = nodes_.start(node::Front::Tls);
    reality_node_ = nodes_.start(node::Front::Reality);
  }

  // curl through the local proxy; the body it fetched, or nothing when curl failed.
  std::optional<std::string> fetch(const std::string& proxy_option, const std::string& url) {
    const std::filesystem::path out = folder_ / "fetched";
    // Without this, a curl run that wrote no file could be taken for a success with the body of
    // the fetch before.
    std::filesystem::remove(out);
    // The empty --noproxy overrides a no_proxy variable of the test's environment, which could
    // otherwise send these loopback requests straight to the origin and past the engine. No --fail
    // is given, so a 404 still exits 0 and shows up only when the caller compares the body.
    const int rc = run_program({"curl", "-sS", "--noproxy", "", "--max-time", "60", "-o", out.string(),
                                proxy_option, "127.0.0.1:" + std::to_string(local_port_), url},
                               (folder_ / "curl.log").string());
    if (rc != 0) {
      // Does not end the test; the empty result then fails the caller's comparison as well.
      ADD_FAILURE() << "curl " << proxy_option << " " << url << " exited " << rc << ": " << read_bytes(folder_ / "curl.log");
      return std::nullopt;
    }
    return read_bytes(out);
  }

  // Sends the small page and the large body through the HTTP proxy, then the large body through
  // SOCKS5, all on the engine's one local port.
  void expect_pages_through_proxy() {
    const std::string origin = "127.0.0.1:" + std::to_string(origin_.port());
    EXPECT_EQ(fetch("-x", "http://" + origin + "/page"), "<p>hello through the node</p>");
    auto big = fetch("-x", "http://" + origin + "/big");
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two 10 MiB
    // strings.
    EXPECT_TRUE(big && *big == big_) << "10 MiB through the HTTP proxy differs";
    // With --socks5-hostname curl leaves the name unresolved, so this request hands the proxy the
    // host name localhost, while the two above carry an IPv4 address.
    auto big_socks = fetch("--socks5-hostname", "http://localhost:" + std::to_string(origin_.port()) + "/big");
    EXPECT_TRUE(big_socks && *big_socks == big_) << "10 MiB through SOCKS5 differs";
  }

  // An empty read gives nothing and is no failure here, so callers that need a journal assert on
  // the result. Text that does not decode gives nothing too, but fails the test.
  std::optional<Journal> journal() {
    const std::string text = read_bytes(journal_file());
    if (text.empty()) return std::nullopt;
    auto j = platform::decode_journal(text);
    EXPECT_TRUE(j) << text;
    return j ? std::optional<Journal>(*j) : std::nullopt;
  }

  // What the system proxy must hold while the engine is connected.
  SysproxySnapshot ours() const { return {true, "127.0.0.1", local_port_, "localhost;127.0.0.1"}; }

  // The order of these members matters: destruction runs backwards, so the nodes stop before
  // nodes_ goes, and the origin stops before the body its handler reads.
  std::string big_;
  HttpTestServer origin_;
  node::PanelNodes nodes_;
  std::unique_ptr<node::TestNode> tls_node_;
  std::unique_ptr<node::TestNode> reality_node_;
};

// Both nodes are used in turn by one engine, so the second pass also shows that a disconnect
// leaves it able to connect again.
TEST_F(EngineConnect, ConnectByNameCarriesPagesAndDisconnectRestoresTheUsersProxy) {
  panel_.set_document(subscription_document({nodes_.entry("tls-vision", *tls_node_, false),
                                             nodes_.entry("reality-vision", *reality_node_, true)}));
  set_system_proxy(kUserProxy);
  auto engine = start_engine();
  sign_in(*engine);
  ASSERT_TRUE(engine->wait_for_state("ready")) << dump(*engine);

  for (const char* name : {"tls-vision", "reality-vision"}) {
    SCOPED_TRACE(name);
    // Signing in alone must not write the journal or touch the system proxy.
    EXPECT_FALSE(std::filesystem::exists(journal_file()));
    EXPECT_EQ(system_proxy(), kUserProxy);

    engine->send(Json{{"command", "connect"}, {"node", name}});
    auto connected = engine->wait_for_state("connected");
    ASSERT_TRUE(connected) << dump(*engine);
    EXPECT_EQ((*connected)["node"], name);
    // True because the command named the node; a connect that leaves the choice to the speed test
    // reports false.
    EXPECT_EQ((*connected)["manual"], true);
    auto written = journal();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->state, JournalState::Connected);
    EXPECT_EQ(written->port, local_port_);
    // The journal keeps the setting from before the connect, which is what a later start needs to
    // put it back.
    EXPECT_EQ(written->prev_sysproxy, kUserProxy);
    EXPECT_EQ(written->pid, static_cast<std::uint32_t>(engine->pid()));
    EXPECT_EQ(system_proxy(), ours());

    expect_pages_through_proxy();

    engine->send(R"({"command":"disconnect"})");
    // The checks below follow at once, with no further wait, so the engine has to remove the
    // journal and restore the proxy before it reports ready.
    ASSERT_TRUE(engine->wait_for_state("ready")) << dump(*engine);
    EXPECT_FALSE(std::filesystem::exists(journal_file()));
    EXPECT_EQ(system_proxy(), kUserProxy);
  }
}

TEST_F(EngineConnect, AnImportedShareLinkConnects) {
  set_system_proxy(kUserProxy);
  auto engine = start_engine();
  // The part after # is the node's name and must come back percent-decoded: shared%20node is
  // listed, and then connected to, as "shared node". There is no sign-in here, so the link is the
  // only source of nodes.
  const std::string link = std::string("vless://") + kUuid + "@127.0.0.1:" + std::to_string(reality_node_->port()) +
                           "?type=tcp&security=reality&sni=localhost&fp=chrome&flow=xtls-rprx-vision&pbk=" +
                           nodes_.public_key_hex() + "&sid=" + kShortId + "#shared%20node";
  engine->send(Json{{"command", "import_share_link"}, {"link", link}});
  auto list = engine->wait_for_event("node_list");
  ASSERT_TRUE(list) << dump(*engine);
  EXPECT_EQ((*list)["nodes"][0]["name"], "shared node");
  EXPECT_EQ((*list)["nodes"][0]["manual"], true);
  engine->send(Json{{"command", "connect_node"}, {"name", "shared node"}});
  ASSERT_TRUE(engine->wait_for_state("connected")) << dump(*engine);
  EXPECT_EQ(fetch("-x", "http://127.0.0.1:" + std::to_string(origin_.port()) + "/page"), "<p>hello through the node</p>");
  engine->send(R"({"command":"shutdown"})");  // shutdown while connected disconnects first
  ASSERT_TRUE(engine->wait_for_event("engine_stopped")) << dump(*engine);
  EXPECT_EQ(engine->wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(journal_file()));
  EXPECT_EQ(system_proxy(), kUserProxy);
}

// A client still relaying when the engine is told to stop: its tunnel is closed, the user's
// setting is back, and the program ends at once rather than waiting on the open tunnel.
TEST_F(EngineConnect, ShutdownWithATunnelOpenClosesItAndEnds) {
  LoopbackServer echo(echo_session);
  set_system_proxy(kUserProxy);
  auto engine = start_engine();
  const std::string link = std::string("vless://") + kUuid + "@127.0.0.1:" + std::to_string(tls_node_->port()) +
                           "?type=tcp&security=tls&sni=localhost&flow=xtls-rprx-vision#held";
  engine->send(Json{{"command", "import_share_link"}, {"link", link}});
  // Sent without waiting for the import's node_list; the test counts on commands being handled in
  // the order they were sent.
  engine->send(R"({"command":"connect","node":"held"})");
  ASSERT_TRUE(engine->wait_for_state("connected")) << dump(*engine);

  const int fd = open_socks5_echo_tunnel(local_port_, echo.port());
  ASSERT_GE(fd, 0);
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  engine->send(R"({"command":"shutdown"})");
  ASSERT_TRUE(engine->wait_for_event("engine_stopped")) << dump(*engine);
  unsigned char more = 0;
  EXPECT_LE(::recv(fd, &more, 1, 0), 0) << "the tunnel stayed open";
  ::close(fd);
  // Well before the program's own last resort for port objects still held (15 s).
  EXPECT_EQ(engine->wait_exit(std::chrono::seconds(10)), 0) << dump(*engine);
  EXPECT_FALSE(std::filesystem::exists(journal_file()));
  EXPECT_EQ(system_proxy(), kUserProxy);
}

TEST_F(EngineConnect, TheSpeedTestPicksTheFastNodeAndAutoSwitchesWhenItGoes) {
  auto slow = nodes_.start(node::Front::Tls, node::Misbehave::OneBytePerWrite);
  const std::uint16_t dead_port = free_loopback_port();  // nothing listens there
  // A copy of a working entry with only the port changed, so its configuration is complete and
  // just the connection fails.
  PanelNode dead = nodes_.entry("dead", *tls_node_, false);
  dead.port = dead_port;
  panel_.set_document(
      subscription_document({nodes_.entry("slow", *slow, false), dead, nodes_.entry("fast", *tls_node_, false)}));
  set_system_proxy(kUserProxy);
  // Points the speed test at the local origin instead of the harness's default port 9.
  auto engine = start_engine(origin_.port());
  sign_in(*engine);
  ASSERT_TRUE(engine->wait_for_state("ready")) << dump(*engine);

  // No node is named, so the engine measures first and then connects to its pick.
  engine->send(R"({"command":"connect"})");
  // Reports with finished false are passed over. The event name is tested first because operator[]
  // on a const JSON object must not be used with a key that is absent.
  auto report = engine->wait_for([](const Json& e) { return e.value("event", "") == "speed_report" && e["finished"] == true; },
                                 std::chrono::seconds(120));
  ASSERT_TRUE(report) << dump(*engine);
  ASSERT_TRUE((*report)["pick"].is_object()) << report->dump();
  EXPECT_EQ((*report)["pick"]["name"], "fast") << report->dump();
  auto connected = engine->wait_for_state("connected");
  ASSERT_TRUE(connected) << dump(*engine);
  EXPECT_EQ((*connected)["node"], "fast");
  EXPECT_EQ((*connected)["manual"], false);
  // The test's download went to the local origin, never anywhere else.
  bool downloaded = false;
  for (const auto& r : origin_.requests()) downloaded = downloaded || r.target.starts_with("/__down");
  EXPECT_TRUE(downloaded);

  // The subscription drops the current node: the auto-switch measures what is left and
  // moves new connections to the fast one of those.
  panel_.set_document(subscription_document(
      {nodes_.entry("slow", *slow, false), nodes_.entry("fast-reality", *reality_node_, true)}));
  engine->send(R"({"command":"refresh_subscription"})");
  auto switched = engine->wait_for(
      [](const Json& e) {
        // Only the start of the text is compared, so words after the node's name do not matter.
        return e.value("event", "") == "notice" &&
               e.value("text", "").starts_with("Current node invalid; auto-switched to fast-reality");
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(switched) << dump(*engine);
  // Taken after the switch was announced, so a higher count after the fetch comes from traffic
  // that went through the new node.
  const std::size_t before = reality_node_->connections();
  EXPECT_EQ(fetch("-x", "http://127.0.0.1:" + std::to_string(origin_.port()) + "/page"), "<p>hello through the node</p>");
  EXPECT_GT(reality_node_->connections(), before);
  EXPECT_EQ(system_proxy(), ours());
}

TEST_F(EngineConnect, ANodeThatRefusesFailsTheConnectAndTouchesNothing) {
  PanelNode refusing = nodes_.entry("refusing", *tls_node_, false);
  // Nothing listens on this port, so the connection is refused, which has to surface below as
  // network_unreachable.
  refusing.port = free_loopback_port();
  panel_.set_document(subscription_document({refusing}));
  set_system_proxy(kUserProxy);
  auto engine = start_engine();
  sign_in(*engine);
  engine->send(R"({"command":"connect","node":"refusing"})");
  ASSERT_TRUE(engine->wait_for_state("connecting")) << dump(*engine);
  ASSERT_TRUE(engine->wait_for_state("failed")) << dump(*engine);
  auto failed = engine->wait_for_event("connect_failed");
  ASSERT_TRUE(failed) << dump(*engine);
  EXPECT_EQ((*failed)["kind"], "network_unreachable");
  auto notice = engine->wait_for_event("notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["text"], "Connection failed (Network unreachable), Switch to the auto-selected optimal node?");
  // With no tunnel there is nothing to undo: neither the journal nor the proxy may have changed.
  EXPECT_FALSE(std::filesystem::exists(journal_file()));
  EXPECT_EQ(system_proxy(), kUserProxy);
  // Nothing is stuck: a connect to the working node goes through afterwards.
  panel_.set_document(subscription_document({refusing, nodes_.entry("working", *tls_node_, false)}));
  engine->send(R"({"command":"refresh_subscription"})");
  ASSERT_TRUE(engine->wait_for_event("subscription_updated")) << dump(*engine);
  engine->send(R"({"command":"connect","node":"working"})");
  EXPECT_TRUE(engine->wait_for_state("connected")) << dump(*engine);
}

// SIGKILL at a random moment of the connect sequence, then a second start: the user's own
// setting is back and the journal gone, every time. QM_CRASH_ROUNDS sets the number of
// rounds for a longer run by hand.
TEST_F(EngineConnect, AKillAtAnyMomentOfConnectingLeavesTheUsersSettingToTheNextStart) {
  int rounds = 20;
  // atoi gives 0 for text that is not a number, so "abc" and "0" both mean one round.
  if (const char* text = std::getenv("QM_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(text));
  const std::string link = std::string("vless://") + kUuid + "@127.0.0.1:" + std::to_string(tls_node_->port()) +
                           "?type=tcp&security=tls&sni=localhost&flow=xtls-rprx-vision#crash";
  std::mt19937 random(std::random_device{}());
  std::chrono::microseconds sequence{0};  // how long a whole connect took, measured first
  int killed_connected = 0, killed_before = 0, restored = 0;
  // Round 0 measures and rounds 1 to the given number are cut at random, so the default 20 makes
  // 21 passes.
  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE(round);
    // The port tells the rounds apart: round 7 expects 3007, so a setting left over from round 6
    // (3006) would not match.
    const SysproxySnapshot user{true, "10.9.8.7", static_cast<std::uint16_t>(3000 + round), "*.round.example"};
    set_system_proxy(user);
    {
      // The enclosing block destroys this first engine before the second one starts on the same
      // data folder.
      auto engine = start_engine();
      engine->send(Json{{"command", "import_share_link"}, {"link", link}});
      // The import has to be over before the clock starts, or its time would count as part of the
      // connect.
      ASSERT_TRUE(engine->wait_for_event("node_list")) << dump(*engine);
      ASSERT_TRUE(engine->wait_for_event("notice")) << dump(*engine);
      const auto sent = std::chrono::steady_clock::now();
      engine->send(R"({"command":"connect","node":"crash"})");
      if (round == 0) {
        // The first round measures the sequence the others cut into.
        ASSERT_TRUE(engine->wait_for_state("connected")) << dump(*engine);
        sequence = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
      } else {
        // Reaches half as far again as the measured time: for 40000 us the moment lies between 0
        // and 60000, so about a third of the draws fall after that time and can hit an established
        // connection.
        std::uniform_int_distribution<long> moment(0, sequence.count() * 3 / 2);
        std::this_thread::sleep_until(sent + std::chrono::microseconds(moment(random)));
      }
      engine->kill_now();
      bool connected = false;
      // Looks for a connected status among the events received. It only feeds the summary, since
      // the checks below are the same whichever side of that state the kill fell on.
      for (const Json& e : engine->events()) connected = connected || (e.value("event", "") == "status" && e.value("state", "") == "connected");
      (connected ? killed_connected : killed_before)++;
    }
    auto second = start_engine();
    second->send(R"({"command":"query_status"})");
    // The loop answers only after the start-up recovery is done.
    ASSERT_TRUE(second->wait_for_state("not_configured")) << dump(*second);
    ASSERT_TRUE(second->wait_for_state("not_configured")) << dump(*second);
    EXPECT_FALSE(std::filesystem::exists(journal_file()));
    EXPECT_EQ(system_proxy(), user);
    for (const Json& e : second->events()) {
      // Counted but not asserted: a kill that comes before the proxy was changed leaves nothing to
      // restore.
      restored += e.value("event", "") == "notice" &&
                  e.value("text", "") == "Stale system proxy from a previous abnormal exit detected and restored";
    }
    second->send(R"({"command":"shutdown"})");
    ASSERT_TRUE(second->wait_for_event("engine_stopped")) << dump(*second);
    EXPECT_EQ(second->wait_exit(), 0);
  }
  // The two kill counts add up to the rounds plus one, because round 0 is killed as well.
  std::printf("connect sequence %lld us; killed %d times before and %d times after the connected state; "
              "the next start restored from the journal %d times\n",
              static_cast<long long>(sequence.count()), killed_before, killed_connected, restored);
}

}  // namespace
}  // namespace qm::test
