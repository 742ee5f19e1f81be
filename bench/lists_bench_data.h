// What the lists benchmarks share: the owners' domain and counts, the words their entries and
// messages are made of, and the process's memory as they report it.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/tarnquill.h"
#include "store/list_database.h"
#include "store/sqlite3x.h"
#include "support/test_app.h"

namespace lists_bench {

inline constexpr int kUsers = 100;
inline constexpr int kWords = 300;
inline constexpr char kDomain[] = "corp.example";

// An entry's word begins "zq", a message's "xw": no entry matches a message.
inline std::string Word(std::mt19937& random, const char* start = "zq") {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string word = start;
  const int length = 4 + static_cast<int>(random() % 7);
  for (int i = 0; i < length; ++i) word.push_back(kLetters[random() % 26]);
  return word;
}

// The process's resident memory now and at its peak, in MiB (/proc/self/status).
inline std::pair<double, double> Memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  double rss = 0, peak = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024;
  }
  return {rss, peak};
}

// The entity ids of the server and of the users that own the filled entries.
struct FilledOwners {
  int server = 0;
  std::vector<int> users;
};

// Written by another program in one transaction, as lists_cost.py writes them: a third of the rows
// token entries of the server, a third white and a third black list entries, half of them the
// server's and half the users'.
inline FilledOwners FillLists(sqlite3x::sqlite3_connection& writer, long rows,
                              std::mt19937& random) {
  FilledOwners owners;
  sqlite3x::sqlite3_transaction transaction(writer);
  writer.execute("INSERT INTO entities (user,domain) VALUES('', '')");
  owners.server = writer.getint("SELECT id FROM entities WHERE user='' AND domain=''");
  for (int u = 0; u < kUsers; ++u) {
    sqlite3x::sqlite3_command add(writer, "INSERT INTO entities (user,domain) VALUES(?, ?)");
    add.bind(1, "user" + std::to_string(u));
    add.bind(2, std::string(kDomain));
    add.run();
    owners.users.push_back(static_cast<int>(sqlite3_last_insert_rowid(writer.handle())));
  }
  sqlite3x::sqlite3_command add(writer, "INSERT OR IGNORE INTO lists VALUES(?, ?, ?, NULL)");
  const auto row = [&](int owner, int type, const std::string& entry) {
    add.bind(1, owner);
    add.bind(2, type);
    add.bind(3, entry);
    add.run();
  };
  const long third = rows / 3;
  for (long i = 0; i < third; ++i) {
    row(owners.server, i % 2 ? ListDatabase::tokenwhitelist : ListDatabase::itokenwhitelist,
        Word(random));
  }
  for (const int type : {ListDatabase::whitelist, ListDatabase::blacklist}) {
    for (long i = 0; i < third; ++i) {
      row(i % 2 ? owners.server : owners.users[i % kUsers], type,
          Word(random) + "@" + Word(random) + ".example");
    }
  }
  transaction.commit();
  return owners;
}

// A fresh base folder under the temporary one, named after the benchmark and the process, with
// kDomain its one local domain, made the working directory; the application's settings are
// opened there with the values given (key, value) and applied. Its path.
inline std::filesystem::path MakeBase(
    testsupport::TestApp& app, const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& values) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "Settings");
  fs::create_directories(root / "Domains" / kDomain);
  std::ofstream(root / "Settings/Main.settings") << "{DomainName = " << kDomain << ";}\n";
  fs::current_path(root);
  cgp::LoadRouter();
  cgp::LoadDomains();
  app.GetSettings().Open(root.string());
  SettingsEdit edit = app.GetSettings().Edit();
  for (const auto& [key, value] : values) edit.SetString(key, value);
  app.GetSettings().Commit(edit, CommitMode::kApply);
  app.GetSettings().RebuildFilteredLists();
  return root;
}

}  // namespace lists_bench
