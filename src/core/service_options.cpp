// The IMAP connection of the Drop options, and the check of its address.
#include "core/service_options.h"

// Each field is copied from the options as they are; the mailbox paths are then built from the
// options' box names, so the Drop sessions and the Drop page get the same paths.
DropConnection DropConnectionOf(const DropOptions& options) {
  DropConnection connection;
  connection.address = options.drop_ip;
  connection.port = options.drop_imapport;
  connection.portText = options.drop_imapportText;
  connection.account = options.cgaccount;
  connection.password = options.cgpassword;
  // With no owner the names stay as written ("Spam" stays "Spam"); with owner "x" each becomes
  // "~x/Spam".
  const std::string prefix =
      options.drop_imapaccount.empty() ? std::string() : "~" + options.drop_imapaccount + "/";
  const auto path = [&prefix](const std::string& mailbox) { return prefix + mailbox; };
  const bool helper = options.drop_helper_enabled;
  connection.spamMailbox = path(helper ? options.drop_scanspambox : options.drop_spambox);
  connection.goodMailbox = path(helper ? options.drop_scangoodbox : options.drop_goodbox);
  // A backup is set only when its move switch is on; otherwise it stays empty and is skipped in
  // the loop below.
  if (options.drop_movespam) connection.spamBackup = path(options.drop_movespambox);
  if (options.drop_movegood) connection.goodBackup = path(options.drop_movegoodbox);
  // The plain two come first even when the helper is on, so the helper's two are listed after the
  // backups.
  connection.mailboxes = {path(options.drop_spambox), path(options.drop_goodbox)};
  for (const auto* backup : {&connection.spamBackup, &connection.goodBackup})
    if (*backup) connection.mailboxes.push_back(**backup);
  if (helper) {
    connection.mailboxes.push_back(path(options.drop_scanspambox));
    connection.mailboxes.push_back(path(options.drop_scangoodbox));
  }
  return connection;
}

std::vector<SettingRefusal> DropAddressRefusals(const DropOptions& options) {
  if (!options.drop_enabled ||
      options.drop_ip.find_first_not_of("0123456789.") == std::string::npos)
    return {};
  return {{"drop_ip", "InvIP", "<br><b>Error</b>: IP value is invalid"}};
}
