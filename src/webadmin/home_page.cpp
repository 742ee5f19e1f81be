// The definitions' status on the home and upgrade pages.
#include "webadmin/home_page.h"

#include <cstdint>
#include <string>

#include "core/data_stores.h"
#include "core/page_options.h"
#include "core/settings_view.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "kel/datetime.h"
#include "tokens/token_database.h"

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
  // The definitions are failing only when the latest attempt is itself the recorded failure. For
  // example, lastAttempt 100 with lastFailure 100 is "failing", but lastAttempt 100 with
  // lastFailure 90 stays "current".
  const bool failing = status.lastAttempt != 0 && status.lastAttempt == status.lastFailure;
  const char* state = "current";
  // Checks run in a fixed order: "off" wins over everything, then "waiting", then "failing". A
  // disabled updater that last failed still shows "off".
  if (!enabled) {
    state = "off";
  } else if (status.lastAttempt == 0) {
    state = "waiting";
  } else if (failing) {
    state = "failing";
  }
  SetText(variables, "definitionstate", state);
  // A stored revision of "0" counts as no installed revision, the same as an empty one.
  SetText(variables, "definitionsrevision",
          revision.empty() || revision == "0" ? "none" : revision);
  if (status.lastSuccess != 0)
    SetText(variables, "definitionsfetched", TimeText(status.lastSuccess));
  // A failure's time and text stay on the page after later successes; only the state tells whether
  // the failure is still the latest attempt.
  if (status.lastFailure != 0) {
    SetText(variables, "definitionsfailed", TimeText(status.lastFailure));
    SetText(variables, "definitionsfailure", status.failure);
  }
  // The next check is shown only while an enabled updater is failing and has a positive time
  // scheduled.
  if (enabled && failing && next_check > 0)
    SetText(variables, "definitionsnext", TimeText(next_check));
}

void SetTrainingStatus(cgp::DataSet& variables, TokenDatabase* tokens) {
  if (tokens == nullptr) return;
  // The flag selects the set: false gives the good messages' count, true the spam count.
  const std::uint32_t good = tokens->GetMessageCount(false);
  const std::uint32_t spam = tokens->GetMessageCount(true);
  // "YES" as soon as either count is below kTrainedMessages, so a single untrained set is enough.
  SetText(variables, "untrained",
          good < kTrainedMessages || spam < kTrainedMessages ? "YES" : "NO");
  SetText(variables, "goodmessages", std::to_string(good));
  SetText(variables, "spammessages", std::to_string(spam));
  SetText(variables, "trainedmessages", std::to_string(kTrainedMessages));
}

kel::HTTP::Response& ViewHome(PageContext& context, const std::string& path,
                              kel::HTTP::Variables& variables, kel::HTTP::Response& response) {
  // Without request data nothing is set here, but the page is still rendered through
  // ViewWithDefinitionStatus.
  if (AdminRequestData* data = AdminRequestData::Of(response)) {
    SetTrainingStatus(data->pageVariables, context.Application().Stores().GetTokenDatabase());
    // A running filter keeps its last good settings while its file does not parse.
    const std::string refusal = context.Application().PublishedSettings().Values()->fileRefusal;
    if (!refusal.empty()) SetText(data->pageVariables, "settingsfilerefused", refusal);
  }
  return ViewWithDefinitionStatus(context, path, variables, response);
}

kel::HTTP::Response& ViewWithDefinitionStatus(PageContext& context, const std::string& path,
                                              kel::HTTP::Variables& variables,
                                              kel::HTTP::Response& response) {
  if (AdminRequestData* data = AdminRequestData::Of(response)) {
    const auto options = context.Application().PublishedSettings().Read<HomePageOptions>();
    SetDefinitionStatus(data->pageVariables,
                        context.Application().GetDefinitionUpdater().LastDefinitionUpdate(),
                        options.updateserverregex, options.serverregexversion,
                        context.Application().GetDefinitionUpdater().GetNextDefinitionCheck());
  }
  // The page renders whether or not the status variables could be set.
  return context.Answers().GuardRenderPage(path, variables, response);
}
