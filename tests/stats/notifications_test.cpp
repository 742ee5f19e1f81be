// Postmaster notifications: the texts of notification 8 and the mail that carries them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail_base.h"

namespace {

using testing::MatchesRegex;

class Notifications : public statstest::MailBase {};

TEST_F(Notifications, OutboundThresholdNoticeIsWrittenWithItsExactTexts) {
  // A "%report" inside the report text is left as it stands.
  ASSERT_TRUE(SendNotification(8, "Account <joe@example.com> sent %report"));
  const auto ids = Ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].second, 0u) << "the Message-ID is marked before the mail is handed over";
  EXPECT_THAT(ids[0].first, MatchesRegex("<[0-9]+\\.[0-9]+@dizaruzivoradov>"));
  const std::string mail = OnlyMail();
  const std::string head =
      "Return-Path: <>\n"
      "Envelope-To: postmaster@example.com\n"
      "Message-ID: " +
      ids[0].first +
      "\n"
      "From: Tarnquill Spam Filter <tarnquill@example.com>\n"
      "To: postmaster@example.com\n"
      "Subject: ACTION NEEDED: Account reached the outbound spam threshold\n"
      "Date: ";
  // Only the head up to "Date: " is compared, since the date itself changes from run to run.
  EXPECT_EQ(mail.substr(0, head.size()), head);
  // The text after the first empty line pair is the whole body, so the variable Date line never
  // enters the comparison; adding 3 skips the three newlines.
  const std::size_t body = mail.find("\n\n\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(mail.substr(body + 3),
            "Tarnquill detected an account went over the configured outbound spam threshold.\n\n"
            "The account's Outgoing Mail Limit setting has now been set to Zero, this account can "
            "no longer send mail until a manual action is performed.\n\n"
            "Please verify this account activity, perform any required cleanup action such as "
            "changing the password, then set back the Outgoing Mail Limit, in account settings, to "
            "a normal (default) value.\n\n"
            "Report: Account <joe@example.com> sent %report\n\n"
            "Thank you for using Tarnquill.\n"
            "This is an automated email message, please do not reply.");
}

TEST_F(Notifications, ReportPlaceholderAndUnknownNumbers) {
  // Each placeholder is filled once and the inserted text is not scanned again, so "%report"
  // inside the report stays literal in both places.
  EXPECT_EQ(FillNotificationReport("a %report b %report", "<%report>"), "a <%report> b <%report>");
  EXPECT_EQ(FillNotificationReport("no placeholder", "x"), "no placeholder");
  std::string subject, body;
  // Number 7 has no texts, so no subject or body is produced.
  EXPECT_FALSE(NotificationText(7, subject, body));
  // An unknown number fails before anything is written or marked.
  EXPECT_FALSE(SendNotification(7, "x"));
  // Both checks together show that no mail was handed over and no Message-ID reached the sink.
  EXPECT_TRUE(Mails().empty());
  EXPECT_TRUE(Ids().empty());
}

}  // namespace
