// The run function: start-up in its fixed order, then the chosen mode. Each step is one function
// so that the start-up reads as the list of its steps:
//   banner, command line (1), data folder (10), database lock (10; 54 when another filter holds
//   it), controller connection (client mode), settings (12), token sets, SQLite backup, SQLite
//   and its schema (13), Drop folders, sockets, then the mode: External Filter, learn, unlearn,
//   purge, router test or explain.
// The database lock is held from its step to the return, whatever ends the run; the explain
// mode, which may run beside a filter, takes none and writes nothing to the data folder.
#include <poll.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/command_line_parser.h"
#include "app/services.h"
#include "app/shutdown.h"
#include "app/tarnquill_app.h"
#include "bigint/descipher.h"
#include "cgp/accounts.h"
#include "cgp/address.h"
#include "cgp/core_values.h"
#include "cgp/domain_helpers.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/command_line.h"
#include "core/data_options.h"
#include "core/default_settings.h"
#include "core/exit_codes.h"
#include "core/program.h"
#include "core/service_options.h"
#include "core/tarnquill.h"
#include "kel/datetime.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/lockfile.h"
#include "kel/log.h"
#include "kel/open_files.h"
#include "kel/path.h"
#include "kel/sock/socket.h"
#include "kel/standard_input.h"
#include "parser/orig_recipients.h"
#include "scan/explanation.h"
#include "scan/scanner.h"
#include "store/list_database.h"
#include "store/messageid_history.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "tokens/purge.h"
#include "tokens/token_database.h"

