// The whole product path: curl → the local proxy → TransportConnector → the test node → a
// local HTTP server. curl --socks5-hostname and curl -x fetch a page and a 100 MiB file
// through every node kind, byte for byte, and 200 transfers run at once through one proxy;
// HTTPS from nginx through Vision nodes that go direct arrives the same way.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "core/local_proxy/listener.hpp"
#include "core/run/runtime.hpp"
#include "protocol/connector/transport_connector.hpp"
#include "support/connector_node.hpp"
#include "support/env_override.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_folder.hpp"

namespace qm {
namespace {

using test::ConnectorNode;
using test::NodeKind;

// Deterministic bytes, different for each seed.
std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// curl's exit status; the transfer goes to the files named in the arguments.
int curl(const std::string& args) {
  return std::system(("curl -s -S --fail --max-time 120 " + args + " 2>/dev/null").c_str()) >> 8;
}

class LocalProxy {
 public:
  LocalProxy(Outbound outbound, std::shared_ptr<Connector> connector) {
    asio::ip::tcp::acceptor listener(rt_.executor(0), {asio::ip::address_v4::loopback(), 0});
    port_ = listener.local_endpoint().port();
    handle_.emplace(InboundProxy::start(std::move(listener), std::move(outbound), std::move(connector),
                                        rt_.placement()));
  }
  ~LocalProxy() { std::move(*handle_).stop(); }
  std::uint16_t port() const { return port_; }

 private:
  Runtime rt_{4};
  std::uint16_t port_ = 0;
  std::optional<InboundHandle> handle_;
};

class ProductPath : public ::testing::Test {
 protected:
  ProductPath()
      : pki_(dir_.path()),
        roots_("SSL_CERT_FILE", pki_.ca_cert().c_str()),
        no_dir_("SSL_CERT_DIR", nullptr),
        file_(pattern(100u << 20, 1)),
        origin_([this](const test::ReceivedRequest& r) {
          if (r.target == "/file") return test::TestReply::with(200, {}, file_);
          if (r.target.starts_with("/part/")) {
            return test::TestReply::with(200, {}, pattern(256u << 10, static_cast<std::uint32_t>(std::stoul(r.target.substr(6)))));
          }
          return test::TestReply::with(200, {}, "<html>page</html>");
        }) {}

  test::TempFolder dir_;
  test::TestPki pki_;
  test::EnvOverride roots_;
  test::EnvOverride no_dir_;
  std::string file_;
  test::HttpTestServer origin_;
  std::shared_ptr<Connector> connector_ = std::make_shared<transport::TransportConnector>();
};

TEST_F(ProductPath, APageAndA100MiBFileThroughEveryNodeKind) {
  const auto page_out = dir_.path() / "page";
  const auto file_out = dir_.path() / "file";
  for (NodeKind kind : test::kAllNodeKinds) {
    const char* name = test::node_kind_name(kind);
    ConnectorNode node(kind, pki_, dir_.path());
    ASSERT_TRUE(node.ready()) << name;
    LocalProxy proxy(node.outbound(), connector_);
    const std::string modes[] = {fmt::format("--socks5-hostname 127.0.0.1:{}", proxy.port()),
                                 fmt::format("-x http://127.0.0.1:{}", proxy.port()),
                                 fmt::format("-p -x http://127.0.0.1:{}", proxy.port())};
    for (const auto& mode : modes) {
      std::filesystem::remove(page_out);
      std::filesystem::remove(file_out);
      EXPECT_EQ(curl(fmt::format("{} -o {} http://127.0.0.1:{}/page", mode, page_out.string(), origin_.port())), 0)
          << name << " " << mode;
      EXPECT_EQ(read_file(page_out), "<html>page</html>") << name << " " << mode;
      EXPECT_EQ(curl(fmt::format("{} -o {} http://127.0.0.1:{}/file", mode, file_out.string(), origin_.port())), 0)
          << name << " " << mode;
      const std::string got = read_file(file_out);
      EXPECT_EQ(got.size(), file_.size()) << name << " " << mode;
      EXPECT_TRUE(got == file_) << name << " " << mode;
    }
  }
}

// HTTPS inside Vision tunnels through a node that goes direct, as nodes in service do once the
// destination's TLS 1.3 application data begins: after its 02 frame the node writes nginx's
// records straight onto the TCP connection and ends that direction with a FIN. A page and a
// 10 MiB file arrive byte for byte through a SOCKS5 and an HTTP CONNECT request.
TEST_F(ProductPath, HttpsInsideVisionTunnelsWhoseNodeGoesDirect) {
  const std::string file = pattern(10u << 20, 7);
  const std::string page = "<html>secure page</html>";
  test::NginxServer nginx(pki_.identity(test::KeyKind::EcdsaP256), dir_.path(), page, {{"file", file}});
  ASSERT_TRUE(nginx.ready());
  const auto page_out = dir_.path() / "https-page";
  const auto file_out = dir_.path() / "https-file";
  const std::string origin = fmt::format("--cacert {} https://localhost:{}", pki_.ca_cert().string(), nginx.port());
  for (NodeKind kind : {NodeKind::TlsVision, NodeKind::RealityVision}) {
    const char* name = test::node_kind_name(kind);
    ConnectorNode node(kind, pki_, dir_.path(), test::node::Misbehave::VisionDirect);
    ASSERT_TRUE(node.ready()) << name;
    LocalProxy proxy(node.outbound(), connector_);
    const std::string modes[] = {fmt::format("--socks5-hostname 127.0.0.1:{}", proxy.port()),
                                 fmt::format("-x http://127.0.0.1:{}", proxy.port())};
    std::size_t transfers = 0;
    for (const auto& mode : modes) {
      std::filesystem::remove(page_out);
      std::filesystem::remove(file_out);
      EXPECT_EQ(curl(fmt::format("{} -o {} {}/", mode, page_out.string(), origin)), 0) << name << " " << mode;
      EXPECT_EQ(read_file(page_out), page) << name << " " << mode;
      EXPECT_EQ(curl(fmt::format("{} -o {} {}/file", mode, file_out.string(), origin)), 0) << name << " " << mode;
      const std::string got = read_file(file_out);
      EXPECT_EQ(got.size(), file.size()) << name << " " << mode;
      EXPECT_TRUE(got == file) << name << " " << mode;
      transfers += 2;
    }
    // Every transfer went through a tunnel that went direct: the switch was met, not avoided.
    EXPECT_EQ(node.node().direct_switches(), transfers) << name;
  }
}

TEST_F(ProductPath, TwoHundredTransfersAtOnce) {
  for (NodeKind kind : {NodeKind::TlsVision, NodeKind::RealityVision}) {
    const char* name = test::node_kind_name(kind);
    ConnectorNode node(kind, pki_, dir_.path());
    ASSERT_TRUE(node.ready()) << name;
    LocalProxy proxy(node.outbound(), connector_);
    const auto out = dir_.path() / fmt::format("parallel-{}", static_cast<int>(kind));
    std::filesystem::create_directories(out);
    std::string args = fmt::format("-Z --parallel-max 200 --socks5-hostname 127.0.0.1:{}", proxy.port());
    for (int i = 0; i < 200; ++i) {
      args += fmt::format(" -o {}/{} http://127.0.0.1:{}/part/{}", out.string(), i, origin_.port(), i);
    }
    EXPECT_EQ(curl(args), 0) << name;
    int identical = 0;
    for (int i = 0; i < 200; ++i) {
      identical += read_file(out / std::to_string(i)) == pattern(256u << 10, static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(identical, 200) << name;
  }
}

}  // namespace
}  // namespace qm
