// The filter and learning pages: the local domains for their forms, the stored forms and the
// warnings about entries the filter cannot use.
#include "webadmin/filter_pages.h"

#include <optional>
#include <set>
#include <vector>

#include "cgp/address.h"
#include "cgp/cli.h"
#include "cgp/domain_helpers.h"
#include "cgp/serverfiles.h"
#include "cgp/shared_cli.h"
#include "core/commit_mode.h"
#include "core/setting_records.h"
#include "core/settings_edit.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/wssp.h"
#include "kel/exception.h"
#include "webadmin/page_fields.h"

using kel::HTTP::HasVar;

namespace {

using Variables = kel::HTTP::Variables;
using Redirect = AdminRedirect;

constexpr char kNotNonMailForm[] = " can't be considered as a non-mail account";
constexpr char kNotVerified[] = " can't be verified as a non-mail account";
constexpr char kCLIWarning[] = "CLI not available, non-mail accounts can't be verified as such";

bool HasAt(const std::string& entry) { return entry.find('@') != std::string::npos; }

// As the filter's own lists decide: a server whose main domain is unknown cannot say what is
// local, and then every entry counts as local.
bool IsLocal(const std::string& domain) {
  return GetMainDomainName().empty() || cgp::IsLocalDomain(domain);
}

// An entry of the scanned or accept-learn list is an account when it holds "@", else a domain,
// as the filter reads the list; either way its domain must be one of the server's.
bool IsLocalEntry(const std::string& entry) {
  return IsLocal(HasAt(entry) ? cgp::SplitAddress(entry).domain : entry);
}

// An account name that can go into a CLI command as one word.
bool IsPlainAccount(const std::string& account) {
  for (unsigned char c : account)
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\\') return false;
  return true;
}

void WarnForeignEntries(const std::set<std::string>& entries, PageWarnings& warnings,
                        PageContext& context) {
  for (const std::string& entry : entries) {
    if (!IsLocalEntry(entry))
      warnings.Add(WSSPPage::EscapeHTML(entry) + " " +
                   context.Answers().GetString("InvAccount", "errors"));
  }
}

// Non-mail accounts must be local accounts without mail access; the server is asked for each.
void WarnNonMailAccounts(PageWarnings& warnings, PageContext& context,
                         const std::set<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (!HasAt(entry) || !IsLocal(cgp::SplitAddress(entry).domain))
      warnings.Add(WSSPPage::EscapeHTML(entry) + kNotNonMailForm);
  }
  // The server is asked once for each entry and may hold its answers: nothing waits for them but
  // this page.
  for (const std::string& entry : entries) {
    const cgp::Address address = cgp::SplitAddress(entry);
    const std::string account = address.user + "@" + address.domain;
    if (!IsPlainAccount(account)) {
      warnings.Add(WSSPPage::EscapeHTML(entry) + kNotVerified);
      continue;
    }
    try {
      if (HasMailAccess(context.Application().CLI().GetAccountEffectiveSettings(account)))
        warnings.Add(WSSPPage::EscapeHTML(entry) + kNotVerified);
    } catch (const cgp::CLIException&) {
      // The server refused this one account (unknown, say); it answers for the others.
      warnings.Add(WSSPPage::EscapeHTML(entry) + kNotVerified);
    } catch (const kel::Exception&) {
      warnings.Add(kCLIWarning);
      return;
    }
  }
}

// Saves with reapplication (the filter loads the file again and rebuilds its lists) and answers
// "Saved" with the warnings; a save that fails is reported.
Redirect SaveAndAnswer(PageContext& context, const SettingsEdit& edit, const std::string& page,
                       AdminRequestData& data, const PageWarnings& warnings) {
  Redirect result;
  if (!context.Application().CommitSettings(edit, CommitMode::kApply)) {
    context.Answers().RedirectWithMessage(result, data, page, false, "NotSaved");
    return result;
  }
  context.Answers().RedirectWithMessage(
      result, data, page, true, context.Answers().GetString("Saved", "messages") + warnings.Text());
  return result;
}

Redirect InvalidRequest(PageContext& context, const std::string& page, AdminRequestData& data) {
  Redirect result;
  context.Answers().RedirectWithMessage(result, data, page, false, "InvalidRequest");
  return result;
}

// The form's fields checked, then set into the edit when none was refused; the refusal otherwise.
std::optional<Redirect> StoreOrRefuse(PageContext& context, SettingsEdit& edit,
                                      const std::string& page, const Variables& variables,
                                      AdminRequestData& data) {
  const std::vector<FieldRefusal> refused = RefusedPageFields(context, page, variables);
  if (!refused.empty()) {
    Redirect result;
    context.Answers().RedirectWithMessage(result, data, page, false,
                                          RefusedMessage(context, page, refused));
    return result;
  }
  StorePageFields(context, edit, page, variables);
  return std::nullopt;
}

}  // namespace

kel::HTTP::Response& ViewFilter(PageContext& context, const std::string& path, Variables& variables,
                                kel::HTTP::Response& response) {
  if (AdminRequestData* data = AdminRequestData::Of(response)) {
    cgp::DataSet domains(cgp::DataSet::ARRAY);
    data->pageVariables->dictionary["domains"] = domains;
    ListLocalDomains(domains);
  }
  return context.Answers().GuardRenderPage(path, variables, response);
}

Redirect ApplyFilter(PageContext& context, const std::string&, Variables& variables,
                     AdminRequestData& data) {
  constexpr char kPage[] = "filter";
  if (!HasVar("apply", variables)) return InvalidRequest(context, kPage, data);
  SettingsEdit edit = FormEdit(context, variables);
  if (auto refusal = StoreOrRefuse(context, edit, kPage, variables, data)) return *refusal;
  PageWarnings warnings(context);
  const auto lists = edit.Read<FilteredListOptions>();
  WarnForeignEntries(lists.filter_scan, warnings, context);
  WarnNonMailAccounts(warnings, context, lists.filter_nonmail);
  return SaveAndAnswer(context, edit, kPage, data, warnings);
}

Redirect ApplyLearn(PageContext& context, const std::string&, Variables& variables,
                    AdminRequestData& data) {
  constexpr char kPage[] = "learn";
  if (!HasVar("apply", variables)) return InvalidRequest(context, kPage, data);
  // The prefix becomes the left part of the learning addresses: its row's rule checks it.
  SettingsEdit edit = FormEdit(context, variables);
  if (auto refusal = StoreOrRefuse(context, edit, kPage, variables, data)) return *refusal;
  PageWarnings warnings(context);
  WarnForeignEntries(edit.Read<FilteredListOptions>().learn_accept, warnings, context);
  return SaveAndAnswer(context, edit, kPage, data, warnings);
}
