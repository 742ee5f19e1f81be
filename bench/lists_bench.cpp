// Sender look-ups against 100,000 list entries in a database file on disk: 40,000 in the
// server's white and black lists and 60,000 in the white lists of 600 users. Measured: one
// look-up in the server's lists and in a user's list (half of the senders are listed), the same
// with subdomains implied and across every owner's lists, the whole check of one message (server,
// recipients' domains and accounts with the default switches), and, as the floor SQLite itself
// sets, the same user look-up through one statement prepared once and kept.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/tarnquill.h"
#include "scan/sender_lists.h"
#include "store/list_database.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;

constexpr int kServerEntries = 20000;  // per list, white and black
constexpr int kUsers = 600;
constexpr int kEntriesPerUser = 100;
constexpr int kSenders = 1000;

using BenchApp = testsupport::TestApp;

std::string Word(std::mt19937& random, int length) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string word;
  for (int i = 0; i < length; ++i) word.push_back(kLetters[random() % 26]);
  return word;
}

// An outside sender: user at a host of a domain with two or three labels.
cgp::Address Sender(std::mt19937& random) {
  std::string domain = Word(random, 4 + random() % 8) + (random() % 2 ? ".com" : ".co.uk");
  if (random() % 3 == 0) domain = "mail." + domain;
  return {Word(random, 3 + random() % 9) + "." + Word(random, 4), domain};
}

struct Fixture {
  BenchApp app;
  std::shared_ptr<sqlite3x::sqlite3_connection> db;
  std::vector<cgp::Address> users;
  std::vector<cgp::Address> senders;  // every other one is listed
  std::vector<cgp::Address> server_senders;
  std::vector<cgp::Address> user_senders;  // listed by users[i % kUsers] when i is even

