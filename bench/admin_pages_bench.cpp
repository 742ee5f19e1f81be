// The administration server's own share of a request, without the network: the index page
// rendered for a server administrator (page variables, the settings copied without their
// secrets, the template with its includes), a cached static file, and a public GET through
// the entry point (session, global dictionary, registry). Reports requests per second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;

using BenchApp = testsupport::TestApp;

struct World {
  fs::path base = fs::temp_directory_path() / ("tq-bench-admin-" + std::to_string(::getpid()));
  BenchApp app;
  std::unique_ptr<TarnquillHttpd> server;

  World() {
    fs::create_directories(base / "data");
    // The shipped templates and strings, from the source tree.
    fs::copy(fs::path(TQ_SOURCE_DIR) / "http", base / "http", fs::copy_options::recursive);
    const std::string folder = base.string() + "/";
    app.State().SetBaseDirectory(folder);
    app.GetSettings().Open(folder);
    server = std::make_unique<TarnquillHttpd>(app, folder, folder + "data/tarnquill.sqlite");
    server->AddSession({"admin@example.test", "s3", kLevelServer, false, nullptr});
  }
  ~World() {
    server.reset();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

World& TheWorld() {
  static World world;
  return world;
}

void Render(benchmark::State& state, const std::string& path) {
  TarnquillHttpd& server = *TheWorld().server;
  std::size_t bytes = 0;
  for (auto _ : state) {
    kel::HTTP::Response response;
    auto* data = new TarnquillHttpd::TQUserData(&server.Sessions(), server.FindSession("s3"));
    response.userData = kel::ptr<kel::HTTP::UserData>(data);
    TarnquillHttpd::Variables variables;
    server.RenderPage(path, variables, response);
    bytes += response.Body().size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_RenderIndexPage(benchmark::State& state) { Render(state, "index"); }
void BM_CachedStaticFile(benchmark::State& state) { Render(state, "tarnquill.css"); }

void BM_PublicGetThroughTheEntryPoint(benchmark::State& state) {
  TarnquillHttpd& server = *TheWorld().server;
  for (auto _ : state) {
    kel::HTTP::Response response;
    TarnquillHttpd::Variables variables;
    server.HandleGet("/tarnquill.css", variables, response);
    benchmark::DoNotOptimize(response.code);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RenderIndexPage)->UseRealTime()->ThreadRange(1, 4);
BENCHMARK(BM_CachedStaticFile)->UseRealTime()->ThreadRange(1, 4);
BENCHMARK(BM_PublicGetThroughTheEntryPoint)->UseRealTime()->ThreadRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
