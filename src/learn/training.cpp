// Training from message files: the learn and unlearn modes, the request files that hand learning
// to the running filter, and the learning of single files for the Drop folders and mailboxes.
// Every log line has the module "Training". A file that cannot be opened is skipped silently.
//
// Locks: the learn reader lock for the reading and learning of one file, TokenDatabaseMutex
// (inside TokenDatabase::AddTokens) for the update of the sets, once per file: learning on
// several threads at once never loses counts. The request lists of a request-mode run belong to
// that run alone, so learning on other threads stays direct while it writes them.
#include "learn/training.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cgp/domain_helpers.h"
#include "core/applied_settings.h"
#include "core/command_line.h"
#include "core/data_stores.h"
#include "core/exit_codes.h"
#include "core/process_state.h"
#include "kel/clock.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/path.h"
#include "learn/forward_learning.h"
#include "learn/progress.h"
#include "learn/training_files.h"
#include "parser/mailbox.h"
#include "parser/orig_recipients.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"
#include "tokens/tokenizer.h"

namespace {

constexpr char kModule[] = "Training";
// A run's lines are gathered and written together at least this often while files are learned.
constexpr std::chrono::milliseconds kLineFlushInterval{100};
// Request file numbers run from 0 to 32767.
constexpr int kRequestNumbers = 32768;
// Attempts to draw a request file name that no file has yet; an existing request must never be
// overwritten, nor a finished list fail to take its final name.
constexpr int kMaxNameAttempts = 1000;
// Tokens of a learned file above which its token map is not kept for the next file: an ordinary
// message's map is kept, a large one's rooms go back, as those of the scan's maps do.
constexpr std::size_t kMaxKeptLearnTokens = 4096;

// base + "Drop/rep-" + a number + extension, naming no existing file; empty when none was found.
std::string NewRequestFileName(const std::string& base, const std::string& extension) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string name =
        base + "Drop/rep-" + std::to_string(std::rand() % kRequestNumbers) + extension;
    if (!kel::FileExists(name)) return name;
  }
  return {};
}

// The request lists of one request-mode run: the Spam list and the Good list.
class RequestLists {
 public:
  explicit RequestLists(std::string base) : base_(std::move(base)) {}
  ~RequestLists() {
    // A run that could not finish leaves no half list behind.
    for (List* list : {&spam_, &good_}) {
      if (list->stream.is_open()) {
        list->stream.close();
        kel::RemoveFile(list->path);
      }
    }
  }
  RequestLists(const RequestLists&) = delete;
  RequestLists& operator=(const RequestLists&) = delete;

  bool Open() { return OpenList(spam_) && OpenList(good_); }
  void Add(bool spam, const std::string& path) { (spam ? spam_ : good_).stream << path << '\n'; }
  // Closes both lists and moves them to their final names; the lists that could not be written
  // whole are removed instead, and their paths returned. A list that cannot be moved stays
  // under its ".tmp" name, which no reader takes.
  std::vector<std::string> Finish(bool learn) {
    std::vector<std::string> unwritten;
    if (!Finish(spam_, learn ? ".spam" : ".unspam")) unwritten.push_back(spam_.path);
    if (!Finish(good_, learn ? ".good" : ".ungood")) unwritten.push_back(good_.path);
    return unwritten;
  }

 private:
  struct List {
    std::string path;
    std::ofstream stream;
  };
  bool OpenList(List& list) {
    list.path = NewRequestFileName(base_, ".tmp");
    if (list.path.empty()) return false;
    list.stream.open(list.path, std::ios::binary | std::ios::trunc);
    return list.stream.is_open();
  }
  // A list cut short (a full disk) must not be taken for the whole request.
  bool Finish(List& list, const char* extension) {
    list.stream.close();
    if (!list.stream) {
      kel::logline(kModule) << "Unable to write the learn request file " << list.path << " ("
                            << std::strerror(errno) << ")";
      kel::RemoveFile(list.path);
      return false;
    }
    const std::string target = NewRequestFileName(base_, extension);
    if (!target.empty()) kel::RenameFile(list.path, target);
    return true;
  }

  std::string base_;
  List spam_;
  List good_;
};

