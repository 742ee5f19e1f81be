// Training mail to the learn addresses and the automatic white and black lists.
//
// Who may train by mail. The trainer is taken from the message's return path, which any sender
// on the Internet can write; so training mail and the list changes of a report are taken only
// from a message that the mail server's envelope shows as submitted by an authenticated user or
// by a trusted source, with a return path in one of the server's domains. Anything else gets the
// answer of a sender who may not train, and the token sets and lists stay as they are.
//
// Locks: the settings are read from the snapshot of the message (or of the update), never under
// the settings' writer lock; the lists take their connection's lock, and the statistics lock comes
// last. The token sets change under TokenDatabaseMutex alone.
#include "learn/forward_learning.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cgp/accounts.h"
#include "cgp/core_values.h"
#include "cgp/domain_helpers.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/applied_settings.h"
#include "core/controller_requests.h"
#include "core/data_stores.h"
#include "core/process_state.h"
#include "kel/datetime.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "parser/header_address.h"
#include "parser/mailbox.h"
#include "parser/orig_recipients.h"
#include "stats/statistics.h"
#include "store/list_database.h"
#include "store/sqlite3x.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"
#include "tokens/tokenizer.h"

namespace {

using Result = cgp::ExtFilter::Result;

// Characters taken off the ends of a return-path header value.
constexpr char kLeadingTrim[] = "< \n\r\t";
constexpr char kTrailingTrim[] = "> \n\r\t";

Result Discard() { return Result(cgp::ExtFilter::kDiscard); }

Result Reject(const std::string& text) {
  Result result(cgp::ExtFilter::kReject);
  result.lines.push_back(text);
  return result;
}

// A choice of the settings (0 nobody, 1 selected, 2 all) for an address that is, or is not,
// among the accepted domains and accounts.
bool ChoiceAllows(int choice, bool accepted) { return choice == 2 || (choice == 1 && accepted); }

std::string FirstValue(const Parser::HeaderTable& headers, const std::string& name) {
  const auto it = headers.find(name);
  return it == headers.end() || it->second.empty() ? std::string() : it->second[0];
}

// The entries of one list from the message's addresses, each only when its switch is on.
struct EntrySwitches {
  bool retp = false, from = false, send = false, list = false;
};

EntrySwitches SwitchesOf(const ScannerOptions& options, bool black) {
  if (black) {
    return {options.m_blacklist_retp, options.m_blacklist_from, options.m_blacklist_send,
            options.m_blacklist_list};
  }
  return {options.m_whitelist_retp, options.m_whitelist_from, options.m_whitelist_send,
          options.m_whitelist_list};
}

std::map<std::string, std::string> BuildEntries(const ListUpdate& update,
                                                const EntrySwitches& switches,
                                                const std::string& comment) {
  std::map<std::string, std::string> entries;
  const auto add = [&entries](const cgp::Address& address, const std::string& text) {
    entries.emplace(address.user + "@" + address.domain, text);
  };
  if (switches.retp) add(update.sender, comment);
  if (switches.from) add(update.from, comment);
  if (switches.send) add(update.sender_header, comment);
  if (switches.list && !update.list_id.user.empty()) {
    entries.emplace("list@" + update.list_id.user, "list-id - " + comment);
  }
  return entries;
}

// A list change of the database; a database error counts as a refused change.
template <typename Change>
bool ChangeLists(Change change) {
  try {
    return change();
  } catch (const sqlite3x::database_error&) {
    return false;
  }
}

void Debug(bool on, const std::string& text) {
  if (on) kel::logline("Debug") << text;
}

std::string AccountText(const cgp::Address& address) { return address.user + "@" + address.domain; }

// The global white list from good mail (never the global black list).
void UpdateGlobalWhitelist(const ListUpdate& update, const ScannerOptions& options, bool debug,
                           bool auto_whitelist, ListDatabase* lists) {
  if (update.spam || !auto_whitelist) {
    Debug(debug,
          "Didn't add addresses to global whitelist because spam training requested or "
          "m_autowhitelist=NO");
    return;
  }
  Debug(debug, "Adding addresses to global whitelist");
  if (lists == nullptr) return;
  const auto entries = BuildEntries(update, SwitchesOf(options, false), AutoListComment(false));
  if (!ChangeLists([&] {
        return lists->RemoveEntries(entries, ListDatabase::blacklist, GlobalListAddress());
      })) {
    kel::logline("Whitelist") << "Couldn't remove global addresses from locked db";
  }
  if (!ChangeLists([&] {
        return lists->AddEntries(entries, ListDatabase::whitelist, GlobalListAddress());
      })) {
    kel::logline("Whitelist") << "Couldn't add global addresses to locked db";
  }
}

// A message the filter had scanned and that is learned the other way corrects its verdict.
void CountCorrection(SStatistics& statistics, const ListUpdate& update) {
  if (!statistics.IsEnabled() || !update.scanned) return;
  if (update.spam) {
    statistics.AddFalseNegative();
  } else {
    statistics.AddFalsePositive();
  }
}

}  // namespace

