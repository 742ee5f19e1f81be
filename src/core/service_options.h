// The settings that the program's own services read (its servers, the message-identifier history,
// the OCR program) and the settings of the Drop mailbox sessions, as typed records. The schema's
// rows bind their fields (core/settings_schema.h); a reader takes a record filled now with
// Settings::Read<Record>() (or ReadUnlocked under SettingsMutex). The defaults are the built-in
// defaults of the settings.
#pragma once
#include <string>

struct ServiceOptions {
  int httplistenport = 8001;     // the Web administration's port
  int pwdlistenport = 8011;      // the command server's port (0: none)
  std::string pwdlistenaddress;  // the command server's address (empty: every address)
  int m_historydays = 122;       // days an own or seen Message-ID is remembered
  std::string ocr_tesseract;     // the OCR program (empty: looked for beside the filter)
};

struct DropOptions {
  bool drop_enabled = true;          // the sessions run at all
  bool drop_helper_enabled = false;  // the helper's mailboxes, else the plain ones
  std::string drop_goodbox = "Drop/Good";
  std::string drop_spambox = "Drop/Spam";
  std::string drop_scangoodbox;
  std::string drop_scanspambox;
  std::string drop_ip = "127.0.0.1";
  int drop_imapport = 143;
  std::string drop_imapaccount;  // the mailboxes' owner (empty: the filter's own account)
  bool drop_movegood = false;    // a learned message is copied to the backup mailbox first
  std::string drop_movegoodbox = "Drop_Backup/Good";
  bool drop_movespam = false;
  std::string drop_movespambox = "Drop_Backup/Spam";
  std::string cgaccount;   // the account the sessions log in with
  std::string cgpassword;  // its password
};
