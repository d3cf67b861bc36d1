// The sample subscription the README offers for a first try: a valid document whose every
// node is a complete configuration the connector accepts as it stands, so that a try
// fails only where it must, at reaching the example addresses.

#include <gtest/gtest.h>

#include "app/view.hpp"
#include "core/model/subscription_parser.hpp"
#include "support/temp_folder.hpp"
#ifdef QM_WITH_CONNECTOR
#include "protocol/connector/transport_connector.hpp"
#include "protocol/connector/transport_reality.hpp"
#endif

namespace qm::app {
namespace {

TEST(Sample, EveryNodeIsACompleteConfigurationTheConnectorAccepts) {
  set_language(Language::English);
  const auto doc = parse_subscription(test::read_bytes(QM_SOURCE_DIR "/samples/sub/demo"), ParseContext{});
  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  ASSERT_EQ(doc->nodes.size(), 3u);
  EXPECT_EQ(node_line(doc->nodes[0]), "Demo REALITY  [reality+tcp] Usable");
  EXPECT_EQ(node_line(doc->nodes[1]), "Demo XHTTP  [tls+xhttp] Usable");
  EXPECT_EQ(node_line(doc->nodes[2]), "Demo TLS  [tls+tcp] Usable");
  for (const Node& node : doc->nodes) {
    SCOPED_TRACE(node.name);
    ASSERT_TRUE(node.outbound.has_value());
#ifdef QM_WITH_CONNECTOR
    EXPECT_TRUE(transport::check_outbound(*node.outbound).has_value());
    // What the connect itself reads before it dials.
    if (node.outbound->reality) {
      EXPECT_TRUE(transport::parse_public_key(node.outbound->reality->public_key));
    }
#endif
  }
}

}  // namespace
}  // namespace qm::app
