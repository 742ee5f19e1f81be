// The filter and learning pages over loopback HTTP: the local domains offered by the view, and
// one table per page of forms (the page's own form as rendered, with changes) and what they
// store and answer, with the warnings about entries the filter cannot use and the questions
// asked of the mail server's CLI.
#include "webadmin/filter_pages.h"

#include <map>
#include <string>

#include "webadmin/page_server.h"

namespace {

using pagetest::Changed;
using pagetest::Form;
using pagetest::FormOf;
using pagetest::MessageOf;

constexpr char kSaved[] = "ok: Your settings have been saved.";
constexpr char kInvalid[] =
    "failed: The request was not understood. Please use the form on the page.";
const std::string kForeign = " This account does not exist on the mail server";
const std::string kNotNonMail = " can't be considered as a non-mail account";
const std::string kNotVerified = " can't be verified as a non-mail account";
const std::string kCLIDown = "CLI not available, non-mail accounts can't be verified as such";

std::string Warning(const std::string& text) {
  return "<br><span class=errors><b>Warning</b>: " + text + "</span>";
}

struct PageCase {
  const char* name;
  std::vector<std::pair<std::string, const char*>> changes;  // on the page's own form
  std::string message;
  std::vector<std::pair<std::string, std::string>> stored;
  int questions;  // accounts asked of the CLI
};

class FilterPages : public pagetest::PageServer {
 protected:
  void SetUp() override {
    PageServer::SetUp();
    initialFile_ = base_.Read("data/tarnquill.settings");
    cli_.Data("getAccountEffectiveSettings fred@mail.example.com", "{AccessModes=(Mail,IMAP);}");
    cli_.Data("getAccountEffectiveSettings john@mail.example.com", "{RulesAllowed=Any;}");
    cli_.Data("getAccountEffectiveSettings robot@mail.example.com", "{AccessModes=(IMAP,WebCAL);}");
    cli_.Data("getAccountEffectiveSettings printer@example.org", "{AccessModes=(imap);}");
    // An answer the client cannot read: the CLI is as good as gone.
    cli_.Answer("getAccountEffectiveSettings broken@example.org", "what?\r\n");
  }
  void ResetSettings() {
    base_.Write("data/tarnquill.settings", initialFile_);
    TheSettings().Load();
  }
  Form ShownForm(const std::string& page) {
    Form form = FormOf(Get("serveradmin", page).body, "tq-" + page);
    form.emplace_back("apply", "Save");
    return form;
  }
  int AccountQuestions() {
    int count = 0;
    for (const std::string& line : cli_.Received())
      count += line.rfind("getAccountEffectiveSettings ", 0) == 0;
    return count;
  }
  std::string initialFile_;

