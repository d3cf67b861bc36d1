#include "core/model/engine_records.hpp"

namespace qm {

BiText text_of(SubscriptionErrorKind kind) noexcept {
  switch (kind) {
    case SubscriptionErrorKind::TokenInvalid:
      return {"Subscription invalid; sign in again or paste a new subscription link",
              "اشتراک نامعتبر است؛ دوباره وارد شوید یا لینک اشتراک جدیدی وارد کنید"};
    case SubscriptionErrorKind::RateLimited:
      return {"Too many requests; retrying automatically after a delay",
              "درخواستها زیاد است؛ بهطور خودکار با تأخیر تلاش مجدد میشود"};
    case SubscriptionErrorKind::HostMismatch:
      return {"The panel address does not match the subscription link domain; check the site "
              "address used at sign-in",
              "آدرس پنل با دامنه لینک اشتراک یکسان نیست؛ آدرس واردشده هنگام ورود را بررسی کنید"};
    case SubscriptionErrorKind::SubtypeRetired:
      return {"The panel subscription format has changed; confirm the panel is upgraded to the "
              "unified format or update the client",
              "فرمت اشتراک پنل تغییر کرده است؛ بروزرسانی پنل به فرمت یکپارچه یا بروزرسانی کلاینت "
              "را بررسی کنید"};
    case SubscriptionErrorKind::Unreachable:
      return {"Site unreachable", "سایت در دسترس نیست"};
  }
  return {"Site unreachable", "سایت در دسترس نیست"};
}

BiText web_verification_text() noexcept {
  return {"This site/account requires web verification. Sign in in a browser, then copy "
          "and import the subscription link.",
          "این سایت/حساب به تأیید هویت تحت وب نیاز دارد. در مرورگر وارد شوید، سپس لینک اشتراک را کپی و وارد کنید"};
}

std::string SignInError::detail() const {
  switch (kind) {
    case Kind::Rejected: return message;
    case Kind::Unreachable: return {};
    case Kind::WebVerification: return web_verification_text().format();
  }
  return {};
}

BiText text_of(ConnectFailure kind) noexcept {
  switch (kind) {
    case ConnectFailure::NetworkUnreachable: return {"Network unreachable", "شبکه در دسترس نیست"};
    case ConnectFailure::HandshakeFailed: return {"Handshake failed", "دستدهی ناموفق بود"};
    case ConnectFailure::IncompleteConfiguration:
      return {"Incomplete configuration", "پیکربندی ناقص است"};
  }
  return {"Network unreachable", "شبکه در دسترس نیست"};
}

}  // namespace qm
