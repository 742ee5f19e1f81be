// Entry points into services of other subsystems (see services.h). The bodies that are empty
// belong to subsystems still to come; each comment names the call that replaces it.
#include "app/services.h"

#include "core/tarnquill.h"
#include "kel/log.h"

// SStatistics::Instance().Load(base directory), logged as "Starting Module" (Statistics).
void LoadStatistics(Tarnquill& /*application*/) {}

// SStatistics::Instance().Save(); the statistics object does nothing before it was loaded.
void SaveStatistics() {}

// GetTokenDatabase()->SaveLocked() when the token database exists.
void SaveTokenDatabase(Tarnquill& /*application*/) {}

// When this process is the database owner and the token database's next-save time has passed:
// GetTokenDatabase()->SaveLocked().
void SaveTokenDatabaseIfDue(Tarnquill& /*application*/) {}

// application.GuardedFilterMessage(result, seq, path). Until the scan exists the message is let
// through unchanged, as every internal failure of a scan does, and the log says it was not
// scanned.
cgp::ExtFilter::Result ScanMessage(Tarnquill& /*application*/, unsigned int seq,
                                   const std::string& /*path*/) {
  kel::logline(seq) << "Message scan not available, message accepted unscanned";
  return cgp::ExtFilter::Result(cgp::ExtFilter::kAccept);
}

// StartHttpd and StopHttpd, the Web runner, are in web_runner.cpp.

// CommandServer::Stop(); no command server is started before the cluster subsystem exists.
void StopCommandServer() {}
