// The credential store on the Windows Credential Manager: one generic credential per
// secret, target "<user>.<service>", the secret as UTF-16LE without a terminator, kept
// for the user across log-ons (CRED_PERSIST_ENTERPRISE).

#include <windows.h>
#include <wincred.h>

#include <fmt/format.h>

#include "platform/credential_backend.hpp"
#include "platform/os_error.hpp"
#include "platform/win/wide.hpp"

namespace qm::platform::credential_backend {

namespace {

// The Cred* calls return promptly; there is nothing to abandon.
class CredentialManagerCall final : public Call {
 public:
  void abandon() override {}
};

// CredReadW returns the structure, its strings and its blob as one allocation, so nothing reached
// through the credential may be used after this runs.
struct CredFreeDeleter {
  void operator()(PCREDENTIALW credential) const { CredFree(credential); }
};
using Credential = std::unique_ptr<CREDENTIALW, CredFreeDeleter>;

// Names the target and the system's reason; the secret is not passed in, so it cannot end up in
// the message.
std::string describe(std::string_view action, const CredentialEntry& entry, DWORD code) {
  return fmt::format("Credential Manager: could not {} {}: {}", action, entry.target, os_error(code).describe());
}

}  // namespace

std::shared_ptr<Call> begin_call() { return std::make_shared<CredentialManagerCall>(); }

std::expected<std::optional<std::string>, std::string> read_credential(Call&, const CredentialEntry& entry) {
  PCREDENTIALW raw = nullptr;
  if (!CredReadW(win::to_wide(entry.target).c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    const DWORD code = GetLastError();
    // No stored credential is a successful empty answer, which callers can tell from a failed
    // read.
    if (code == ERROR_NOT_FOUND) return std::nullopt;
    return std::unexpected(describe("read", entry, code));
  }
  // Takes ownership only after a successful read, and frees the buffer on each return below.
  const Credential credential(raw);
  // Decoding has to come before the wipe, which destroys the bytes it reads.
  auto text = decode_credential_blob(std::span<const std::uint8_t>(credential->CredentialBlob,
                                                                   credential->CredentialBlobSize));
  // CredFree does not clear the blob it releases.
  SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  // Checked after the wipe, so a blob that fails to decode is cleared as well.
  if (!text) return std::unexpected(fmt::format("Credential Manager: {}: {}", entry.target, text.error()));
  return std::move(*text);
}

std::expected<void, std::string> write_credential(Call&, const CredentialEntry& entry, std::string_view secret) {
  auto blob = encode_credential_blob(secret);
  if (!blob) return std::unexpected(std::move(blob.error()));
  // The structure below stores bare pointers into these strings, so they must be named locals that
  // live until CredWriteW returns.
  std::wstring target = win::to_wide(entry.target);
  std::wstring user = win::to_wide(entry.user);
  // An array rather than a literal, because the Comment field takes a pointer to writable
  // characters.
  wchar_t comment[] = L"Written by quillmarten";
  CREDENTIALW credential{};
  credential.Flags = 0;
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.Comment = comment;
  // The size counts bytes, not UTF-16 units.
  credential.CredentialBlobSize = static_cast<DWORD>(blob->size());
  credential.CredentialBlob = blob->empty() ? nullptr : blob->data();
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.AttributeCount = 0;
  credential.Attributes = nullptr;
  credential.TargetAlias = nullptr;
  credential.UserName = user.data();
  const BOOL written = CredWriteW(&credential, 0);
  // Read before the wipe, since a later call may overwrite the thread's last error.
  const DWORD code = written ? 0 : GetLastError();
  // The encoded copy is cleared whether or not the write succeeded; the caller's own secret is
  // left to the caller.
  wipe_secret(*blob);
  if (!written) return std::unexpected(describe("store", entry, code));
  return {};
}

std::expected<void, std::string> delete_credential(Call&, const CredentialEntry& entry) {
  if (!CredDeleteW(win::to_wide(entry.target).c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = GetLastError();
    // Removing an absent credential succeeds, so a delete can be repeated.
    if (code != ERROR_NOT_FOUND) return std::unexpected(describe("remove", entry, code));
  }
  return {};
}

}  // namespace qm::platform::credential_backend
