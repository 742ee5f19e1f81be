// The advanced scoring page's apply: 74 settings from the form, then the outbound monitor and
// the settings file.
#include "webadmin/advanced_page.h"

#include "core/settings.h"
#include "core/tarnquill.h"
#include "stats/statistics.h"
#include "webadmin/page_fields.h"

namespace {

constexpr auto kCheckbox = AdvancedField::kCheckbox;
constexpr auto kText = AdvancedField::kText;
constexpr auto kChoice = AdvancedField::kChoice;
constexpr auto kList = AdvancedField::kList;

}  // namespace

const AdvancedKey kAdvancedKeys[kAdvancedKeyCount] = {
    {"m_fromcheckenabled", kCheckbox, nullptr},
    {"m_fromnomatchadd", kChoice, "scores"},
    {"m_tocccheckenabled", kCheckbox, nullptr},
    {"m_toccnomatchadd", kChoice, "scores"},
    {"m_goodimportance", kChoice, "importances"},
    {"m_historydays", kText, nullptr},
    {"m_htmlcommentcountenabled", kCheckbox, nullptr},
    {"m_htmlcommentscountmax", kText, nullptr},
    {"m_htmlcommentcountadd", kChoice, "scores"},
    {"m_interestingthresholdenabled", kCheckbox, nullptr},
    {"m_interestingthreshold", kChoice, "interests"},
    {"m_interestingcount", kText, nullptr},
    {"m_multipleweightenabled", kCheckbox, nullptr},
    {"m_newwordscountenabled", kCheckbox, nullptr},
    {"m_newwordsminimum", kText, nullptr},
    {"m_newwordsminratio", kChoice, "ratios"},
    {"m_newwordsadd", kChoice, "scores"},
    {"m_trustedsourcesub", kChoice, "scores"},
    {"m_authenticatedsourcesub", kChoice, "scores"},
    {"m_scannedsourcesub", kChoice, "scores"},
    {"m_localsourcesub", kChoice, "scores"},
    {"m_pipeistrustable", kCheckbox, nullptr},
    {"m_contextualtokentagsenabled", kCheckbox, nullptr},
    {"m_onlyallowhightocctokens", kCheckbox, nullptr},
    {"m_keeptokencase", kCheckbox, nullptr},
    {"m_polymorphictokensenabled", kCheckbox, nullptr},
    {"m_doublecheckwithoutaccents", kCheckbox, nullptr},
    {"m_veryshortemail", kText, nullptr},
    {"m_veryshortemailspamext", kList, nullptr},
    {"m_veryshortemailadd", kChoice, "scores"},
    {"m_newwordinitialscore", kChoice, "scores"},
    {"m_letterdigitmixedadd", kChoice, "scores"},
    {"m_vowelsorconsonantsonlyadd", kChoice, "scores"},
    {"m_verylongtoken", kText, nullptr},
    {"m_verylongtokenadd", kChoice, "scores"},
    {"m_confidenceonrareenabled", kCheckbox, nullptr},
    {"m_newwordconfidenceonrare", kChoice, "scores"},
    {"m_messageidenabled", kCheckbox, nullptr},
    {"m_checkmorethanreturnpath", kCheckbox, nullptr},
    {"m_pgptweak", kCheckbox, nullptr},
    {"m_pgpsub", kChoice, "scores"},
    {"m_longtokensequencesenabled", kCheckbox, nullptr},
    {"m_longtokensequencesmax", kText, nullptr},
    {"m_longtokensequencesadd", kChoice, "scores"},
    {"m_savefulltokens", kCheckbox, nullptr},
    {"m_invisibilitydetection", kCheckbox, nullptr},
    {"m_invisibilityadd", kChoice, "scores"},
    {"m_inlinejisenabled", kCheckbox, nullptr},
    {"m_inlinejisadd", kChoice, "scores"},
    {"m_checkabusivelinkedimages", kCheckbox, nullptr},
    {"m_abusivelinkedimagesadd", kChoice, "scores"},
    {"m_experimentalfeaturesenabled", kCheckbox, nullptr},
    {"m_singlelettertokenscountenabled", kCheckbox, nullptr},
    {"m_singlelettertokensratio", kChoice, "lowratios"},
    {"m_singlelettertokensadd", kChoice, "scores"},
    {"m_singleletterseqenabled", kCheckbox, nullptr},
    {"m_singlelettersequencemax", kText, nullptr},
    {"m_singlelettersequenceadd", kChoice, "scores"},
    {"m_attachmentspam", kCheckbox, nullptr},
    {"m_attachmentspamadd", kChoice, "scores"},
    {"m_checkmessagedate", kCheckbox, nullptr},
    {"m_messagedateadd", kChoice, "scores"},
    {"m_checkheaderpattern", kCheckbox, nullptr},
    {"m_headerpatternadd", kChoice, "scores"},
    {"m_scanoutbound", kCheckbox, nullptr},
    {"m_scanalsolocaloutbound", kCheckbox, nullptr},
    {"m_scanonlyrealoutbound", kCheckbox, nullptr},
    {"m_monitoraverage", kCheckbox, nullptr},
    {"m_monitormultiplerecipient", kCheckbox, nullptr},
    {"m_monitorspamlevel", kChoice, "scores"},
    {"m_monitoraveragelevel", kChoice, "scores"},
    {"m_monitorspamnumber", kText, nullptr},
    {"m_monitorperiod", kText, nullptr},
    {"m_monitoraveragenumber", kText, nullptr},
};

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
  std::vector<CheckedField> checked;
  std::vector<PageField> choices;
  for (const AdvancedKey& entry : kAdvancedKeys) {
    if (entry.kind == AdvancedField::kText) checked.push_back({entry.key, ValueRule::kCount});
    if (entry.kind == AdvancedField::kChoice)
      choices.push_back({entry.key, FieldKind::kChoice, entry.list});
  }
  std::vector<std::string> refused = RefusedFields(checked, variables);
  for (std::string& key : RefusedChoices(server, choices, variables)) refused.push_back(key);
  if (!refused.empty()) {
    server.RedirectWithMessage(result, data, path, false, RefusedMessage(server, path, refused));
    return result;
  }
  KeepAbsentFields(server, checked, variables);
  // Every other field is stored as its kind reads it, an absent one too.
  for (const AdvancedKey& entry : kAdvancedKeys) {
    switch (entry.kind) {
      case AdvancedField::kCheckbox:
        server.SetSettingFromCheckbox(entry.key, variables);
        break;
      case AdvancedField::kText:
        server.SetSettingFromField(entry.key, variables);
        break;
      case AdvancedField::kChoice:
        server.SetSettingFromChoice(entry.key, entry.list, variables);
        break;
      case AdvancedField::kList:
        server.SetListSettingFromField(entry.key, variables);
        break;
    }
  }
  // The monitor counts afresh with whatever thresholds now hold, changed or not.
  server.Application().GetStatistics().ResetOutboundMonitor();
  // Saved for reapplication: the next change check applies the file, which remakes the records
  // the scanner reads.
  const bool saved = server.Application().GetSettings().Save(true);
  server.RedirectWithMessage(result, data, path, saved, saved ? "Saved" : "NotSaved");
  return result;
}
