// What the page tests stand on: the real page table and the shipped Web files on a copy of the
// mail-server fixture (tests/fixtures/cgp: main domain mail.example.com; local domains
// example.org, mail.example.com, shared.example, shop.test), made the current directory as the
// mail server makes its base directory; a table-driven stand-in for the mail server's CLI that
// the settings point at; the administration server run by its own listening loop (so that a
// page can restart it) and a server administrator's session "s3".
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cgp/core_values.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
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

namespace settingspagetest {

// A posted form: field name and value, in order (a field may come several times).
using Form = std::vector<std::pair<std::string, std::string>>;

// The message box of a rendered page: ("ok" or "failed") + ": " + the message, "" without one.
inline std::string MessageOf(const std::string& page) {
  for (const auto& [box, kind] :
       {std::pair<const char*, const char*>{"tq-success\">", "ok"}, {"tq-failure\">", "failed"}}) {
    const std::size_t at = page.find(box);
    if (at == std::string::npos) continue;
    const std::size_t start = at + std::string(box).size();
    return std::string(kind) + ": " + page.substr(start, page.find("</div>", start) - start);
  }
  return "";
}

inline std::string Unescape(std::string text) {
  const std::pair<const char*, const char*> kEntities[] = {{"&quot;", "\""}, {"&lt;", "<"},
                                                           {"&gt;", ">"},    {"&#39;", "'"},
                                                           {"&apos;", "'"},  {"&amp;", "&"}};
  for (const auto& [entity, character] : kEntities) {
    for (std::size_t at; (at = text.find(entity)) != std::string::npos;)
      text.replace(at, std::string(entity).size(), character);
  }
  return text;
}

// What a browser posts from the form of that id as the page shows it, without its buttons:
// text fields, ticked boxes, the selected option of each list (else its first) and text areas.
inline Form FormOf(const std::string& page, const std::string& id) {
  const std::size_t start = page.rfind("<form", page.find("id=\"" + id + "\""));
  const std::size_t end = page.find("</form>", start);
  if (start == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no form " << id;
    return {};
  }
  const std::string form = page.substr(start, end - start);
  Form fields;
  static const std::regex kInput(R"(<input\b([^>]*)>)");
  static const std::regex kAttribute(R"re(([a-z]+)(?:="([^"]*)")?)re");
  for (std::sregex_iterator it(form.begin(), form.end(), kInput), last; it != last; ++it) {
    std::map<std::string, std::string> attributes;
    const std::string text = (*it)[1];
    for (std::sregex_iterator a(text.begin(), text.end(), kAttribute); a != last; ++a)
      attributes[(*a)[1]] = Unescape((*a)[2]);
    const std::string type = attributes["type"];
    if (type == "submit" || (type == "checkbox" && attributes.count("checked") == 0)) continue;
    fields.emplace_back(attributes["name"], attributes["value"]);
  }
  static const std::regex kSelect(R"re(<select\b[^>]*name="([^"]*)"[^>]*>([\s\S]*?)</select>)re");
  static const std::regex kOption(
      R"re(<option value="([^"]*)"( selected="selected"| selected)?>)re");
  for (std::sregex_iterator it(form.begin(), form.end(), kSelect), last; it != last; ++it) {
    const std::string options = (*it)[2];
    std::string chosen;
    bool first = true;
    for (std::sregex_iterator o(options.begin(), options.end(), kOption); o != last; ++o) {
      if (first || (*o)[2].matched) chosen = Unescape((*o)[1]);
      first = false;
    }
    fields.emplace_back((*it)[1], chosen);
  }
  static const std::regex kTextArea(
      R"re(<textarea\b[^>]*name="([^"]*)"[^>]*>([\s\S]*?)</textarea>)re");
  for (std::sregex_iterator it(form.begin(), form.end(), kTextArea), last; it != last; ++it)
    fields.emplace_back((*it)[1], Unescape((*it)[2]));
  return fields;
}

// Replaces every value of each named field by the values given for it (in order); a field given
// as nullptr is not posted at all.
inline Form Changed(Form form, const std::vector<std::pair<std::string, const char*>>& changes) {
  for (const auto& change : changes)
    std::erase_if(form, [&](const auto& field) { return field.first == change.first; });
  for (const auto& [name, value] : changes)
    if (value != nullptr) form.emplace_back(name, value);
  return form;
}

inline std::string Encode(const Form& form) {
  std::string body;
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += "&";
    body += name + "=" + UrlEncode(value);
  }
  return body;
}

class PageServer : public testing::Test, protected testsupport::AdminServerRig {
 protected:
  void SetUp() override {
    base_ = std::make_unique<testsupport::BaseDirectory>(std::string(TQ_SOURCE_DIR) +
                                                         "/tests/fixtures/cgp");
    testsupport::AddWebFiles(*base_, TQ_WEB_FILES);
    char* old = ::getcwd(nullptr, 0);
    oldDirectory_ = old != nullptr ? old : "/";
    std::free(old);
    ASSERT_EQ(::chdir(base_->Path().c_str()), 0);
    cgp::ForgetMainDomainName();  // read again from this base
    cgp::LoadRouter();
    cgp::LoadDomains();

    port_ = testsupport::FreePort();
    base_->Write("data/tarnquill.settings",
                 "{ httplistenport = " + std::to_string(port_) +
                     "; cliport = " + std::to_string(cli_.Port()) +
                     "; cgaccount = \"filter@mail.example.com\"; useapop = NO; }\n");
    cli_.Data("GetWebUserSession s3", "{fullAccountName=\"admin@mail.example.com\";}");
    ASSERT_TRUE(OpenApp(app_, base_->Path() + "/"));

    MakeServer(app_, AdminPages());
    server_->AddSession({"admin@mail.example.com", "s3", kLevelServer, false, nullptr});
    // Its own listening loop, on the settings' port.
    ASSERT_EQ(serving_.Start(*server_, [this] { server_->Run(0); }), port_);
  }

  void TearDown() override {
    TearDownServer();
    EXPECT_EQ(::chdir(oldDirectory_.c_str()), 0);
  }

  Settings& TheSettings() { return app_.GetSettings(); }
  // A setting as the one-line data syntax writes it.
  std::string Stored(const std::string& key) {
    return cgp::DataSet::ToString(TheSettings().GetValue(key), false);
  }

  testsupport::WebAnswer Get(const std::string& page, int port = 0) {
    return testsupport::WebRequest(port != 0 ? port : port_, "GET", "/Session/s3/" + page);
  }
  testsupport::WebAnswer Post(const std::string& page, const Form& form) {
    return testsupport::WebRequest(
        port_, "POST", "/Session/s3/" + page,
        testsupport::WithFormToken(*server_, "/Session/s3/", Encode(form)));
  }

  testsupport::WebTestApp app_;
  std::unique_ptr<testsupport::BaseDirectory> base_;
  std::string oldDirectory_;
};

}  // namespace settingspagetest
