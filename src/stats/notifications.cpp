// Mails to the postmaster and the notification table.
#include "stats/notifications.h"

#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "cgp/core_values.h"
#include "cgp/domain_helpers.h"
#include "cgp/pipe.h"
#include "kel/strings.h"

namespace {

// Both fields point at string literals in the table below, so they stay valid for the whole run
// and are never freed.
struct Notification {
  const char* subject;
  const char* body;
};

// Built once; the placeholder "%report" in a body stands for the report text.
const std::map<int, Notification>& NotificationTable() {
  // A function-local static, so it is built on first use, once, even with many callers. It has a
  // single entry, so any number other than kOutboundThresholdNotification finds no text.
  static const std::map<int, Notification> table = {
      {kOutboundThresholdNotification,
       {"ACTION NEEDED: Account reached the outbound spam threshold",
        "Tarnquill detected an account went over the configured outbound spam threshold.\n\n"
        "The account's Outgoing Mail Limit setting has now been set to Zero, this account can no "
        "longer send mail until a manual action is performed.\n\n"
        "Please verify this account activity, perform any required cleanup action such as "
        "changing the password, then set back the Outgoing Mail Limit, in account settings, to a "
        "normal (default) value.\n\n"
        "Report: %report"}},
  };
  return table;
}

// The sink is copied out under its leaf lock and called outside it.
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

OwnMessageIdSink& Sink() {
  // Starts as an empty std::function, so MailPostmaster skips the call until SetOwnMessageIdSink
  // installs one.
  static OwnMessageIdSink sink;
  return sink;
}

}  // namespace

void SetOwnMessageIdSink(OwnMessageIdSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

bool MailPostmaster(const PostmasterMail& mail) {
  const std::string id = cgp::Pipe::NewMessageID();
  OwnMessageIdSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    // Calling the copy outside the lock means a sink that itself calls SetOwnMessageIdSink does
    // not deadlock on the non-recursive mutex.
    sink = Sink();
  }
  // Marked before the file exists: the server may hand the mail back at once.
  if (sink) sink(id);
  const std::string to = "postmaster@" + GetMainDomainName();
  const std::string from = "Tarnquill Spam Filter <" + GetCLIConnection().user + ">";
  std::ostringstream text;
  text << cgp::Pipe::Headers(&id, &from, &to, &mail.subject);
  // If the header block could not be written, nothing is submitted, but the sink has already seen
  // the id.
  if (!text) return false;
  text << mail.text;
  return cgp::Pipe::Submit("<>", {to}, text.str());
}

bool NotificationText(int number, std::string& subject, std::string& body) {
  const auto& table = NotificationTable();
  const auto it = table.find(number);
  // An unknown number returns false and leaves subject and body as the caller passed them.
  if (it == table.end()) return false;
  subject = it->second.subject;
  body = it->second.body;
  return true;
}

std::string FillNotificationReport(const std::string& body, const std::string& report) {
  std::string filled = body;
  kel::ReplaceAll(filled, "%report", report);
  return filled;
}

bool SendNotification(int number, const std::string& report) {
  PostmasterMail mail;
  std::string body;
  if (!NotificationText(number, mail.subject, body)) return false;
  // For number 8 the body ends "Report: %report", so the mail ends "Report: " + report + "\n\n" +
  // the two closing lines.
  mail.text = FillNotificationReport(body, report) + "\n\n" + kPostmasterMailClosing;
  return MailPostmaster(mail);
}
