// curl through the local proxy (SOCKS5, names resolved by the proxy) over XHTTP in each mode
// to a local origin: 100 MiB must arrive byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/local_proxy/listener.hpp"
#include "core/run/runtime.hpp"
#include "protocol/connector/transport_connector.hpp"
#include "support/node/vless_server.hpp"
#include "support/tunnel_fetch.hpp"
#include "support/xhttp/xhttp_node.hpp"

namespace qm::transport {
namespace {

constexpr const char* kUser = "5783a3e7-e373-51cd-8642-c83782b807c5";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(XhttpProxy, CurlFetchesOneHundredMiBInEachMode) {
  test::TempFolder dir;
  test::TestPki pki(dir.path());
  const std::string big = test::patterned_body(100u << 20);
  test::HttpTestServer origin([&](const test::ReceivedRequest&) { return test::TestReply::with(200, {}, big); });

  test::XhttpNodeOptions o;
  o.vless = test::node::VlessNodeConfig{*test::node::uuid_from_text(kUser), test::node::Misbehave::None};
  const auto& id = pki.identity(test::KeyKind::EcdsaP256);
  o.front.cert_pem = id.cert;
  o.front.key_pem = id.key;
  o.front.uuid = kUser;
  test::XhttpNode node(o);
  test::EnvOverride roots("SSL_CERT_FILE", pki.ca_cert().c_str());

  Runtime rt(2);
  for (XhttpMode mode : {XhttpMode::PacketUp, XhttpMode::StreamUp, XhttpMode::StreamOne}) {
    SCOPED_TRACE(to_text(mode));
    Outbound outbound;
    outbound.address = "127.0.0.1";
    outbound.port = node.port();
    outbound.id = kUser;
    outbound.network = Network::Xhttp;
    outbound.tls = TlsSettings{"localhost", {}, std::nullopt};
    outbound.xhttp = XhttpSettings{"/xh", std::nullopt, std::nullopt, mode};

    asio::ip::tcp::acceptor listener(rt.executor(0), {asio::ip::address_v4::loopback(), 0});
    const auto port = listener.local_endpoint().port();
    auto proxy = InboundProxy::start(std::move(listener), outbound, std::make_shared<TransportConnector>(),
                                     rt.placement());
    const auto file = dir.path() / fmt::format("got-{}", to_text(mode));
    const std::string command = fmt::format("curl -s --max-time 120 --socks5-hostname 127.0.0.1:{} "
                                            "http://localhost:{}/big -o {}",
                                            port, origin.port(), file.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::move(proxy).stop();
    const std::string got = read_file(file);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
  }
}

}  // namespace
}  // namespace qm::transport
