// The page "user" (see user_page.h).
#include "webadmin/user_page.h"

#include <utility>

#include "cgp/address.h"
#include "cgp/shared_cli.h"
#include "core/data_stores.h"
#include "core/page_options.h"
#include "core/settings.h"
#include "core/update_service.h"
#include "httpd/wssp.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "store/list_database.h"
#include "store/sqlite3x.h"
#include "webadmin/owner_lists.h"
#include "webadmin/page_fields.h"

namespace {

using Variables = TarnquillHttpd::Variables;
using Redirect = TarnquillHttpd::Redirect;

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
int ReadFlags(ListDatabase* lists, const Settings& settings, const cgp::Address& owner) {
  return lists != nullptr ? lists->GetFlags(owner) : settings.Snapshot()->userFlags.Flags();
}

// The page with the owner it was posted for: "listowner" and "embed" as posted, each encoded for
// the query so that no posted text can change the redirect's target or its header.
std::string OwnerTarget(const std::string& page, const Variables& variables) {
  std::string query;
  for (const char* name : {"listowner", "embed"}) {
    if (!TarnquillHttpd::HasVar(name, variables)) continue;
    query += (query.empty() ? "?" : "&") + std::string(name) + "=" +
             UrlEncode(TarnquillHttpd::GetVar(name, variables));
  }
  return page + query;
}

Redirect Answer(PageContext& context, TarnquillHttpd::TQUserData& data, const std::string& target,
                bool success, const std::string& key) {
  Redirect result;
  context.RedirectWithMessage(result, data, target, success, key);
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
void SwitchBypassRule(const Settings& settings, SharedCLI& cli, const std::string& account,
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
  TarnquillHttpd::TQUserData* data = TarnquillHttpd::UserDataOf(response);
  if (data == nullptr || data->session->account.empty())
    return response << TarnquillHttpd::Code(307) << "/login";
  cgp::Address owner;
  std::string key;
  Settings& settings = context.GetSettings();
  const int kind = data->session->ResolveListOwner(
      settings, TarnquillHttpd::GetVar("listowner", variables), owner, key);
  if (kind == kListOwnerRefused) return context.WriteRefusal(key, variables, response);

  const int flags = ReadFlags(context.Stores().GetListDatabase(), settings, owner);
  cgp::DataSet user(cgp::DataSet::DICTIONARY);
  for (const auto& [name, bit] : kUserFlags)
    user->dictionary[name] = cgp::DataSet((flags & bit) != 0);
  auto& pageVariables = data->pageVariables->dictionary;
  pageVariables["user"] = user;
  pageVariables["listowner"] = cgp::DataSet(kind == kListOwnerUser ? owner.user + "@" + owner.domain
                                            : kind == kListOwnerDomain ? owner.domain
                                                                       : std::string());
  if (TarnquillHttpd::HasVar("embed", variables)) {
    pageVariables["embed"] =
        cgp::DataSet(kel::FromString<int>(TarnquillHttpd::GetVar("embed", variables)));
  }
  if (kind >= kListOwnerUser) pageVariables["listowneruser"] = cgp::DataSet("YES");
  if (kind >= kListOwnerDomain) pageVariables["listownerdomain"] = cgp::DataSet("YES");
  if (kind == kListOwnerServer) pageVariables["listownerserver"] = cgp::DataSet("YES");
  return GuardViewOwnerLists(context, "user", variables, response);
}

TarnquillHttpd::Redirect ApplyUser(PageContext& context, const std::string& path,
                                   Variables& variables, TarnquillHttpd::TQUserData& data) {
  const std::string& page = path;
  const std::string ownerPage = OwnerTarget(page, variables);
  cgp::Address owner;
  std::string key;
  Settings& settings = context.GetSettings();
  const int kind = data.session->ResolveListOwner(
      settings, TarnquillHttpd::GetVar("listowner", variables), owner, key);
  if (kind == kListOwnerRefused) return Answer(context, data, ownerPage, false, key);

  if (TarnquillHttpd::HasVar("resetdefaults", variables)) {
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
                    context.GetString("Error", "errors") + ": Unable to update the database - " +
                        WSSPPage::EscapeHTML(error.what()));
    }
  }

  bool cleared = false;
  if (TarnquillHttpd::HasVar("clearwhitelist", variables) ||
      TarnquillHttpd::HasVar("clearblacklist", variables)) {
    if (!ClearIsConfirmed(variables)) return Answer(context, data, page, false, "ConfirmSure");
    std::string message;
    if (!ClearOwnerList(variables, data, message))
      return Answer(context, data, page, false, message);
    cleared = true;
  }
  if (!TarnquillHttpd::HasVar("apply", variables) &&
      !TarnquillHttpd::HasVar("resetdefaults", variables) && !cleared)
    return Answer(context, data, ownerPage, false, "InvalidRequest");
  if (data.session->account.empty())
    return Answer(context, data, "/login", false, "InvalidRequest");

  const bool wasDisabled = (ReadFlags(context.Stores().GetListDatabase(), settings, owner) &
                            ListDatabase::ruledisabled) != 0;
  int flags = 0;
  for (const auto& [name, bit] : kUserFlags) {
    if (kel::FromString<int>(TarnquillHttpd::GetVar(name, variables)) != 0) flags |= bit;
  }
  if (ListDatabase* lists = context.Stores().GetListDatabase()) lists->SetFlags(owner, flags);

  std::string message;
  if (!UpdateOwnerLists(variables, data, message))
    return Answer(context, data, ownerPage, false, message);

  const bool disabled = (flags & ListDatabase::ruledisabled) != 0;
  if (disabled != wasDisabled) {
    const std::string account = owner.user + "@" + owner.domain;
    bool switched = true;
    {
      SettingsReleased unlocked;  // the mail server may hold its answer; the scans go on
      try {
        SwitchBypassRule(settings, context.CLI(), account, disabled);
      } catch (const kel::Exception& error) {
        kel::logline("Httpd") << "Bypass rule of " << account << " not changed: " << error.what();
        switched = false;
      }
    }
    if (!switched) return Answer(context, data, ownerPage, false, "UserCliErr");
  }
  return Answer(context, data, ownerPage, true, "Saved");
}
