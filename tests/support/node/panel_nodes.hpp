#pragma once
// Test nodes for the engine's end-to-end tests and the subscription entries that name them:
// every node of a test serves the same VLESS user with the same certificate, REALITY key
// pair and short id, so an entry needs only the node's port and its front.

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/fake_panel.hpp"
#include "support/node/reality_front.hpp"
#include "support/node/test_node.hpp"
#include "support/test_pki.hpp"

namespace qm::test::node {

class PanelNodes {
 public:
  PanelNodes(TestIdentity identity, std::string uuid, std::string short_id)
      : identity_(std::move(identity)), uuid_(std::move(uuid)), short_id_(std::move(short_id)),
        keys_(reality_keypair()) {}

  // Listening when it returns; a failure to start fails the test and gives null.
  std::unique_ptr<TestNode> start(Front front, Misbehave misbehave = Misbehave::None) const {
    TestNodeOptions options;
    options.front = front;
    options.cert_pem = identity_.cert;
    options.key_pem = identity_.key;
    options.reality_private_key = keys_.private_key;
    options.short_ids = {short_id_};
    options.uuid = uuid_;
    options.misbehave = misbehave;
    auto started = TestNode::start(std::move(options));
    EXPECT_TRUE(started);
    return started;
  }

  PanelNode entry(std::string name, const TestNode& n, bool reality) const {
    PanelNode p;
    p.name = std::move(name);
    p.port = n.port();
    p.uuid = uuid_;
    if (reality) {
      p.security = "reality";
      p.public_key = public_key_hex();
      p.short_id = short_id_;
    }
    return p;
  }

  // The public key as outbounds carry it: 64 hexadecimal digits.
  std::string public_key_hex() const { return fmt::format("{:02x}", fmt::join(keys_.public_key, "")); }

 private:
  TestIdentity identity_;
  std::string uuid_;
  std::string short_id_;
  RealityKeypair keys_;
};

}  // namespace qm::test::node
