// The token database (see token_database.h).
#include "tokens/token_database.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <ostream>
#include <system_error>
#include <thread>

#include "kel/clock.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

constexpr const char* kLogModule = "Database";
constexpr const char* kTokenList = "tokens.list";
// The clean-up shows its progress every this many non-empty lines of the token list.
constexpr unsigned kProgressLines = 50;
// Share of spam at or between which a recipient token says nothing.
constexpr double kNeutralLow = 0.4;
constexpr double kNeutralHigh = 0.6;
// A recipient token is judged only when seen more often than this in each set.
constexpr std::int32_t kNeutralMinCount = 10;

std::string OldFormatWarning(const char* what) {
  return std::string(what) +
         " uses an old format and doesn't take advantage of all features provided by Tarnquill. "
         "You should retrain it from scratch to get a better accuracy when searching for spam.";
}

}  // namespace

kel::MutexInterface& TokenDatabaseMutex() {
  // Never destroyed: the shutdown handler and static destructors may still save.
  static kel::MutexInterface* mutex = new kel::MutexInterface();
  return *mutex;
}

TokenDatabase::TokenDatabase(const TokenDatabaseOptions& options, kel::Clock clock)
    : clock_(clock ? std::move(clock) : kel::Clock(kel::SystemTime)) {
  good_.SetNewTokenQueue(&newTokens_);
  spam_.SetNewTokenQueue(&newTokens_);
  SetOptions(options);
}

TokenDatabase::~TokenDatabase() {
  try {
    kel::MutexLock lock(TokenDatabaseMutex());
    Save();
  } catch (...) {
  }
}

void TokenDatabase::SetOptions(const TokenDatabaseOptions& options) {
  saveFullTokens_ = options.m_savefulltokens;
  for (TokenSet* set : {&good_, &spam_}) {
    set->SetSaveFullTokens(options.m_savefulltokens);
    set->SetKeepDays(options.keepdbdays);
  }
}

void TokenDatabase::SetCountCache(const CountCacheOptions& options) {
  kel::MutexLock lock(TokenDatabaseMutex());
  countCacheOptions_ = options;
  countCache_.reset();
}

void TokenDatabase::Open(const std::string& base) {
  folder_ = base + "data/";
  kel::MakePath(folder_, false);
  kel::RemovePath(folder_ + "autobackup", true);
  // The key file is read (or made) before the lock is taken.
  const TableKey key = givenKey_ ? *givenKey_ : LoadOrMakeTableKey(folder_);
  {
    kel::MutexLock lock(TokenDatabaseMutex());
    good_.SetTableKey(key);
    spam_.SetTableKey(key);
  }
  Load();
  const bool good_old = !IsLayoutCurrent(false);
  const bool spam_old = !IsLayoutCurrent(true);
  if (good_old && spam_old) {
    kel::logline(kLogModule) << OldFormatWarning("The database");
  } else if (good_old) {
    kel::logline(kLogModule) << OldFormatWarning("The Good set");
  } else if (spam_old) {
    kel::logline(kLogModule) << OldFormatWarning("The Spam set");
  }
  open_ = true;
}

void TokenDatabase::SetTableKey(const TableKey& key) {
  kel::MutexLock lock(TokenDatabaseMutex());
  givenKey_ = key;
  good_.SetTableKey(key);
  spam_.SetTableKey(key);
}

void TokenDatabase::Load() {
  kel::MutexLock lock(TokenDatabaseMutex());
  nextSave_ = clock_() + kFirstSaveDelay;
  good_.SetName(folder_, "g");
  spam_.SetName(folder_, "s");
  if (good_.FileLooksWhole() && spam_.FileLooksWhole()) {
    LoadBothAtOnce();
  } else {
    // One after the other, so that the lines about a missing or damaged file keep their order.
    good_.Load();
    spam_.Load();
  }
  if (good_.IsReadOnly() || spam_.IsReadOnly()) {
    kel::logline(kLogModule) << "Error, Unable to create data files. Quitting";
    throw kel::ExitProgramException("Error: Unable to create data files. Quitting",
                                    kTokenDatabaseExitCode);
  }
  if (good_.IsNotWritable() || spam_.IsNotWritable()) {
    kel::logline(kLogModule)
        << "Warning, Database is read-only, or is already opened. Any change won't be saved.";
  }
  if (good_.LoadFailed() || spam_.LoadFailed()) {
    kel::logline(kLogModule) << "Error, Something wrong happened with the database.\n"
                             << "Please restore a previous backup of the database or contact "
                                "Dorvalune.";
    throw kel::ExitProgramException("Error: Database is corrupted. Quitting",
                                    kTokenDatabaseExitCode);
  }
}