// The count in at least four digits, zeros in front ("0042"); a string stream per learned file
// would cost more than the line it makes.
std::string ZeroPadded(std::uint32_t count) {
  constexpr std::size_t kDigits = 4;
  std::string digits = std::to_string(count);
  if (digits.size() < kDigits) digits.insert(0, kDigits - digits.size(), '0');
  return digits;
}

std::uint64_t MessageCountSum(TokenDatabase* tokens) {
  if (tokens == nullptr) return 0;
  return std::uint64_t{tokens->GetMessageCount(true)} + tokens->GetMessageCount(false);
}

// The first value of the header named (lower case) as the reader holds it; empty when absent.
std::string FirstHeaderValue(const Parser::Mailbox& reader, const std::string& name) {
  const auto it = reader.GetHeaders().find(name);
  if (it == reader.GetHeaders().end() || it->second.empty()) return {};
  // A file with CR LF line ends (as IMAP servers send mail) keeps the CR in the value.
  std::string value = it->second[0];
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  return value;
}

// The path with every link followed; empty when it names nothing.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(kel::ResolvePath(path).c_str(), nullptr);
  if (real == nullptr) return {};
  std::string text(real);
  std::free(real);
  return text;
}

// Request files are written by anyone who may write into "Drop/"; the files they name must lie
// in the base directory (the mail store and the Drop folders), so that a request cannot make the
// filter read any file it can open.
bool InsideBaseDirectory(const std::string& base, const std::string& path) {
  const std::string real_base = RealPath(base);
  const std::string real = RealPath(path);
  return !real_base.empty() && !real.empty() && real.starts_with(real_base + "/");
}

// A message file opened for reading as kel::OpenRegularFileForReading opens it; one that a
// folder's listing found is opened by its name in that open folder, which spares the system the
// walk down the folder's path for every file. -1 when it cannot be opened or is no regular file.
int OpenMessageFile(const std::string& path, int folder, const char* name, std::uint64_t& size) {
  if (folder < 0 || *name == '\0') return kel::OpenRegularFileForReading(path, &size);
  // Without O_NONBLOCK a FIFO put in the folder would wait for a writer.
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Gone since the listing, or out of reach by name: its path may still lead to a file.
  if (fd < 0) return kel::OpenRegularFileForReading(path, &size);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// A message file opened as OpenMessageFile opens it and read as kel::OpenAndReadRegularFile reads
// one: a message that answers its first read with fewer bytes than the room asked for is read
// whole without a look at its status (whole true, text holding its size bytes). A mailbox file is
// read in chunks by its path, so only its status is taken here.
int OpenAndReadMessageFile(const std::string& path, int folder, const char* name,
                           kel::ByteRoom& text, std::uint64_t& size, bool& whole) {
  whole = false;
  if (Parser::Mailbox::IsMailboxPath(path)) return OpenMessageFile(path, folder, name, size);
  const int fd =
      folder < 0 || *name == '\0' ? -1 : ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return kel::OpenAndReadRegularFile(path, text, &size, &whole, Parser::kMaxHeldReadBytes);
  }
  return kel::ReadOpenedRegularFile(fd, text, &size, &whole, Parser::kMaxHeldReadBytes);
}

// What one training run took and left out, for its summary line.
struct TrainingTally {
  std::uint64_t spam = 0;  // learned (or handed on) as spam
  std::uint64_t good = 0;
  std::uint64_t unreadable = 0;  // training files that could not be opened
  std::uint64_t file_names = 0;  // names that are no training file's (an extension)
  std::uint64_t ignored = 0;     // files and folders named by the ignore paths
  std::uint64_t messages = 0;    // the messages the files learned held (a mailbox file has many)

