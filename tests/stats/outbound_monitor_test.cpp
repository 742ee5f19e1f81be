// The outbound-spam monitor: the count and average modes at their thresholds, the senders it
// never counts, and the change of "MailOutFlow" over its own CLI session against the fake CLI
// server, including a server that refuses, is not there, or never answers.
#include "stats/outbound_monitor.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

#include "cgp/cli.h"
#include "kel/sock/socket.h"
#include "mail_base.h"
#include "support/fake_cli.h"
#include "support/handed_port.h"

namespace {

using statstest::kAccount;
using testing::EndsWith;
using testing::HasSubstr;
using testsupport::CLIScript;
using testsupport::FakeCLI;

constexpr char kPassword[] = "s3cret";

// The command lines of the session that stops an account.
std::string GetSettings(const std::string& account) {
  return "getAccountEffectiveSettings " + account;
}
std::string StopAccount(const std::string& account) {
  return "UpdateAccountSettings " + account + " {MailOutFlow = (0,30s);}";
}

// The line a trigger logs.
std::string TriggerLog(const std::string& account) {
  return "* OUTBOUNDMONITOR: Account " + account +
         " exceeded the outbound monitoring threshold. Setting MailOutFlow to 0.\n";
}

// The session of a trigger: login, the account's settings, the change (when expected), Quit.
CLIScript StopSession(const std::string& account, const std::string& settings, bool update) {
  CLIScript script;
  script.Session(statstest::kAccount, kPassword, cgp::CLI::kAPOP)
      .Data(GetSettings(account), settings);
  if (update) script.Ok(StopAccount(account));
  return script.Quit();
}

// A listener on a free loopback port.
kel::sock::Socket Listener(int& port) {
  kel::sock::Socket listener;
  listener.Create(true);
  EXPECT_TRUE(listener.Listen(kel::sock::MakeAddress("127.0.0.1", 0)));
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listener.Handle(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

// A CLI that accepts the connection, greets, and then never answers, until it is destroyed.
class SilentServer {
 public:
  SilentServer() : listener_(Listener(port_)) {
    thread_ = std::thread([this] {
      kel::sock::Socket client;
      sockaddr_in peer{};
      if (!listener_.Wait(10000, false) || !listener_.Accept(client, peer)) return;
      client.Send(testsupport::kCLIBanner, false, false);
      std::unique_lock<std::mutex> lock(mutex_);
      stopped_.wait(lock, [this] { return stop_; });
      client.Close();
    });
  }
  ~SilentServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
    listener_.Close();
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  kel::sock::Socket listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
};

class OutboundMonitor : public statstest::MailBase {
 protected:
  OutboundMonitor() {
    SetOptions([](StatisticsOptions& o) { o.m_scanoutbound = true; });
  }

  void PointAt(int port) {
    SetCLIConnection(
        {"127.0.0.1", static_cast<std::uint16_t>(port), kAccount, kPassword, cgp::CLI::kAPOP});
  }
  void PointAt(const FakeCLI& server) { server.Configure(kAccount, kPassword, cgp::CLI::kAPOP); }

  // Sends n outbound messages of the account and returns what was logged.
  std::string Send(int n, double score, const std::string& account, int recipients = 1) {
    statstest::ForgetLastLogLine("OUTBOUNDMONITOR");
    testing::internal::CaptureStdout();
    for (int i = 0; i < n; ++i) stats_.MonitorOutbound(account, recipients, score);
    return testing::internal::GetCapturedStdout();
  }

  // The notification's report: what follows "Report: " up to the closing lines.
  std::string Report() const {
    const std::string mail = OnlyMail();
    const std::size_t start = mail.find("Report: ");
    const std::size_t end = mail.find("\n\nThank you for using Tarnquill.");
    if (start == std::string::npos || end == std::string::npos) return "(no report) " + mail;
    return mail.substr(start + 8, end - start - 8);
  }
};

TEST_F(OutboundMonitor, CountModeTriggersOnTheTwentiethSpamWithinThePeriod) {
  FakeCLI server(StopSession("joe@example.com", "{MailOutFlow=(100,10m);RealName=Joe;}", true));
  PointAt(server);
  const std::int64_t start = now_;
  EXPECT_EQ(Send(10, 0.70, "joe@example.com"), "");
  EXPECT_EQ(Send(5, 0.69, "joe@example.com"), "");  // below the spam level
  now_ = start + 1801;
  Send(10, 0.95, "joe@example.com");  // the first ten are now older than the period
  now_ = start + 1801 + 1800;
  EXPECT_EQ(Send(9, 0.80, "joe@example.com"), "");  // ten at the period's first second: 19
  EXPECT_TRUE(Mails().empty());
  EXPECT_THAT(Send(1, 0.80, "Joe@Example.COM"), HasSubstr(TriggerLog("joe@example.com")));
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(Report(),
            "Account <joe@example.com> sent 20 messages with a score above 0.70 during the last "
            "30 minutes.");
  EXPECT_EQ(stats_.OutboundEntries(), 0u);
}

TEST_F(OutboundMonitor, CountModeCountsPerRecipientWhenAsked) {
  // No limit at all is not a limit of zero.
  FakeCLI server(StopSession("ann@example.com", "{}", true));
  PointAt(server);
  EXPECT_EQ(Send(1, 0.9, "ann@example.com", 20), "");  // once per message
  SetOptions([](StatisticsOptions& o) { o.m_monitormultiplerecipient = true; });
  EXPECT_EQ(Send(1, 0.9, "bob@example.com", 0), "");  // adds nothing
  EXPECT_THAT(Send(1, 0.9, "ann@example.com", 19), HasSubstr(TriggerLog("ann@example.com")));
  EXPECT_EQ(server.Finish(), "");
  EXPECT_THAT(Report(), HasSubstr("> sent 20 messages"));
}

TEST_F(OutboundMonitor, AverageModeTriggersOnAFullWindowAtTheLevel) {
  FakeCLI server(StopSession("carl@example.com", "{MailOutFlow=(100,10m);}", true));
  PointAt(server);
  SetOptions([](StatisticsOptions& o) { o.m_monitoraverage = true; });
  // 0.00, then 0.81 until there are 50 scores, averaging 0.7938.
  EXPECT_EQ(Send(1, 0.0, "carl@example.com"), "");
  EXPECT_EQ(Send(49, 0.81, "carl@example.com"), "");
  EXPECT_TRUE(Mails().empty());
  // The 51st score pushes the 0.00 out of the window.
  EXPECT_THAT(Send(1, 0.81, "carl@example.com"), HasSubstr(TriggerLog("carl@example.com")));
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(Report(),
            "Account <carl@example.com>'s last 50 messages have an average score of 0.81 "
            "(Threshold: 0.80).");
  EXPECT_EQ(stats_.OutboundEntries(), 0u);
}

TEST_F(OutboundMonitor, SendersThatAreNeverCountedAndTheSwitches) {
  const testsupport::RefusingPort nothing;
  PointAt(nothing.Port());  // any attempt would still mail a notification
  SetOptions([](StatisticsOptions& o) { o.m_monitorspamnumber = 1; });
  for (const char* sender :
       {"NULL@example.com", "Null@Example.org", "Mailer-Daemon@example.com", "mailer-daemon@x"}) {
    EXPECT_EQ(Send(1, 1.0, sender), "") << sender;
  }
  SetOptions([](StatisticsOptions& o) { o.m_scanoutbound = false; });
  EXPECT_EQ(Send(1, 1.0, "kate@example.com"), "");
  EXPECT_EQ(stats_.OutboundEntries(), 0u);
  EXPECT_TRUE(Mails().empty());

  // After a reset every account counts from nothing again.
  SetOptions([](StatisticsOptions& o) {
    o.m_scanoutbound = true;
    o.m_monitorspamnumber = 3;
  });
  Send(2, 1.0, "kate@example.com");
  stats_.ResetOutboundMonitor();
  EXPECT_EQ(stats_.OutboundEntries(), 0u);
  EXPECT_EQ(Send(2, 1.0, "kate@example.com"), "");
  EXPECT_TRUE(Mails().empty());
}

TEST_F(OutboundMonitor, AnAccountStoppedAlreadyIsLeftAloneOnlyForAZero) {
  SetOptions([](StatisticsOptions& o) { o.m_monitorspamnumber = 1; });
  struct Case {
    const char* account;
    const char* settings;
    bool update;
  };
  const Case kCases[] = {
      {"dave@example.com", "{MailOutFlow=(0,10m);}", false},
      {"erin@example.com", "{MailOutFlow=(00,10m);}", true},
      {"fred@example.com", "{MailOutFlow=(0s);}", true},
      {"gwen@example.com", "{MailOutFlow=0;}", true},  // not a list: no limit of zero in it
  };
  for (const auto& c : kCases) {
    RemoveMails();
    FakeCLI server(StopSession(c.account, c.settings, c.update));
    PointAt(server);
    EXPECT_THAT(Send(1, 0.9, c.account), HasSubstr(TriggerLog(c.account))) << c.settings;
    EXPECT_EQ(server.Finish(), "") << c.settings;
    EXPECT_EQ(Mails().size(), c.update ? 1u : 0u) << c.settings;
    EXPECT_EQ(stats_.OutboundEntries(), 0u) << c.settings;
  }
}

TEST_F(OutboundMonitor, AFailedChangeStillNotifiesWithTheWarning) {
  SetOptions([](StatisticsOptions& o) { o.m_monitorspamnumber = 1; });
  const std::string kWarning =
      "> sent 1 messages with a score above 0.70 during the last 30 minutes.\n\n"
      "*********************************\n"
      "A CLI error occurred when trying to change the MailOutFlow setting, the account may not "
      "have been disabled\n"
      "*********************************";

  {  // the server refuses the change
    CLIScript script;
    script.Session(kAccount, kPassword, cgp::CLI::kAPOP)
        .Data(GetSettings("hank@example.com"), "{}")
        .Fail(StopAccount("hank@example.com"), 512, "account is locked")
        .Quit();
    FakeCLI server(script);
    PointAt(server);
    EXPECT_THAT(Send(1, 0.9, "hank@example.com"), HasSubstr(TriggerLog("hank@example.com")));
    EXPECT_EQ(server.Finish(), "");
    EXPECT_THAT(Report(), EndsWith(kWarning));
  }

  RemoveMails();  // nothing listens
  const testsupport::RefusingPort nothing;
  PointAt(nothing.Port());
  EXPECT_THAT(Send(1, 0.9, "ivan@example.com"), HasSubstr(TriggerLog("ivan@example.com")));
  EXPECT_THAT(Report(), EndsWith(kWarning));

  RemoveMails();  // the server greets and then hangs: the scan goes on after the time-out
  SilentServer silent;
  PointAt(silent.Port());
  stats_.SetOutboundCliTimeout(std::chrono::milliseconds(300));
  const std::string log = Send(1, 0.9, "jane@example.com");
  EXPECT_THAT(log, HasSubstr(TriggerLog("jane@example.com")));
  EXPECT_THAT(log, HasSubstr("* OUTBOUNDMONITOR: The mail server's CLI did not answer within 0.3 "
                             "seconds while setting MailOutFlow of jane@example.com\n"));
  EXPECT_THAT(Report(), EndsWith(kWarning));
}

}  // namespace