  Fixture() {
    const fs::path root =
        fs::temp_directory_path() / ("tq-lists-bench-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "Settings");
    fs::create_directories(root / "Domains/sales.corp.example");
    std::ofstream(root / "Settings/Main.settings") << "{DomainName = corp.example;}\n";
    fs::current_path(root);
    cgp::LoadRouter();
    cgp::LoadDomains();
    app.GetSettings().Open(root.string());
    app.GetSettings().RebuildFilteredLists();  // as the filter's first request does
    db = std::make_shared<sqlite3x::sqlite3_connection>((root / "data/tarnquill.sqlite").string());
    CreateSchema(*db);
    app.SetDatabase(db);
    app.SetListDatabase(std::make_shared<ListDatabase>(db.get(), app.GetSettings()));
    ListDatabase& lists = *app.GetListDatabase();

    std::mt19937 random(7);
    std::map<std::string, std::string> white, black;
    while (static_cast<int>(white.size()) < kServerEntries) {
      const cgp::Address a = Sender(random);
      // Half the server's entries name a whole domain.
      const std::string entry = white.size() % 2 ? a.domain : a.user + "@" + a.domain;
      if (white.emplace(entry, "").second) server_senders.push_back(a);
    }
    while (static_cast<int>(black.size()) < kServerEntries) {
      const cgp::Address a = Sender(random);
      black.emplace(a.user + "@" + a.domain, "spam");
    }
    lists.AddEntries(white, ListDatabase::whitelist);
    lists.AddEntries(black, ListDatabase::blacklist);
    for (int u = 0; u < kUsers; ++u) {
      users.push_back({"user" + std::to_string(u), u % 2 ? "corp.example" : "sales.corp.example"});
      std::map<std::string, std::string> entries;
      while (static_cast<int>(entries.size()) < kEntriesPerUser) {
        const cgp::Address a = Sender(random);
        if (entries.emplace(a.user + "@" + a.domain, "sent-to").second && entries.size() == 1) {
          user_senders.push_back(a);
        }
      }
      lists.AddEntries(entries, ListDatabase::whitelist, users.back());
    }
    for (int i = 0; i < kSenders; ++i) {
      senders.push_back(i % 2 ? Sender(random) : server_senders[i % server_senders.size()]);
    }
  }

  void Set(const std::string& key, const std::string& value) {
    SettingsEdit edit = app.GetSettings().Edit();
    edit.SetString(key, value);
    app.GetSettings().Commit(edit, CommitMode::kApply);
    app.GetSettings().RebuildFilteredLists();
  }
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void ServerLookUps(benchmark::State& state, bool imply_subdomains) {
  Fixture& f = TheFixture();
  f.Set("m_implysubdomains", imply_subdomains ? "YES" : "NO");
  ListDatabase& lists = *f.app.GetListDatabase();
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    found += lists.IsListed(f.senders[i++ % f.senders.size()], false);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["listed"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_ServerListLookUp(benchmark::State& state) { ServerLookUps(state, false); }
void BM_ServerListLookUpSubdomains(benchmark::State& state) { ServerLookUps(state, true); }

// A user's own list; every other sender is in it.
void BM_UserListLookUp(benchmark::State& state) {
  Fixture& f = TheFixture();
  f.Set("m_implysubdomains", "NO");
  ListDatabase& lists = *f.app.GetListDatabase();
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::size_t n = i++ % kUsers;
    const cgp::Address& sender = n % 2 ? f.senders[n] : f.user_senders[n];
    found += lists.IsListed(sender, false, f.users[n]);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["listed"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// "m_globalwhite": every owner's white list counts. The lists have no index on the entry alone,
// so each look-up reads all 100,000 rows.
void BM_AllOwnersLookUp(benchmark::State& state) {
  Fixture& f = TheFixture();
  f.Set("m_globalwhite", "YES");
  ListDatabase& lists = *f.app.GetListDatabase();
  std::size_t i = 0, found = 0;
  for (auto _ : state) found += lists.IsListed(f.senders[i++ % f.senders.size()], false);
  f.Set("m_globalwhite", "NO");
  state.SetItemsProcessed(state.iterations());
  state.counters["listed"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// The same question through one statement prepared once, straight on SQLite.
void BM_UserListLookUpKeptStatement(benchmark::State& state) {
  Fixture& f = TheFixture();
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(f.db->handle(),
                     "SELECT EXISTS(SELECT 1 FROM lists,entities WHERE lists.entity=entities.id  "
                     "AND entities.user=?002  AND entities.domain=?003  AND lists.entry IN (?004, "
                     "?005)  AND lists.type=?001)",
                     -1, &statement, nullptr);
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::size_t n = i++ % kUsers;
    const cgp::Address& sender = n % 2 ? f.senders[n] : f.user_senders[n];
    const std::string address = sender.user + "@" + sender.domain;
    sqlite3_bind_int(statement, 1, ListDatabase::whitelist);
    sqlite3_bind_text(statement, 2, f.users[n].user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 3, f.users[n].domain.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 4, sender.domain.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 5, address.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) == SQLITE_ROW) found += sqlite3_column_int(statement, 0) > 0;
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  state.SetItemsProcessed(state.iterations());
  state.counters["listed"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// The whole verdict of one message from outside to two scanned users, with the default switches:
// the server's lists, then the recipients' domains and accounts when no white verdict came.
void BM_MessageVerdict(benchmark::State& state) {
  Fixture& f = TheFixture();
  f.Set("m_implysubdomains", "NO");
  std::size_t i = 0, white = 0;
  for (auto _ : state) {
    const std::size_t n = i++;
    const cgp::Address& sender = f.senders[n % f.senders.size()];
    const std::set<cgp::Address> recipients = {f.users[n % kUsers], f.users[(n + 7) % kUsers]};
    MessageInfo info;
    info.CheckGlobalLists(*f.app.GetSettings().Snapshot(), f.app.GetListDatabase(), sender, sender,
                          sender, {}, {});
    info.CheckRecipientLists(*f.app.GetSettings().Snapshot(), f.app.GetListDatabase(), recipients,
                             sender, sender, {}, {});
    white += info.whitelisted;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["whitelisted"] =
      static_cast<double>(white) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ServerListLookUp);
BENCHMARK(BM_ServerListLookUpSubdomains);
BENCHMARK(BM_UserListLookUp);
BENCHMARK(BM_AllOwnersLookUp);
BENCHMARK(BM_UserListLookUpKeptStatement);
BENCHMARK(BM_MessageVerdict);

}  // namespace

BENCHMARK_MAIN();