namespace {

// The database lock: "tarnquill.lck" in the data folder.
constexpr char kDatabaseLockName[] = "tarnquill";
// Pause between two attempts to reach the cluster controller.
constexpr auto kControllerRetryPause = std::chrono::milliseconds(5000);
// How often a client that has not reached its controller yet looks whether its input closed.
constexpr int kInputWatchMs = 200;
// Pause between two steps of the SQLite backup while the database is busy, and the most steps:
// a database that another process keeps locked must not hold the start up for ever.
constexpr auto kBackupStepPause = std::chrono::milliseconds(250);
constexpr int kMaxBackupSteps = 240;
// One line of the router test: at most this many bytes less one.
constexpr std::size_t kRouterLineBuffer = 1000;

void PrintBanner() {
  kel::logline() << "Dorvalune's Tarnquill Spam Filter " << kProgramVersion;
  kel::logline() << "Binary built for: " << kPlatform.name;
  kel::logline() << "";
}

// The mail server's own soft limit, which the filter inherits, is often far below what the Web
// server's connections and the scan need together; the hard limit is as far as it may go.
void RaiseDescriptorLimit() {
  const kel::OpenFileLimit limit = kel::RaiseOpenFileLimit();
  kel::logline line("Filter");
  line << "Open files limit: " << limit.now;
  if (limit.now != limit.before) line << " (raised from " << limit.before << ")";
}

// The directory of the program file with "/" separators and a trailing "/". The text keeps its
// case; files are reached through the case-insensitive path layer. A program found through PATH
// has no directory in its name, so the program folder then comes from the running executable.
std::string BaseDirectoryOf(const char* program) {
  std::string path = program != nullptr ? program : "";
  kel::NormalizePath(path, false);
  if (path.find('/') == std::string::npos) {
    char executable[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    path = size > 0 ? std::string(executable, static_cast<std::size_t>(size)) : "";
  }
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// The mail server's own settings file, which names its main domain: where it is, the mail
// server's files are.
constexpr char kServerSettingsFile[] = "Settings/Main.settings";

// The filter reads the mail server's files (its settings, domains, accounts, routing and queued
// messages) from its working directory, where the server starts it, but keeps data/ in its own
// folder. Started by hand from another folder, it would find no domain and scan nothing, with
// no hint why: one line says where the files were looked for.
void WarnOfAnotherWorkingDirectory(const std::string& program_folder) {
  if (kel::FileExists(kServerSettingsFile) ||
      !kel::FileExists(program_folder + kServerSettingsFile))
    return;
  kel::logline("Filter") << "The working directory " << kel::FullPath(".")
                         << " holds no mail-server settings (" << kServerSettingsFile
                         << "), but the program's folder " << program_folder
                         << " does: the mail server's files are read from the working directory "
                            "and data/ from the program's folder; start the program in "
                         << program_folder;
}

// "data" under the base directory; private, since it holds the settings with their secrets.
// False, with the folder and the system's reason logged, when it cannot be made or written:
// nothing the filter learns or counts could be kept (the run then ends with kExitDataFiles).
bool MakeDataFolder(const Tarnquill& application) {
  const std::string folder = application.State().GetBaseDirectory() + "data/";
  if (!kel::MakePath(folder, false, 0700)) {
    kel::logline("Filter") << "Unable to make the data folder " << folder << ": "
                           << std::strerror(errno);
    return false;
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    kel::logline("Filter") << "Unable to write into the data folder " << folder << ": "
                           << std::strerror(errno);
    return false;
  }
  return true;
}

// Holds the data folder's lock for the run; the process is the database owner while it does.
// Released when the run ends, also by an exception, after which the process no longer writes
// the token sets. Error() tells a lock that could not be taken at all (the system's error
// number) from one that another process holds (0).
class DatabaseLock {
 public:
  explicit DatabaseLock(Tarnquill& application) : application_(application) {
    application_.State().SetDatabaseOwner(kel::LockFile::AcquireGlobal(
        application_.State().GetBaseDirectory() + "data/", kDatabaseLockName, &error_));
  }
  ~DatabaseLock() {
    kel::LockFile::ReleaseGlobal();
    application_.State().SetDatabaseOwner(false);
  }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  int Error() const { return error_; }

 private:
  Tarnquill& application_;
  int error_ = 0;
};

// Whether the mail server has closed the standard input: its end (or an error) is there, not
// merely requests that wait to be read, which stay unread.
bool InputClosed() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (::poll(&input, 1, kInputWatchMs) <= 0) return false;
  if ((input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  int waiting = 0;
  if (::ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting == 0) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(kInputWatchMs));  // requests wait
  return false;
}

// While a client has not reached its controller, the mail server may stop it by closing its
// input, and expects it to end at once: an attempt to connect may wait for a silent controller
// far longer. Nothing has been read or written yet, so the process just ends.
class InputWatch {
 public:
  InputWatch()
      : thread_([this] {
          while (!done_) {
            if (!InputClosed()) continue;
            kel::logline("Filter") << "Standard input closed before the controller answered, "
                                      "stopping";
            std::fflush(stdout);
            std::_Exit(kExitNormal);
          }
        }) {}
  ~InputWatch() {
    done_ = true;
    thread_.join();
  }
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Client mode: no start until the controller answers.
void ConnectToController() {
  kel::logline("Filter") << "Client mode enabled.";
  kel::logline("Client") << "Contacting Tarnquill controller at "
                         << CommandLine().controller_address << " on port "
                         << CommandLine().controller_port << ".";
  const InputWatch watch;
  for (;;) {
    try {
      ConnectController();
      return;
    } catch (const ControllerException& error) {
      kel::logline("Client") << error.Message() << "\n"
                             << "Will retry in 5 second";
    }
    std::this_thread::sleep_for(kControllerRetryPause);
  }
}

// Reads the settings; false ends the run with kExitSettings. An explanation, which may run beside
// the filter, only reads them: a file that does not parse is refused with the reason and left
// for the administrator to mend, and the explanation uses the defaults.
bool OpenSettings(Tarnquill& application) {
  kel::logline("Settings") << "Reading";
  if (CommandLine().mode == kExplainMode) application.GetSettings().SetReadOnly(true);
  return application.GetSettings().Open(application.State().GetBaseDirectory());
}

// The token sets, with the settings they read; a set that cannot be made or is corrupted ends
// the start with its exit exception.
void OpenTokenDatabase(Tarnquill& application) {
  kel::logline("Database") << "Reading";
  if (!application.State().IsDatabaseOwner() && CommandLine().mode != kExplainMode) {
    kel::logline("Database")
        << "Another instance of Tarnquill is running, tokens database is Read Only.";
  }
  auto tokens = std::make_shared<TokenDatabase>();
  application.SetTokenDatabase(tokens);
  // Its settings before it loads; every later settings apply hands them over again.
  if (auto* app = dynamic_cast<TarnquillApp*>(&application)) app->ApplyDataSettings();
  tokens->Open(application.State().GetBaseDirectory());
}

// A copy of the database file named with the start time in UTC, made with SQLite's online backup
// so that it is consistent even while another connection writes. Failures are not reported and
// do not stop the start: the copy is a convenience, the database itself is untouched.
void BackupSqliteDatabase(const std::string& file, int keep_days) {
  // A count: never below 0 (its row's rule).
  kel::PurgeDatedCopies(file, "", static_cast<unsigned>(keep_days));
  const std::string copy = file + kel::DateTime::Now(false).Format(".YYYYMMDD-hhmmss");
  if (kel::FileExists(copy)) kel::RemoveFile(copy);
  kel::logline("Database") << "Creating sqlite db backup...";

  sqlite3* source = nullptr;
  sqlite3* target = nullptr;
  if (sqlite3_open_v2(kel::ResolvePath(file).c_str(), &source, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK &&
      sqlite3_open_v2(kel::ResolvePath(copy).c_str(), &target,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    if (sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main")) {
      for (int step = 0; step < kMaxBackupSteps; ++step) {
        const int rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(kBackupStepPause);
      }
      sqlite3_backup_finish(backup);
    }
  }
  // SQLite may hand out a handle even when the open failed; it is closed all the same.
  sqlite3_close_v2(target);
  sqlite3_close_v2(source);
}

// The newest dated copy of the database file that begins as an SQLite database does; "" when
// none.
std::string NewestGoodDatabaseCopy(const std::string& file) {
  static constexpr char kSqliteMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  std::set<std::string> copies;
  if (!kel::ListDatedCopies(file, "", copies)) return "";
  for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
    std::ifstream in(kel::ResolvePath(*copy), std::ios::binary);
    char head[sizeof kSqliteMagic] = {};
    if (in.read(head, sizeof head) && std::equal(head, head + sizeof head, kSqliteMagic))
      return *copy;
  }
  return "";
}

// A missing or empty database file would become a new, empty database: every list lost. The
// start goes on (a first start has no file yet), but the log names the file and the copy to
// restore. False for an empty file, which must not be backed up over the good copies.
bool CheckDatabaseFile(const std::string& file) {
  const bool exists = kel::FileExists(file);
  if (exists && kel::FileSize(file) > 0) return true;
  const std::string copy = NewestGoodDatabaseCopy(file);
  kel::logline("Database") << "The database file " << file
                           << (exists ? " is empty (0 bytes)" : " was not found")
                           << ": it starts as a new database without any list entries; "
                           << (copy.empty() ? "no good dated copy was found"
                                            : "a good dated copy exists: " + copy +
                                                  " (restore it in place of the file)");
  return !exists;
}

// The error itself need not name the file (SQLite's "file is not a database" does not): the
// line after it names the file and the copy to restore.
void LogDatabaseError(const std::exception& error, const std::string& file) {
  kel::logline("Database") << "Error, unable to open/create the sqlite3 database.\n"
                           << error.what() << "\nUnable to continue.";
  const std::string copy = NewestGoodDatabaseCopy(file);
  kel::logline("Database") << "The database file " << file << " cannot be used; "
                           << (copy.empty() ? "no good dated copy was found"
                                            : "a good dated copy exists: " + copy +
                                                  " (restore it in place of the file)");
}

// Opens the SQLite database and completes its schema; false ends the run with kExitDatabase.
// Outside the filter mode a schema that cannot be completed is left as it is.
// The explain mode reads the database as it is, read-only and without completing its schema: an
// installation without one explains its messages without lists and reply history.
bool OpenSqliteToRead(Tarnquill& application, const std::string& file) {
  if (!kel::FileExists(file)) return true;
  auto database = std::make_shared<sqlite3x::sqlite3_connection>();
  try {
    database->open(file, true);
  } catch (const sqlite3x::database_error& error) {
    LogDatabaseError(error, file);
    return false;
  }
  application.SetDatabase(database);
  application.SetMessageIdHistory(std::make_shared<MessageIdHistory>(
      application.GetDatabase(), application.GetSettings().Read<ServiceOptions>().m_historydays));
  application.SetListDatabase(
      std::make_shared<ListDatabase>(application.GetDatabase(), application.GetSettings()));
  return true;
}

bool OpenSqliteDatabase(Tarnquill& application) {
  kel::logline("Database") << "Opening sqlite3 db";
  const std::string file = application.State().GetBaseDirectory() + Tarnquill::kDatabaseFile;
  if (CommandLine().mode == kExplainMode) return OpenSqliteToRead(application, file);
  const bool usable = CheckDatabaseFile(file);
  if (CommandLine().sqlite_backup && CommandLine().mode == kFilterMode && usable &&
      kel::FileExists(file)) {
    BackupSqliteDatabase(file, application.GetSettings().Read<TokenDatabaseOptions>().keepdbdays);
  }
  // The connection is made before the history that keeps statements on it.
  auto database = std::make_shared<sqlite3x::sqlite3_connection>();
  application.SetDatabase(database);
  try {
    database->open(file);
  } catch (const sqlite3x::database_error& error) {
    LogDatabaseError(error, file);
    return false;
  }
  try {
    CreateSchema(*database);
  } catch (const sqlite3x::database_error& error) {
    if (CommandLine().mode == kFilterMode) {
      LogDatabaseError(error, file);
      return false;
    }
  }
  application.SetMessageIdHistory(std::make_shared<MessageIdHistory>(
      application.GetDatabase(), application.GetSettings().Read<ServiceOptions>().m_historydays));
  application.SetListDatabase(
      std::make_shared<ListDatabase>(application.GetDatabase(), application.GetSettings()));
  return true;
}

void MakeDropFolders(const Tarnquill& application) {
  kel::MakePath(application.State().GetBaseDirectory() + "Drop/Spam", true);
  kel::MakePath(application.State().GetBaseDirectory() + "Drop/Good", true);
}

// The cipher of the "X-Orig-Recipients" header, from the key text of its setting (the built-in
// text unless the administrator made it private) and the server's main domain name.
void SetUpRecipientCipher(Tarnquill& application, const std::string& server_name) {
  auto cipher = MakeRecipientCipher(
      application.GetSettings().Read<ServiceOptions>().origrecipientskey, server_name);
  if (!cipher) {
    kel::logline("ServerInfo") << "Warning, the key text of setting \"" << kRecipientKeySetting
                               << "\" is not usable, no X-Orig-Recipients header is written";
  }
  application.SetRecipientCipher(std::move(cipher));
}

// External Filter mode: the mail server's helper loop on standard input until it closes, then
// everything is saved and stopped.
int RunFilterMode(TarnquillApp& application) {
  if (!ClientMode) {
    TokenDatabase& tokens = *application.GetTokenDatabase();
    if (tokens.GetMessageCount(false) < kTrainedMessages ||
        tokens.GetMessageCount(true) < kTrainedMessages) {
      kel::logline("Database") << "WARNING, The database has not been trained enough.\n"
                               << "ALL messages will likely be incorrectly scanned.\n"
                               << "Please do additional training before enabling the filter.";
    }
  }
  kel::logline("Filter") << "External Filter mode.";

  const std::string server_name = GetMainDomainName();
  if (server_name.empty()) {
    kel::logline("ServerInfo")
        << "Warning, Unable to find Communigate Pro Server name.\n"
        << "The filter should be started from the Communigate Pro Base Directory.\n";
  } else {
    kel::logline("ServerInfo") << "Found Server Name: " << server_name;
    SetUpRecipientCipher(application, server_name);
  }

  if (CommandLine().httpd_port != 0) StartHttpd(application);
  LoadStatistics(application);
  if (!ClientMode) {
    const auto port =
        static_cast<std::uint16_t>(application.GetSettings().Read<ServiceOptions>().pwdlistenport);
    if (port != 0) {
      StartCommandServer(application,
                         application.State().GetBaseDirectory() + Tarnquill::kDatabaseFile, port,
                         CommandLine().controller_port);
    }
  }

  application.Run();

  kel::logline("Filter") << "Standard input closed, saving everything...";
  std::fflush(stdout);
  application.State().SetQuitting();
  if (!ClientMode) {
    StopCommandServer();
    // Saved before the module threads are waited for: one held by a slow server must not cost
    // the day's learning. What they learn while ending is saved once they have ended; the last
    // save of each file tells whether it was kept.
    UnsavedFiles unsaved;
    SaveStatistics(&unsaved, true);
    const bool settings_saved = application.GetSettings().Save();
    SaveTokenDatabase(application, &unsaved);
    if (application.StopModuleThreads()) {
      unsaved.clear();
      SaveStatistics(&unsaved, true);
      SaveTokenDatabase(application, &unsaved);
    }
    if (!settings_saved) unsaved.push_back(application.GetSettings().FilePath());
    if (unsaved.empty()) {
      kel::logline("Filter") << "Done saving everything";
    } else {
      LogUnsaved(unsaved);
    }
    std::fflush(stdout);
  }
  StopHttpd(application);
  kel::logline("Filter") << "Quitting";
  std::fflush(stdout);
  return kExitNormal;
}

// One address of the router test: where the server routes it, its real account and what it is.
void ReportAddress(Tarnquill& application, const std::string& line) {
  cgp::Address address = cgp::Route(cgp::SplitAddress(line));
  kel::logline() << "Router report: " << cgp::EMail(address);
  cgp::GetRealAccountName(address);
  kel::logline() << "De-Aliased: " << cgp::EMail(address);
  if (address.IsLocal()) kel::logline() << "Address is local";
  if (application.GetSettings().IsFilteredAddress(address)) kel::logline() << "Address is scanned";
  if (cgp::IsList(address)) kel::logline() << "Address is a list";
  if (cgp::IsGroup(address)) kel::logline() << "Address is a group";
  if (cgp::IsForwarder(address)) kel::logline() << "Address is a forwarder";
}

// Router test mode: resolves the addresses read from standard input, with the routing and
// account resolution logging every step, until the input ends.
int RunRouterTestMode(Tarnquill& application) {
  application.GetSettings().RebuildFilteredLists();
  cgp::CountAccounts(true);
  kel::logline("Filter") << "Router test mode. EOF to exit.";
  DebugLog = true;
  std::streambuf& input = *kel::StandardInput().rdbuf();
  std::string line;
  for (;;) {
    // A line longer than the buffer is taken in pieces of its size, each an address of its own.
    line.clear();
    int c = 0;
    while (line.size() + 1 < kRouterLineBuffer &&
           (c = input.sbumpc()) != std::char_traits<char>::eof()) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    if (line.empty()) break;
    // Only the line end goes: a last line without one keeps its last character.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    ReportAddress(application, line);
  }
  return kExitNormal;
}

// Explain mode: each message file scored as the filter would score it and explained, one answer
// per file on standard output. 1 when a file could not be explained; the others still are.
int RunExplainMode(Tarnquill& application) {
  // The scanned domains and accounts, as the filter makes them at its first request.
  application.GetSettings().RebuildFilteredLists();
  const CommandLineValues& values = CommandLine();
  ExplainRequest request;
  request.sender = values.explain_sender;
  request.recipient = values.explain_recipient;
  int result = kExitNormal;
  for (const std::string& file : values.explain_files) {
    std::string answer;
    try {
      // The file's own error ("Invalid argument") would not say what is wrong, nor what to do.
      if (kel::IsDirectory(file)) {
        std::string folder = file;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        throw kel::Exception(
            "This is a folder, not a message file: give the message files in "
            "it instead, such as " +
            folder + "/*");
      }
      const ScanExplanation explanation =
          application.GetScanner().ExplainMessageFile(file, request);
      answer = values.explain_json ? ExplanationJson(file, explanation)
                                   : ExplanationText(file, explanation);
    } catch (const std::exception& error) {
      const std::string message = error.what();
      answer =
          values.explain_json ? ExplanationErrorJson(file, message) : file + ": " + message + "\n";
      result = kExitCommandLine;
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
  }
  return result;
}

int RunChosenMode(TarnquillApp& application) {
  switch (CommandLine().mode) {
    case kFilterMode:
      return RunFilterMode(application);
    case kLearnMode:
      kel::logline("Filter") << "Learn mode.";
      return RunTrainingMode(application.GetTrainer(), true);
    case kUnlearnMode:
      kel::logline("Filter") << "Unlearn mode.";
      return RunTrainingMode(application.GetTrainer(), false);
    case kPurgeMode:
      kel::logline("Filter") << "Purge mode.";
      return PurgeDatabase(*application.GetTokenDatabase(), application.State().IsDatabaseOwner(),
                           kel::StandardInput(), std::cout);
    case kRouterTestMode:
      return RunRouterTestMode(application);
    case kExplainMode:
      return RunExplainMode(application);
    default:
      return kExitNormal;
  }
}

}  // namespace

int TarnquillApp::Execute(int argc, char** argv) {
  // The explain mode's answers are its standard output: the log goes to standard error.
  if (RequestsExplainMode(argc, argv)) kel::SetOutputDescriptor(STDERR_FILENO);
  if (RequestsVersion(argc, argv)) {
    // One line, name and version, for scripts that read it; nothing has started, so nothing is
    // shut down (and no "Shutdown." line follows). A line that is refused all the same says why.
    int ended = kExitCommandLine;
    ParseCommandLine(argc, argv, ended);
    std::cout.flush();
    throw kel::ExitProgramException("", kShutdownDone + ended);
  }
  PrintBanner();
  if (int ended = kExitCommandLine; !ParseCommandLine(argc, argv, ended)) return ended;
  RaiseDescriptorLimit();
  State().SetBaseDirectory(BaseDirectoryOf(argc > 0 ? argv[0] : nullptr));
  WarnOfAnotherWorkingDirectory(State().GetBaseDirectory());
  if (!MakeDataFolder(*this)) return kExitDataFiles;

  // An explanation runs beside a filter and takes none of its locks; it reads the token sets as
  // they were last saved.
  std::optional<DatabaseLock> lock;
  if (CommandLine().mode != kExplainMode) {
    lock.emplace(*this);
    if (!State().IsDatabaseOwner() && lock->Error() != 0) {
      kel::logline("Filter") << "Unable to lock the data folder " << State().GetBaseDirectory()
                             << "data/ (" << kDatabaseLockName
                             << ".lck): " << std::strerror(lock->Error());
      return kExitDataFiles;
    }
  }
  if (!State().IsDatabaseOwner() && CommandLine().mode == kFilterMode) {
    kel::logline("Filter") << "Cannot run two instances of Tarnquill on the same database.\n"
                           << "If you need to run multiple instances, do multiple installation\n"
                           << "in separate directories.\n";
    return kExitSecondInstance;
  }
  if (ClientMode) {
    ConnectToController();
    // A client keeps no lists database: its lists object only holds the controller's token white
    // lists, which every settings answer may replace and the tokeniser consults (in client mode
    // the list look-ups answer without a query).
    SetListDatabase(std::make_shared<ListDatabase>(nullptr, GetSettings()));
  }
  if (!OpenSettings(*this)) return kExitSettings;
  if (CommandLine().mode != kFilterMode) {
    cgp::LoadDomains();
    cgp::LoadRouter();
  }
  if (!ClientMode) {
    OpenTokenDatabase(*this);
    if (!OpenSqliteDatabase(*this)) return kExitDatabase;
    if (CommandLine().mode != kExplainMode) MakeDropFolders(*this);
  }
  kel::sock::Startup();
  return RunChosenMode(*this);
}