  // "Learned 3 files (2 as spam, 1 as good), 7 messages; skipped 2: ..." with the reason of each
  // kind.
  std::string Summary(bool learn, bool requests) const {
    std::ostringstream line;
    const std::uint64_t taken = spam + good;
    const std::uint64_t skipped = unreadable + file_names + ignored;
    // A run that changed nothing says so first, so that it is not taken for a trained filter.
    if (requests ? taken == 0 : messages == 0) {
      line << (requests ? "Handed nothing to the learning requests"
               : learn  ? "Learned nothing"
                        : "Unlearned nothing");
      if (taken != 0) {
        line << ": the " << taken << (taken == 1 ? " file read holds" : " files read hold")
             << " no message";
      } else if (skipped == 0) {
        line << ": no file was found";
      }
    } else {
      line << (requests ? "Handed "
               : learn  ? "Learned "
                        : "Unlearned ")
           << taken << (taken == 1 ? " file" : " files")
           << (requests ? " to the learning requests" : "") << " (" << spam << " as spam, " << good
           << " as good)";
      // Requests are only named files: what they hold is read by the filter that takes them.
      if (!requests) line << ", " << messages << (messages == 1 ? " message" : " messages");
    }
    if (skipped == 0) return line.str();
    line << "; skipped " << skipped << ":";
    const char* separator = " ";
    if (file_names != 0) {
      line << separator << file_names
           << " with an extension in the name (only files without one, *.mbox files and "
              ".mslc/data files are learned)";
      separator = ", ";
    }
    if (unreadable != 0) {
      line << separator << unreadable << " that could not be read";
      separator = ", ";
    }
    if (ignored != 0) line << separator << ignored << " left out as ignored or already taken";
    return line.str();
  }
};

}  // namespace

// Where a learn or unlearn run stands: the messages of the files done, the file being learned and
// the run's number of files (counted before it starts), and what the run is doing, which may take
// long after the last message of a big file (adding its words to a set, saving the sets). A line
// is written at each step that finds the interval passed, and by a watcher thread whenever the
// interval passes without one, so that no step is silent for longer; each goes out as it is made.
struct Trainer::RunProgress {
  ProgressClock clock;
  const char* done_word = "learned";
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> file{0};
  std::atomic<std::uint64_t> files{0};
  // The messages of the mailbox file being read that are done.
  std::atomic<std::uint64_t> in_file{0};
  const Parser::Mailbox* reader = nullptr;

  // The step under way and the file it works on; guarded by mutex, as is the clock.
  enum class Step { kListing, kReading, kAdding, kSaving };
  Step step = Step::kListing;
  std::string path;
  bool spam = true;
  kel::SteadyClock::time_point step_start = kel::SteadyClock::now();
  std::mutex mutex;

  void Begin(Step next, const std::string& file_path = {}, bool into_spam = true) {
    std::lock_guard<std::mutex> lock(mutex);
    step = next;
    path = file_path;
    spam = into_spam;
    step_start = kel::SteadyClock::now();
    ReportLocked();
  }
  void Report() {
    std::lock_guard<std::mutex> lock(mutex);
    ReportLocked();
  }
  // For the watcher: a line when one is due, and the time until the next is.
  std::chrono::milliseconds ReportWhenDue() {
    std::lock_guard<std::mutex> lock(mutex);
    ReportLocked();
    return clock.Remaining();
  }
  void ReportLocked() {
    if (!clock.Due()) return;
    WriteLine();
    // The line goes out now, whichever thread made it: the run's gathered lines would otherwise
    // wait for the main thread's next write, which a long step (a big mailbox file's words added
    // to a set) holds back for longer than the interval.
    kel::FlushGatheredLines();
  }
  void WriteLine() {
    kel::logline line(kModule);
    line << "Progress: ";
    if (step == Step::kListing) {
      line << "listing the files to learn, " << files.load() << " found";
      return;
    }
    line << messages.load() + in_file.load() << " messages " << done_word << ", file "
         << file.load() << " of " << files.load() << ", ";
    switch (step) {
      case Step::kReading:
        line << "reading " << path;
        break;
      case Step::kAdding:
        line << "adding the words of " << path << " to the " << (spam ? "Spam" : "Good") << " set";
        break;
      default:
        line << "saving the token sets";
        break;
    }
    // The log folds repeated lines into one count: a long step's lines must differ.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(kel::SteadyClock::now() - step_start);
    if (seconds.count() > 0) line << " (for " << seconds.count() << " s)";
  }
  // The reader's line hook while a mailbox file is read: a message is done when the next begins.
  static void OnLine(void* context, const std::string&, const kel::ptr<Parser::UserData>&) {
    auto& progress = *static_cast<RunProgress*>(context);
    const int begun = progress.reader->GetMessageCount();
    if (begun <= 1 || static_cast<std::uint64_t>(begun - 1) == progress.in_file) return;
    progress.in_file = static_cast<std::uint64_t>(begun - 1);
    progress.Report();
  }
};

