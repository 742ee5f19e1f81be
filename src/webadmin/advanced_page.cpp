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

TarnquillHttpd::Redirect ApplyAdvanced(PageContext& context, const std::string& path,
                                       TarnquillHttpd::Variables& variables,
                                       TarnquillHttpd::TQUserData& data) {
  TarnquillHttpd::Redirect result;
  if (!TarnquillHttpd::HasVar("apply", variables)) {
    context.RedirectWithMessage(result, data, path, false, "InvalidRequest");
    return result;
  }
  // The number fields are counts and the choices indexes of their lists: checked before
  // anything is stored.
  const std::vector<FieldRefusal> refused = RefusedPageFields(context, kPage, variables);
  if (!refused.empty()) {
    context.RedirectWithMessage(result, data, path, false, RefusedMessage(context, path, refused));
    return result;
  }
  // Every other field is stored as its kind reads it, an absent one too.
  StorePageFields(context, kPage, variables);
  // The monitor counts afresh with whatever thresholds now hold, changed or not.
  context.GetStatistics().ResetOutboundMonitor();
  // Saved for reapplication: the next change check applies the file, which remakes the records
  // the scanner reads.
  const bool saved = context.GetSettings().Save(true);
  context.RedirectWithMessage(result, data, path, saved, saved ? "Saved" : "NotSaved");
  return result;
}
