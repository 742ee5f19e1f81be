// Entry points into services of other subsystems (see services.h).
#include "app/services.h"

#include <memory>
#include <mutex>

#include "cgp/core_values.h"
#include "cluster/command_server.h"
#include "cluster/controller_client.h"
#include "cluster/controller_commands.h"
#include "core/command_line.h"
#include "core/exit_codes.h"
#include "core/service_options.h"
#include "core/tarnquill.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "learn/training.h"
#include "stats/statistics.h"
#include "tokens/token_database.h"

void LoadStatistics(Tarnquill& application) {
  kel::logline("Statistics") << "Starting Module";
  SStatistics::Instance().Load(application.State().GetBaseDirectory());
}

// The statistics object writes nothing before it was loaded, nor in client mode.
void SaveStatistics(UnsavedFiles* unsaved, bool last) {
  SStatistics& statistics = SStatistics::Instance();
  if (!statistics.Save(last) && statistics.IsLoaded() && !ClientMode && unsaved != nullptr)
    unsaved->push_back(statistics.Path());
}

void SaveTokenDatabase(Tarnquill& application, UnsavedFiles* unsaved) {
  TokenDatabase* tokens = application.GetTokenDatabase();
  if (tokens != nullptr && application.State().IsDatabaseOwner()) tokens->SaveLocked(unsaved);
}

void LogUnsaved(const UnsavedFiles& unsaved) {
  if (unsaved.empty()) return;
  std::string files;
  for (const std::string& file : unsaved) files += (files.empty() ? "" : ", ") + file;
  kel::logline("Filter") << "Not saved: " << files << " (see the lines above for why)";
}

void SaveTokenDatabaseIfDue(Tarnquill& application) {
  TokenDatabase* tokens = application.GetTokenDatabase();
  if (tokens != nullptr && application.State().IsDatabaseOwner()) tokens->SaveIfDue();
}

// StartHttpd and StopHttpd, the Web runner, are in web_runner.cpp.

namespace {

// The process's command server: made at most once, never destroyed (its sessions may still run
// while the process exits). Guarded by CommandServerMutex, taken alone.
std::mutex& CommandServerMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}
CommandServer*& TheCommandServer() {
  static CommandServer* server = nullptr;
  return server;
}

}  // namespace

void StopCommandServer() {
  std::lock_guard<std::mutex> lock(CommandServerMutex());
  if (TheCommandServer() != nullptr) TheCommandServer()->Stop();
}

ControllerContext ControllerContextOf(Tarnquill& application) {
  return ControllerContext{application.GetSettings(),    application.State(),
                           application.Stores(),         application.Actions(),
                           application.GetStatistics(),  application.GetScanner(),
                           application.GetTokenScorer(), application.GetForwardLearner()};
}

void StartCommandServer(Tarnquill& application, const std::string& database_file,
                        std::uint16_t port, std::uint16_t alternate_port) {
  std::lock_guard<std::mutex> lock(CommandServerMutex());
  if (TheCommandServer() != nullptr) return;  // a stopped server is not started again
  CommandServer::Options options;
  options.port = port;
  options.alternate_port = alternate_port;
  options.bind_address = application.GetSettings().Read<ServiceOptions>().pwdlistenaddress;
  options.secret = CommandLine().secret;
  options.before_session = [&application] { application.InitializeOnce(); };
  auto* server = new CommandServer();
  try {
    ControllerCommands::RegisterAll(*server, std::make_shared<ControllerCommands>(database_file),
                                    ControllerContextOf(application));
  } catch (const std::exception& error) {
    kel::logline("Command Server") << "Not started: " << error.what();
    delete server;
    return;
  }
  if (!server->Start(options)) {
    delete server;
    return;
  }
  TheCommandServer() = server;
}

// Connects and logs in to the controller; from then on the lower layers' client-mode questions
// (routing, main domain name, settings, envelope analysis, scores, learning, statistics) travel
// over the link. Throws ControllerException, which makes the run function retry.
void ConnectController() {
  Tarnquill& application = Tarnquill::Instance();
  ControllerClient::Install([&application] { return application.GetListDatabase(); });
  ControllerClient::Connect();
}

int RunTrainingMode(Trainer& trainer, bool learn) { return trainer.RunTraining(learn, false); }
