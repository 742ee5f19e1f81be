// Account kinds from the domain tables, and the walk from an account to its folder and
// mailboxes in the server's account storage.
#include "cgp/accounts.h"

#include <vector>

#include "cgp/core_values.h"
#include "cgp/serverfiles.h"
#include "kel/codecs.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace cgp {

namespace {

// Endings of an account folder that holds several mailboxes; only such folders may hold mailboxes
// other than the inbox.
const char kMultiMailbox[] = ".macnt";
const char kMultiMailboxAlt[] = ".aacnt";
// Endings of account storage, in the order FindAccountPath tries them.
const char* const kAccountEndings[] = {".mbox", ".mdir", ".mslc", ".macnt", ".aacnt"};
// The same for the inbox of an account stored directly in its domain folder.
const char* const kInboxEndings[] = {".mbox", ".mdir", ".macnt", ".aacnt", ".mslc"};

bool IsMultiMailboxFolder(const std::string& folder) {
  return kel::EndsWith(folder, kMultiMailbox) || kel::EndsWith(folder, kMultiMailboxAlt);
}

// Account names come from Web forms and training requests: a name that could leave the
// domain's folder is never an account. The path layer treats "\" as a separator too, and a
// NUL byte would cut the path short where the operating system reads it.
bool IsSafeAccountName(const std::string& user) {
  // A leading dot rules out "." and "..". The set is built with length 3 so that its NUL counts,
  // which a plain literal would end at.
  return !user.empty() && user[0] != '.' &&
         user.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool IsSafeMailboxPart(const std::string& part) {
  // Unlike account names, a part may start with a dot; only "." and ".." themselves are refused,
  // along with "\" and NUL.
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of(std::string("\\\0", 2)) == std::string::npos;
}

// The pointer leads into the table, so it is used only while AccountsMutex is held.
template <class Table>
const typename Table::mapped_type* DomainEntry(const Table& table, const std::string& domain) {
  auto it = table.find(domain);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

bool IsList(const Address& address) {
  kel::MutexLock lock(AccountsMutex());
  const NameSet* lists = DomainEntry(Tables().lists, address.domain);
  // The user part up to its first "-" is looked up, or the whole name when there is no "-":
  // "sales-subscribe" looks up "sales".
  if (lists == nullptr) return false;
  // A list's service addresses (sales-subscribe, ...) count as the list itself.
  return lists->count(address.user.substr(0, address.user.find('-'))) != 0;
}

bool IsGroup(const Address& address) {
  kel::MutexLock lock(AccountsMutex());
  const NameSet* groups = DomainEntry(Tables().groups, address.domain);
  return groups != nullptr && groups->count(address.user) != 0;
}

bool IsForwarder(const Address& address) {
  kel::MutexLock lock(AccountsMutex());
  const auto* forwarders = DomainEntry(Tables().forwarders, address.domain);
  return forwarders != nullptr && forwarders->count(address.user) != 0;
}

bool FindAccountPath(const std::string& directory, const std::string& user, std::string& path) {
  DebugLine("Searching for account ", user, "path in ", directory);
  if (!IsSafeAccountName(user) || !kel::IsDirectory(directory)) {
    DebugLine("Account path not found");
    path.clear();
    return false;
  }
  // path is overwritten with each candidate. The first ending that names a directory wins, before
  // any "*.sub" folder is searched.
  for (const char* ending : kAccountEndings) {
    path = directory + "/" + user + ending;
    if (kel::IsDirectory(path)) {
      DebugLine("Account " + user + " path found at " + path);
      return true;
    }
  }
  // Each "*.sub" entry is searched depth first by the same rules; if every search fails, path is
  // left empty.
  kel::DirIterator it(directory, "*.sub");
  while (it.Next()) {
    if (FindAccountPath(directory + "/" + it.Name(), user, path)) return true;
  }
  DebugLine("Account path Not found");
  path.clear();
  return false;
}

std::string GetMailboxPath(const Address& address, const std::string& mailbox) {
  DebugLine("Searching for real mailbox path of ", mailbox, EMail(address));
  std::string dir;
  {
    // The domain's folder is copied so that the lock is released before any disk access.
    kel::MutexLock lock(AccountsMutex());
    const std::string* found = DomainEntry(Tables().directories, address.domain);
    if (found == nullptr) {
      DebugLine("Domain not found: " + address.domain);
      return "";
    }
    dir = *found;
  }
  if (!IsSafeAccountName(address.user)) {
    DebugLine("Mailbox path not found");
    return "";
  }
  const bool inbox = mailbox.empty() || mailbox == "INBOX";
  const std::string base = dir + "/" + address.user;

  std::string folder;
  // A multi-mailbox folder under either ending comes first. Only otherwise is the inbox tried
  // under kInboxEndings, and it is returned without searching "*.sub" folders.
  if (kel::IsDirectory(base + kMultiMailbox)) {
    folder = base + kMultiMailbox;
  } else if (kel::IsDirectory(base + kMultiMailboxAlt)) {
    folder = base + kMultiMailboxAlt;
  } else {
    if (inbox) {
      for (const char* ending : kInboxEndings) {
        if (kel::IsDirectory(base + ending)) return base + ending;
      }
    }
    // Otherwise the account may sit in a "*.sub" folder. A mailbox other than the inbox is found
    // only when that account folder is a multi-mailbox one.
    if (!FindAccountPath(dir, address.user, folder) || !kel::IsDirectory(folder) ||
        (!inbox && !IsMultiMailboxFolder(folder))) {
      DebugLine("Mailbox path not found");
      return "";
    }
  }
  // For a single-mailbox account, the inbox is the account folder itself. In a multi-mailbox
  // folder, "INBOX" is looked up below like any other name.
  if (mailbox.empty() || (mailbox == "INBOX" && !IsMultiMailboxFolder(folder))) return folder;

  const std::vector<std::string> parts = kel::Split(kel::Utf8ToImapUtf7(mailbox), "/");
  for (const std::string& part : parts) {
    if (!IsSafeMailboxPart(part)) {
      DebugLine("Mailbox path not found");
      return "";
    }
  }
  std::string current = folder;
  // Each part but the last must be a ".folder" directory. The last is tried as an ".mdir"
  // directory, an ".mbox" file, then an ".mslc" directory, so "Work/Old" needs Work.folder and
  // then Old.mdir, Old.mbox or Old.mslc.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (current.empty() || current.back() != '/') current += "/";
    current += parts[i];
    if (i + 1 == parts.size()) {
      if (kel::IsDirectory(current + ".mdir"))
        current += ".mdir";
      else if (kel::FileExists(current + ".mbox"))
        current += ".mbox";
      else if (kel::IsDirectory(current + ".mslc"))
        current += ".mslc";
      else {
        DebugLine("Mailbox path not found");
        return "";
      }
      DebugLine("Mailbox path found: " + current);
      return current;
    }
    current += ".folder";
    if (!kel::IsDirectory(current)) {
      DebugLine("Mailbox path not found");
      return "";
    }
  }
  // Reached only when the split gives no parts, since the loop returns at its last part.
  DebugLine("Mailbox path found: " + folder);
  return folder;
}

namespace {

// Each entry with an account ending counts once, "*.sub" directories are descended into, and other
// entries are ignored.
int CountAccountFolder(const std::string& directory, const std::string& domain, bool verbose) {
  int count = 0;
  kel::DirIterator it(directory);
  while (it.Next()) {
    const std::string name = it.Name();
    if (kel::EndsWith(name, ".sub")) {
      if (kel::IsDirectory(directory + "/" + name))
        count += CountAccountFolder(directory + "/" + name, domain, verbose);
      continue;
    }
    for (const char* ending : kAccountEndings) {
      if (!kel::EndsWith(name, ending)) continue;
      ++count;
      if (verbose) {
        kel::logline() << "Found account "
                       << kel::ToLowerCopy(name.substr(0, name.size() - std::string(ending).size()))
                       << "@" << domain;
      }
      break;
    }
  }
  return count;
}

}  // namespace

int CountAccounts(bool verbose) {
  // The lock is held for the whole walk over every domain's folders, so the tables cannot change
  // during the iteration.
  kel::MutexLock lock(AccountsMutex());
  const DomainTables& t = Tables();
  int count = 0;
  for (const auto& [domain, directory] : t.directories) {
    count += CountAccountFolder(directory, domain, verbose);
    // Lists, forwarders and groups are counted by their table entries, not by folders on disk.
    if (const NameSet* lists = DomainEntry(t.lists, domain))
      count += static_cast<int>(lists->size());
    if (const auto* forwarders = DomainEntry(t.forwarders, domain))
      count += static_cast<int>(forwarders->size());
    if (const NameSet* groups = DomainEntry(t.groups, domain))
      count += static_cast<int>(groups->size());
  }
  return count;
}

}  // namespace cgp
