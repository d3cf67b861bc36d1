// quillmarten's entry point. For now it reads subscription documents and share links and
// lists the nodes they give, in the language chosen by the environment.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "core/language.hpp"
#include "core/node.hpp"
#include "core/share_link.hpp"
#include "core/subscription/parser.hpp"

namespace {

void print_node(const qm::Node& node) {
  fmt::print("{}\t{}", node.name, qm::status_text(node.status).format());
  if (node.outbound) {
    const qm::Outbound& o = *node.outbound;
    fmt::print("\t{}:{} {}+{}", o.address, o.port, qm::to_text(o.network), qm::to_text(o.security));
  }
  fmt::print("\n");
}

constexpr const char* kUsage =
    "usage: quillmarten --subscription FILE   list the nodes of a subscription document\n"
    "       quillmarten --link 'vless://...'   parse one share link\n";

int usage() {
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qm::set_language(qm::language_from_env());
  if (argc == 1) {
    // Started without a task: say what this build can do rather than fail.
    fmt::print("quillmarten reads subscription documents and vless:// share links and lists their nodes.\n{}",
               kUsage);
    return 0;
  }
  if (argc != 3) return usage();
  const std::string_view option = argv[1];
  if (option == "--link") {
    auto node = qm::parse_share_link(argv[2], qm::kAllXhttpModes);
    if (!node) {
      fmt::print(stderr, "{}\n", node.error().display());
      return 1;
    }
    print_node(*node);
    return 0;
  }
  if (option == "--subscription") {
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
      fmt::print(stderr, "Error: cannot read {}\n", argv[2]);
      return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto doc = qm::parse_subscription(text, qm::ParseContext{});
    if (!doc) {
      fmt::print(stderr, "Error: subscription refused{}{}\n", doc.error().text.empty() ? "" : ": ",
                 doc.error().text);
      return 1;
    }
    fmt::print("version {}{}\n", doc->version, doc->newer_version ? " (newer than supported)" : "");
    for (const qm::Node& node : doc->nodes) print_node(node);
    return 0;
  }
  return usage();
}
