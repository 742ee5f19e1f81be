// Routing throughput: 100,000 envelope addresses routed against a router table of a few
// hundred entries (exact and wildcard address entries, exact and wildcard domain entries).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cgp/address.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"

namespace {

namespace fs = std::filesystem;

constexpr int kAddresses = 100000;
constexpr int kEntriesPerKind = 80;

// A server base directory with a generated router table, made the current directory.
void MakeServerBase() {
  // A function-level flag, so the table is written and loaded once even though the benchmark
  // function is called several times.
  static bool made = false;
  if (made) return;
  made = true;
  const fs::path root = fs::temp_directory_path() / ("tq-router-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "Settings");
  std::ofstream(root / "Settings/Main.settings") << "{DomainName = mail.example.com;}\n";
  std::ofstream(root / "Settings/Router.settings")
      << "{GlobalAliases = {abuse = postmaster; hostmaster = postmaster;};}\n";
  std::ofstream table(root / "Settings/Router.data");
  table << "; generated\n";
  for (int i = 0; i < kEntriesPerKind; ++i) {
    table << "<user" << i << "@mail.example.com> = account" << i << "@mail.example.com\n";
    table << "<dept" << i << "-*@old" << i << ".example.com> = dept" << i << "-*@example.org\n";
    table << "legacy" << i << ".example.net = example.org\n";
    table << "*.branch" << i << ".example = branch" << i << ".example\n";
  }
  // Closing flushes the table to disk before the loads below run, and the directory is entered
  // first.
  table.close();
  fs::current_path(root);
  cgp::LoadRouter();
  cgp::LoadDomains();
}

std::vector<cgp::Address> MakeAddresses() {
  std::vector<cgp::Address> addresses;
  addresses.reserve(kAddresses);
  for (int i = 0; i < kAddresses; ++i) {
    const int n = i % kEntriesPerKind;
    switch (i % 5) {
      case 0:
        addresses.push_back({"user" + std::to_string(n), "mail.example.com"});
        break;
      case 1:
        addresses.push_back(
            {"dept" + std::to_string(n) + "-sales", "old" + std::to_string(n) + ".example.com"});
        break;
      case 2:
        addresses.push_back({"someone", "legacy" + std::to_string(n) + ".example.net"});
        break;
      case 3:
        // For example, host.branch3.example meets the wildcard domain entry *.branch3.example.
        addresses.push_back({"someone", "host.branch" + std::to_string(n) + ".example"});
        break;
      default:
        addresses.push_back({"stranger" + std::to_string(i), "elsewhere.example"});
        break;
    }
  }
  return addresses;
}

void BM_Route(benchmark::State& state) {
  MakeServerBase();
  // The addresses are built before the timed loop, so only the routing is measured.
  const std::vector<cgp::Address> addresses = MakeAddresses();
  for (auto _ : state) {
    for (const cgp::Address& address : addresses) benchmark::DoNotOptimize(cgp::Route(address));
  }
  // Each iteration routes all 100,000 addresses, so the items rate is addresses routed per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(addresses.size()));
}
BENCHMARK(BM_Route)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
