#include "core/model/engine_records.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(LatencyMs, TruncatesToWholeMilliseconds) {
  EXPECT_EQ(latency_ms(Duration(999'999)), 0u);
  EXPECT_EQ(latency_ms(std::chrono::seconds(1) + Duration(1'500'000)), 1001u);
}

TEST(RecordTexts, FollowTheLanguageWhenBuilt) {
  set_language(Language::English);
  const std::string en = text_of(ConnectFailure::HandshakeFailed).format();
  set_language(Language::Persian);
  EXPECT_EQ(en, "Handshake failed");
  EXPECT_EQ(text_of(ConnectFailure::HandshakeFailed).format(), "دستدهی ناموفق بود");
  EXPECT_EQ(text_of(SubscriptionErrorKind::Unreachable).format(), "سایت در دسترس نیست");
  set_language(Language::English);
  EXPECT_EQ(text_of(SubscriptionErrorKind::RateLimited).format(),
            "Too many requests; retrying automatically after a delay");
}

TEST(EngineSettings, Defaults) {
  const EngineSettings s;
  EXPECT_EQ(s.update_period, std::chrono::seconds(21600));
  EXPECT_EQ(s.local_port, 10808);
  EXPECT_TRUE(s.auto_select);
  EXPECT_TRUE(s.auto_reconnect);
}

}  // namespace
}  // namespace qm
