// The trainer: learning from message files. The learn and unlearn modes and the Web setup page's
// learning walk the command line's paths; the Drop folders and mailboxes learn single files and
// request files. Every log line has the module "Training"; a file that cannot be opened is
// skipped silently. A long learn or unlearn run is never silent for longer than
// kProgressInterval (learn/progress.h): a progress line gives the messages done, which file of
// how many, and what the run is doing (listing, reading, adding a file's words to a set, saving
// the sets), written at each step that finds it due and by a watcher thread in between.
//
// Lock order: the learn reader lock, then TokenDatabaseMutex for the update of the sets; the
// run's progress lock is taken last and alone (it guards only what its lines say).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "kel/byte_room.h"
#include "kel/mutex.h"

class DataStores;
class ForwardLearner;
class AppliedSettings;
class ProcessState;
class TokenMap;
namespace Parser {
class Mailbox;
}

class Trainer {
 public:
  // settings and state (whether this process writes the token sets, the base directory) are read
  // at each run and file; stores gives the lists, the token sets and the recipient cipher, each
  // taken when used, since they may be opened later; forward_learner keeps the lists of the files
  // learned from a Drop mailbox.
  Trainer(const AppliedSettings& settings, const ProcessState& state, const DataStores& stores,
          ForwardLearner& forward_learner)
      : settings_(settings), state_(state), stores_(stores), forwardLearner_(forward_learner) {}
  Trainer(const Trainer&) = delete;
  Trainer& operator=(const Trainer&) = delete;

  // What a run handed to the running filter through its request files.
  struct TrainingCounts {
    std::uint64_t spam = 0;
    std::uint64_t good = 0;
  };
  // The learn and unlearn modes, and the Web setup page's learning: walks the command line's
  // spam paths, then its good paths (a path taken as spam is skipped by the good walk), learning
  // or unlearning every training file. When this process may not write the token sets, or with
  // request_only, the paths go into two request files in "Drop/" for the running filter instead
  // (and handed, when given, says how many). The exit code: 0; 1 when the request files cannot
  // be made or written whole; kExitDataFiles (10) when the token sets or the token list could
  // not be saved. A failing run's last log line says which files were not kept.
  int RunTraining(bool learn, bool request_only, TrainingCounts* handed = nullptr);
  // Learns (or unlearns) one message or mailbox file into the Spam or the Good set; a file from
  // a Drop mailbox is learned only when one of its recorded recipients may train, and also
  // updates the white and black lists. False when the file cannot be opened (nothing logged).
  // Takes the learn reader lock, then TokenDatabaseMutex for the update of the sets.
  bool LearnMessageFile(const std::string& path, bool spam, bool learn, bool from_drop_mailbox);
  // Learns every file of the folder (path ending in "/"), then deletes each of them; with names,
  // only the entries named there.
  void LearnDirectory(const std::string& folder, bool spam,
                      const std::set<std::string>* names = nullptr);
  // Request files by path, each with (spam, learn): learns the files each names, then deletes
  // the request file.
  using LearnRequests = std::map<std::string, std::pair<bool, bool>>;
  void LearnFileList(const LearnRequests& requests);

 private:
  // The progress of one learn or unlearn run, for its progress lines (training.cpp).
  struct RunProgress;
  // LearnMessageFile, with the run's progress when given: the number of messages learned (0 when
  // the file was read but not learned), -1 when the file cannot be opened. folder and name, when
  // a folder's listing found the file: the open folder and the file's name in it.
  std::int64_t LearnFile(const std::string& path, bool spam, bool learn, bool from_drop_mailbox,
                         RunProgress* progress, int folder = -1, const char* name = "");

  const AppliedSettings& settings_;
  const ProcessState& state_;
  const DataStores& stores_;
  ForwardLearner& forwardLearner_;
  // The reader of learning, the map of a file's tokens and the room a file is read into (it
  // trades rooms with the reader's input), made at their first use and kept for the next file,
  // guarded by the learn reader lock.
  kel::MutexInterface learnReaderLock_;
  std::shared_ptr<Parser::Mailbox> learnReader_;
  std::shared_ptr<TokenMap> learnMap_;
  kel::ByteRoom learnText_;
};
