#pragma once
// The engine's own user texts, English and Persian side by side. Each is resolved in the
// language current when its notice is built.

#include "core/model/language.hpp"

namespace qm::texts {

inline constexpr BiText kJournalCorrupted{
    "State journal corrupted; treating as no leftovers",
    "فایل وضعیت خراب است؛ بدون باقیمانده در نظر گرفته شد"};
// A journal that exists but cannot be read now (held open by another program) may be the
// only record of the user's own setting: this start leaves everything as it is.
inline constexpr BiText kJournalUnreadable{
    "State journal could not be read; the system proxy is left as it is until the next start",
    "فایل وضعیت خوانده نشد؛ پراکسی سیستم تا اجرای بعدی دست نخورده می‌ماند"};
inline constexpr BiText kStaleProxyRestored{
    "Stale system proxy from a previous abnormal exit detected and restored",
    "پراکسی سیستم باقیمانده از خروج غیرعادی قبلی شناسایی و بازگردانی شد"};
inline constexpr BiText kStaleProxyRestoreFailed{
    "Stale system proxy detected, but restore failed; check system proxy settings manually",
    "پراکسی سیستم باقیمانده شناسایی شد، اما بازگردانی ناموفق بود؛ تنظیمات پراکسی سیستم را دستی بررسی کنید"};
inline constexpr BiText kOrphanCleanedUp{
    "Orphan proxy process and stale system proxy detected; cleaned up and restored",
    "پروسه پراکسی یتیم و پراکسی سیستم باقیمانده شناسایی شد؛ پاکسازی و بازگردانی انجام شد"};
inline constexpr BiText kOrphanRestoreFailed{
    "Orphan process and stale system proxy detected, but restore failed; check manually",
    "پروسه یتیم و پراکسی سیستم باقیمانده شناسایی شد، اما بازگردانی ناموفق بود؛ دستی بررسی کنید"};
inline constexpr BiText kNoSubscriptionSource{
    "Sign in or import a subscription link first",
    "ابتدا وارد شوید یا لینک اشتراک را وارد کنید"};
inline constexpr BiText kNotConnected{
    "Not connected",
    "متصل نیستید"};
inline constexpr BiText kSpeedTestPrompt{
    "Speed test uses a small amount of traffic (up to 10MB per node)",
    "تست سرعت مقدار کمی ترافیک مصرف میکند (حداکثر 10 مگابایت برای هر نود)"};
inline constexpr BiText kCancellingSpeedTest{
    "Cancelling speed test…",
    "در حال لغو تست سرعت…"};
inline constexpr BiText kNoSpeedTestRunning{
    "No speed test is running",
    "هیچ تست سرعتی در حال اجرا نیست"};
inline constexpr BiText kCurrentInvalidAutoSwitching{
    "Current node invalid; auto-switching using the speed test…",
    "نود فعلی نامعتبر شد؛ تغییر خودکار بر اساس تست سرعت…"};
inline constexpr BiText kCurrentInvalidAllUnreachable{
    "Current node invalid and all nodes unreachable; disconnected",
    "نود فعلی نامعتبر شد و همه نودها در دسترس نیستند؛ اتصال قطع شد"};
inline constexpr BiText kCurrentInvalidSwitch{
    "Current node invalid; switch?",
    "نود فعلی نامعتبر شد؛ سوییچ شود؟"};
inline constexpr BiText kSubscriptionCut{
    "The subscription lists {} nodes; only the first {} are kept",
    "اشتراک {} نود دارد؛ فقط {} نود اول نگه داشته شد"};
inline constexpr BiText kAutoUpdateStopped{
    "Auto-update stopped after repeated failures; refresh manually to retry",
    "بروزرسانی خودکار پس از خطاهای پیدرپی متوقف شد؛ برای تلاش مجدد دستی بروزرسانی کنید"};
// The unit is part of the text, so the placeholder takes a bare number: 30 reads as "Retrying
// automatically in 30s".
inline constexpr BiText kRetryingIn{
    "Retrying automatically in {}s",
    "تلاش مجدد خودکار تا {} ثانیه دیگر"};
// The completed form of kCurrentInvalidAutoSwitching. The first placeholder is the node switched
// to, and the parentheses hold a detail about it.
inline constexpr BiText kAutoSwitchedTo{
    "Current node invalid; auto-switched to {} ({})",
    "نود فعلی نامعتبر شد؛ بهطور خودکار به {} سوییچ شد ({})"};
inline constexpr BiText kImportedNode{
    "Imported node {} (manual import)",
    "نود {} وارد شد (وارد کردن دستی)"};
// The limits are written into the text, with Persian digits in the second string, so a changed
// range must be edited in both.
inline constexpr BiText kPeriodOutOfRange{
    "Update period must be within 1–24h (OQ-4)",
    "دوره بروزرسانی باید در بازه ۱ تا ۲۴ ساعت باشد (OQ-4)"};
inline constexpr BiText kPortLockedWhileConnected{
    "Cannot change the local port while connected; disconnect and retry",
    "در حال اتصال نمیتوان پورت محلی را تغییر داد؛ اتصال را قطع و دوباره تلاش کنید"};
inline constexpr BiText kSettingsUpdated{
    "Settings updated",
    "تنظیمات بروزرسانی شد"};
// This text and the next cover two states from which next_state refuses ConnectRequested:
// Connecting and Connected.
inline constexpr BiText kConnectingWait{
    "Connecting, please wait",
    "در حال اتصال، لطفاً صبر کنید"};
inline constexpr BiText kAlreadyConnected{
    "Already connected; disconnect before switching nodes",
    "شما متصل هستید؛ برای تغییر نود ابتدا اتصال را قطع کنید"};
inline constexpr BiText kSignInFirst{
    "Sign in and fetch a subscription first",
    "ابتدا وارد شوید و اشتراک را دریافت کنید"};
inline constexpr BiText kNoUsableNodes{
    "No usable nodes in the current subscription",
    "نود قابل استفادهای در اشتراک فعلی وجود ندارد"};
// A lower-case fragment, not a sentence, so that it can stand inside another text, such as the
// parentheses of kNodeUnavailable.
inline constexpr BiText kDoesNotExist{
    "does not exist",
    "وجود ندارد"};
// Node first, reason second, in both languages.
inline constexpr BiText kNodeUnavailable{
    "Node unavailable: {} ({})",
    "نود در دسترس نیست: {} ({})"};
inline constexpr BiText kSpeedConnectCancelled{
    "Speed-test connection cancelled",
    "اتصال تست سرعت لغو شد"};
// Speaks of the whole list, while kSelectedUnavailable below is about one chosen node.
inline constexpr BiText kAllNodesUnreachable{
    "All nodes are unreachable",
    "همه نودها در دسترس نیستند"};
inline constexpr BiText kSelectedUnavailable{
    "Selected node is unavailable",
    "نود انتخابشده در دسترس نیست"};
inline constexpr BiText kSelected{
    "Selected {} ({})",
    "انتخاب شد {} ({})"};
// The placeholder is the port number, which the user needs in order to find the conflict or choose
// another port.
inline constexpr BiText kPortInUse{
    "Local listening port {} is in use; cannot start the local proxy",
    "پورت شنود محلی {} اشغال است؛ راهاندازی پراکسی محلی ممکن نیست"};
inline constexpr BiText kTransportUnsupported{
    "Not implemented: this node's transport is not supported in the current version",
    "پیادهسازی نشده: روش انتقال این نود در نسخه فعلی پشتیبانی نمیشود"};
// Going on without a journal would leave plan_recovery without the user's earlier proxy settings
// after an abnormal exit, hence the abort.
inline constexpr BiText kJournalWriteFailed{
    "Failed to write the state journal; connection aborted",
    "نوشتن ژورنال وضعیت ناموفق بود؛ اتصال لغو شد"};
inline constexpr BiText kJournalReadFailed{
    "Failed to read the state journal; connection aborted",
    "خواندن ژورنال وضعیت ناموفق بود؛ اتصال لغو شد"};
// The wording promises that the attempt ended, not that it continues without the system proxy.
inline constexpr BiText kSetProxyFailed{
    "Failed to set the system proxy; connection aborted",
    "تنظیم پراکسی سیستم ناموفق بود؛ اتصال لغو شد"};
inline constexpr BiText kConnected{
    "Connected: {}",
    "متصل شد: {}"};
inline constexpr BiText kConnectionFailed{
    "Connection failed ({})",
    "اتصال ناموفق بود ({})"};
inline constexpr BiText kSwitchQuestion{
    "Switch to the auto-selected optimal node?",
    "به نود بهینه انتخابشده بهطور خودکار سوییچ شود؟"};
// The placeholder carries the cause, placed after the colon in both languages so that its length
// doesn't disturb the sentence.
inline constexpr BiText kRestoreFailed{
    "Failed to restore system proxy: {}",
    "بازگردانی پراکسی سیستم ناموفق بود: {}"};

}  // namespace qm::texts
