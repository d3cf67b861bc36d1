#include "support/node/reality_front.hpp"

#include <cstdio>

namespace qm::test::node {

std::optional<ShortId> short_id_from_text(std::string_view) { return ShortId{}; }

std::unique_ptr<NodeFront> make_reality_front(RealityFrontOptions) {
  std::fprintf(stderr, "test node: no REALITY front yet\n");
  return nullptr;
}

}  // namespace qm::test::node
