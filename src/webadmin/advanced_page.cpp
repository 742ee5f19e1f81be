// The advanced scoring page's apply: its settings from the form, then the outbound monitor and
// the settings file.
#include "webadmin/advanced_page.h"

#include <vector>

#include "core/settings.h"
#include "stats/statistics.h"
#include "webadmin/page_fields.h"

namespace {

constexpr char kPage[] = "advanced";

}  // namespace

TarnquillHttpd::Redirect ApplyAdvanced(TarnquillHttpd& server, const std::string& path,
                                       TarnquillHttpd::Variables& variables,
                                       TarnquillHttpd::TQUserData& data) {
  TarnquillHttpd::Redirect result;
  if (!TarnquillHttpd::HasVar("apply", variables)) {
    server.RedirectWithMessage(result, data, path, false, "InvalidRequest");
    return result;
  }
  // The number fields are counts and the choices indexes of their lists: checked before
  // anything is stored.
  const std::vector<FieldRefusal> refused = RefusedPageFields(server, kPage, variables);
  if (!refused.empty()) {
    server.RedirectWithMessage(result, data, path, false, RefusedMessage(server, path, refused));
    return result;
  }
  // Every other field is stored as its kind reads it, an absent one too.
  StorePageFields(server, kPage, variables);
  // The monitor counts afresh with whatever thresholds now hold, changed or not.
  server.GetStatistics().ResetOutboundMonitor();
  // Saved for reapplication: the next change check applies the file, which remakes the records
  // the scanner reads.
  const bool saved = server.GetSettings().Save(true);
  server.RedirectWithMessage(result, data, path, saved, saved ? "Saved" : "NotSaved");
  return result;
}
