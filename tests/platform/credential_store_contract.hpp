/*
 * Runs one set of checks against a real credential store, through a gtest fixture and a macro. A
 * store's own test derives from the fixture, passes its service name up and invokes the macro
 * where test_contract, CredentialKind and Task resolve, since the macro names them unqualified.
 * The cases drive the asynchronous store calls to completion on the fixture's runtime. SetUp stops
 * a case when the store cannot be read, and TearDown removes both entries, so the next case starts
 * with none. The concurrent case expects "ptt": both values read back, then the token read again
 * while the password is removed.
 */
#pragma once
// The behaviour every SystemCredentialStore shows, whatever store is underneath. Included
// by the test of each operating system's store, which adds checks of its own naming.
// Each test process uses a service name of its own, so parallel test processes never
// touch each other's entries (nor a real user's "quillmarten" ones).

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "support/run.hpp"

namespace qm::platform::test_contract {

// Works on whole byte sequences, so a UTF-8 character is not split: the four bytes of U+1F600
// repeated 640 times are 2560 bytes but 1280 UTF-16 units, the largest size the cases expect to be
// stored. Zero times gives an empty string.
inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// gtest builds a new object for each test, so the runtime and the store object are new every time.
// Entries in the underlying store can outlast that object, which is why cleaning up is a step of
// its own.
class CredentialStoreContract : public testing::Test {
 protected:
  // The store is built from the service member, not from this parameter, so the parameter can be
  // moved from here.
  explicit CredentialStoreContract(std::string service_name) : service(std::move(service_name)) {}

  void SetUp() override {
    // An absent entry is a successful answer, so this probe fails just when the store itself gives
    // an error. ASSERT_TRUE is fatal: gtest then skips the test body but still calls TearDown.
    const auto probe = rt.run(store.get(CredentialKind::Password));
    ASSERT_TRUE(probe) << "the credential store is not usable here: " << probe.error();
  }
  void TearDown() override {
    // Removing an absent entry succeeds, as the first shared case checks, so both kinds are
    // removed without tracking which of them the test wrote.
    rt.run(store.remove(CredentialKind::Password));
    rt.run(store.remove(CredentialKind::SubscriptionToken));
  }
  // The stored secret, or a failed test with the store's error text.
  std::optional<std::string> read(CredentialKind kind) {
    // The result has two layers: the outer one tells whether the call worked, the inner optional
    // whether the entry exists.
    auto got = rt.run(store.get(kind));
    // ASSERT_TRUE would not compile here, because it returns without a value. The streamed error()
    // is evaluated just when the check fails, so it is not called on a result that holds a value.
    EXPECT_TRUE(got) << got.error();
    // A failed call gives a text that differs from nullopt, so a caller expecting an absent entry
    // does not take the failure for one.
    return got ? *got : std::optional<std::string>("<error>");
  }

  // The order of these members matters. They are constructed from top to bottom, so service is
  // ready when store is built from it, and destroyed from bottom to top, so store goes while rt
  // still exists.
  std::string service;
  qm::test::Runtime rt;
  SystemCredentialStore store{service};
};

}  // namespace qm::platform::test_contract

// Instantiates the shared cases for a fixture derived from CredentialStoreContract.
#define QM_CREDENTIAL_STORE_CONTRACT(Fixture)                                                       \
  TEST_F(Fixture, AbsentEntryIsNoneAndRemovingItIsFine) {                                           \
    EXPECT_EQ(read(CredentialKind::SubscriptionToken), std::nullopt);                               \
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(rt.run(store.remove(CredentialKind::Password)));        \
  }                                                                                                 \
  TEST_F(Fixture, SecretsReadBackUnchanged) {                                                       \
    using test_contract::repeat;                                                                    \
    const std::string secrets[] = {                                                                 \
        "", /* present and empty, not absent */                                                     \
        "tok_3f9a",                                                                                 \
        "\xd8\xb1\xd9\x85\xd8\xb2 \xf0\x9f\x94\x91 \xe5\xaf\x86", /* Persian, U+1F511, Chinese */   \
        repeat("\xf0\x9f\x98\x80", 640),                        /* 1280 units exactly */            \
        std::string(1280, 'x'),                                                                     \
    };                                                                                              \
    for (const auto& secret : secrets) {                                                            \
      SCOPED_TRACE(secret.size());                                                                  \
      ASSERT_TRUE(rt.run(store.set(CredentialKind::SubscriptionToken, secret)));                    \
      EXPECT_EQ(read(CredentialKind::SubscriptionToken), secret);                                   \
    }                                                                                               \
    EXPECT_EQ(read(CredentialKind::Password), std::nullopt); /* the kinds are separate entries */   \
    ASSERT_TRUE(rt.run(store.remove(CredentialKind::SubscriptionToken)));                           \
    EXPECT_EQ(read(CredentialKind::SubscriptionToken), std::nullopt);                               \
  }                                                                                                 \
  TEST_F(Fixture, RefusedSecretLeavesTheOldOneInPlace) {                                            \
    using test_contract::repeat;                                                                    \
    ASSERT_TRUE(rt.run(store.set(CredentialKind::Password, "old")));                                \
    const std::string refused[] = {std::string(1281, 'x'), repeat("\xf0\x9f\x98\x80", 640) + "x",   \
                                   "bad\xff"};                                                      \
    for (const auto& secret : refused) {                                                            \
      const auto result = rt.run(store.set(CredentialKind::Password, secret));                      \
      ASSERT_FALSE(result);                                                                         \
      EXPECT_FALSE(result.error().empty());                                                         \
      EXPECT_EQ(result.error().find(secret), std::string::npos) << "the error repeats the secret";  \
    }                                                                                               \
    EXPECT_EQ(read(CredentialKind::Password), "old");                                               \
  }                                                                                                 \
  /* Calls on different entries at once; racing calls on one entry have no defined order. */    \
  TEST_F(Fixture, ConcurrentCallsAllComplete) {                                                     \
    auto many = [this]() -> Task<std::string> {                                                     \
      using namespace asio::experimental::awaitable_operators;                                      \
      std::string failures;                                                                         \
      auto note = [&failures](const auto& result) {                                                 \
        if (!result) failures += result.error() + "\n";                                             \
      };                                                                                            \
      auto [a, b] = co_await (store.set(CredentialKind::Password, "p") &&                           \
                              store.set(CredentialKind::SubscriptionToken, "t"));                   \
      auto [c, d] = co_await (store.get(CredentialKind::Password) &&                                \
                              store.get(CredentialKind::SubscriptionToken));                        \
      auto [e, f] = co_await (store.remove(CredentialKind::Password) &&                             \
                              store.get(CredentialKind::SubscriptionToken));                        \
      note(a), note(b), note(c), note(d), note(e), note(f);                                         \
      if (c && d && f) failures += *c.value() + *d.value() + *f.value();                            \
      co_return failures;                                                                           \
    };                                                                                              \
    EXPECT_EQ(rt.run(many()), "ptt");                                                               \
    EXPECT_EQ(read(CredentialKind::Password), std::nullopt);                                        \
  }
