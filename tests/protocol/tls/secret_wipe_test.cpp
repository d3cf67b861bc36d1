// Application traffic secrets that never reach a stream (the client Finished could not be
// written, or the time limit ended the handshake) are wiped, not just freed; so is a REALITY
// auth key with the policy that holds it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>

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

// A time limit that cancels the REALITY handshake destroys the coroutine frame holding the
// policy in the middle of an await, so nothing after that await runs: the policy itself has
// to wipe the key when it goes.
TEST(SecretWipe, ARealityPolicyWipesItsAuthKeyWhenItGoes) {
  const std::string_view marker = "reality-auth-key-of-32-bytes-ok!";
  std::array<std::uint8_t, 32> key{};
  std::copy(marker.begin(), marker.end(), key.begin());
  test::freed_watch::watch(marker);
  {
    const auto held = std::make_unique<CertPolicy>(CertPolicy::reality("example.com", key));
    // Seen from outside, so the compiler keeps the allocation and its free.
    asm volatile("" : : "g"(held.get()) : "memory");
  }
  EXPECT_EQ(test::freed_watch::stop(), 0u);
  wipe(key);
}

}  // namespace
}  // namespace qm::tls
