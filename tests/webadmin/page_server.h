// The administration server in process with the page table of the real program, for the tests of
// the settings pages: a temporary base folder with the shipped Web files, an application object
// that counts the Drop resets and applies the settings file at its change check, a table-driven
// stand-in for the mail server's CLI that confirms the server administrator's session "s3", and
// the server listening on a loopback port. Forms are posted URL-encoded, one field per pair.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cgp/core_values.h"
#include "core/settings.h"
#include "core/tarnquill.h"
#include "core/update_service.h"
#include "httpd/tarnquill_httpd.h"
#include "support/admin_server.h"
#include "support/cli_table.h"
#include "support/filter_process.h"
#include "support/form_token.h"
#include "support/web_app.h"
#include "support/web_client.h"
#include "webadmin/admin_pages.h"

namespace pagetest {

using Form = std::vector<std::pair<std::string, std::string>>;

inline std::string Encode(const Form& form) {
  std::string body;
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += '&';
    body += UrlEncode(name) + "=" + UrlEncode(value);
  }
  return body;
}

// The account the filter logs in with, to the CLI stand-in and to the IMAP service.
inline constexpr char kFilterAccount[] = "tq@example.test";
inline constexpr char kFilterPassword[] = "drop-secret";

// The attributes of one HTML tag's text ("name", "value", "checked", ...), entities decoded.
inline std::map<std::string, std::string> Attributes(const std::string& tag) {
  std::map<std::string, std::string> attributes;
  static const std::regex kAttribute("([a-zA-Z_-]+)(?:=\"([^\"]*)\")?");
  for (std::sregex_iterator it(tag.begin(), tag.end(), kAttribute), end; it != end; ++it) {
    std::string value = (*it)[2];
    for (const auto& [entity, text] : {std::pair<std::string, std::string>{"&quot;", "\""},
                                       {"&lt;", "<"},
                                       {"&gt;", ">"},
                                       {"&amp;", "&"}}) {
      for (auto at = value.find(entity); at != std::string::npos; at = value.find(entity, at + 1))
        value.replace(at, entity.size(), text);
    }
    attributes[(*it)[1]] = value;
  }
  return attributes;
}

// The fields a browser would post for the page's form as it is shown: text and hidden inputs
// with their values, ticked checkboxes, the selected option of each list (the first when none
// is selected); buttons are left out.
inline Form FormOf(const std::string& page) {
  Form form;
  const auto start = page.find("<form");
  const std::string body = page.substr(start, page.find("</form>", start) - start);
  static const std::regex kField("<input([^>]*)>|<select([^>]*)>([\\s\\S]*?)</select>");
  static const std::regex kOption("<option([^>]*)>");
  for (std::sregex_iterator it(body.begin(), body.end(), kField), end; it != end; ++it) {
    if ((*it)[1].matched) {
      auto input = Attributes((*it)[1]);
      const std::string type = input["type"];
      if (type == "submit" || (type == "checkbox" && input.count("checked") == 0)) continue;
      form.emplace_back(input["name"], input["value"]);
      continue;
    }
    const std::string options = (*it)[3];
    std::string chosen;
    bool first = true;
    for (std::sregex_iterator o(options.begin(), options.end(), kOption); o != end; ++o) {
      auto option = Attributes((*o)[1]);
      if (first || option.count("selected") != 0) chosen = option["value"];
      first = false;
    }
    form.emplace_back(Attributes((*it)[2])["name"], chosen);
  }
  return form;
}

class PagesApp : public testsupport::WebTestApp {
 public:
  std::atomic<int> dropResets{0};
  std::atomic<int> changeChecks{0};
  void ResetDropSessions() override { ++dropResets; }
  // What the program's change check does with a saved settings file.
  void RunChangeCheck() override {
    ++changeChecks;
    GetSettings().Load();
  }
};

class PageServer : public testing::Test, protected testsupport::AdminServerRig {
 protected:
  void SetUp() override {
    base_ = std::make_unique<testsupport::BaseDirectory>();
    testsupport::AddWebFiles(*base_, TQ_WEB_FILES);
    // The CLI values of the settings point at the stand-in, so that applying the file keeps the
    // session confirmed.
    base_->Write("data/tarnquill.settings", "{ cliport = " + std::to_string(cli_.Port()) +
                                                "; cgaccount = \"" + kFilterAccount +
                                                "\"; useapop = NO; }\n");
    ASSERT_TRUE(OpenApp(app_, base_->Path() + "/"));
    app_.GetSettings().SetString("cgpassword", kFilterPassword);
    cli_.Data("GetWebUserSession s3", "{fullAccountName=\"admin@example.test\";}");
    cli_.Configure();
    MakeServer(app_, AdminPages());
    server_->AddSession({"admin@example.test", "s3", kLevelServer, false, nullptr});
    ASSERT_TRUE(Listen());
  }

  void TearDown() override { TearDownServer(); }

  Settings& settings() { return app_.GetSettings(); }

  testsupport::WebAnswer Get(const std::string& page) {
    return testsupport::WebRequest(port_, "GET", "/Session/s3/" + page);
  }
  // Posts the form and answers the message the page then shows ("" when none).
  std::string Post(const std::string& page, const Form& form) {
    const testsupport::WebAnswer answer =
        testsupport::WebRequest(port_, "POST", "/Session/s3/" + page,
                                testsupport::WithFormToken(*server_, "/Session/s3/", Encode(form)));
    EXPECT_EQ(answer.code, 303) << answer.head;
    EXPECT_EQ(answer.Header("Location"), "/Session/s3/" + page);
    return Message(Get(page).body);
  }
  // The text of the page's message box.
  static std::string Message(const std::string& page) {
    const std::pair<const char*, const char*> kBoxes[] = {
        {"<div class=\"tq-message tq-success\">", "ok: "},
        {"<div class=\"tq-message tq-failure\">", "failed: "}};
    for (const auto& [box, label] : kBoxes) {
      const auto start = page.find(box);
      if (start == std::string::npos) continue;
      const auto text = start + std::string(box).size();
      return label + page.substr(text, page.find("</div>", text) - text);
    }
    return "";
  }
  // The settings file as saved, "" when there is none.
  std::string SavedFile() const { return base_->Read("data/tarnquill.settings"); }

  PagesApp app_;
  std::unique_ptr<testsupport::BaseDirectory> base_;
};

}  // namespace pagetest
