#pragma once
// The window's own texts, English and Persian side by side. Each is resolved in the language
// current when it is drawn or stored.

#include "core/model/language.hpp"

namespace qm::app::texts {

// Failures of sending a command.
inline constexpr BiText kNoEngine{
    "Client network module failed to initialize; cannot operate",
    "ماژول شبکه کلاینت مقداردهی نشد؛ امکان ادامه نیست"};
inline constexpr BiText kEngineStopped{
    "Client engine stopped; restart the app",
    "موتور کلاینت متوقف شد؛ برنامه را دوباره اجرا کنید"};
inline constexpr BiText kTooManyOperations{
    "Too many operations; try again shortly",
    "عملیات بیش از حد؛ کمی بعد دوباره تلاش کنید"};

// Form checks.
inline constexpr BiText kSignInIncomplete{
    "Enter the site address, email, and password",
    "آدرس سایت، ایمیل و رمز عبور را وارد کنید"};
inline constexpr BiText kPasteShareLink{
    "Paste a vless:// share link",
    "پیوند اشتراکی vless:// را جایگذاری کنید"};
inline constexpr BiText kFillOneSetting{
    "Fill in at least one setting to change",
    "حداقل یک تنظیم را برای تغییر وارد کنید"};
// The example 6 is also the default named in kPeriodHint, so a new default means editing both.
inline constexpr BiText kPeriodNotInteger{
    "Update period must be an integer number of hours (e.g. 6)",
    "دوره بهروزرسانی باید تعداد صحیحی از ساعت باشد (مثلاً 6)"};
// Takes the lower limit, then the upper: 1 and 24 read "between 1 and 24 hours".
inline constexpr BiText kPeriodOutOfRange{
    "Update period must be between {} and {} hours",
    "دوره بهروزرسانی باید بین {} و {} ساعت باشد"};
inline constexpr BiText kPortNotInteger{
    "Local port must be an integer",
    "پورت محلی باید یک عدد صحیح باشد"};
// Needs its own text because 0 is an integer, so kPortNotInteger would tell the user something
// untrue.
inline constexpr BiText kPortZero{
    "Local port cannot be 0",
    "پورت محلی نمیتواند 0 باشد"};

// Sign-in failures.
inline constexpr BiText kPanelUnreachable{
    "Cannot connect to the panel ({}); check the address and network",
    "امکان اتصال به پنل ({}) وجود ندارد؛ آدرس و شبکه را بررسی کنید"};
inline constexpr BiText kSignInFailed{"Sign-in failed", "ورود ناموفق بود"};
inline constexpr BiText kInvalidRequestFormat{"Invalid request format", "قالب درخواست نامعتبر است"};
inline constexpr BiText kWrongEmailOrPassword{"Wrong email or password", "ایمیل یا رمز عبور نادرست است"};

// Display lines.
inline constexpr BiText kNotProvided{"Not provided", "ارائه نشده"};
inline constexpr BiText kSpeedTestCancelled{"Speed test cancelled", "تست سرعت لغو شد"};
// The arguments 3 and 10 read "Speed test progress: 3/10"; the Persian keeps the same order.
inline constexpr BiText kSpeedTestProgress{"Speed test progress: {}/{}", "پیشرفت تست سرعت: {}/{}"};
// Three values in a fixed order: what the line is about, its latency, its throughput.
inline constexpr BiText kSpeedResultLine{"{}: latency {} / throughput {}", "{}: تأخیر {} / سرعت {}"};
// This entry and the next begin in lower case in English, so they can stand inside a longer line.
inline constexpr BiText kTimedOut{"timed out", "مهلت تمام شد"};
inline constexpr BiText kFailedOrTimedOut{"failed/timed out", "ناموفق/مهلت تمام شد"};
inline constexpr BiText kSelectedNode{"Selected {} ({})", "انتخاب شد: {} ({})"};

inline constexpr BiText kStateNotConfigured{"Not configured", "پیکربندی نشده"};
inline constexpr BiText kStateSignedIn{"Signed in (no subscription)", "وارد شده (بدون اشتراک)"};
// The name and the words differ: on screen this reads "Not connected".
inline constexpr BiText kStateReady{"Not connected", "وصل نشده"};
inline constexpr BiText kStateConnecting{"Connecting", "در حال اتصال"};
inline constexpr BiText kStateConnected{"Connected", "متصل"};
inline constexpr BiText kStateFailed{"Error", "خطا"};

// The window.
inline constexpr BiText kTitle{"quillmarten client", "کلاینت quillmarten"};
inline constexpr BiText kLanguage{"Language", "زبان"};

inline constexpr BiText kSignInTitle{"Sign in to panel account", "ورود به حساب پنل"};
// The scheme matters: url_host() in the account code finds a host only after "://", and request
// paths are appended to the site as typed.
inline constexpr BiText kSitePlaceholder{
    "Site address (with scheme, e.g. https://panel.example.com)",
    "آدرس سایت (با پروتکل، مثل https://panel.example.com)"};
inline constexpr BiText kEmail{"Email", "ایمیل"};
inline constexpr BiText kPassword{"Password", "رمز عبور"};
inline constexpr BiText kRememberPassword{"Remember password", "به خاطر سپردن رمز عبور"};
inline constexpr BiText kSignIn{"Sign in", "ورود"};

inline constexpr BiText kImportTitle{"Import subscription link manually", "وارد کردن دستی پیوند اشتراک"};
inline constexpr BiText kImportHint{
    "Useful for MFA/captcha sites or when auto-fetch fails",
    "برای سایتهای دارای تأیید دومرحلهای/کپچا یا وقتی دریافت خودکار ناموفق است"};
// resolve_subscription_link() compares this site's host with the link's and refuses a mismatch.
// For a raw token there is nothing to compare, and the site becomes the start of the URL.
inline constexpr BiText kImportSite{
    "Site address (must match the subscription link domain)",
    "آدرس سایت (باید با دامنه پیوند اشتراک یکسان باشد)"};
// Both forms pass through extract_token(): the letters and digits after "/sub/", or the whole text
// when it holds nothing else.
inline constexpr BiText kImportLink{"Subscription link or raw token", "پیوند اشتراک یا توکن خام"};
inline constexpr BiText kImport{"Import", "وارد کردن"};

inline constexpr BiText kShareTitle{"Import vless:// share link", "وارد کردن پیوند اشتراک vless://"};
inline constexpr BiText kShareHint{
    "Local node, independent of subscriptions, no sign-in needed (missing fields are listed)",
    "نود محلی، مستقل از اشتراک و بدون نیاز به ورود (فیلدهای ناموجود فهرست میشوند)"};
// Only the part after "#" is translated, since it stands for a free name; the rest is link syntax
// and must stay the same in both languages.
inline constexpr BiText kSharePlaceholder{"vless://uuid@host:port?...#node-name",
                                          "vless://uuid@host:port?...#نام-نود"};
inline constexpr BiText kImportNode{"Import node", "وارد کردن نود"};

// Stands beside the status while the app's manual flag is set; otherwise the view puts an empty
// text in its place.
inline constexpr BiText kManualNote{
    "Connected using your manual selection; speed selection skipped",
    "با انتخاب دستی متصل شد؛ انتخاب خودکار نادیده گرفته شد"};
inline constexpr BiText kConnect{"Connect", "اتصال"};
inline constexpr BiText kDisconnect{"Disconnect", "قطع"};
inline constexpr BiText kSpeedTest{"Speed test & auto-select", "تست سرعت و انتخاب خودکار"};
inline constexpr BiText kRefresh{"Refresh subscription", "بهروزرسانی اشتراک"};
// Labels two buttons with the same message: one among the dashboard actions, one under
// kSubscriptionInvalid.
inline constexpr BiText kSignInAgain{"Sign in again", "ورود مجدد"};
inline constexpr BiText kExit{"Exit", "خروج"};
// "Below" holds because dashboard_view() places the node list under the action buttons; moving the
// list means rewording this.
inline constexpr BiText kTip{
    "Tip: click a node below to connect manually (AC-25; overrides auto-selection)",
    "نکته: برای اتصال دستی روی نودی در پایین کلیک کنید (AC-25؛ بر انتخاب خودکار اولویت دارد)"};

inline constexpr BiText kNoticeLine{"Notice: {}", "پیام: {}"};
inline constexpr BiText kSubscriptionLine{"Subscription: {}", "اشتراک: {}"};
// Quotes the label of kRefresh in both languages; renaming that button without changing this text
// would send the user looking for a button that is not there.
inline constexpr BiText kAutoUpdateStopped{
    "Auto-update stopped after repeated failures; click \"Refresh subscription\" to retry",
    "بهروزرسانی خودکار پس از خطاهای پیدرپی متوقف شد؛ برای تلاش مجدد «بهروزرسانی اشتراک» را بزنید"};
// Each language is one string split over two literals that the compiler joins. The space before
// the closing quote keeps the words apart, and the comma after the English half is what separates
// the languages.
inline constexpr BiText kSubscriptionInvalid{
    "Subscription invalid: reset the subscription link in the panel and sign in again, or paste a "
    "new link manually",
    "اشتراک نامعتبر است: پیوند اشتراک را در پنل بازنشانی کنید و دوباره وارد شوید، یا پیوند جدید را "
    "دستی جایگذاری کنید"};

inline constexpr BiText kConfirmSpeedTest{"Confirm speed test", "تأیید تست سرعت"};
inline constexpr BiText kCancel{"Cancel", "لغو"};
// Kept apart from kCancel: that one dismisses the prompt before a test, this one stops a test
// whose report is already on screen.
inline constexpr BiText kCancelSpeedTest{"Cancel speed test", "لغو تست سرعت"};

inline constexpr BiText kNodes{"Nodes", "نودها"};
inline constexpr BiText kNoNodes{
    "No nodes yet; sign in or import a subscription",
    "هنوز نودی وجود ندارد؛ وارد شوید یا اشتراک را وارد کنید"};
// Begins with a space because node_line() puts it straight after the name: "A" becomes "A
// (manual)".
inline constexpr BiText kManualSuffix{" (manual)", " (دستی)"};

inline constexpr BiText kTraffic{"Traffic", "ترافیک"};
// Replaces both traffic lines when traffic_lines() gives no result.
inline constexpr BiText kNoTraffic{
    "Panel did not provide traffic information",
    "پنل اطلاعات ترافیک را ارائه نکرده است"};
// Used comes first, then total: "2 GB" and "10 GB" read "Used 2 GB / Total 10 GB".
inline constexpr BiText kUsedTotal{"Used {} / Total {}", "مصرفشده {} / کل {}"};
inline constexpr BiText kExpires{"Expires {}", "انقضا {}"};

inline constexpr BiText kSettings{"Settings", "تنظیمات"};
// The range is written out here and in kPeriodHint, while kPeriodOutOfRange receives it as
// arguments. A changed range therefore needs these two texts edited by hand, or the form and its
// error message disagree.
inline constexpr BiText kPeriodInput{"Auto-update period (1–24 hours)", "دوره بهروزرسانی خودکار (1–24 ساعت)"};
inline constexpr BiText kPeriodHint{"hours (default 6, range 1–24)", "ساعت (پیشفرض 6، محدوده 1–24)"};
inline constexpr BiText kPortInput{"Local proxy port", "پورت پراکسی محلی"};
// The number is wording and sets nothing, so it must follow the real default if that changes.
inline constexpr BiText kPortHint{"default 10808 (ignored while connected)",
                                  "پیشفرض 10808 (در حین اتصال بیاثر است)"};
inline constexpr BiText kAutoSelect{
    "Auto-select (suggest the optimal node after a connection failure)",
    "انتخاب خودکار (پیشنهاد نود بهینه پس از خطای اتصال)"};
inline constexpr BiText kAutoReconnect{
    "Auto-reconnect (switch nodes when a subscription update invalidates the current node)",
    "اتصال مجدد خودکار (تعویض نود وقتی بهروزرسانی اشتراک نود فعلی را نامعتبر میکند)"};
inline constexpr BiText kApplySettings{"Apply settings", "اعمال تنظیمات"};

}  // namespace qm::app::texts
