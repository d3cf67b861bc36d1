// qm-wine-engine ENGINE_TEST_EXE ENGINE_EXE: the headless engine's Windows build as a user's
// machine runs it, under wine in a throwaway prefix of its own. The fake panel, the test
// nodes (TLS and REALITY fronts with Vision) and a web server run natively in this process
// on 127.0.0.1; the engine signs in, lists the nodes and connects by name; curl on this side
// fetches pages through its local proxy; wine's registry holds our proxy while connected and
// the user's own values afterwards; the panel's token lives in wine's Credential Manager and
// in no file of the data folder. A native program because the servers are POSIX ones.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/engine_process.hpp"
#include "support/fake_panel.hpp"
#include "support/free_port.hpp"
#include "support/http_test_server.hpp"
#include "support/node/panel_nodes.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

namespace qm::test {
namespace {

std::filesystem::path g_engine_test_exe;
std::filesystem::path g_engine_exe;

constexpr const char* kUuid = "9d2e7c41-5a3b-4f68-8e1d-2c7b6a5f4e30";
constexpr const char* kShortId = "77aa";
constexpr const char* kInternetSettings = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
constexpr std::size_t kBigSize = 3 * 1024 * 1024;

// wine's drive Z: is the machine's root.
std::string windows_path(const std::filesystem::path& path) {
  std::string out = "Z:" + path.string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A shell command's standard output; its standard error is dropped.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The whole prefix: made before the first test, every process in it ended after the last.
class WinePrefix : public ::testing::Environment {
 public:
  static inline std::filesystem::path path;

  void SetUp() override {
    path = folder_ / "prefix";
    std::filesystem::create_directories(path);
    ::setenv("WINEPREFIX", path.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    // The prefix and its services exist before any program with our pipes starts, so no
    // service of wine's holds a pipe of this test open. The server stays 30 s after the last
    // program, so a test killed from outside leaves nothing behind for long.
    const std::string log = (folder_ / "wine.log").string();
    run_program({"wineserver", "-p30"}, log);
    ASSERT_EQ(run_program({"wine", "cmd", "/c", "exit"}, log), 0) << read_bytes(log);
  }

  void TearDown() override {
    run_program({"wineserver", "-k"});
    // wine's own services may outlive a server that ended badly.
    const std::string needle = "WINEPREFIX=" + path.string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream environ(entry.path() / "environ", std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(environ), std::istreambuf_iterator<char>()};
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      std::size_t at = 0;
      while ((at = text.find(needle, at)) != std::string::npos) {
        const bool whole = (at == 0 || text[at - 1] == '\0') &&
                           (at + needle.size() == text.size() || text[at + needle.size()] == '\0');
        if (whole) {
          ::kill(pid, SIGKILL);
          break;
        }
        at += needle.size();
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }

 private:
  TempFolder folder_;
};

// A value of the current user's Internet Settings key, as `wine reg query` prints it (a
// DWORD as 0x1), or nothing when the value is not there.
std::optional<std::string> reg_value(const std::string& name) {
  const std::string out = output_of("wine reg query " + quoted(kInternetSettings) + " /v " + quoted(name));
  std::size_t line_start = 0;
  while (line_start < out.size()) {
    std::size_t end = out.find('\n', line_start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(line_start, end - line_start);
    line_start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t from = line.find_first_not_of(" \t", i);
      if (from == std::string::npos) break;
      const std::size_t to = std::min(line.find_first_of(" \t", from), line.size());
      fields.push_back(line.substr(from, to - from));
      i = to;
    }
    if (fields.size() == 3 && fields[0] == name) return fields[2];
  }
  return std::nullopt;
}

void reg_add(const std::string& name, const char* type, const std::string& data) {
  ASSERT_EQ(run_program({"wine", "reg", "add", kInternetSettings, "/v", name, "/t", type, "/d", data, "/f"}), 0) << name;
}

struct ProxyValues {
  std::optional<std::string> enable, server, bypass;
  bool operator==(const ProxyValues&) const = default;
};

void PrintTo(const ProxyValues& v, std::ostream* os) {
  *os << "{" << v.enable.value_or("(none)") << ", " << v.server.value_or("(none)") << ", "
      << v.bypass.value_or("(none)") << "}";
}

ProxyValues registry_proxy() { return {reg_value("ProxyEnable"), reg_value("ProxyServer"), reg_value("ProxyOverride")}; }

// The user's own proxy, switched off; nothing is ever sent to it.
const ProxyValues kUserProxy{"0x0", "10.20.30.40:3128", "*.corp.example;<local>"};

std::string big_body() {
  std::string body(kBigSize, '\0');
  std::mt19937 bits(20251219);
  for (char& c : body) c = static_cast<char>(bits());
  return body;
}

class WineEngine : public ::testing::Test {
 protected:
  WineEngine()
      : pki_(folder_ / "pki"), panel_(pki_.identity(KeyKind::EcdsaP256)), big_(big_body()),
        origin_([this](const ReceivedRequest& r) {
          if (r.target == "/page") return TestReply::with(200, {{"Content-Type", "text/html"}}, "<p>through wine and the node</p>");
          if (r.target == "/big") return TestReply::with(200, {}, big_);
          return TestReply::with(404);
        }),
        nodes_(pki_.identity(KeyKind::EcdsaP256), kUuid, kShortId), local_port_(free_loopback_port()) {
    // The in-process test nodes write with libssl to sockets a client may have closed.
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(folder_ / "no-cert-dir");
  }

  // Under wine, the data folder is in the prefix's own Local AppData.
  static std::filesystem::path data_folder() {
    const std::filesystem::path users = WinePrefix::path / "drive_c" / "users";
    for (const auto& user : std::filesystem::directory_iterator(users)) {
      if (user.path().filename() == "Public") continue;
      return user.path() / "AppData" / "Local" / "quillmarten";
    }
    return users / "nobody";
  }

  std::unique_ptr<EngineProcess> start(const std::filesystem::path& exe, bool test_build = true) {
    EngineLaunch launch;
    launch.program = "wine";
    launch.args = {exe.string()};
    if (test_build) launch.args.insert(launch.args.end(), {"--panel-roots", windows_path(pki_.ca_cert())});
    // Node connections trust the test authority through the connector's own system roots.
    launch.env = {{"SSL_CERT_FILE", windows_path(pki_.ca_cert())},
                  {"SSL_CERT_DIR", windows_path(folder_ / "no-cert-dir")},
                  {"QUILLMARTEN_LANG", "en"},
                  // Proxies from the test's environment must not carry the panel requests away.
                  {"http_proxy", ""}, {"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""},
                  {"ALL_PROXY", ""}, {"no_proxy", "*"}};
    auto engine = std::make_unique<EngineProcess>(launch);
    // Never the product's default port: other tests of the machine run at once.
    if (test_build) engine->send(Json{{"command", "update_settings"}, {"local_port", local_port_}});
    return engine;
  }

  static std::string dump(const EngineProcess& engine) {
    std::string out = "\nevents:\n";
    for (const auto& line : engine.output_lines()) out += "  " + line + "\n";
    return out + "standard error:\n" + engine.error_output();
  }

  // curl on this side through the engine's local proxy; the body, or nothing when it failed.
  std::optional<std::string> fetch(const std::string& proxy_option, const std::string& url) {
    const std::filesystem::path out = folder_ / "fetched";
    std::filesystem::remove(out);
    const std::string log = (folder_ / "curl.log").string();
    const int rc = run_program({"curl", "-sS", "--noproxy", "", "--max-time", "60", "-o", out.string(), proxy_option,
                                "127.0.0.1:" + std::to_string(local_port_), url},
                               log);
    if (rc != 0) {
      ADD_FAILURE() << "curl " << proxy_option << " " << url << " exited " << rc << ": " << read_bytes(log);
      return std::nullopt;
    }
    return read_bytes(out);
  }

  // How many files the data folder has, and the names of those that hold the text.
  struct FolderScan {
    std::size_t files = 0;
    std::vector<std::string> holding;
  };
  static FolderScan scan_data_folder(const std::string& text) {
    FolderScan scan;
    for (const auto& file : std::filesystem::recursive_directory_iterator(data_folder())) {
      if (!file.is_regular_file()) continue;
      ++scan.files;
      if (read_bytes(file.path()).find(text) != std::string::npos) scan.holding.push_back(file.path().filename().string());
    }
    return scan;
  }

  TempFolder folder_;
  TestPki pki_;
  FakePanel panel_;
  std::string big_;
  HttpTestServer origin_;
  node::PanelNodes nodes_;
  std::uint16_t local_port_;
};

TEST_F(WineEngine, TheProductProgramAnswersAndEndsWithItsInput) {
  auto engine = start(g_engine_exe, false);
  engine->send(R"({"command":"query_status"})");
  EXPECT_TRUE(engine->wait_for_event("status")) << dump(*engine);
  engine->close_input();
  EXPECT_TRUE(engine->wait_for_event("engine_stopped")) << dump(*engine);
  EXPECT_EQ(engine->wait_exit(), 0) << dump(*engine);
}

TEST_F(WineEngine, SignInConnectByNameFetchPagesAndGiveTheUsersProxyBack) {
  auto tls_node = nodes_.start(node::Front::Tls);
  auto reality_node = nodes_.start(node::Front::Reality);
  ASSERT_TRUE(tls_node && reality_node);
  panel_.set_document(subscription_document({nodes_.entry("tls-vision", *tls_node, false),
                                             nodes_.entry("reality-vision", *reality_node, true)}));
  reg_add("ProxyEnable", "REG_DWORD", "0");
  reg_add("ProxyServer", "REG_SZ", *kUserProxy.server);
  reg_add("ProxyOverride", "REG_SZ", *kUserProxy.bypass);
  ASSERT_EQ(registry_proxy(), kUserProxy);

  auto engine = start(g_engine_test_exe);
  engine->send(Json{{"command", "sign_in"},
                    {"site", panel_.site()},
                    {"email", FakePanel::kEmail},
                    {"password", FakePanel::kPassword},
                    {"remember", false}});
  ASSERT_TRUE(engine->wait_for_event("signed_in")) << dump(*engine);
  auto list = engine->wait_for_event("node_list");
  ASSERT_TRUE(list) << dump(*engine);
  ASSERT_EQ((*list)["nodes"].size(), 2u) << dump(*engine);
  ASSERT_TRUE(engine->wait_for_state("ready")) << dump(*engine);

  const std::string origin = "127.0.0.1:" + std::to_string(origin_.port());
  const ProxyValues ours{"0x1", "127.0.0.1:" + std::to_string(local_port_), "localhost;127.0.0.1"};
  for (const char* name : {"tls-vision", "reality-vision"}) {
    SCOPED_TRACE(name);
    engine->send(Json{{"command", "connect"}, {"node", name}});
    auto connected = engine->wait_for_state("connected");
    ASSERT_TRUE(connected) << dump(*engine);
    EXPECT_EQ((*connected)["node"], name);
    EXPECT_EQ(registry_proxy(), ours);
    // The journal is the file the engine writes while connected; the token stays out of it.
    const FolderScan scan = scan_data_folder(FakePanel::kToken);
    EXPECT_GE(scan.files, 1u);
    EXPECT_TRUE(std::filesystem::exists(data_folder() / "journal.json"));
    EXPECT_EQ(scan.holding, std::vector<std::string>{});

    EXPECT_EQ(fetch("-x", "http://" + origin + "/page"), "<p>through wine and the node</p>");
    auto big = fetch("-x", "http://" + origin + "/big");
    EXPECT_TRUE(big && *big == big_) << "the large file through the HTTP proxy differs";
    auto big_socks = fetch("--socks5-hostname", "http://localhost:" + std::to_string(origin_.port()) + "/big");
    EXPECT_TRUE(big_socks && *big_socks == big_) << "the large file through SOCKS5 differs";

    engine->send(R"({"command":"disconnect"})");
    ASSERT_TRUE(engine->wait_for_state("ready")) << dump(*engine);
    EXPECT_EQ(registry_proxy(), kUserProxy);
    EXPECT_FALSE(std::filesystem::exists(data_folder() / "journal.json"));
  }
  engine->send(R"({"command":"shutdown"})");
  EXPECT_TRUE(engine->wait_for_event("engine_stopped")) << dump(*engine);
  EXPECT_EQ(engine->wait_exit(), 0) << dump(*engine);
  EXPECT_EQ(registry_proxy(), kUserProxy);

  // The token is in wine's Credential Manager, which the next start reads, and in no file
  // of the data folder.
  ASSERT_TRUE(std::filesystem::is_directory(data_folder()));
  EXPECT_EQ(scan_data_folder(FakePanel::kToken).holding, std::vector<std::string>{});
  const std::string credentials = output_of(R"(wine reg query 'HKCU\Software\Wine\Credential Manager' /s)");
  EXPECT_NE(credentials.find("quillmarten"), std::string::npos) << credentials;
  auto again = start(g_engine_test_exe);
  EXPECT_TRUE(again->wait_for_state("signed_in")) << dump(*again);
  again->close_input();
  EXPECT_EQ(again->wait_exit(), 0) << dump(*again);
}

}  // namespace
}  // namespace qm::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: qm-wine-engine ENGINE_TEST_EXE ENGINE_EXE [gtest options]\n");
    return 2;
  }
  qm::test::g_engine_test_exe = argv[1];
  qm::test::g_engine_exe = argv[2];
  ::testing::AddGlobalTestEnvironment(new qm::test::WinePrefix);
  return RUN_ALL_TESTS();
}
