// Feeds arbitrary bytes to the lists pages: as a posted list text, as the address tester's text
// (against a server with one local domain and an empty router), and as a URL-encoded form posted
// to the "user" page by a user, a domain administrator and the server's administrator, and to
// the tester of the "whiteblacklists" page. There is no mail server: a change of the bypass rule
// meets a missing CLI connection. Checks that a list shown as a page shows it reads back as the
// same list, and that the tester answers a text the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/settings.h"
#include "fuzz_world.h"
#include "store/list_database.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "webadmin/admin_pages.h"
#include "webadmin/owner_lists.h"
#include "webadmin/user_page.h"
#include "webadmin/whiteblacklists_page.h"

namespace {

namespace fs = std::filesystem;

struct World : FuzzWorld {
  std::shared_ptr<sqlite3x::sqlite3_connection> db;

  World() : FuzzWorld("lists") {
    Write("Settings/Main.settings", "{ DomainName = example.test; }");
    Write("http/user.page", "%%listowner%%[%%whitelist%%]");
    Write("http/whiteblacklists.page", "%%test_result%%");
    fs::create_directories(Folder() + "Accounts");
    // The mail server's files are read from the working directory; the tables stay in memory,
    // and the fuzzer's own paths may be relative to where it was started.
    const fs::path started = fs::current_path();
    fs::current_path(Folder());
    cgp::ForgetMainDomainName();
    cgp::LoadDomains();
    cgp::LoadRouter();
    fs::current_path(started);
    TheSettings().RebuildFilteredLists();
    db = std::make_shared<sqlite3x::sqlite3_connection>(DatabaseFile());
    CreateSchema(*db);
    // Every input commits; it need not reach the disk.
    db->execute("PRAGMA synchronous=OFF");
    db->execute("PRAGMA journal_mode=MEMORY");
    App().SetDatabase(db);
    App().SetListDatabase(std::make_shared<ListDatabase>(db.get(), App().GetSettings()));
    StartServer(AdminPages());
  }
};

// A list as the pages show it: "entry;comment" lines (the comment only when there is one).
std::string ShownText(const std::map<std::string, std::string>& entries) {
  std::string text;
  for (const auto& [entry, comment] : entries)
    text += entry + (comment.empty() ? "" : ";" + comment) + "\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;  // longer texts add nothing but time
  static World world;
  TarnquillHttpd& server = world.Server();
  const std::string input(reinterpret_cast<const char*>(data), size);

  // A list shown on a page and posted back unchanged is the same list.
  const std::map<std::string, std::string> entries = ParseListText(input);
  if (ParseListText(ShownText(entries)) != entries) {
    std::fprintf(stderr, "a shown list reads back as another\n");
    std::abort();
  }
  // The tester's answer depends on the text only.
  const Settings& settings = world.TheSettings();
  const std::string tested =
      TestListedAddresses(settings, *settings.Snapshot(), input, world.DatabaseFile());
  if (TestListedAddresses(settings, *settings.Snapshot(), input, world.DatabaseFile()) != tested) {
    std::fprintf(stderr, "the address tester answers the same text twice differently\n");
    std::abort();
  }

  TarnquillHttpd::Variables variables;
  TarnquillHttpd::DecodeUrlEncoded(input, variables);
  const std::pair<const char*, int> sessions[] = {
      {"user@example.test", kLevelUser},
      {"admin@example.test", kLevelDomain},
      {"postmaster@example.test", kLevelServer},
  };
  for (const auto& [account, level] : sessions) {
    auto session = std::make_shared<WebSession>(WebSession{account, "f", level, false, nullptr});
    TarnquillHttpd::TQUserData userData(&server.Sessions(), session);
    ApplyUser(server.Context(), "user", variables, userData);
  }
  // The options would be saved to the settings file for every input: only the tester runs.
  if (!TarnquillHttpd::HasVar("apply", variables) &&
      !TarnquillHttpd::HasVar("clearwhitelist", variables) &&
      !TarnquillHttpd::HasVar("clearblacklist", variables)) {
    auto session = std::make_shared<WebSession>(
        WebSession{"postmaster@example.test", "f", kLevelServer, false, nullptr});
    TarnquillHttpd::TQUserData userData(&server.Sessions(), session);
    ApplyWhiteBlackLists(server.Context(), "whiteblacklists", variables, userData);
  }
  return 0;
}
