// The application object's operations that reach every subsystem.
#include "app/tarnquill_app.h"

#include <chrono>
#include <utility>

#include "app/services.h"
#include "app/upgrade_installer.h"
#include "cgp/core_values.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/command_line.h"
#include "core/data_options.h"
#include "core/program.h"
#include "core/service_options.h"
#include "httpd/wssp.h"
#include "kel/datetime.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/path.h"
#include "stats/notifications.h"
#include "stats/statistics.h"
#include "store/list_database.h"
#include "store/messageid_history.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "tokens/token_database.h"

namespace {

constexpr const char* kUpgradeModeText =
    "Tarnquill is currently in upgrade mode, filtering will be resumed after restart";

// With "ocr_tesseract" empty, the OCR program beside the filter is recorded by its full path.
void FindOcrProgram(Tarnquill& application) {
  Settings& settings = application.GetSettings();
  SettingsEdit edit = settings.Edit();
  if (!edit.Read<ServiceOptions>().ocr_tesseract.empty()) return;
  for (const char* name : {"tesseract", "tesseract.exe"}) {
    const std::string path = application.State().GetBaseDirectory() + name;
    if (kel::FileExists(path)) {
      edit.SetString("ocr_tesseract", kel::FullPath(path));
      // A client of a cluster keeps nothing on disk; the value stays its own in memory.
      settings.Commit(edit, ClientMode ? CommitMode::kStore : CommitMode::kReload);
      return;
    }
  }
}

// Older versions kept the lists in files under "data/" (the users' under "data/user") and the
// message identifiers in "data/id". They are converted once, after a dated copy of the whole data
// folder; from then on the database holds the server's own list owner and this does nothing.
void ConvertOldData(Tarnquill& application) {
  sqlite3x::sqlite3_connection* database = application.GetDatabase();
  const std::string& base = application.State().GetBaseDirectory();
  if (database == nullptr || !kel::IsDirectory(base + "data/user")) return;
  if (database->getint("SELECT COUNT(*) FROM entities WHERE user='' AND domain=''") != 0) return;

  kel::logline("Database") << "Upgrade mode, creating a backup of the data folder...";
  const std::string backup = base + "data" + kel::DateTime::Now(false).Format(".YYYYMMDD-hhmmss");
  // Private like the folder it copies: it holds the settings file with its secrets.
  kel::MakePath(backup, false, 0700);
  kel::CopyTree(base + "data", backup);

  // The history of message identifiers lives in the database now.
  kel::logline("Database") << "Upgrade mode, cleaning old message ids";
  kel::RemovePath(base + "data/id", true);

  kel::logline("Database") << "Upgrade mode, converting whitelists";
  if (ListDatabase* lists = application.GetListDatabase()) {
    lists->ImportLegacyLists(base);
  } else {
    ListDatabase(database, application.GetSettings()).ImportLegacyLists(base);
  }
}

}  // namespace

TarnquillApp::TarnquillApp() : parts_(*this, SStatistics::Instance()) {
  // What the settings switch in the subsystems above core, at each apply.
  Settings& settings = GetSettings();
  settings.AddApplyStep(Settings::ApplyPoint::kStatistics, [](Settings& s) {
    SStatistics& statistics = SStatistics::Instance();
    const auto options = s.Read<StatisticsOptions>();
    statistics.SetEnabled(options.statistics);
    statistics.SetOptions(options);
  });
  settings.AddApplyStep(Settings::ApplyPoint::kDebugSwitches,
                        [](Settings& s) { WSSPPage::LogDebug = s.Read<LogFlags>().log_debug; });
  settings.AddApplyStep([this](Settings&) { ApplyDataSettings(); });
  SStatistics::Instance().SetProgramVersion(std::string(kProgramVersion));
  // The filter's own mails (reports, notifications) are known by their Message-ID, so that the
  // scan recognises them when the mail server hands them over.
  SetOwnMessageIdSink([this](const std::string& id) { State().AddOwnMessageId(id); });
  ApplicationActions actions;
  actions.initialize = [this] { Initialize(); };
  actions.runChangeCheck = [this] { CheckForChanges(); };
  actions.followSettingsApply = [this] { FollowSettingsApply(); };
  actions.stopModuleThreads = [this] { return StopModuleThreads(); };
  actions.resetDropSessions = [this] { parts_.moduleThreads.ResetDropSessions(); };
  actions.startUpgradeInstaller = [this](const std::string& folder) {
    StartInstallerThread(*this, folder);
  };
  SetActions(std::move(actions));
}