int Trainer::RunTraining(bool learn, bool request_only, TrainingCounts* handed) {
  CommandLineValues& paths = CommandLine();
  TokenDatabase* tokens = stores_.GetTokenDatabase();
  const bool writable = state_.IsDatabaseOwner() && tokens != nullptr;
  const bool requests = !writable || request_only;

  RequestLists lists(state_.GetBaseDirectory());
  if (requests) {
    // The filter that takes the request learns only files inside the base directory; any other
    // path is refused now, while someone is there to read why.
    for (const std::set<std::string>* given : {&paths.spam_paths, &paths.good_paths}) {
      for (const std::string& path : *given) {
        const std::string real = RealPath(path);
        if (real.empty() || (real != RealPath(state_.GetBaseDirectory()) &&
                             !InsideBaseDirectory(state_.GetBaseDirectory(), path))) {
          kel::logline(kModule) << "Error: " << path << " is not inside the base directory "
                                << state_.GetBaseDirectory()
                                << " (or does not exist): the filter learns only files there. "
                                   "Nothing was requested.";
          return 1;
        }
      }
    }
    if (!writable) {
      kel::logline(kModule)
          << "Database is Read-Only, learn request will be processed by another instance of "
             "Tarnquill";
    }
    if (!lists.Open()) {
      kel::logline(kModule) << "Unable to open report request file, unable to process this "
                               "learning request. Check write rights";
      return 1;
    }
  }

  const auto start = kel::SteadyClock::now();
  const std::uint64_t counts_before = MessageCountSum(tokens);
  TrainingTally tally;
  RunProgress progress;
  progress.done_word = learn ? "learned" : "unlearned";
  std::optional<ProgressWatcher> watcher;
  // The line of each learned file is not written on its own: the lines go out together at least
  // every kLineFlushInterval, before a long step (a mailbox file, a save), and with every
  // progress line, in the order they were made.
  std::optional<kel::GatheredLines> gathered;
  auto last_flush = kel::SteadyClock::now();
  const auto flush_when_due = [&gathered, &last_flush] {
    if (!gathered) return;
    const auto now = kel::SteadyClock::now();
    if (now - last_flush < kLineFlushInterval) return;
    last_flush = now;
    kel::FlushGatheredLines();
  };
  if (!requests) {
    gathered.emplace();
    watcher.emplace([&progress] { return progress.ReportWhenDue(); },
                    ProgressClock::CommandLineInterval());
  }
  const auto take = [&](bool spam) {
    return [&, spam](const TrainingFile& file) {
      const std::string& path = file.path;
      if (requests) {
        lists.Add(spam, path);
        if (!writable) kel::logline(kModule) << "Adding to Learn request: " << path;
      } else {
        ++progress.file;
        const std::int64_t messages =
            LearnFile(path, spam, learn, false, &progress, file.folder, file.name);
        if (messages < 0) {
          ++tally.unreadable;
          return;
        }
        tally.messages += static_cast<std::uint64_t>(messages);
        progress.messages = tally.messages;
        flush_when_due();
      }
      ++(spam ? tally.spam : tally.good);
    };
  };
  const TrainingSkipCallback skip = [&](const std::string&, TrainingSkip why) {
    ++(why == TrainingSkip::kFileName ? tally.file_names : tally.ignored);
  };

  NormalizePathSet(paths.ignore_paths);
  if (!requests) {
    // The files of both walks, counted first, so that a progress line can say how far the run
    // is; the good walk leaves out what the spam walk takes, as below.
    progress.Begin(RunProgress::Step::kListing);
    const TrainingFileCallback count = [&progress](const TrainingFile&) { ++progress.files; };
    for (const std::string& path : paths.spam_paths)
      CollectTrainingFiles(path, paths.ignore_paths, count, false);
    std::set<std::string> good_ignore = paths.spam_paths;
    NormalizePathSet(good_ignore);
    good_ignore.insert(paths.ignore_paths.begin(), paths.ignore_paths.end());
    for (const std::string& path : paths.good_paths)
      CollectTrainingFiles(path, good_ignore, count, false);
  }
  for (const std::string& path : paths.spam_paths) {
    CollectTrainingFiles(path, paths.ignore_paths, take(true), false, skip);
  }
  // A failure here is tried again by the last save, which alone tells what was kept.
  if (writable) {
    progress.Begin(RunProgress::Step::kSaving);
    kel::FlushGatheredLines();
    tokens->SaveLocked();
  }
  // What was taken as spam is left out of the good walk.
  NormalizePathSet(paths.spam_paths);
  paths.ignore_paths.insert(paths.spam_paths.begin(), paths.spam_paths.end());
  for (const std::string& path : paths.good_paths) {
    CollectTrainingFiles(path, paths.ignore_paths, take(false), false, skip);
  }

  std::vector<std::string> unsaved;
  if (!requests) {
    progress.Begin(RunProgress::Step::kSaving);
    kel::FlushGatheredLines();
    tokens->SaveLocked(&unsaved);
    watcher.reset();
    gathered.reset();
    const std::int64_t processed = static_cast<std::int64_t>(MessageCountSum(tokens)) -
                                   static_cast<std::int64_t>(counts_before);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(kel::SteadyClock::now() - start)
            .count();
    if (processed != 0 && elapsed != 0) {
      kel::logline(kModule) << "Processed " << processed << " messages in " << elapsed << " ms";
    }
  } else {
    unsaved = lists.Finish(learn);
  }
  // Says what was taken and what was not, and why: a folder of "*.eml" files otherwise learns
  // nothing without a word.
  kel::logline(kModule) << tally.Summary(learn, requests);
  if (handed != nullptr && requests && unsaved.empty()) {
    handed->spam = tally.spam;
    handed->good = tally.good;
  }
  if (unsaved.empty()) return 0;
  // A script must see that the run's work is lost: the last line says what, the code says so.
  std::string files;
  for (const std::string& file : unsaved) files += (files.empty() ? "" : ", ") + file;
  kel::logline(kModule) << "Not kept: " << files << " could not be written, so "
                        << (requests ? "nothing was handed to the running filter"
                                     : "what this run learned is lost")
                        << " (exit code " << (requests ? kExitCommandLine : kExitDataFiles) << ")";
  return requests ? kExitCommandLine : kExitDataFiles;
}