  // Each form from the settings as the test began.
  void RunCases(const std::string& page, const std::vector<PageCase>& cases) {
    for (const PageCase& c : cases) {
      SCOPED_TRACE(c.name);
      ResetSettings();
      const int before = AccountQuestions();
      const int checks = app_.appliedSaves;
      const testsupport::WebAnswer answer =
          PostForm("serveradmin", page, Changed(ShownForm(page), c.changes));
      EXPECT_EQ(answer.code, 303);
      EXPECT_EQ(answer.Header("Location"), "/Session/serveradmin/" + page);
      EXPECT_EQ(MessageOf(Get("serveradmin", page).body), c.message);
      EXPECT_EQ(MessageOf(Get("serveradmin", page).body), "");  // shown once
      for (const auto& [key, value] : c.stored) EXPECT_EQ(Stored(key), value) << key;
      EXPECT_EQ(AccountQuestions() - before, c.questions);
      // A stored form is applied by the post's own change check; a refused one is not.
      EXPECT_EQ(app_.appliedSaves - checks, c.message != kInvalid ? 1 : 0);
      EXPECT_FALSE(TheSettings().Load());
    }
  }
};

TEST_F(FilterPages, TheFormsOfferTheLocalDomains) {
  for (const char* page : {"filter", "learn"}) {
    const std::string shown = Get("serveradmin", page).body;
    for (const char* domain : {"example.org", "mail.example.com", "shared.example", "shop.test"}) {
      EXPECT_NE(shown.find("value=\"" + std::string(domain) + "\"> " + domain), std::string::npos)
          << page << " " << domain;
    }
  }
}

TEST_F(FilterPages, FilterFormsStoreAndWarn) {
  const std::vector<PageCase> cases = {
      {"the form as shown",
       {},
       kSaved,
       {{"filter_scanalllocaldomains", "YES"}, {"filter_scan", "()"}, {"scaninbound", "YES"}},
       0},
      {"entries the filter cannot use",
       {{"filter_scanalllocaldomains", nullptr},
        {"scanlists", "1"},
        {"scaninbound", nullptr},
        {"filter_scan", "example.org"},
        {"filter_scan", "JOHN@mail.example.com"},
        {"filter_scan", "nowhere.test"},
        {"filter_scan", "x@foreign.test"},
        {"filter_scan", ""},
        {"filter_nonmail", "robot@mail.example.com"},
        {"filter_nonmail", "john@mail.example.com"},
        {"filter_nonmail", "fred"},
        {"filter_nonmail", "ghost@mail.example.com"},
        {"filter_nonmail", "x@foreign.test"}},
       kSaved + Warning("nowhere.test" + kForeign) + Warning("x@foreign.test" + kForeign) +
           Warning("fred" + kNotNonMail) + Warning("x@foreign.test" + kNotNonMail) +
           Warning("fred" + kNotVerified) + Warning("ghost@mail.example.com" + kNotVerified) +
           Warning("john@mail.example.com" + kNotVerified) +
           Warning("x@foreign.test" + kNotVerified),
       {{"filter_scanalllocaldomains", "NO"},
        {"scanlists", "YES"},
        {"scaninbound", "NO"},
        {"filter_scan", "(example.org,\"john@mail.example.com\",nowhere.test,\"x@foreign.test\")"},
        {"filter_nonmail",
         "(fred,\"ghost@mail.example.com\",\"john@mail.example.com\","
         "\"robot@mail.example.com\",\"x@foreign.test\")"}},
       5},
      {"a CLI that fails after the first account",
       {{"filter_nonmail", "printer@example.org"},
        {"filter_nonmail", "broken@example.org"},
        {"filter_nonmail", "robot@mail.example.com"},
        {"filter_nonmail", "z@example.org"}},
       kSaved + Warning(kCLIDown),
       {{"filter_nonmail",
         "(\"broken@example.org\",\"printer@example.org\","
         "\"robot@mail.example.com\",\"z@example.org\")"}},
       1},
      {"markup in an entry is shown as text",
       {{"filter_scan", "<b>@evil.test"}, {"filter_nonmail", "a b@example.org"}},
       kSaved + Warning("&lt;b&gt;@evil.test" + kForeign) +
           Warning("a b@example.org" + kNotVerified),
       {{"filter_scan", "(\"<b>@evil.test\")"}},
       0},
      {"without apply",
       {{"apply", nullptr}, {"scanlists", "1"}},
       kInvalid,
       {{"scanlists", "NO"}},
       0},
  };
  RunCases("filter", cases);
}

TEST_F(FilterPages, LearnFormsStoreAndWarn) {
  const std::vector<PageCase> cases = {
      {"the form as shown",
       {},
       kSaved,
       {{"learn_prefix", "tarnquill"},
        {"learn_gl", "nobody"},
        {"learn_db", "all"},
        {"learn_accept", "()"}},
       0},
      {"new values",
       {{"learn_prefix", "Train"},
        {"learn_errormessage", "line one\r\nline two"},
        {"learn_db", "1"},
        {"learn_gl", "0"},
        {"learn_fw", "2"},
        {"learn_pl", "0"},
        {"learn_st", "1"},
        {"learn_ignoreallerrors", "1"},
        {"learn_accept", "shop.test"},
        {"learn_accept", "john@mail.example.com"},
        {"learn_accept", "a@b.test"},
        {"learn_accept", "elsewhere.test"}},
       kSaved + Warning("a@b.test" + kForeign) + Warning("elsewhere.test" + kForeign),
       // Applied at once, by an apply that keeps the prefix in lower case.
       {{"learn_prefix", "train"},
        {"learn_errormessage", "\"line one\\eline two\""},
        {"learn_db", "selected"},
        {"learn_gl", "all"},
        {"learn_fw", "nobody"},
        {"learn_pl", "all"},
        {"learn_st", "YES"},
        {"learn_ignoreallerrors", "YES"},
        {"learn_accept", "(\"a@b.test\",elsewhere.test,\"john@mail.example.com\",shop.test)"}},
       0},
      {"without apply", {{"apply", nullptr}, {"learn_st", "1"}}, kInvalid, {{"learn_st", "NO"}}, 0},
  };
  RunCases("learn", cases);
}

// Refused values of the learning page: the prefix (the left part of the learning addresses)
// holds only what an address may, and a learning right posted as text that is no index would read
// as 0, the first choice. Each is named, and nothing of the form is stored.
TEST_F(FilterPages, TheLearnPrefixHoldsOnlyWhatAnAddressMay) {
  const struct {
    const char* key;
    const char* value;
    const char* stored;  // the value kept
  } kRefused[] = {
      {"learn_prefix", "\"><img src=x>", "tarnquill"},
      {"learn_prefix", "a b", "tarnquill"},
      {"learn_prefix", "tq\"", "tarnquill"},
      {"learn_prefix", "", "tarnquill"},
      {"learn_prefix", "a@b", "tarnquill"},
      {"learn_prefix", "x<y", "tarnquill"},
      {"learn_gl", "all", "nobody"},
      {"learn_gl", "", "nobody"},
      {"learn_gl", "1e3", "nobody"},
      {"learn_gl", " 1", "nobody"},
      // An index past the list's three rights.
      {"learn_pl", "3", "all"},
      {"learn_pl", "7", "all"},
  };
  // The labels the page shows.
  const std::map<std::string, const char*> kLabels = {
      {"learn_prefix", "Prefix of the learn addresses"},
      {"learn_gl", "The server's lists"},
      {"learn_pl", "The sender's own lists"}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ResetSettings();
    const std::string before = base_.Read("data/tarnquill.settings");
    const testsupport::WebAnswer answer = PostForm(
        "serveradmin", "learn", Changed(ShownForm("learn"), {{c.key, c.value}, {"learn_st", "1"}}));
    EXPECT_EQ(answer.Header("Location"), "/Session/serveradmin/learn");
    EXPECT_EQ(MessageOf(Get("serveradmin", "learn").body),
              std::string("failed: Your settings have not been saved.<br><b>Error</b>: This value "
                          "is not accepted for the field &quot;") +
                  kLabels.at(c.key) + "&quot;");
    EXPECT_EQ(Stored(c.key), c.stored);
    EXPECT_EQ(Stored("learn_st"), "NO");
    EXPECT_EQ(base_.Read("data/tarnquill.settings"), before);
  }
}

}  // namespace
