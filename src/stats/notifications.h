// Mails from the filter to the postmaster of the main domain: the daily report and the numbered
// notifications. Each is written into the mail server's "Submitted" folder (the working directory
// is the server's base directory) with the empty envelope sender, and its Message-ID is handed to
// the own-message sink first, so that the filter lets the mail pass unscanned when the server
// hands it back. A mail that cannot be written is lost: the result says so, nothing is retried.
// Never call these while holding the statistics lock: they write files and take the lock of the
// own-message set.
#pragma once
#include <functional>
#include <string>

// A mail to the postmaster: the subject and the text below the header block.
struct PostmasterMail {
  std::string subject;
  std::string text;
};

// The last two lines of every mail to the postmaster (no line feed after them).
inline constexpr char kPostmasterMailClosing[] =
    "Thank you for using Tarnquill.\nThis is an automated email message, please do not reply.";

// Receives the Message-ID of each mail before it is written. The application object installs its
// own-message set here at start; without a sink the mails are still sent.
using OwnMessageIdSink = std::function<void(const std::string& messageId)>;
void SetOwnMessageIdSink(OwnMessageIdSink sink);

// Writes the mail from "Tarnquill Spam Filter <" + the CLI account (the copy of `cgaccount` in
// the configured CLI values) + ">" to "postmaster@" + the main domain name. False when it could
// not be handed to the server.
bool MailPostmaster(const PostmasterMail& mail);

// The notification numbers.
enum NotificationNumber : int {
  kOutboundThresholdNotification = 8,
};

// The subject and the body of a notification number; false for a number without a text.
bool NotificationText(int number, std::string& subject, std::string& body);
// The body with every "%report" replaced by the report text; a "%report" inside the report text
// stays as it is.
std::string FillNotificationReport(const std::string& body, const std::string& report);
// Mails the notification with the report text filled in. False when the number has no text or
// the mail could not be handed over.
bool SendNotification(int number, const std::string& report);
