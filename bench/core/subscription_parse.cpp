// Parsing a large subscription document and merging it with manual nodes, as the engine does
// after every fetch. BM_ParseSubscription10kBesideBareParse times parse_subscription and a
// bare simdjson DOM parse of the same document in turns:
//   ours_ms, bare_ms  medians; the bare parse builds a fresh parser each time, as ours must;
//                     the nodes ours builds are dropped after the timing
//   reused_bare_ms    the bare parse with one parser kept from turn to turn
//   ratio             ours / bare;  reused_ratio  ours / reused bare
#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <simdjson.h>

#include "core/model/node.hpp"
#include "core/model/share_link.hpp"
#include "core/model/subscription_parser.hpp"

namespace {

std::string make_document(int count) {
  std::string text = R"({"version":1,"nodes":[)";
  for (int i = 0; i < count; ++i) {
    if (i) text += ',';
    if (i % 2 == 0) {
      text += fmt::format(
          R"({{"name":"node-{0}","outbound":{{"protocol":"vless","settings":{{"vnext":[{{"address":"n{0}.example","port":443,"users":[{{"id":"6f1c0d2e-0000-4000-8000-{0:012}","encryption":"none","flow":"xtls-rprx-vision"}}]}}]}},"streamSettings":{{"network":"tcp","security":"reality","realitySettings":{{"publicKey":"Z0F9qK1Ywq1Rz5sNn9mJmRr2aP3xTtTq8kLwY6uVb0c","shortId":"0123abcd","serverName":"www.example.com","fingerprint":"chrome","spiderX":"/"}}}}}}}})",
          i);
    } else {
      text += fmt::format(
          R"({{"name":"node-{0}","outbound":{{"protocol":"vless","settings":{{"vnext":[{{"address":"x{0}.example","port":443,"users":[{{"id":"6f1c0d2e-0000-4000-8000-{0:012}","encryption":"none"}}]}}]}},"streamSettings":{{"network":"xhttp","security":"tls","tlsSettings":{{"serverName":"x{0}.example","alpn":["h2"]}},"xhttpSettings":{{"path":"/x{0}","mode":"auto","extra":{{"xPaddingBytes":"100-1000","noGRPCHeader":false}}}}}}}}}})",
          i);
    }
  }
  return text + "]}";
}

std::vector<qm::Node> make_manual(int count) {
  std::vector<qm::Node> nodes;
  for (int i = 0; i < count; ++i) {
    // Every fourth manual node hides a subscription node of the same name.
    const std::string name = i % 4 == 0 ? fmt::format("node-{}", i * 10) : fmt::format("manual-{}", i);
    auto node = qm::parse_share_link(
        fmt::format("vless://id@m{}.example:443?type=tcp&security=tls&sni=m.example#{}", i, name),
        qm::kAllXhttpModes);
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

void BM_ParseSubscription10k(benchmark::State& state) {
  const std::string text = make_document(10'000);
  const qm::ParseContext context;
  for (auto _ : state) {
    auto doc = qm::parse_subscription(text, context);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSubscription10k)->Unit(benchmark::kMillisecond);

double median(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseSubscription10kBesideBareParse(benchmark::State& state) {
  const std::string text = make_document(10'000);
  const qm::ParseContext context;
  simdjson::dom::parser kept;
  std::vector<double> ours, bare, reused;
  for (auto _ : state) {
    // The nodes outlive the timing, as the engine keeps them; they are dropped untimed.
    std::optional<std::expected<qm::SubscriptionDoc, qm::SubscriptionParseError>> doc;
    ours.push_back(time_ms([&] {
      doc.emplace(qm::parse_subscription(text, context));
      benchmark::DoNotOptimize(*doc);
    }));
    doc.reset();
    bare.push_back(time_ms([&] {
      simdjson::dom::parser fresh;
      simdjson::dom::element root;
      if (fresh.parse(text.data(), text.size()).get(root)) state.SkipWithError("bare parse failed");
      benchmark::DoNotOptimize(root);
    }));
    reused.push_back(time_ms([&] {
      simdjson::dom::element root;
      if (kept.parse(text.data(), text.size()).get(root)) state.SkipWithError("bare parse failed");
      benchmark::DoNotOptimize(root);
    }));
  }
  const double o = median(ours), b = median(bare), r = median(reused);
  state.counters["ours_ms"] = o;
  state.counters["bare_ms"] = b;
  state.counters["reused_bare_ms"] = r;
  state.counters["ratio"] = o / b;
  state.counters["reused_ratio"] = o / r;
}
BENCHMARK(BM_ParseSubscription10kBesideBareParse)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_CollectAllNodes10kPlus100(benchmark::State& state) {
  const auto doc = qm::parse_subscription(make_document(10'000), {});
  const auto manual = make_manual(100);
  for (auto _ : state) {
    auto all = qm::collect_all_nodes(manual, doc->nodes);
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_CollectAllNodes10kPlus100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
