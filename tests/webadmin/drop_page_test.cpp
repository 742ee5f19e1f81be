// The Drop settings page without an IMAP server: the switch that skips the check, the address
// checks, a dead port, a server that never answers (bounded, and without the settings lock held
// meanwhile), a greeting that is not IMAP's, and the view's login key.
#include "webadmin/drop_page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "core/settings.h"
#include "support/script_server.h"
#include "support/settings_values.h"
#include "webadmin/page_server.h"
#include "webadmin/setting_sources.h"

namespace {

using pagetest::Form;

// A loopback listener; with accepted, it takes one connection and holds it, silent, until
// Release. Without, it accepts nothing (its queue holds one connection, more wait unanswered).
class Listener {
 public:
  explicit Listener(bool accepted) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (accepted) {
      thread_ = std::thread([this] {
        client_ = ::accept(fd_, nullptr, nullptr);
        connected_ = true;
      });
    }
  }
  ~Listener() {
    Release();
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept still waiting
    if (thread_.joinable()) thread_.join();
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  int Port() const { return port_; }
  bool Connected() const { return connected_; }
  void Release() {
    if (connected_ && client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  // Fills the accept queue, so that a further connection attempt is not answered at all.
  void Fill() {
    for (int i = 0; i < 2; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port_));
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<bool> connected_{false};
  std::thread thread_;
  std::vector<int> fillers_;
};

class DropPage : public pagetest::PageServer {
 protected:
  void SetUp() override {
    PageServer::SetUp();
    testsupport::SetSetting(TheSettings(), "cgpassword", pagetest::kFilterPassword);
  }
  void TearDown() override {
    SetDropCheckTimeouts({}, {});
    PageServer::TearDown();
  }
  // The page's form with the given fields replaced (or added).
  static Form DropForm(const Form& changes) {
    Form form = {{"apply", "1"},
                 {"drop_enabled", "1"},
                 {"drop_spambox", "Drop/Spam"},
                 {"drop_goodbox", "Drop/Good"},
                 {"drop_ip", "127.0.0.1"},
                 {"drop_imapport", "143"},
                 {"drop_imapaccount", ""},
                 {"drop_movespam", "NO"},
                 {"drop_movespambox", "Drop_Backup/Spam"},
                 {"drop_movegood", "NO"},
                 {"drop_movegoodbox", "Drop_Backup/Good"},
                 {"drop_scanspambox", ""},
                 {"drop_scangoodbox", ""}};
    for (const auto& [name, value] : changes) {
      bool replaced = false;
      for (auto& field : form) {
        if (field.first == name) {
          field.second = value;
          replaced = true;
        }
      }
      if (!replaced) form.emplace_back(name, value);
    }
    return form;
  }
  static std::string NotSaved(const std::string& errors) {
    return "failed: Your settings have not been saved." + errors;
  }
};

TEST_F(DropPage, SwitchedOffItSavesWithoutAnyCheck) {
  Form form = DropForm({{"drop_ip", "not an address"},
                        {"drop_imapport", "x"},
                        {"drop_movegood", "YES"},
                        {"drop_helper_enabled", "1"},
                        {"drop_scanspambox", "Stage/Spam"}});
  form.erase(form.begin() + 1);  // "drop_enabled" unticked
  EXPECT_EQ(PostAndMessage("serveradmin", "drop", form), "ok: Your settings have been saved.");
  EXPECT_EQ(TheSettings().GetString("drop_enabled"), "NO");
  EXPECT_EQ(TheSettings().GetString("drop_helper_enabled"), "YES");
  EXPECT_EQ(TheSettings().GetString("drop_movegood"), "YES");
  EXPECT_EQ(TheSettings().GetString("drop_scanspambox"), "Stage/Spam");
  EXPECT_NE(SavedFile().find("drop_ip = \"not an address\";"), std::string::npos) << SavedFile();
  EXPECT_EQ(app_.dropResets, 0);
  EXPECT_EQ(app_.appliedSaves, 1);
}

TEST_F(DropPage, AddressAndPortMustBeWrittenInDigits) {
  const std::string kInvIp =
      "<br><b>Error</b>: Invalid IP address. (&quot;IP address&quot;)<br><b>Error</b>: IP value "
      "is invalid";
  const std::string kInvPort =
      "<br><b>Error</b>: Invalid port. (&quot;Port&quot;; allowed: whole numbers from 1 to "
      "65535)";
  struct Case {
    const char* ip;
    const char* port;
    std::string errors;
  };
  const Case kCases[] = {
      {"mail.example.test", "143", kInvIp},
      {"127.0.0.1 ", "143", kInvIp},
      {"127.0.0.1", "14x", kInvPort},
      {"127.0.0.1", "-143", kInvPort},
      {"127.0.0.1", "65536", kInvPort},
      {"127.0.0.1", "1000000000000000000000", kInvPort},
      {"::1", "", kInvIp},
      {"localhost", "imap", kInvIp + kInvPort},
      {"127.0.0.1", "99999", kInvPort},
  };
  const std::string before = SavedFile();
  for (const Case& c : kCases) {
    EXPECT_EQ(PostAndMessage("serveradmin", "drop",
                             DropForm({{"drop_ip", c.ip},
                                       {"drop_imapport", c.port},
                                       {"drop_imapaccount", "someone"}})),
              NotSaved(c.errors))
        << c.ip << " " << c.port;
    // Neither kept in memory nor written, the fields that were not refused alike.
    EXPECT_EQ(TheSettings().GetString("drop_ip"), "127.0.0.1");
    EXPECT_EQ(TheSettings().GetString("drop_imapport"), "143");
    EXPECT_EQ(TheSettings().GetString("drop_imapaccount"), "");
  }
  // The next save of any other page finds nothing of them to write.
  ASSERT_TRUE(TheSettings().Commit(TheSettings().Edit(), CommitMode::kSave));
  EXPECT_EQ(SavedFile().find("99999"), std::string::npos) << SavedFile();
  EXPECT_EQ(SavedFile().find("someone"), std::string::npos) << SavedFile();
  EXPECT_EQ(app_.appliedSaves, 0);
  EXPECT_EQ(app_.dropResets, 0);
}

// The address while the Drop module is on is one check whichever way the values come: the page
// names it and stores nothing; the settings file and the controller keep the switch and the
// address at their last good values and log one line naming them.
TEST_F(DropPage, TheAddressIsCheckedFromEverySource) {
  int port = 0;
  { port = Listener(false).Port(); }  // nothing listens there: a taken form fails to connect
  const std::string portText = std::to_string(port);
  const std::string kInvIp =
      "<br><b>Error</b>: Invalid IP address. (&quot;IP address&quot;)<br><b>Error</b>: IP value "
      "is invalid";
  struct Case {
    const char* name;
    bool enabled;
    const char* ip;
    bool refused;
    std::string pageMessage;
  };
  const Case cases[] = {
      {"a host name", true, "mail.example.test", true, NotSaved(kInvIp)},
      {"a space after the address", true, "127.0.0.1 ", true, NotSaved(kInvIp)},
      {"an address in digits", true, "127.0.0.1", false,
       NotSaved(": <br>Unable to connect to the IMAP server. 127.0.0.1:" + portText)},
      {"a host name while the module is off", false, "mail.example.test", false,
       "ok: Your settings have been saved."},
  };
  const std::string initial = SavedFile();
  using pagetest::Source;
  for (const Case& c : cases) {
    for (const Source source : pagetest::kSources) {
      SCOPED_TRACE(std::string(c.name) + " from " + pagetest::SourceName(source));
      pagetest::LoadFileAgain(TheSettings(), base_, initial);
      testsupport::SetSetting(TheSettings(), "drop_ip", "10.0.0.7");  // the last good address
      std::string log;
      if (source == Source::kPage) {
        Form form = DropForm({{"drop_ip", c.ip}, {"drop_imapport", portText}});
        if (!c.enabled) form.erase(form.begin() + 1);  // "drop_enabled" unticked
        EXPECT_EQ(PostAndMessage("serveradmin", "drop", form), c.pageMessage);
      } else {
        log = pagetest::LoadFrom(source, TheSettings(), base_,
                                 std::string("drop_enabled = ") + (c.enabled ? "YES" : "NO") +
                                     "; drop_ip = \"" + c.ip + "\";");
        const std::string line = "* Settings: WARNING, the Drop connection from " +
                                 std::string(pagetest::SourceName(source)) +
                                 " refused: drop_ip (Error: IP value is invalid); drop_enabled, "
                                 "drop_ip keep their last good values\n";
        if (c.refused)
          EXPECT_NE(log.find(line), std::string::npos) << log;
        else
          EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
      }
      // A page's form the connection refused is not stored either.
      const bool taken = !c.refused && (source != Source::kPage || !c.enabled);
      EXPECT_EQ(TheSettings().GetString("drop_ip"), taken ? c.ip : "10.0.0.7");
      EXPECT_EQ(TheSettings().GetBool("drop_enabled"), taken ? c.enabled : true);
    }
  }
}

TEST_F(DropPage, NothingListeningOnThePort) {
  int port = 0;
  { port = Listener(false).Port(); }  // closed again: nothing listens there now
  const std::string before = SavedFile();
  EXPECT_EQ(
      PostAndMessage(
          "serveradmin", "drop",
          DropForm({{"drop_imapport", std::to_string(port)}, {"drop_goodbox", "Other"}})),
      NotSaved(": <br>Unable to connect to the IMAP server. 127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(SavedFile(), before);
  // A form the check refused stays out of memory too.
  EXPECT_EQ(TheSettings().GetString("drop_imapport"), "143");
  EXPECT_TRUE(TheSettings().IsDefault("drop_goodbox"));
  EXPECT_EQ(app_.dropResets, 0);
  EXPECT_EQ(app_.appliedSaves, 0);
}

TEST_F(DropPage, AHostThatNeverAnswersCannotHoldThePage) {
  SetDropCheckTimeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  // A connection that is never accepted: the connect itself runs out.
  Listener full(false);
  full.Fill();
  EXPECT_EQ(PostAndMessage("serveradmin", "drop",
                           DropForm({{"drop_imapport", std::to_string(full.Port())}})),
            NotSaved(": <br>Unable to connect to the IMAP server. 127.0.0.1:" +
                     std::to_string(full.Port())));
  // Accepted, but no greeting ever comes: the read runs out.
  Listener silent(true);
  EXPECT_EQ(PostAndMessage("serveradmin", "drop",
                           DropForm({{"drop_imapport", std::to_string(silent.Port())}})),
            NotSaved(": <br>The connection to the IMAP server was reset."));
  EXPECT_EQ(app_.dropResets, 0);
}

TEST_F(DropPage, TheSettingsStayFreeWhileTheCheckWaits) {
  Listener silent(true);
  std::string message;
  std::thread post([&] {
    message = PostAndMessage("serveradmin", "drop",
                             DropForm({{"drop_imapport", std::to_string(silent.Port())}}));
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.Connected(); }));
  // The page waits for the greeting; scanning (here: this thread) can still take the settings.
  std::atomic<bool> taken{false};
  std::thread reader([&] {
    TheSettings().WaitForWriter();
    taken = true;
  });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return taken.load(); }, 10));
  // What another page saves meanwhile holds the old values, not the form under check.
  EXPECT_EQ(TheSettings().GetString("drop_imapport"), "143");
  silent.Release();
  reader.join();
  post.join();
  EXPECT_EQ(message, NotSaved(": <br>The connection to the IMAP server was reset."));
}

TEST_F(DropPage, AGreetingThatIsNotImap) {
  testsupport::ScriptServer server({{"", "+OK POP3 server <1.2@example.test>\r\n", true}});
  EXPECT_EQ(PostAndMessage("serveradmin", "drop",
                           DropForm({{"drop_imapport", std::to_string(server.Port())}})),
            NotSaved(": <br>The IMAP server's greeting was not understood. (+OK POP3 server "
                     "&lt;1.2@example.test&gt;) "));
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(DropPage, ALoginThatIsRefused) {
  testsupport::ScriptServer server({{"", "* OK IMAP4rev1 ready\r\n"},
                                    {"TAG LOGIN \"filter@mail.example.com\" \"drop-secret\"",
                                     "TAG NO <refused> for now\r\n", true}});
  EXPECT_EQ(PostAndMessage("serveradmin", "drop",
                           DropForm({{"drop_imapport", std::to_string(server.Port())}})),
            NotSaved(": <br>The IMAP server refused the request. (&lt;refused&gt; for now)"));
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(app_.dropResets, 0);
}

// Whether the administration server offers the login's key variables yet.
template <class Server>
constexpr bool kHasLoginKey = requires(Server& server, kel::HTTP::Response& response) {
  server.SetLoginKeyVars(response);
};

TEST_F(DropPage, TheLoginKeyOnPlainHttp) {
  if (!kHasLoginKey<TarnquillHttpd>) GTEST_SKIP() << "the server has no login key yet";
  const std::string page = Get("serveradmin", "drop").body;
  EXPECT_NE(page.find("data-pk-mod=\""), std::string::npos);
  EXPECT_EQ(page.find("data-pk-mod=\"\""), std::string::npos);
}

TEST_F(DropPage, ThePageShowsTheStoredValues) {
  testsupport::SetSetting(TheSettings(), "drop_imapport", "1143");
  testsupport::SetSetting(TheSettings(), "drop_movespam", "YES");
  const std::string page = Get("serveradmin", "drop").body;
  for (const char* text :
       {"name=\"drop_imapport\" value=\"1143\"", "name=\"drop_enabled\" value=\"1\" checked",
        "<option value=\"YES\" selected>Yes</option>", "name=\"drop_spambox\" value=\"Drop/Spam\""})
    EXPECT_NE(page.find(text), std::string::npos) << text;
  // Posted back as shown (with "drop_enabled" unticked, so that nothing is checked), the values
  // stay as they are.
  Form form;
  for (const auto& field : pagetest::FormOf(page))
    if (field.first != "drop_enabled") form.push_back(field);
  form.emplace_back("apply", "1");
  EXPECT_EQ(PostAndMessage("serveradmin", "drop", form), "ok: Your settings have been saved.");
  EXPECT_EQ(TheSettings().GetString("drop_imapport"), "1143");
  EXPECT_EQ(TheSettings().GetString("drop_movespam"), "YES");
  EXPECT_EQ(TheSettings().GetString("drop_movegood"), "NO");
  EXPECT_TRUE(TheSettings().IsDefault("drop_goodbox"));
}

// Mailbox names reach the mail server: markup, quotes and other characters no mailbox name holds
// are refused before anything is stored.
TEST_F(DropPage, MailboxNamesHoldOnlyWhatAMailboxNameMay) {
  const std::string before = SavedFile();
  const std::map<std::string, const char*> kLabels = {
      {"drop_spambox", "Mailbox for spam"},
      {"drop_goodbox", "Mailbox for good mail"},
      {"drop_movespambox", "Mailbox for learned spam"},
      {"drop_scangoodbox", "Staging mailbox for good mail"}};
  const char* const kRefused[] = {"\"><img src=x>", "Drop\"Spam", "Drop<b>", "a&b",
                                  "Drop\\Spam",     "Drop%",      "Drop*",   "line\nbreak"};
  for (const char* key : {"drop_spambox", "drop_goodbox", "drop_movespambox", "drop_scangoodbox"}) {
    for (const char* name : kRefused) {
      SCOPED_TRACE(std::string(key) + "=" + name);
      EXPECT_EQ(
          PostAndMessage("serveradmin", "drop", DropForm({{"drop_enabled", "0"}, {key, name}})),
          NotSaved("<br><b>Error</b>: This value is not accepted for the field &quot;" +
                   std::string(kLabels.at(key)) + "&quot;"));
      EXPECT_NE(TheSettings().GetString(key), name);
      EXPECT_EQ(SavedFile(), before);
    }
  }
  // Names of other scripts, blanks and the usual punctuation are names.
  EXPECT_EQ(
      PostAndMessage("serveradmin", "drop",
                     DropForm({{"drop_enabled", "0"}, {"drop_spambox", "Boîte/Spam 2.x-y_z+"}})),
      "ok: Your settings have been saved.");
  EXPECT_EQ(TheSettings().GetString("drop_spambox"), "Boîte/Spam 2.x-y_z+");
}

}  // namespace

namespace {

// Every refused field is named in one answer, whatever checks refuse it.
TEST_F(DropPage, EveryRefusedFieldIsNamedByItsLabel) {
  EXPECT_EQ(PostAndMessage("serveradmin", "drop",
                           DropForm({{"drop_spambox", "a<b"},
                                     {"drop_scanspambox", "c\"d"},
                                     {"drop_imapport", "99999"}})),
            NotSaved("<br><b>Error</b>: This value is not accepted for the field &quot;Mailbox "
                     "for spam&quot;<br><b>Error</b>: This value is not accepted for the field "
                     "&quot;Staging mailbox for spam&quot;<br><b>Error</b>: Invalid port. "
                     "(&quot;Port&quot;; allowed: whole numbers from 1 to 65535)"));
  EXPECT_TRUE(TheSettings().IsDefault("drop_spambox"));
  EXPECT_EQ(TheSettings().GetString("drop_imapport"), "143");
}

}  // namespace
