// The Drop mailbox sessions: one module thread per Drop mailbox (Spam and Good) keeps an IMAP
// session on it, fetches what users dropped there, removes it from the mailbox, learns it (with
// the automatic lists) and waits in IDLE for more. Log lines have the module "IMAP".
//
// No training message is lost or learned twice. A message is fetched into "N.part" and becomes
// "N.fetched" only when the server sent it whole; once it is flagged deleted in the mailbox the
// file becomes "N.imap", which means "gone from the server, still to learn". A pass first learns
// the ".imap" files an earlier pass left (a crash, an error while learning) and drops every
// other file, whose message the server still holds and sends again. A pass over many messages
// writes a progress line at most every kProgressInterval while it fetches and while it learns. So
// the server deletes a message only when a whole local copy exists, and a copy is learned only when
// the server no longer offers the message.
//
// Locks: the session's own lock is taken inside each IMAP call and never held while learning;
// the settings are read as published (no settings lock) before any network call.
#include <arpa/inet.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/module_threads.h"
#include "core/service_options.h"
#include "core/tarnquill.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/imap.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "learn/progress.h"
#include "learn/training.h"
#include "tokens/token_database.h"

namespace {

constexpr char kModule[] = "IMAP";
constexpr auto kTick = std::chrono::milliseconds(250);
// Rounds of the pause after an error or an empty password (about 15 s).
constexpr int kPauseRounds = 60;
// Longest wait for the IMAP server to accept the connection.
constexpr int kConnectTimeoutMs = 15000;

bool IsLoopback(const std::string& address) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// The file names of one message in the session folder.
std::string FileOf(const std::string& folder, int number, const char* extension) {
  return folder + "/" + std::to_string(number) + extension;
}

// Learns the files the server no longer holds; drops every other entry (a partial or undeleted
// copy, which the server sends again).
void LearnLeftFiles(Trainer& trainer, const std::string& folder, bool spam) {
  std::vector<std::string> names;
  std::size_t to_learn = 0;
  {
    kel::DirIterator listing(folder);
    while (listing.Next()) {
      names.push_back(listing.Name());
      if (kel::EndsWith(names.back(), ".imap")) ++to_learn;
    }
  }
  ProgressClock progress;
  std::size_t learned = 0;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    if (kel::EndsWith(name, ".imap")) {
      trainer.LearnMessageFile(path, spam, true, true);
      if (++learned < to_learn && progress.Due()) {
        kel::logline(kModule) << "Progress: learned " << learned << " of " << to_learn << " "
                              << (spam ? "Spam" : "Good") << " DropMailbox messages";
      }
    }
    kel::RemoveFile(path);
  }
}

}  // namespace

bool ModuleThreads::MayRunDropSession(bool check) {
  if (app_.State().IsStopping()) return false;
  return !check || app_.GetSettings().Read<DropOptions>().drop_enabled;
}

void ModuleThreads::ProcessDropMailbox(bool spam, ImapSession& session) {
  const std::string kind = spam ? "Spam" : "Good";
  const std::string folder = app_.State().GetBaseDirectory() + "Drop/Imap" + kind;
  kel::MakePath(folder, false);
  LearnLeftFiles(trainer_, folder, spam);

  const Settings& settings = app_.GetSettings();
  const DropConnection connection = DropConnectionOf(settings.Read<DropOptions>());
  const std::optional<std::string>& backup = spam ? connection.spamBackup : connection.goodBackup;

  const std::list<int> numbers = session.SearchUndeleted();
  if (settings.Read<LogFlags>().log_popfetcher && !numbers.empty()) {
    kel::logline(kModule) << "Retrieving " << kind << " DropMailbox contents";
  }
  std::list<int> fetched;
  // A mailbox of thousands of dropped messages takes minutes to fetch: the log follows it.
  ProgressClock progress;
  std::size_t tried = 0;
  for (const int n : numbers) {
    if (tried != 0 && progress.Due()) {
      kel::logline(kModule) << "Progress: fetched " << tried << " of " << numbers.size() << " "
                            << kind << " DropMailbox messages";
    }
    ++tried;
    const std::string part = FileOf(folder, n, ".part");
    bool whole = false;
    {
      std::ofstream file(part, std::ios::binary | std::ios::trunc);
      if (!file.is_open()) {
        kel::logline(kModule)
            << "ERROR: Unable to open temp file for writing, verify write rights for (" << folder
            << ")";
        break;
      }
      try {
        whole = session.Fetch(n, file);
      } catch (...) {
        // A cut-off message is not kept until the next pass.
        file.close();
        kel::RemoveFile(part);
        throw;
      }
      file.flush();
      whole = whole && file.good();
    }
    if (session.LastFetchTooLarge()) {
      kel::logline(kModule) << "ERROR: The dropped message " << n << " is larger than "
                            << ImapSession::kMaxFetchBytes
                            << " bytes: not learned, left in the mailbox";
    }
    if (whole && kel::RenameFile(part, FileOf(folder, n, ".fetched"))) {
      fetched.push_back(n);
    } else {
      kel::RemoveFile(part);
    }
  }
  if (fetched.empty()) return;

  if (backup) {
    try {
      session.Copy(fetched, *backup);
    } catch (const kel::UnableToCopyException&) {
      kel::logline(kModule) << "ERROR: Unable to copy the dropped messages to the \"" << *backup
                            << "\" mailbox. Verify your settings. (" << session.LastResponse()
                            << ")";
    }
  }
  bool deleted = false;
  try {
    session.Delete(fetched);
    deleted = true;
    session.Expunge();
  } catch (const kel::SocketException&) {
    kel::logline(kModule) << "ERROR: Unable to delete the dropped message. ("
                          << session.LastResponse() << ")";
  }
  // Flagged deleted, the messages are no longer offered (expunged or not): their copies are the
  // ones to learn. Not flagged, the server sends them again and these copies go.
  for (const int n : fetched) {
    const std::string path = FileOf(folder, n, ".fetched");
    if (!deleted || !kel::RenameFile(path, FileOf(folder, n, ".imap"))) kel::RemoveFile(path);
  }
  LearnLeftFiles(trainer_, folder, spam);
}

