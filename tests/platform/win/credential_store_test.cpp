// Runs against the real Credential Manager (wine's, in the cross-build's test run).

#include <windows.h>
#include <wincred.h>

#include "platform/credential_store_contract.hpp"

namespace qm::platform {
namespace {

class CredentialManagerStore : public test_contract::CredentialStoreContract {
 protected:
  // The process id in the service name keeps test processes running at the same time from sharing
  // entries.
  CredentialManagerStore()
      : CredentialStoreContract(fmt::format("quillmarten-test-{}", GetCurrentProcessId())) {}
};

QM_CREDENTIAL_STORE_CONTRACT(CredentialManagerStore)

TEST_F(CredentialManagerStore, WritesTheGenericCredentialOfTheContract) {
  // U+1F600 and "a": a surrogate pair and one unit, no terminator.
  ASSERT_TRUE(rt.run(store.set(CredentialKind::SubscriptionToken, "\xf0\x9f\x98\x80" "a")));
  // The target is the kind's name, a dot and the service. Widening it char by char is enough
  // because the service name is ASCII.
  const std::wstring target = L"subscription_token." + std::wstring(service.begin(), service.end());
  PCREDENTIALW raw = nullptr;
  ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) << GetLastError();
  // CredReadW allocates the credential and the caller must release it with CredFree; the owner
  // does so even if a later ASSERT leaves the test early.
  std::unique_ptr<CREDENTIALW, decltype(&CredFree)> credential(raw, &CredFree);
  EXPECT_EQ(credential->Type, DWORD{CRED_TYPE_GENERIC});
  EXPECT_EQ(std::wstring(credential->UserName), L"subscription_token");
  EXPECT_EQ(credential->Persist, DWORD{CRED_PERSIST_ENTERPRISE});
  EXPECT_EQ(credential->AttributeCount, DWORD{0});
  // The blob is counted in bytes and has no terminator, so its length must come from
  // CredentialBlobSize.
  const std::vector<std::uint8_t> blob(credential->CredentialBlob,
                                       credential->CredentialBlob + credential->CredentialBlobSize);
  // U+1F600 is the pair D83D DE00, stored low byte first, and "a" follows as 61 00: six bytes in
  // all.
  EXPECT_EQ(blob, (std::vector<std::uint8_t>{0x3D, 0xD8, 0x00, 0xDE, 'a', 0}));

  // An empty secret is an empty blob, and reads back as present.
  ASSERT_TRUE(rt.run(store.set(CredentialKind::SubscriptionToken, "")));
  PCREDENTIALW empty = nullptr;
  ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &empty));
  EXPECT_EQ(empty->CredentialBlobSize, DWORD{0});
  CredFree(empty);
}

TEST_F(CredentialManagerStore, BlobOfOddLengthIsAnErrorNotAnAbsentEntry) {
  // Built like the target in the test above, so that store.get finds an entry written behind the
  // store's back.
  const std::wstring target = L"password." + std::wstring(service.begin(), service.end());
  std::wstring user = L"password";
  // One whole UTF-16 unit and half of another, which no valid UTF-16 secret can produce.
  BYTE odd[] = {'a', 0, 'b'};
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  // The structure's fields are not const because CredReadW fills the same type; CredWriteW only
  // reads the name.
  credential.TargetName = const_cast<wchar_t*>(target.c_str());
  credential.UserName = user.data();
  credential.CredentialBlobSize = sizeof odd;
  credential.CredentialBlob = odd;
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
  const auto got = rt.run(store.get(CredentialKind::Password));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("odd length"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace qm::platform