void TokenDatabase::LoadBothAtOnce() {
  // Millions of tokens take a good share of a second to read into each set, and the sets share
  // nothing: the Good set is read on a thread of its own while this one reads the Spam set. The
  // caller's hold of the lock covers both. A thread that cannot be started leaves the work here.
  std::exception_ptr failure;
  std::thread reader;
  try {
    reader = std::thread([this, &failure] {
      try {
        good_.Load();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    good_.Load();
  }
  try {
    spam_.Load();
  } catch (...) {
    if (reader.joinable()) reader.join();
    throw;
  }
  if (reader.joinable()) reader.join();
  if (failure) std::rethrow_exception(failure);
}

bool TokenDatabase::Save(std::vector<std::string>* unsaved) {
  if (!open_) return false;
  nextSave_ = clock_() + kSaveInterval;
  const bool spam_saved = spam_.Save();
  const bool good_saved = good_.Save();
  if (unsaved != nullptr) {
    if (!spam_saved) unsaved->push_back(spam_.GetPath());
    if (!good_saved) unsaved->push_back(good_.GetPath());
  }
  // The new texts wait for a save that keeps a set: the list names tokens the sets hold.
  if (!spam_saved && !good_saved) return false;
  bool listed = true;
  if (saveFullTokens_ && !newTokens_.empty()) {
    // The queue hands its texts over as the list's lines; they stay queued for the next save
    // when they could not be written.
    // Whole or not at all: a list cut inside a line would be read as a token that never was.
    const std::string list = folder_ + kTokenList;
    listed =
        kel::SafeAppendFilePieces(list, [this](const std::function<bool(std::string_view)>& put) {
          return newTokens_.WriteLines(put);
        });
    if (!listed) {
      kel::logline(kLogModule) << "Unable to save the token list " << list << " ("
                               << std::strerror(errno) << "); its new words wait for the next save";
      if (unsaved != nullptr) unsaved->push_back(list);
    }
  }
  if (listed) newTokens_.clear();
  return spam_saved && good_saved && listed;
}

bool TokenDatabase::SaveLocked(std::vector<std::string>* unsaved) {
  if (!open_) return false;
  kel::MutexLock lock(TokenDatabaseMutex());
  return Save(unsaved);
}

void TokenDatabase::SaveIfDue() {
  if (clock_() >= nextSave_) SaveLocked();
}

std::pair<std::string, std::string> TokenDatabase::ManualBackup() {
  kel::MutexLock lock(TokenDatabaseMutex());
  Save();
  const std::string spam_added = kel::BackupFile(folder_ + "s.db72", ".manual");
  const std::string good_added = kel::BackupFile(folder_ + "g.db72", ".manual");
  Save();
  return {"g.db72" + good_added, "s.db72" + spam_added};
}

bool TokenDatabase::ImportSet(bool spam, bool merge, const std::string& file) {
  kel::MutexLock lock(TokenDatabaseMutex());
  TokenSet& set = GetSet(spam);
  set.Save();
  set.ImportFile(file, merge);
  if (set.IsReadOnly() || set.LoadFailed()) {
    set.Load();
    return false;
  }
  set.Save();
  return true;
}

void TokenDatabase::ClearSpamSet() {
  kel::MutexLock lock(TokenDatabaseMutex());
  spam_.Clear();
  Save();
}

void TokenDatabase::ClearGoodSet() {
  kel::MutexLock lock(TokenDatabaseMutex());
  good_.Clear();
  Save();
}

void TokenDatabase::CleanSpamSet(std::ostream& progress) {
  kel::MutexLock lock(TokenDatabaseMutex());
  const double spam_messages = spam_.GetMessageCount();
  const double good_messages = good_.GetMessageCount();
  kel::ifstream list;
  if (spam_messages > 0 && good_messages > 0) list.open(folder_ + kTokenList, std::ios::binary);
  if (list.is_open()) {
    const std::string size =
        std::to_string(std::max<std::int32_t>(0, kel::FileSize(folder_ + kTokenList)));
    std::size_t shown = 0;
    unsigned lines = 0;
    std::string token;
    while (std::getline(list, token)) {
      // The list may come from a system that ended its lines with CR LF.
      if (!token.empty() && token.back() == '\r') token.pop_back();
      if (token.empty()) continue;
      if (lines++ % kProgressLines == 0) {
        // The last line of a list without a final line end leaves no position to tell.
        const long long at = static_cast<long long>(list.tellg());
        std::string position = at < 0 ? size : std::to_string(at);
        if (position.size() < size.size()) position.insert(0, size.size() - position.size(), '0');
        const std::string text = position + "/" + size;
        progress << std::string(shown, '\b') << text << std::flush;
        shown = text.size();
      }
      const std::int32_t s = spam_.GetCount(token);
      const std::int32_t g = good_.GetCount(token);
      if (token.find(' ') != std::string::npos) {
        // A chain of words seen once, in spam.
        if (std::int64_t{s} + g <= 1 && s > 0) spam_.AddToken(token, -s);
      } else if (TokenHasTag(token, "TOCC") && s > kNeutralMinCount && g > kNeutralMinCount) {
        const double x = (s / spam_messages) / (g / good_messages + s / spam_messages);
        if (x >= kNeutralLow && x <= kNeutralHigh) spam_.AddToken(token, -s);
      }
    }
    progress << std::string(shown, '\b') << size << "/" << size << "\n" << std::flush;
  }
  ClearGoodSet();
}

std::size_t TokenDatabase::GetTokenCount(bool spam) {
  kel::MutexLock lock(TokenDatabaseMutex());
  return GetSet(spam).GetTokenCount();
}

std::uint32_t TokenDatabase::GetMessageCount(bool spam) {
  kel::MutexLock lock(TokenDatabaseMutex());
  return GetSet(spam).GetMessageCount();
}

bool TokenDatabase::IsCaseSensitive() {
  kel::MutexLock lock(TokenDatabaseMutex());
  return good_.IsCaseSensitive() || spam_.IsCaseSensitive();
}

bool TokenDatabase::HasContextualTokens() {
  kel::MutexLock lock(TokenDatabaseMutex());
  return good_.HasContextualTokens() || spam_.HasContextualTokens();
}

bool TokenDatabase::IsLayoutCurrent(bool spam) {
  kel::MutexLock lock(TokenDatabaseMutex());
  return GetSet(spam).IsCurrentLayout();
}