void TarnquillApp::ApplyDataSettings() {
  // Run by the apply (with the live values) and at start (with the values as published).
  const Settings& settings = GetSettings();
  if (TokenDatabase* tokens = GetTokenDatabase())
    tokens->SetOptions(settings.Read<TokenDatabaseOptions>());
  if (MessageIdHistory* history = GetMessageIdHistory())
    history->SetHistoryDays(settings.Read<ServiceOptions>().m_historydays);
}

TarnquillApp::~TarnquillApp() = default;

void TarnquillApp::Initialize() {
  cgp::LoadDomains();
  cgp::LoadRouter();
  // In client mode the settings come from the controller, which the first request may need
  // (the controller rebuilds the filtered lists when it sends domains).
  if (ClientMode)
    GetSettings().Load();
  else
    GetSettings().RebuildFilteredLists();
  FindOcrProgram(*this);
  if (ClientMode) return;
  ConvertOldData(*this);
  // What every scan uses and its first would make (the lists' copy, the token count cache, the
  // scan's reader and rooms, the key tables, the memo of probabilities, the rooms of a request
  // and its answer, the first save of the statistics) is made before the first message, on
  // this thread, which reads the requests and runs the scans.
  if (CommandLine().mode == kFilterMode) {
    if (ListDatabase* lists = GetListDatabase()) lists->StartCopy();
    if (TokenDatabase* tokens = GetTokenDatabase()) {
      kel::MutexLock lock(TokenDatabaseMutex());
      tokens->HeldCountCache();
    }
    parts_.scanner.PrepareScans();
    cgp::ExtFilter::PrepareThread();
    // A statistics file never saved (a new one) is saved now rather than by the first message.
    SStatistics& statistics = SStatistics::Instance();
    statistics.SaveWhenDue(statistics.Now());
    // The first look for changed files sets up the watch over them, which every later look
    // reads instead of the files' stamps.
    CheckForChanges();
  }
  parts_.moduleThreads.StartModuleThreads();
}

void TarnquillApp::OnQuit() {
  if (!ClientMode) kel::logline("Filter") << "QUIT requested, saving database.";
  State().SetQuitting();
  // A process that does not hold the data folder only stops reading requests.
  if (!State().IsDatabaseOwner()) return;
  if (!ClientMode) {
    SaveTokenDatabase(*this);
    SaveStatistics();
  }
  StopModuleThreads();
  StopHttpd(*this);
  StopCommandServer();
}

cgp::ExtFilter::Result TarnquillApp::Filter(unsigned int seq, const std::string& path,
                                            const HeldMessage& held) {
  const WatchStamps stamps = CheckForChanges(ChangeCheckWait::kNever);
  if (State().IsBypassAll()) {
    kel::logline(seq, "Filter")
        << "Tarnquill filtering is currently disabled by settings, check the Initial Setup page.";
    return Result(kAccept);
  }
  if (State().InUpgradeMode()) {
    // The server answers REJECTED with the text and offers the message again later.
    Result result(kPostpone);
    result.lines.push_back(kUpgradeModeText);
    return result;
  }
  // The lists and the reply history ask the database file's change counter for every message:
  // while the watch saw no write to the file, the counter read before still holds.
  const sqlite3x::sqlite3_connection::WatchedCounter database_counter(GetDatabase(),
                                                                      stamps.database);
  return parts_.scanner.GuardedFilterMessage(static_cast<int>(seq), path, held.fd, held.size,
                                             stamps.record, held.text);
}

bool TarnquillApp::StopModuleThreads() { return parts_.moduleThreads.StopModuleThreads(); }

