// Entry points into services of other subsystems (see services.h). The bodies that are empty
// belong to subsystems still to come; each comment names the call that replaces it.
#include "app/services.h"

#include "cluster/controller_client.h"
#include "core/exit_codes.h"
#include "core/tarnquill.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "scan/token_database.h"
#include "stats/statistics.h"

void LoadStatistics(Tarnquill& application) {
  kel::logline("Statistics") << "Starting Module";
  SStatistics::Instance().Load(application.GetBaseDirectory());
}

// The statistics object writes nothing before it was loaded, nor in client mode.
void SaveStatistics() { SStatistics::Instance().Save(); }

void SaveTokenDatabase(Tarnquill& application) {
  TokenDatabase* tokens = application.GetTokenDatabase();
  if (tokens != nullptr && application.IsDatabaseOwner()) tokens->SaveLocked();
}

void SaveTokenDatabaseIfDue(Tarnquill& application) {
  TokenDatabase* tokens = application.GetTokenDatabase();
  if (tokens != nullptr && application.IsDatabaseOwner()) tokens->SaveIfDue();
}

cgp::ExtFilter::Result ScanMessage(Tarnquill& application, unsigned int seq,
                                   const std::string& path) {
  return application.GuardedFilterMessage(static_cast<int>(seq), path);
}

// StartHttpd and StopHttpd, the Web runner, are in web_runner.cpp.

// CommandServer::Stop(); no command server is started before the cluster subsystem exists.
void StopCommandServer() {}

// CommandServer::Start(database_file, port, alternate_port) once the cluster's command server
// exists; until then no port is opened.
void StartCommandServer(const std::string& /*database_file*/, std::uint16_t /*port*/,
                        std::uint16_t /*alternate_port*/) {}

// Connects and logs in to the controller; the client then answers the mail-server integration's
// questions (routing, main domain name) too. Throws ControllerException, which makes the run
// function retry.
void ConnectController() {
  ControllerClient::Install();
  ControllerClient::Connect();
}

int RunTrainingMode(Tarnquill& application, bool learn) {
  return application.RunTraining(learn, false);
}