std::string AutoListComment(bool spam) {
  return std::string(spam ? "auto-blacklist " : "auto-whitelist ") +
         kel::DateTime::Now(false).Format("(YYYY/MM/DD hh:mm:ss)");
}

Result ForwardLearner::LearnForwardedMessage(Parser::Mailbox& reader, bool spam, bool report) {
  // Training mail comes as a message to scan: the applied settings, without the settings lock,
  // one snapshot for the message and its list updates.
  const AppliedSettings::Held settings(settings_);
  if (reader.GetRecipients().size() >= 2) {
    const TrainingReplyOptions& replies = settings->trainingReplies;
    if (replies.learn_ignoremultiple) return Discard();
    return Reject(replies.learn_multiplerecipients);
  }
  const auto unauthorized = [&settings] {
    const TrainingReplyOptions& replies = settings->trainingReplies;
    if (replies.learn_ignoreallerrors) return Discard();
    return Reject(replies.learn_unauthorizedmessage);
  };

  const cgp::Address trainer = ResolveAccount(reader.GetReturnPathHeader());
  const bool proven = (reader.IsAuthenticatedSource() || reader.IsTrustedSource()) &&
                      !trainer.domain.empty() && cgp::IsLocalDomain(trainer.domain);
  if (!proven) {
    kel::logline("Training") << "Training message from " << cgp::EMail(trainer)
                             << " not taken: not submitted by an authenticated local user";
    return unauthorized();
  }
  const bool accepted = settings->IsLearnAccepted(trainer);
  const LearnChoices choices = settings->learnChoices;

  bool learn = false;
  if (report) {
    // The reporting user's own lists change whether or not the tokens may.
    UpdateListsFromMessage(spam, reader, &trainer);
    learn = ChoiceAllows(choices.db, accepted);
  } else {
    if (!ChoiceAllows(choices.fw, accepted)) return unauthorized();
    learn = true;
  }

  if (learn) {
    TokenMap tokens;
    int messages = 0;
    TokenizeMessage(TokenizerSettings::Current(settings_, stores_.GetListDatabase()), 0, reader,
                    tokens, messages, nullptr);
    if (!report) {
      // Forwarded inline: From, To and Cc are the forwarder's own, not the spammer's.
      std::vector<std::string> own;
      for (const TokenCount& entry : tokens) {
        if (TokenHasTag(entry.token, "TOCC") || TokenHasTag(entry.token, "FROM")) {
          own.emplace_back(entry.token);
        }
      }
      for (const std::string& token : own) tokens.Erase(token);
    }
    if (ClientMode) {
      ControllerCorpusUpdate(spam, tokens);
    } else if (TokenDatabase* database = stores_.GetTokenDatabase()) {
      // One message, whatever the tokeniser counted (a forwarded mailbox is one training mail).
      database->AddTokens(spam, tokens, false, 1);
      if (state_.IsDatabaseOwner()) database->SaveIfDue();
    }
  }
  // Training mail is never delivered.
  return Discard();
}