void ModuleThreads::RunDropMailbox(bool spam) {
  ImapSession& session = DropSession(spam);
  int pause = 0;
  bool warned_plain = false;
  while (!app_.State().IsStopping()) {
    if (pause == 0 && MayRunDropSession(true)) {
      const DropConnection s = DropConnectionOf(app_.GetSettings().Read<DropOptions>());
      if (s.password.empty()) {
        pause = 1;
      } else {
        if (!IsLoopback(s.address) && !warned_plain) {
          warned_plain = true;
          kel::logline(kModule) << "WARNING: the Drop mailbox session to " << s.address
                                << " is not encrypted: the account's password crosses the "
                                   "network in the clear";
        }
        bool ok = false;
        try {
          const int state = session.GetState();
          if (state != ImapSession::kSelected && state != ImapSession::kAuthenticated) {
            session.Logout();
            session.SetTimeouts(kConnectTimeoutMs, ImapSession::kReadTimeoutMs);
            session.Connect(s.address, s.port);
            session.Login(s.account, s.password);
            session.Select(spam ? s.spamMailbox : s.goodMailbox);
          }
          ProcessDropMailbox(spam, session);
          ok = true;
        } catch (const kel::UnableToConnectException&) {
          kel::logline(kModule) << "ERROR: Unable to connect to host for IMAP fetching, verify "
                                   "your IP and PORT settings";
        } catch (const kel::InvalidServerPromptException&) {
          kel::logline(kModule)
              << "ERROR: Server returned an unrecognized prompt. Is this really an IMAP server?";
        } catch (const kel::InvalidLoginException&) {
          kel::logline(kModule) << "ERROR: Non-OK response from server, verify username and "
                                   "password. ("
                                << session.LastResponse() << ")";
        } catch (const kel::InvalidMailboxException&) {
          kel::logline(kModule) << "ERROR: Unable to select the mailbox, verify your settings.";
        } catch (const kel::InvalidServerResponseException&) {
          kel::logline(kModule) << "ERROR: Non-OK response from server, aborting. ("
                                << session.LastResponse() << ") (Will retry later)";
        } catch (const kel::ConnectionResetException&) {
          kel::logline(kModule) << "ERROR: Connection with server reset, aborting. (Will retry "
                                   "later)";
        } catch (const kel::SocketException&) {
          kel::logline(kModule) << "ERROR: (" << session.LastResponse() << ") (Will retry later)";
        } catch (const std::exception& error) {
          // Not the network's: logged, and the session starts again after the pause.
          kel::logline(kModule) << "ERROR: " << error.what() << " (Will retry later)";
        }
        if (TokenDatabase* tokens = app_.GetTokenDatabase();
            tokens && app_.State().IsDatabaseOwner()) {
          tokens->SaveIfDue();
        }
        if (ok) {
          try {
            session.Idle();
          } catch (const kel::SocketException&) {
            pause = 1;
            session.Logout();
          }
        } else {
          pause = 1;
          session.Logout();
        }
      }
    } else {
      std::this_thread::sleep_for(kTick);
    }
    if (pause != 0) pause = (pause + 1) % kPauseRounds;
  }
}