bool Trainer::LearnMessageFile(const std::string& path, bool spam, bool learn,
                               bool from_drop_mailbox) {
  return LearnFile(path, spam, learn, from_drop_mailbox, nullptr) >= 0;
}

std::int64_t Trainer::LearnFile(const std::string& path, bool spam, bool learn,
                                bool from_drop_mailbox, RunProgress* progress, int folder,
                                const char* name) {
  kel::MutexLock lock(learnReaderLock_);
  // One snapshot of the applied settings for the whole file, the list updates included.
  const AppliedSettings::Held settings(settings_);
  if (!learnReader_) learnReader_ = std::make_shared<Parser::Mailbox>();
  Parser::Mailbox& reader = *learnReader_;
  // One open and one read of the whole text for most messages (a mailbox file or a very large
  // message is opened again by its path and read in chunks).
  std::uint64_t size = 0;
  bool whole = false;
  const int fd = OpenAndReadMessageFile(path, folder, name, learnText_, size, whole);
  if (fd < 0) return -1;
  const bool opened = reader.OpenHeld(path, fd, size, whole ? &learnText_ : nullptr);
  kel::CloseFileDescriptor(fd);
  if (!opened) return -1;
  struct Closer {
    Parser::Mailbox& reader;
    ~Closer() {
      reader.ClearLineHook();
      reader.Close();
    }
  } closer{reader};
  if (progress != nullptr) {
    progress->in_file = 0;
    progress->Begin(RunProgress::Step::kReading, path, spam);
  }
  // Only a mailbox file holds many messages: its reading is followed line by line, and its start
  // is named, since its "Learning from" line comes only once it is all learned.
  if (progress != nullptr && reader.IsMailboxFile()) {
    kel::logline(kModule) << "Reading the mailbox file " << path << " (file " << progress->file
                          << " of " << progress->files << ")";
    progress->reader = &reader;
    reader.SetLineHook(progress, &RunProgress::OnLine, {});
    kel::FlushGatheredLines();
  }

  bool allowed = true;
  if (from_drop_mailbox) {
    // Only a recipient who may train makes the message count; the recipients come from the
    // filter's own enciphered header, which a sender cannot write.
    allowed = false;
    if (const DESCipher* cipher = stores_.GetRecipientCipher()) {
      // Checked: a header enciphered with another key deciphers to bytes, not to addresses.
      const bool user_settings = settings->switches.allowusersettings;
      for (const cgp::Address& recipient : CheckedOrigRecipients(reader, *cipher, user_settings)) {
        const std::string account = recipient.user + "@" + recipient.domain;
        if (settings->GetLearnRights(ResolveAccount(account)).token_database) {
          allowed = true;
          break;
        }
      }
    }
  }
  // Read before the message is tokenised: a mailbox file's reader moves on to later messages.
  const std::string message_id = FirstHeaderValue(reader, "message-id");
  const std::string subject = FirstHeaderValue(reader, "subject");

  TokenDatabase* tokens = stores_.GetTokenDatabase();
  int messages = 0;
  if (allowed && tokens != nullptr) {
    reader.SetLineLimit(0);
    // One map for every file: a map made for each would take its entries and index from the
    // allocator anew, and memory the allocator had given back would be faulted in again.
    if (!learnMap_) learnMap_ = std::make_shared<TokenMap>();
    TokenMap& map = *learnMap_;
    struct Emptier {
      std::shared_ptr<TokenMap>& kept;
      // A large file's map is let go, as one made for each file was, so that its rooms are not
      // held for the rest of the run.
      ~Emptier() {
        if (kept->size() > kMaxKeptLearnTokens) {
          kept.reset();
        } else {
          kept->Clear();
        }
      }
    } emptier{learnMap_};
    TokenizerSettings tokenizer = TokenizerSettings::Current(settings_, stores_.GetListDatabase());
    tokenizer.max_new_tokens_per_message = kMaxTokensPerMessage;
    if (TokenizeMessage(tokenizer, 0, reader, map, messages, nullptr) != 0) {
      kel::logline(kModule) << "Learning from " << path << ": a message has more than "
                            << kMaxTokensPerMessage
                            << " distinct words; its further new words are left out";
    }
    if (progress != nullptr) {
      progress->in_file = static_cast<std::uint64_t>(messages);
      progress->Begin(RunProgress::Step::kAdding, path, spam);
    }
    tokens->AddTokens(spam, map, !learn, learn ? messages : -messages);
  }

  if (!from_drop_mailbox) {
    const std::uint32_t count = tokens != nullptr ? tokens->GetMessageCount(spam) : 0;
    kel::logline(kModule) << ZeroPadded(count) << " Learning from " << path;
  } else {
    forwardLearner_.UpdateListsFromMessage(spam, reader, nullptr);
    kel::logline(kModule) << (allowed ? "Learning from " : "Updating white/blacklists using ")
                          << "(drop) [" << message_id << "] \"" << subject << "\"";
  }
  if (progress != nullptr) progress->in_file = 0;
  return messages;
}

void Trainer::LearnDirectory(const std::string& folder, bool spam,
                             const std::set<std::string>* names) {
  std::vector<std::string> taken;
  {
    kel::DirIterator listing(folder);
    while (listing.Next()) {
      if (names != nullptr && names->count(listing.Name()) == 0) continue;
      taken.push_back(folder + listing.Name());
      LearnMessageFile(taken.back(), spam, true, false);
    }
  }
  // Learned or not: an unreadable file would otherwise be tried again at every pass.
  for (const std::string& path : taken) kel::RemoveFile(path);
}

void Trainer::LearnFileList(const LearnRequests& requests) {
  for (const auto& [request, kind] : requests) {
    const auto [spam, learn] = kind;
    std::ifstream list(request, std::ios::binary);
    std::string line;
    while (list.is_open() && std::getline(list, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (!InsideBaseDirectory(state_.GetBaseDirectory(), line)) {
        // A missing file is skipped silently; one outside the base directory is refused.
        if (kel::FileExists(line)) {
          kel::logline(kModule) << "Request file " << request
                                << " names a file outside the base directory, not learned: "
                                << line;
        }
        continue;
      }
      LearnMessageFile(line, spam, learn, false);
    }
    list.close();
    kel::RemoveFile(request);
  }
}
