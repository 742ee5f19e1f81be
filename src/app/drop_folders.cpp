// The Drop folder processor: message files that users, scripts or a read-only learn run leave in
// "Drop/Spam/", "Drop/Good/" and request files in "Drop/" are learned every 15 seconds, and the
// token sets are saved when due. Logs nothing itself; the learning logs each file.
//
// A message file may still be being copied when the folder is listed. It is taken only once its
// size and time have held still from one 250 ms tick to the next, so that a half-written file is
// never learned and deleted; a file renamed into the folder is still at once. Request files are
// written under ".tmp" and renamed, so they are taken as they are listed.
#include "app/drop_folders.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "app/module_threads.h"
#include "core/tarnquill.h"
#include "kel/files.h"
#include "kel/strings.h"
#include "learn/training.h"
#include "tokens/token_database.h"

namespace {

// One step of the processor's loop, and the steps from one scan to the next (15 s).
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr int kTicksPerScan = 60;

// The request-file endings and what they ask for (spam, learn); compared with case.
constexpr std::pair<const char*, std::pair<bool, bool>> kRequestEndings[] = {
    {".spam", {true, true}},
    {".unspam", {true, false}},
    {".good", {false, true}},
    {".ungood", {false, false}},
};

}  // namespace

DropFolderSnapshot ListDropFolder(const std::string& folder) {
  DropFolderSnapshot files;
  kel::DirIterator listing(folder);
  while (listing.Next()) {
    const std::string path = folder + listing.Name();
    files[listing.Name()] = {kel::FileSize(path), kel::FileTime(path)};
  }
  return files;
}

std::set<std::string> StableFiles(const DropFolderSnapshot& before, const DropFolderSnapshot& now) {
  std::set<std::string> stable;
  for (const auto& [name, state] : now) {
    const auto it = before.find(name);
    if (it != before.end() && it->second == state && state.first >= 0) stable.insert(name);
  }
  return stable;
}

Trainer::LearnRequests FindRequestFiles(const std::string& drop_folder) {
  Trainer::LearnRequests requests;
  kel::DirIterator listing(drop_folder);
  while (listing.Next()) {
    const std::string name = listing.Name();
    for (const auto& [ending, kind] : kRequestEndings) {
      if (kel::EndsWith(name, ending)) {
        requests.emplace(drop_folder + name, kind);
        break;
      }
    }
  }
  return requests;
}

void ModuleThreads::RunDropFolders() {
  const std::string drop = app_.State().GetBaseDirectory() + "Drop/";
  const std::string folders[] = {drop + "Spam/", drop + "Good/"};
  DropFolderSnapshot listed[2];
  int tick = 0;
  while (!app_.State().IsStopping()) {
    if (tick == 0) {
      for (int i = 0; i < 2; ++i) listed[i] = ListDropFolder(folders[i]);
      const Trainer::LearnRequests requests = FindRequestFiles(drop);
      if (!requests.empty()) {
        trainer_.LearnFileList(requests);
        if (TokenDatabase* tokens = app_.GetTokenDatabase();
            tokens && app_.State().IsDatabaseOwner()) {
          tokens->SaveLocked();
        }
      }
      if (TokenDatabase* tokens = app_.GetTokenDatabase();
          tokens && app_.State().IsDatabaseOwner()) {
        tokens->SaveIfDue();
      }
    } else if (tick == 1) {
      // What held still since the scan is complete: learned and deleted.
      for (int i = 0; i < 2; ++i) {
        const std::set<std::string> stable = StableFiles(listed[i], ListDropFolder(folders[i]));
        if (!stable.empty()) trainer_.LearnDirectory(folders[i], i == 0, &stable);
        listed[i].clear();
      }
    }
    std::this_thread::sleep_for(kTick);
    tick = (tick + 1) % kTicksPerScan;
  }
}
