// The settings that the program's own services read (its servers, the message-identifier history,
// the OCR program) and the settings of the Drop mailbox sessions, which the Drop page and the setup
// wizard check and create, as typed records. The schema's rows bind their fields
// (core/settings_schema.h); a reader takes a record filled now with Settings::Read<Record>(). A
// record is only ever made by a read, so its fields carry no
// defaults of their own: the built-in defaults are the schema's.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/setting_checks.h"

struct ServiceOptions {
  int httplistenport = 0;         // the Web administration's port
  int pwdlistenport = 0;          // the command server's port (0: none)
  std::string pwdlistenaddress;   // the command server's address (empty: every address)
  int m_historydays = 0;          // days an own or seen Message-ID is remembered
  std::string ocr_tesseract;      // the OCR program (empty: looked for beside the filter)
  std::string origrecipientskey;  // the key text of the recipient cipher
};

struct DropOptions {
  bool drop_enabled = false;         // the sessions run at all
  bool drop_helper_enabled = false;  // the helper's mailboxes, else the plain ones
  std::string drop_goodbox;
  std::string drop_spambox;
  std::string drop_scangoodbox;
  std::string drop_scanspambox;
  std::string drop_ip;
  int drop_imapport = 0;
  std::string drop_imapportText;  // "drop_imapport" as its text, for the answers that name it
  std::string drop_imapaccount;   // the mailboxes' owner (empty: the filter's own account)
  bool drop_movegood = false;     // a learned message is copied to the backup mailbox first
  std::string drop_movegoodbox;
  bool drop_movespam = false;
  std::string drop_movespambox;
  std::string cgaccount;   // the account the sessions log in with
  std::string cgpassword;  // its password
};

// The IMAP connection the Drop options name: the server, the login and the path of each mailbox,
// the owner's "~owner/" in front when "drop_imapaccount" names one. The Drop sessions
// (app/drop_mailbox.cpp) open it and the Drop page (webadmin/drop_page.cpp) checks it, both as
// DropConnectionOf makes it, so that the page checks the mailboxes the sessions use.
struct DropConnection {
  std::string address;
  int port = 0;
  std::string portText;  // "drop_imapport" as its text, for the answers that name it
  std::string account;
  std::string password;
  // The mailbox each session reads: the helper's when it is on, else the plain one.
  std::string spamMailbox;
  std::string goodMailbox;
  // Where each session copies what it fetched before learning it; none when it does not.
  std::optional<std::string> spamBackup;
  std::optional<std::string> goodBackup;
  // Every mailbox the sessions may use, in the order the Drop page tries them: the plain two,
  // the backups, the helper's two.
  std::vector<std::string> mailboxes;
};
DropConnection DropConnectionOf(const DropOptions& options);

// While the Drop sessions run (drop_enabled), the address they connect to is an IPv4 address
// written in digits and dots; switched off, the address is not read and any text may stay.
std::vector<SettingRefusal> DropAddressRefusals(const DropOptions& options);
