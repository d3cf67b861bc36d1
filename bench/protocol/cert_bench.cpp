// What a verified connection pays for its roots: BM_VerifyServerCertificate looks at the
// sources of the system store and uses the roots kept decoded while those are unchanged;
// BM_LoadSystemRoots and BM_VerifyChainPreloadedRoots show what reading and decoding them
// afresh costs. The baseline verifies the same chain against an OpenSSL store built once;
// the ratio is printed at the end.
//
// The roots are this machine's system store (OpenSSL's default file and folder) plus the
// root of a test CA made for the run, so the test chain verifies.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "protocol/tls/cert.hpp"
#include "protocol/tls/crypto.hpp"
#include "protocol/tls/system_roots.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace qm::tls;

struct Fixture {
  std::filesystem::path ca;
  std::vector<Der> chain;  // leaf, intermediate
  std::vector<Der> roots;  // the system store and the test root
};

Fixture* fixture = nullptr;

Der pem_der(const std::filesystem::path& file) {
  roots::RootLoad load;
  roots::load_pem_file(file, load);
  return load.certs.empty() ? Der{} : load.certs.front();
}

void use_system_store_and_test_root() {
  setenv("SSL_CERT_FILE", X509_get_default_cert_file(), 1);
  const std::string dirs = std::string(X509_get_default_cert_dir()) + ":" + (fixture->ca / "dir").string();
  setenv("SSL_CERT_DIR", dirs.c_str(), 1);
}

void BM_LoadSystemRoots(benchmark::State& state) {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  std::size_t count = 0;
  for (auto _ : state) {
    auto roots = load_system_roots();
    if (!roots) {
      state.SkipWithError(roots.error().text.c_str());
      return;
    }
    count = roots->size();
    benchmark::DoNotOptimize(roots);
  }
  state.counters["roots"] = static_cast<double>(count);
}
BENCHMARK(BM_LoadSystemRoots)->Unit(benchmark::kMillisecond);

// Trust-anchor conversion, store building and the verification itself, roots already read.
void BM_VerifyChainPreloadedRoots(benchmark::State& state) {
  const auto now = unix_time_now();
  for (auto _ : state) {
    auto verified = verify_chain_and_name(fixture->chain, fixture->roots, "good.test", now);
    if (!verified) {
      state.SkipWithError(verified.error().text.c_str());
      return;
    }
  }
  state.counters["roots"] = static_cast<double>(fixture->roots.size());
}
BENCHMARK(BM_VerifyChainPreloadedRoots)->Unit(benchmark::kMillisecond);

// What one verified connection costs: roots read, converted, chain verified.
void BM_VerifyServerCertificate(benchmark::State& state) {
  use_system_store_and_test_root();
  const auto policy = CertPolicy::verify("good.test");
  for (auto _ : state) {
    auto verified = verify_server_certificate(fixture->chain, policy);
    if (!verified) {
      state.SkipWithError(verified.error().text.c_str());
      return;
    }
  }
}
BENCHMARK(BM_VerifyServerCertificate)->Unit(benchmark::kMillisecond);

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

X509* parse(const Der& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Baseline: the same checks against a store built once.
void BM_VerifyCachedStoreBaseline(benchmark::State& state) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  for (const Der& root : fixture->roots) {
    X509* x = parse(root);
    X509_STORE_add_cert(store.get(), x);
    X509_free(x);
  }
  const auto now = static_cast<time_t>(unix_time_now());
  for (auto _ : state) {
    X509* leaf = parse(fixture->chain[0]);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, parse(fixture->chain[1]));
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store.get(), leaf, untrusted);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), now);
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    const bool ok = X509_verify_cert(ctx) == 1 &&
                    X509_check_host(leaf, "good.test", 9, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(untrusted, X509_free);
    X509_free(leaf);
    if (!ok) {
      state.SkipWithError("baseline verification failed");
      return;
    }
  }
}
BENCHMARK(BM_VerifyCachedStoreBaseline)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // plain text: the rows get pasted into notes
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qm::test::TempFolder folder;
  try {
    qm::test::TestPki pki(folder.path());
    qm::test::make_verification_set(pki);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  Fixture f;
  f.ca = folder.path();
  f.chain = {pem_der(f.ca / "valid.pem"), pem_der(f.ca / "inter.pem")};
  fixture = &f;
  use_system_store_and_test_root();
  auto roots = load_system_roots();
  if (!roots) {
    std::fprintf(stderr, "%s\n", roots.error().text.c_str());
    return 1;
  }
  f.roots = std::move(*roots);
  // Roots changed within the last second are read again on every verification (a change
  // that quick may not show in the file times); the run's own have to settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto fresh = reporter.times.find("BM_VerifyServerCertificate");
  const auto cached = reporter.times.find("BM_VerifyCachedStoreBaseline");
  if (fresh != reporter.times.end() && cached != reporter.times.end() && cached->second > 0) {
    std::printf("verification with the kept roots / with a store built once: %.1fx\n",
                fresh->second / cached->second);
  }
  return 0;
}
