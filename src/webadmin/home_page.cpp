// The definitions' status on the home and upgrade pages.
#include "webadmin/home_page.h"

#include <string>

#include "core/page_options.h"
#include "core/settings.h"
#include "kel/datetime.h"

namespace {

std::string TimeText(std::int64_t seconds) {
  return kel::DateTime(seconds).Format("YYYY-MM-DD hh:mm:ss") + " UTC";
}

void SetText(cgp::DataSet& variables, const char* name, const std::string& text) {
  variables->dictionary[name] = cgp::DataSet(text);
}

}  // namespace

void SetDefinitionStatus(cgp::DataSet& variables, const DefinitionUpdateStatus& status,
                         bool enabled, const std::string& revision, std::int64_t next_check) {
  const bool failing = status.lastAttempt != 0 && status.lastAttempt == status.lastFailure;
  const char* state = "current";
  if (!enabled) {
    state = "off";
  } else if (status.lastAttempt == 0) {
    state = "waiting";
  } else if (failing) {
    state = "failing";
  }
  SetText(variables, "definitionstate", state);
  SetText(variables, "definitionsrevision",
          revision.empty() || revision == "0" ? "none" : revision);
  if (status.lastSuccess != 0)
    SetText(variables, "definitionsfetched", TimeText(status.lastSuccess));
  if (status.lastFailure != 0) {
    SetText(variables, "definitionsfailed", TimeText(status.lastFailure));
    SetText(variables, "definitionsfailure", status.failure);
  }
  if (enabled && failing && next_check > 0)
    SetText(variables, "definitionsnext", TimeText(next_check));
}

kel::HTTP::Response& ViewWithDefinitionStatus(TarnquillHttpd& server, const std::string& path,
                                              TarnquillHttpd::Variables& variables,
                                              kel::HTTP::Response& response) {
  if (TarnquillHttpd::TQUserData* data = TarnquillHttpd::UserDataOf(response)) {
    const auto options = server.GetSettings().Read<HomePageOptions>();
    SetDefinitionStatus(data->pageVariables, server.GetDefinitionUpdater().LastDefinitionUpdate(),
                        options.updateserverregex, options.serverregexversion,
                        server.GetDefinitionUpdater().GetNextDefinitionCheck());
  }
  return server.GuardRenderPage(path, variables, response);
}
