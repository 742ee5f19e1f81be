// The filtered lists of the settings: which domains and accounts of the mail server are scanned,
// which accounts have no mail access, and whose training is accepted when a learning choice is
// "selected"; and the tests on them, which read the snapshot.
#include "core/filtered_lists.h"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "cgp/cli.h"
#include "cgp/core_values.h"
#include "cgp/domain_helpers.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/settings_applier.h"
#include "core/settings_store.h"
#include "kel/exception.h"
#include "kel/log.h"

namespace {

bool HasAt(const std::string& entry) { return entry.find('@') != std::string::npos; }

void LogAdding(const std::string& entry, const char* list) {
  if (DebugLog) kel::logline("ServerInfo") << "Adding \"" << entry << "\" to " << list;
}

// A choice grants the right to everybody (2) or to accepted addresses (1).
bool Grants(int choice, bool accepted) { return choice == 2 || (choice == 1 && accepted); }

}  // namespace

void SettingsFilteredLists::RebuildLists() {
  // A server whose main domain is unknown cannot say what is local: every entry counts as local.
  const bool all_local = GetMainDomainName().empty();
  const auto is_local = [all_local](const std::string& domain) {
    return all_local || cgp::IsLocalDomain(domain);
  };
  // A domain entry (as written, or as the server's domain it stands for) or an account entry (as
  // the server resolves it) joins its list when it is local.
  const auto add_domain = [&](const std::string& entry, const std::string& domain,
                              std::set<std::string>& list, const char* name) {
    if (!is_local(domain)) return;
    LogAdding(entry, name);
    list.insert(domain);
  };
  const auto add_account = [&](const std::string& entry, std::set<cgp::Address>& list,
                               const char* name) {
    const cgp::Address account = ResolveAccount(entry);
    if (!is_local(account.domain)) return;
    LogAdding(entry, name);
    list.insert(account);
  };
  const FilteredListOptions read = store_.Read<FilteredListOptions>();
  // Made aside and published whole: the scan goes on with the old lists meanwhile.
  auto lists = std::make_shared<FilteredLists>();

  if (read.filter_scanalllocaldomains) {
    std::set<std::string> local;
    cgp::GetLocalDomains(local);
    for (const std::string& domain : local) {
      LogAdding(domain, "filtered domains");
      lists->filteredDomains.insert(domain);
    }
  }

  for (const std::string& entry : read.filter_scan) {
    if (HasAt(entry))
      add_account(entry, lists->filteredAccounts, "filtered accounts");
    else
      add_domain(entry, entry, lists->filteredDomains, "filtered domains");
  }

  if (!read.filter_nonmail.empty()) {
    try {
      // A session of its own: the shared one may be busy with a page or the scan, and this one
      // asks a question per account.
      cgp::CLI cli;
      for (const std::string& entry : read.filter_nonmail) {
        if (!HasAt(entry)) continue;
        const cgp::Address account = ResolveAccount(entry);
        if (!is_local(account.domain)) continue;
        cgp::DataSet settings;
        try {
          settings = cli.GetAccountEffectiveSettings(account.user + "@" + account.domain);
        } catch (const cgp::CLIException&) {
          // The server answered for this account (unknown, say): it is no non-mail account, and
          // the session is still good for the others.
          continue;
        }
        if (HasMailAccess(settings) || lists->filteredAccounts.count(account) != 0) continue;
        LogAdding(entry, "non-mail ignored accounts");
        lists->nonMailAccounts.insert(account);
      }
    } catch (const kel::Exception&) {
      kel::logline("ServerInfo") << "CLI not available, non-mail ignored accounts list is not "
                                    "considered";
    }
  }

  for (const std::string& entry : read.learn_accept) {
    if (HasAt(entry)) {
      add_account(entry, lists->acceptLearnAccounts, "accept-learn accounts");
      continue;
    }
    std::string domain = entry;
    cgp::GetRealDomainName(domain);
    add_domain(entry, domain, lists->acceptLearnDomains, "accept-learn domains");
  }
  applier_.PublishLists(std::move(lists));
}

bool SettingsSnapshot::IsFilteredAddress(const cgp::Address& address) const {
  return lists->filteredDomains.count(address.domain) != 0 ||
         lists->filteredAccounts.count(address) != 0;
}

bool SettingsSnapshot::IsFilteredAccount(const cgp::Address& address) const {
  return lists->filteredAccounts.count(address) != 0;
}

bool SettingsSnapshot::IsNonMailAccount(const cgp::Address& address) const {
  return lists->nonMailAccounts.count(address) != 0;
}

bool SettingsSnapshot::IsLearnAccepted(const cgp::Address& address) const {
  return lists->acceptLearnDomains.count(address.domain) != 0 ||
         lists->acceptLearnAccounts.count(address) != 0;
}

LearnRights SettingsSnapshot::GetLearnRights(const cgp::Address& address) const {
  const bool accepted = IsLearnAccepted(address);
  LearnRights rights;
  rights.token_database = Grants(learnChoices.db, accepted);
  rights.personal_lists = Grants(learnChoices.pl, accepted);
  rights.global_lists = Grants(learnChoices.gl, accepted);
  rights.global_sent_to = rights.global_lists && learnChoices.st;
  return rights;
}

bool SettingsSnapshot::IsLearnFwSelected(const cgp::Address& address) const {
  return learnChoices.fw == 1 && IsLearnAccepted(address);
}

bool SettingsFilteredLists::IsFilteredAddress(const cgp::Address& address) const {
  return applier_.Snapshot()->IsFilteredAddress(address);
}

bool SettingsFilteredLists::IsFilteredAccount(const cgp::Address& address) const {
  return applier_.Snapshot()->IsFilteredAccount(address);
}

bool SettingsFilteredLists::IsNonMailAccount(const cgp::Address& address) const {
  return applier_.Snapshot()->IsNonMailAccount(address);
}

std::set<std::string> SettingsFilteredLists::GetFilteredDomains() const {
  return applier_.Snapshot()->lists->filteredDomains;
}

bool SettingsFilteredLists::IsLearnAccepted(const cgp::Address& address) const {
  return applier_.Snapshot()->IsLearnAccepted(address);
}

LearnRights SettingsFilteredLists::GetLearnRights(const cgp::Address& address) const {
  return applier_.Snapshot()->GetLearnRights(address);
}

bool SettingsFilteredLists::IsLearnFwSelected(const cgp::Address& address) const {
  return applier_.Snapshot()->IsLearnFwSelected(address);
}

LearnChoices SettingsFilteredLists::GetLearnChoices() const {
  return applier_.Snapshot()->learnChoices;
}
