// The sample subscription the README offers for a first try stays a valid document.

#include <gtest/gtest.h>

#include "app/view.hpp"
#include "core/model/subscription_parser.hpp"
#include "support/temp_folder.hpp"

namespace qm::app {
namespace {

TEST(Sample, SubscriptionListsTwoUsableNodesAndOneIncomplete) {
  set_language(Language::English);
  const auto doc = parse_subscription(test::read_bytes(QM_SOURCE_DIR "/samples/sub/demo"), ParseContext{});
  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  ASSERT_EQ(doc->nodes.size(), 3u);
  EXPECT_EQ(node_line(doc->nodes[0]), "Demo REALITY  [reality+tcp] Usable");
  EXPECT_EQ(node_line(doc->nodes[1]), "Demo XHTTP  [tls+xhttp] Usable");
  EXPECT_EQ(node_line(doc->nodes[2]), "Demo without settings  [-] Incomplete config");
}

}  // namespace
}  // namespace qm::app