TarnquillApp::WatchStamps TarnquillApp::CheckForChanges(ChangeCheckWait wait) {
  static const std::string kNoDatabase;
  const auto take = [wait](kel::MutexInterface& mutex, kel::MutexLock& lock) {
    if (wait == ChangeCheckWait::kAlways) {
      lock.Lock();
    } else if (mutex.TryLockFor(std::chrono::milliseconds(0))) {
      lock.Adopt();
    }
    return lock.Held();
  };
  kel::MutexLock lock(changeLock_, kel::MutexLock::kDeferred);
  if (!take(changeLock_, lock)) return {};
  SaveTokenDatabaseIfDue(*this);
  // While no event came about the settings file or the router files, the looks at their stamps
  // below would find them unchanged: one read of the watch takes the place of a stat each. An
  // event it hands over must reach the looks: a check that could not look (the settings busy
  // with a commit) has the next check look whatever the watch says. A
  // client's settings come from its controller, which no watch sees. The same read tells
  // whether anyone wrote the crash guard's record, which spares the guard its read, and whether
  // anything wrote the database file, which spares the lists their read of its change counter.
  WatchStamps stamps;
  if (!ClientMode) {
    if (watchedFiles_.empty() || !GetSettings().IsFilePath(watchedFiles_.front())) {
      watchedFiles_ = cgp::RouterFiles();
      watchedFiles_.insert(watchedFiles_.begin(), GetSettings().FilePath());
    }
    if (watchedRecord_.empty() || recordBase_ != State().GetBaseDirectory()) {
      recordBase_ = State().GetBaseDirectory();
      watchedRecord_ = {parts_.scanner.CrashRecordPath()};
    }
    const sqlite3x::sqlite3_connection* database = GetDatabase();
    const std::string& database_name = database != nullptr ? database->filename() : kNoDatabase;
    if (database_name != databaseName_) {
      databaseName_ = database_name;
      watchedDatabase_ = database_name.empty() ? std::string() : kel::ResolvePath(database_name);
    }
    // The thread of the looks in front of the messages (the main thread, which runs the request
    // loop) has the kernel tell it of each event, so that while nothing happens those looks need
    // not read the watch.
    if (wait == ChangeCheckWait::kNever && !messageThreadSignalled_) {
      changeWatch_.SignalCallingThread();
      messageThreadSignalled_ = true;
    }
    const bool may_have_changed =
        changeWatch_.MayHaveChanged(watchedFiles_, watchedRecord_, watchedDatabase_) || lookAgain_;
    stamps.record = changeWatch_.OthersStamp();
    stamps.database = changeWatch_.Content();
    ReopenReplacedDatabase(stamps.database);
    if (!may_have_changed && !listsPending_) return stamps;
  }
  // In front of a message, a settings object busy with a page's commit is left to the next
  // message's check: no answer waits for a save.
  const bool never = wait == ChangeCheckWait::kNever;
  const Settings::LoadResult loaded = GetSettings().Load({.wait = !never});
  lookAgain_ = loaded == Settings::LoadResult::kBusy;
  if (lookAgain_) return stamps;
  const bool settings_changed = loaded == Settings::LoadResult::kLoaded;
  if (settings_changed) kel::logline("Filter") << "Settings file changed, reloading";
  const bool router_changed = !ClientMode && cgp::LoadRouter();
  if (router_changed) kel::logline("ServerInfo") << "CGPro router information changed, reloading";
  if (settings_changed || router_changed || listsPending_) {
    cgp::LoadDomains();
    listsPending_ = false;
    if (!ClientMode && CommandLine().mode == kFilterMode) {
      if (!never)
        GetSettings().RebuildFilteredLists();
      else
        listsPending_ = !GetSettings().TryRebuildFilteredLists();
    }
  }
  return stamps;
}

void TarnquillApp::FollowSettingsApply() {
  cgp::LoadDomains();
  if (!ClientMode && CommandLine().mode == kFilterMode) GetSettings().RebuildFilteredLists();
}

void TarnquillApp::ReopenReplacedDatabase(
    const std::optional<kel::ChangeWatch::ContentState>& watch) {
  sqlite3x::sqlite3_connection* database = GetDatabase();
  if (database == nullptr) return;
  // SQLite's look at the name costs a stat: it is made when the watch holds another file than at
  // the last look, and at every check while the watch cannot vouch for the file.
  if (watch) {
    const std::pair<dev_t, ino_t> file{watch->device, watch->inode};
    if (databaseFile_ == file && databaseOpened_ == database->opened()) return;
    databaseFile_ = file;
  }
  if (database->moved()) {
    kel::logline("Database") << "The database file was replaced, reopening it";
    try {
      database->reopen();
      CreateSchema(*database);
    } catch (const sqlite3x::database_error& error) {
      kel::logline("Database") << "Error, unable to reopen the sqlite3 database: " << error.what();
    }
  }
  databaseOpened_ = database->opened();
}

void TarnquillApp::EnterUpgradeMode() {
  // After the settings change a page began (a commit, a load), so that none is half applied when
  // the flag turns.
  GetSettings().WaitForWriter();
  kel::logline("Filter") << "Entering upgrade mode, stopping HTTPd module";
  State().SetUpgradeMode();
  StopHttpd(*this);
  StopCommandServer();
  // Waits for a settings change still running on another thread: the pages and the command
  // server are stopped, so none starts afterwards.
  GetSettings().WaitForWriter();
}
