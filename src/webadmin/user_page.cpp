// The page "user" (see user_page.h).
#include "webadmin/user_page.h"

#include <utility>

#include "cgp/address.h"
#include "cgp/shared_cli.h"
#include "core/data_stores.h"
#include "core/page_options.h"
#include "core/settings_snapshot.h"
#include "core/settings_view.h"
#include "core/update_service.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/wssp.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "store/list_database.h"
#include "store/sqlite3x.h"
#include "webadmin/owner_lists.h"
#include "webadmin/page_fields.h"

using kel::HTTP::GetVar;
using kel::HTTP::HasVar;

namespace {

using Variables = kel::HTTP::Variables;
using Redirect = AdminRedirect;

// The option flags of the page: form field and template key, and the bit of the flag word.
constexpr std::pair<const char*, int> kUserFlags[] = {
    {"whitelistdrop", ListDatabase::whitelistdrop},
    {"whitelistsent", ListDatabase::whitelistsent},
    {"blacklistdrop", ListDatabase::blacklistdrop},
    {"ruledisabled", ListDatabase::ruledisabled},
};

// Every user of a domain falls back to the domain's whitelistdrop, whitelistsent and
// blacklistdrop; the other bits (ruledisabled among them) stay.
constexpr char kResetDefaults[] =
    "UPDATE entities_flags SET flags=(flags & ?) WHERE id IN (SELECT id FROM entities WHERE "
    "user!='' AND domain=?)";
constexpr int kResetMask =
    ~(ListDatabase::whitelistdrop | ListDatabase::whitelistsent | ListDatabase::blacklistdrop);

// The owner's flags in the lists (null: none open yet), else the settings' default.
int ReadFlags(ListDatabase* lists, const SettingsSnapshot& settings, const cgp::Address& owner) {
  return lists != nullptr ? lists->GetFlags(owner) : settings.userFlags.Flags();
}

// The page with the owner it was posted for: "listowner" and "embed" as posted, each encoded for
// the query so that no posted text can change the redirect's target or its header.
std::string OwnerTarget(const std::string& page, const Variables& variables) {
  std::string query;
  for (const char* name : {"listowner", "embed"}) {
    if (!HasVar(name, variables)) continue;
    query +=
        (query.empty() ? "?" : "&") + std::string(name) + "=" + UrlEncode(GetVar(name, variables));
  }
  return page + query;
}

Redirect Answer(PageContext& context, AdminRequestData& data, const std::string& target,
                bool success, const std::string& key) {
  Redirect result;
  context.Answers().RedirectWithMessage(result, data, target, success, key);
  return result;
}

// The account goes into CLI command lines unquoted: one word of printable text without quotes,
// so that a posted owner can never add words to a command or begin a quoted string.
bool IsCommandWord(const std::string& account) {
  for (const char c : account) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F || c == '"') return false;
  }
  return !account.empty();
}

// The bypass rule and the junk mailbox of the account for the new ruledisabled value. Throws
// kel::Exception when reading or writing the rules fails; the junk mailbox's own failures are
// ignored.
void SwitchBypassRule(const SettingsView& settings, SharedCLI& cli, const std::string& account,
                      bool disabled) {
  if (!IsCommandWord(account)) throw kel::Exception("Account name not usable in a CLI command");
  cgp::DataSet rules = cli.GetAccountRules(account);
  if (rules.IsNull() || rules->type != cgp::DataSet::ARRAY)
    rules = cgp::DataSet(cgp::DataSet::ARRAY);
  RemoveBypassRule(rules);

  const auto options = settings.Read<JunkMailboxOptions>();
  const bool create = !options.user_neverevercreatethejunkmailbox;
  const std::string& junk = options.w_junkmbxname;
  const bool lock = create && options.w_lockmailbox;
  if (disabled) {
    rules->array.push_back(BypassRule());
  } else if (create) {
    try {
      cli.CreateMailbox(account, junk, "");
      cli.MergeAccountSubscription(account, cgp::DataSet(junk));
    } catch (const kel::Exception&) {
      // Most often the mailbox exists already; the subscription is then left as it is.
    }
  }
  cli.SetAccountRules(account, rules);
  if (create) {
    cgp::DataSet info(cgp::DataSet::DICTIONARY);
    info->dictionary["Lock"] = cgp::DataSet(lock && !disabled ? "YES" : "Default");
    try {
      cli.UpdateMailboxInfo(account, junk, info);
    } catch (const kel::Exception&) {
    }
  }
}

}  // namespace

cgp::DataSet BypassRule() {
  cgp::DataSet action(cgp::DataSet::ARRAY);
  action->array.push_back(cgp::DataSet("Stop Processing"));
  cgp::DataSet actions(cgp::DataSet::ARRAY);
  actions->array.push_back(action);
  cgp::DataSet rule(cgp::DataSet::ARRAY);
  rule->array.push_back(cgp::DataSet("1"));
  rule->array.push_back(cgp::DataSet(kBypassRuleName));
  rule->array.push_back(cgp::DataSet(cgp::DataSet::ARRAY));
  rule->array.push_back(actions);
  return rule;
}

bool RemoveBypassRule(cgp::DataSet& rules) {
  if (rules.IsNull() || rules->type != cgp::DataSet::ARRAY) return false;
  auto& array = rules->array;
  for (auto rule = array.begin(); rule != array.end(); ++rule) {
    if (rule->IsNull() || (*rule)->type != cgp::DataSet::ARRAY || (*rule)->array.size() < 2)
      continue;
    const cgp::DataSet& name = (*rule)->array[1];
    if (!name.IsNull() && name->type == cgp::DataSet::STRING && name->text == kBypassRuleName) {
      array.erase(rule);
      return true;
    }
  }
  return false;
}

