// Without a Secret Service every call must end promptly with a clear error text. This
// binary points the session bus at an address where nothing listens before any D-Bus
// connection exists, so it needs no set-up of its own.

#include "platform/credential_store.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/run.hpp"

namespace qm::platform {
namespace {

// Before main, while the process has one thread.
const bool kNoBus = [] {
  return ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmarten-no-bus", 1) == 0;
}();

TEST(NoSecretService, EveryCallFailsWithAClearText) {
  ASSERT_TRUE(kNoBus);
  test::Runtime rt;
  SystemCredentialStore store("quillmarten");
  const auto got = rt.run(store.get(CredentialKind::SubscriptionToken));
  const auto set = rt.run(store.set(CredentialKind::Password, "secret-value"));
  const auto removed = rt.run(store.remove(CredentialKind::Password));
  ASSERT_FALSE(got);
  ASSERT_FALSE(set);
  ASSERT_FALSE(removed);
  for (const auto& text : {got.error(), set.error(), removed.error()}) {
    EXPECT_NE(text.find("Secret Service"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-value"), std::string::npos) << text;
  }
  EXPECT_NE(got.error().find("subscription_token.quillmarten"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace qm::platform