void ForwardLearner::UpdateListsFromMessage(bool spam, Parser::Mailbox& reader,
                                            const cgp::Address* owner) {
  const AppliedSettings::Held settings(settings_);
  const ScannerOptions& options = settings->scanner;
  const Parser::HeaderTable& headers = reader.GetHeaders();
  ListUpdate update;
  update.spam = spam;
  if (spam ? options.m_blacklist_retp : options.m_whitelist_retp) {
    std::string path = FirstValue(headers, "x-orig-return-path");
    if (path.empty()) path = FirstValue(headers, "return-path");
    const std::size_t first = path.find_first_not_of(kLeadingTrim);
    path = first == std::string::npos ? std::string() : path.substr(first);
    const std::size_t last = path.find_last_not_of(kTrailingTrim);
    path = last == std::string::npos ? std::string() : path.substr(0, last + 1);
    if (!path.empty()) update.sender = cgp::SplitAddress(kel::ToLowerCopy(path));
  }
  if (owner != nullptr) {
    update.owners.push_back(AccountText(*owner));
  } else if (const DESCipher* cipher = stores_.GetRecipientCipher()) {
    // Checked: a header enciphered with another key deciphers to bytes, which must never become
    // a list owner.
    const bool user_settings = settings->switches.allowusersettings;
    for (const cgp::Address& recipient : CheckedOrigRecipients(reader, *cipher, user_settings))
      update.owners.push_back(AccountText(recipient));
  }
  update.from = ParseHeaderAddress(headers, "from");
  update.sender_header = ParseHeaderAddress(headers, "sender");
  update.list_id = ParseHeaderAddress(headers, "list-id");
  update.scanned = headers.count("x-tarnquill-diagnostic") != 0;
  if (ClientMode) {
    ControllerAddToLists(update);
  } else {
    UpdateWhiteBlackLists(update);
  }
}

void ForwardLearner::UpdateWhiteBlackLists(const ListUpdate& update) {
  ListDatabase* lists = stores_.GetListDatabase();
  // One snapshot for the whole update: an update with many owners reads no lock of the settings,
  // so it never holds up the pages and the change checks, nor waits for them.
  const AppliedSettings::Held settings(settings_);
  const ScannerOptions& options = settings->scanner;
  const bool debug = settings->forwardLearner.log_debugscan;
  const bool auto_whitelist = settings->forwardLearner.m_autowhitelist;
  const bool user_settings = settings->forwardLearner.allowusersettings;
  const LearnChoices& choices = settings->learnChoices;
  const std::string list = update.spam ? "blacklist" : "whitelist";
  const std::string comment = AutoListComment(update.spam);
  const char* no_global =
      "Didn't add addresses to global whitelist because spam training requested or no "
      "authorization";

  if (!user_settings) {
    Debug(debug, "Didn't add to user list because allowusersettings=NO");
    bool global = false;
    for (std::size_t i = 0; i < update.owners.size() && !global; ++i) {
      global = settings->GetLearnRights(cgp::SplitAddress(cgp::GetRealAddress(update.owners[i])))
                   .global_lists;
    }
    if (!global) {
      Debug(debug, no_global);
      return;
    }
    UpdateGlobalWhitelist(update, options, debug, auto_whitelist, lists);
    CountCorrection(statistics_, update);
    return;
  }

  bool any_personal = false;
  bool any_global = false;
  for (const std::string& owner : update.owners) {
    // Named, not bound: the list changes below capture it.
    const cgp::Address account = ResolveAccount(owner);
    const bool accepted = settings->IsLearnAccepted(account);
    any_global = any_global || ChoiceAllows(choices.gl, accepted);
    if (!ChoiceAllows(choices.pl, accepted)) continue;
    any_personal = true;
    const std::string of = list + " of " + AccountText(account) + " ";
    if (cgp::IsList(account)) {
      Debug(debug,
            "Didn't add addresses to " + of + "because this user doesn't have right to do so");
      continue;
    }
    const int drop_flag = update.spam ? ListDatabase::blacklistdrop : ListDatabase::whitelistdrop;
    if (lists == nullptr || (lists->GetFlags(account) & drop_flag) == 0) {
      Debug(debug, "Didn't add addresses to " + of + "because " +
                       (update.spam ? "blacklistdrop" : "whitelistdrop") + " = NO");
      continue;
    }
    Debug(debug, "Adding addresses to " + list + " of " + AccountText(account));
    const auto entries = BuildEntries(update, SwitchesOf(options, update.spam), comment);
    const int opposite = update.spam ? ListDatabase::whitelist : ListDatabase::blacklist;
    const int own = update.spam ? ListDatabase::blacklist : ListDatabase::whitelist;
    if (!ChangeLists([&] { return lists->RemoveEntries(entries, opposite, account); })) {
      kel::logline("Whitelist") << "Couldn't remove addresses from locked db";
    }
    if (!ChangeLists([&] { return lists->AddEntries(entries, own, account); })) {
      kel::logline("Whitelist") << "Couldn't add addresses to locked db";
    }
  }
  if (any_global) {
    UpdateGlobalWhitelist(update, options, debug, auto_whitelist, lists);
    CountCorrection(statistics_, update);
    return;
  }
  Debug(debug, no_global);
  if (any_personal) CountCorrection(statistics_, update);
}
