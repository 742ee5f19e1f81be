// The advanced scoring page's apply: its settings from the form, then the outbound monitor and
// the settings file.
#include "webadmin/advanced_page.h"

#include <vector>

#include "core/commit_mode.h"
#include "core/settings_edit.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "stats/statistics.h"
#include "webadmin/page_fields.h"

using kel::HTTP::HasVar;

namespace {

constexpr char kPage[] = "advanced";

}  // namespace

AdminRedirect ApplyAdvanced(PageContext& context, const std::string& path,
                            kel::HTTP::Variables& variables, AdminRequestData& data) {
  AdminRedirect result;
  if (!HasVar("apply", variables)) {
    context.Answers().RedirectWithMessage(result, data, path, false, "InvalidRequest");
    return result;
  }
  // The number fields are counts and the choices indexes of their lists: checked before
  // anything is stored.
  const std::vector<FieldRefusal> refused = RefusedPageFields(context, kPage, variables);
  if (!refused.empty()) {
    context.Answers().RedirectWithMessage(result, data, path, false,
                                          RefusedMessage(context, path, refused));
    return result;
  }
  // Every other field is stored as its kind reads it, an absent one too.
  SettingsEdit edit = FormEdit(context, variables);
  StorePageFields(context, edit, kPage, variables);
  // The monitor counts afresh with whatever thresholds now hold, changed or not.
  context.Application().GetStatistics().ResetOutboundMonitor();
  // Saved for reapplication: the next change check applies the file, which remakes the records
  // the scanner reads.
  const bool saved = context.Application().CommitSettings(edit, CommitMode::kApply);
  context.Answers().RedirectWithMessage(result, data, path, saved, saved ? "Saved" : "NotSaved");
  return result;
}
