#pragma once
// The client's side of the web panel's account interface: signing in, asking for the
// subscription link, and turning a pasted link or bare token into the subscription URL.
//
// The two command handlers run inside the engine loop. They do the panel requests and the
// credential writes themselves and hand back what the engine must announce and store; the
// engine owns the state, the events and the shared subscription URL.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine/messages.hpp"
#include "core/model/engine_records.hpp"
#include "core/model/language.hpp"
#include "core/ports/ports.hpp"

namespace qm {

// Why a pasted link or token could not be used.
enum class LinkError : std::uint8_t { InvalidFormat = 0, HostMismatch = 1 };
BiText text_of(LinkError error) noexcept;

// The notice after a sign-in whose subscription link could not be obtained.
inline constexpr BiText kSubscriptionLinkMissingText{
    "Could not fetch the subscription automatically; paste the subscription link manually",
    "دریافت خودکار اشتراک ناموفق بود؛ لینک اشتراک را بهصورت دستی جایگذاری کنید"};

using FormField = std::pair<std::string_view, std::string_view>;

// application/x-www-form-urlencoded: keys as given, values with every byte outside
// A-Z a-z 0-9 - . _ ~ written as %XX (upper-case hex), so a blank becomes %20, not '+'.
std::string form_urlencode(std::span<const FormField> fields);

// The subscription token: the ASCII letters and digits right after the first "/sub/", or
// the whole (trimmed) text when it is made of nothing else.
std::optional<std::string> extract_token(std::string_view text);

// The text between "://" and the first "/", "?" or "#"; port and user part included.
std::optional<std::string_view> url_host(std::string_view url);

// A pasted link (its host must be the site's, ASCII case aside) is used as it is; a bare
// token becomes "{site}/sub/{token}".
std::expected<std::string, LinkError> resolve_subscription_link(std::string_view site,
                                                                std::string_view link);

// The "sub_url" of the panel's reply, made absolute against the site and cut right after
// its token.
std::optional<std::string> subscription_url_from_reply(std::string_view site,
                                                       std::string_view reply);

// The site with every trailing "/" removed; request paths are appended to it.
std::string_view site_base(std::string_view site) noexcept;

// The panel's verdict on a sign-in reply; the status code plays no part.
std::expected<void, SignInError> judge_sign_in_reply(
    const std::expected<HttpResponse, HttpError>& reply);

// ---- The command handlers ----

// Sign-in, first half: posts the e-mail and password to "{site}/auth/login" and judges the
// reply. The request goes to the site exactly as given (its scheme included), never
// anywhere else. On success the engine announces the sign-in, then calls the second half.
Task<std::expected<void, SignInError>> sign_in_request(HttpClient& http,
                                                       const Command::SignIn& command);

// Sign-in, second half: asks the panel for the subscription link. When one is obtained, the
// token is stored and the password kept or removed as `remember` says (failures of the
// credential store are silent), and the URL is returned for the engine to store and
// announce. None: the engine announces the link as missing; the credential store is untouched.
Task<std::optional<std::string>> obtain_subscription_link(HttpClient& http,
                                                          CredentialStore& credentials,
                                                          const Command::SignIn& command);

// Import: resolves the pasted link and stores its token (a failure is silent; the password
// entry is left alone). On success the engine stores the URL and requests a fetch; an error
// is the one notice to give.
Task<std::expected<std::string, LinkError>> import_subscription(
    CredentialStore& credentials, const Command::ImportSubscription& command);

}  // namespace qm
