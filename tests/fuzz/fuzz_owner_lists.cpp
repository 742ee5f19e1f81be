// Feeds arbitrary bytes to the lists pages: as a posted list text, as the address tester's text
// (against a server with one local domain and an empty router), and as a URL-encoded form posted
// to the "user" page by a user, a domain administrator and the server's administrator, and to
// the tester of the "whiteblacklists" page. There is no mail server: a change of the bypass rule
// meets a missing CLI connection.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/settings.h"
#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "scan/list_database.h"
#include "scan/schema.h"
#include "scan/sqlite3x.h"
#include "webadmin/admin_pages.h"
#include "webadmin/owner_lists.h"
#include "webadmin/user_page.h"
#include "webadmin/whiteblacklists_page.h"

namespace {

namespace fs = std::filesystem;

class FuzzApp : public Tarnquill {
 public:
  void Initialize() override {}
  void ResetDropSessions() override {}
  Result Filter(unsigned int, const std::string&) override { return Result(kAccept); }
};

struct World {
  fs::path base;
  FuzzApp app;
  std::shared_ptr<sqlite3x::sqlite3_connection> db;
  std::unique_ptr<TarnquillHttpd> server;
  std::string databaseFile;

  World() {
    // Log lines would flood the fuzzer's own output.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    base = fs::temp_directory_path() / ("tq-fuzz-lists-" + std::to_string(::getpid()));
    fs::create_directories(base / "http");
    fs::create_directories(base / "data");
    fs::create_directories(base / "Settings");
    fs::create_directories(base / "Accounts");
    std::ofstream(base / "Settings/Main.settings") << "{ DomainName = example.test; }";
    std::ofstream(base / "http/user.page") << "%%listowner%%[%%whitelist%%]";
    std::ofstream(base / "http/whiteblacklists.page") << "%%test_result%%";
    // The mail server's files are read from the working directory; the tables stay in memory,
    // and the fuzzer's own paths may be relative to where it was started.
    const fs::path started = fs::current_path();
    fs::current_path(base);
    cgp::LoadDomains();
    cgp::LoadRouter();
    fs::current_path(started);
    const std::string folder = base.string() + "/";
    app.SetBaseDirectory(folder);
    app.GetSettings().Open(folder);
    app.GetSettings().RebuildFilteredLists();
    databaseFile = folder + "data/tarnquill.sqlite";
    db = std::make_shared<sqlite3x::sqlite3_connection>(databaseFile);
    CreateSchema(*db);
    // Every input commits; it need not reach the disk.
    db->execute("PRAGMA synchronous=OFF");
    db->execute("PRAGMA journal_mode=MEMORY");
    app.SetDatabase(db);
    app.SetListDatabase(std::make_shared<ListDatabase>(db.get()));
    Tarnquill::SetInstance(&app);
    server = std::make_unique<TarnquillHttpd>(folder, databaseFile, AdminPages());
  }
  ~World() {
    server.reset();
    Tarnquill::SetInstance(nullptr);
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;  // longer texts add nothing but time
  static World world;
  TarnquillHttpd& server = *world.server;
  const std::string input(reinterpret_cast<const char*>(data), size);

  ParseListText(input);
  TestListedAddresses(input, world.databaseFile, false);

  TarnquillHttpd::Variables variables;
  TarnquillHttpd::DecodeUrlEncoded(input, variables);
  kel::MutexLock settingsLock(SettingsMutex());  // as the post path holds it
  const std::pair<const char*, int> sessions[] = {
      {"user@example.test", kLevelUser},
      {"admin@example.test", kLevelDomain},
      {"postmaster@example.test", kLevelServer},
  };
  for (const auto& [account, level] : sessions) {
    auto session = std::make_shared<WebSession>(WebSession{account, "f", level, false, nullptr});
    TarnquillHttpd::TQUserData userData(&server, session);
    ApplyUser(server, "user", variables, userData);
  }
  // The options would be saved to the settings file for every input: only the tester runs.
  if (!TarnquillHttpd::HasVar("apply", variables) &&
      !TarnquillHttpd::HasVar("clearwhitelist", variables) &&
      !TarnquillHttpd::HasVar("clearblacklist", variables)) {
    auto session = std::make_shared<WebSession>(
        WebSession{"postmaster@example.test", "f", kLevelServer, false, nullptr});
    TarnquillHttpd::TQUserData userData(&server, session);
    ApplyWhiteBlackLists(server, "whiteblacklists", variables, userData);
  }
  return 0;
}
