// Runs against a real Secret Service on the session bus (the test command provides a
// private bus with a throwaway unlocked keyring); without one every test fails and says so.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>

#include "platform/credential_store_contract.hpp"

namespace qm::platform {
namespace {

// Standard output of a shell command (the arguments here are our own, no outside input).
std::string capture(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  std::array<char, 512> chunk{};
  while (auto n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) out.append(chunk.data(), n);
  return out;
}

class SecretServiceStore : public test_contract::CredentialStoreContract {
 protected:
  SecretServiceStore() : CredentialStoreContract(fmt::format("quillmarten-test-{}", ::getpid())) {}
  void SetUp() override {
    const auto probe = rt.run(store.get(CredentialKind::Password));
    ASSERT_TRUE(probe) << "no usable Secret Service on the session bus (run the tests through "
                          "`./setup.sh test`, which provides one): "
                       << probe.error();
  }
};

QM_CREDENTIAL_STORE_CONTRACT(SecretServiceStore)

TEST_F(SecretServiceStore, EntryIsNamedForOtherDesktopTools) {
  ASSERT_TRUE(rt.run(store.set(CredentialKind::SubscriptionToken, "tok-\xd8\xb1")));
  // secret-tool is an independent client of the same service.
  EXPECT_EQ(capture(fmt::format("secret-tool lookup service {} username subscription_token", service)),
            "tok-\xd8\xb1");
  const auto listing = capture(fmt::format("secret-tool search --all service {} 2>&1", service));
  EXPECT_NE(listing.find(fmt::format("label = subscription_token.{}", service)), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.username = subscription_token"), std::string::npos) << listing;
}

}  // namespace
}  // namespace qm::platform