kel::HTTP::Response& ViewUser(PageContext& context, const std::string&, Variables& variables,
                              kel::HTTP::Response& response) {
  AdminRequestData* data = AdminRequestData::Of(response);
  if (data == nullptr || data->session->account.empty())
    return response << kel::HTTP::Code(307) << "/login";
  cgp::Address owner;
  std::string key;
  const std::shared_ptr<const SettingsSnapshot> settings = context.Application().AppliedSnapshot();
  const int kind =
      data->session->ResolveListOwner(*settings, GetVar("listowner", variables), owner, key);
  if (kind == kListOwnerRefused) return context.Answers().WriteRefusal(key, variables, response);

  const int flags = ReadFlags(context.Application().Stores().GetListDatabase(), *settings, owner);
  cgp::DataSet user(cgp::DataSet::DICTIONARY);
  for (const auto& [name, bit] : kUserFlags)
    user->dictionary[name] = cgp::DataSet((flags & bit) != 0);
  auto& pageVariables = data->pageVariables->dictionary;
  pageVariables["user"] = user;
  pageVariables["listowner"] = cgp::DataSet(kind == kListOwnerUser ? owner.user + "@" + owner.domain
                                            : kind == kListOwnerDomain ? owner.domain
                                                                       : std::string());
  if (HasVar("embed", variables)) {
    pageVariables["embed"] = cgp::DataSet(kel::FromString<int>(GetVar("embed", variables)));
  }
  if (kind >= kListOwnerUser) pageVariables["listowneruser"] = cgp::DataSet("YES");
  if (kind >= kListOwnerDomain) pageVariables["listownerdomain"] = cgp::DataSet("YES");
  if (kind == kListOwnerServer) pageVariables["listownerserver"] = cgp::DataSet("YES");
  return GuardViewOwnerLists(context, "user", variables, response);
}

AdminRedirect ApplyUser(PageContext& context, const std::string& path, Variables& variables,
                        AdminRequestData& data) {
  const std::string& page = path;
  const std::string ownerPage = OwnerTarget(page, variables);
  cgp::Address owner;
  std::string key;
  const std::shared_ptr<const SettingsSnapshot> settings = context.Application().AppliedSnapshot();
  const int kind =
      data.session->ResolveListOwner(*settings, GetVar("listowner", variables), owner, key);
  if (kind == kListOwnerRefused) return Answer(context, data, ownerPage, false, key);

  if (HasVar("resetdefaults", variables)) {
    if (data.session->level <= kLevelUser)
      return Answer(context, data, page, false, "AccessDenied");
    if (!IsConfirmed("resetdefaultssure", variables))
      return Answer(context, data, page, false, "ConfirmSure");
    // The domain is the resolved owner's, in lower case as owners are stored, never the
    // posted text.
    try {
      const std::unique_ptr<sqlite3x::sqlite3_connection> connection = OpenOwnConnection(context);
      sqlite3x::sqlite3_command reset(*connection, kResetDefaults);
      reset.bind(1, kResetMask);
      reset.bind(2, kel::ToLowerCopy(owner.domain));
      reset.run();
    } catch (const sqlite3x::database_error& error) {
      return Answer(context, data, page, false,
                    context.Answers().GetString("Error", "errors") +
                        ": Unable to update the database - " + WSSPPage::EscapeHTML(error.what()));
    }
  }

  bool cleared = false;
  if (HasVar("clearwhitelist", variables) || HasVar("clearblacklist", variables)) {
    if (!ClearIsConfirmed(variables)) return Answer(context, data, page, false, "ConfirmSure");
    std::string message;
    if (!ClearOwnerList(context.Application(), variables, data, message))
      return Answer(context, data, page, false, message);
    cleared = true;
  }
  if (!HasVar("apply", variables) && !HasVar("resetdefaults", variables) && !cleared)
    return Answer(context, data, ownerPage, false, "InvalidRequest");
  if (data.session->account.empty())
    return Answer(context, data, "/login", false, "InvalidRequest");

  const bool wasDisabled =
      (ReadFlags(context.Application().Stores().GetListDatabase(), *settings, owner) &
       ListDatabase::ruledisabled) != 0;
  int flags = 0;
  for (const auto& [name, bit] : kUserFlags) {
    if (kel::FromString<int>(GetVar(name, variables)) != 0) flags |= bit;
  }
  if (ListDatabase* lists = context.Application().Stores().GetListDatabase())
    lists->SetFlags(owner, flags);

  std::string message;
  if (!UpdateOwnerLists(context.Application(), variables, data, message))
    return Answer(context, data, ownerPage, false, message);

  const bool disabled = (flags & ListDatabase::ruledisabled) != 0;
  if (disabled != wasDisabled) {
    const std::string account = owner.user + "@" + owner.domain;
    bool switched = true;
    // The mail server may hold its answer; nothing but this page waits for it.
    try {
      SwitchBypassRule(context.Application().PublishedSettings(), context.Application().CLI(),
                       account, disabled);
    } catch (const kel::Exception& error) {
      kel::logline("Httpd") << "Bypass rule of " << account << " not changed: " << error.what();
      switched = false;
    }
    if (!switched) return Answer(context, data, ownerPage, false, "UserCliErr");
  }
  return Answer(context, data, ownerPage, true, "Saved");
}
