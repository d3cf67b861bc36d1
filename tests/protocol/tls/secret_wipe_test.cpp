// Application traffic secrets that never reach a stream (the client Finished could not be
// written, or the time limit ended the handshake) are wiped, not just freed.

#include <gtest/gtest.h>

#include "protocol/tls/handshake.hpp"
#include "support/freed_watch.hpp"

namespace qm::tls {
namespace {

TEST(SecretWipe, HandshakeSecretsNotHandedOnAreWiped) {
  const std::string_view marker = "application-traffic-secret-32-b";
  const Bytes secret(marker.begin(), marker.end());
  test::freed_watch::watch(marker);
  {
    HandshakeSecrets dropped;
    dropped.client_application.secret = secret;
    dropped.server_application.secret = secret;
    HandshakeSecrets moved;
    moved.client_application.secret = secret;
    HandshakeSecrets taker = std::move(moved);
  }
  EXPECT_EQ(test::freed_watch::stop(), 0u);
}

}  // namespace
}  // namespace qm::tls
