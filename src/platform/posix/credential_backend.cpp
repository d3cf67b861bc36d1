// The credential store on the desktop's Secret Service (freedesktop.org Secret Service
// API, through libsecret). Each secret is one item of the default collection, found by
// the attributes service and username; its label is the Windows target name, so the two
// stores name entries alike. The secret is kept as UTF-8 text ("text/plain"), the
// desktop's convention, so other desktop tools read it as the user typed it.
//
// libsecret's sync calls block on D-Bus; each carries a GCancellable, which is how an
// abandoned call ends at once instead of waiting for D-Bus's own 25-second limit.

#include <cstring>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "platform/credential_backend.hpp"
#include "core/model/utf8.hpp"
#include "platform/text.hpp"

namespace qm::platform::credential_backend {

namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = "org.quillmarten.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

class SecretServiceCall final : public Call {
 public:
  SecretServiceCall() : cancellable_(g_cancellable_new()) {}
  ~SecretServiceCall() override { g_object_unref(cancellable_); }
  SecretServiceCall(const SecretServiceCall&) = delete;
  SecretServiceCall& operator=(const SecretServiceCall&) = delete;
  void abandon() override { g_cancellable_cancel(cancellable_); }
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
};

GCancellable* cancellable_of(Call& call) { return static_cast<SecretServiceCall&>(call).cancellable(); }

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// The table borrows the entry's strings; the entry outlives the call.
Attributes attributes_of(const CredentialEntry& entry) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(entry.user.c_str()));
  return table;
}

std::string describe(std::string_view action, const CredentialEntry& entry, const GError& error) {
  if (g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return fmt::format("Secret Service: could not {} {}: no answer in time", action, entry.target);
  }
  return fmt::format("Secret Service: could not {} {}: {}", action, entry.target,
                     error.message ? error.message : "unknown error");
}

}  // namespace

std::shared_ptr<Call> begin_call() { return std::make_shared<SecretServiceCall>(); }

std::expected<std::optional<std::string>, std::string> read_credential(Call& call, const CredentialEntry& entry) {
  GError* raw_error = nullptr;
  const auto attributes = attributes_of(entry);
  const Value value(
      secret_password_lookupv_binary_sync(credential_schema(), attributes.get(), cancellable_of(call), &raw_error));
  const Error error(raw_error);
  if (error) return std::unexpected(describe("read", entry, *error));
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string text(data, length);
  if (!is_valid_utf8(text)) {
    wipe_secret(text);
    return std::unexpected(fmt::format("Secret Service: the stored {} is not valid UTF-8 text", entry.target));
  }
  return text;
}

std::expected<void, std::string> write_credential(Call& call, const CredentialEntry& entry, std::string_view secret) {
  // secret_value_new copies the bytes into the library's locked memory.
  const Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw_error = nullptr;
  const auto attributes = attributes_of(entry);
  secret_password_storev_binary_sync(credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                     entry.target.c_str(), value.get(), cancellable_of(call), &raw_error);
  const Error error(raw_error);
  if (error) return std::unexpected(describe("store", entry, *error));
  return {};
}

std::expected<void, std::string> delete_credential(Call& call, const CredentialEntry& entry) {
  GError* raw_error = nullptr;
  const auto attributes = attributes_of(entry);
  // False without an error means there was nothing to remove, which counts as done.
  secret_password_clearv_sync(credential_schema(), attributes.get(), cancellable_of(call), &raw_error);
  const Error error(raw_error);
  if (error) return std::unexpected(describe("remove", entry, *error));
  return {};
}

}  // namespace qm::platform::credential_backend
