// The administration server object: construction, the listening loop with its port fallback
// and restart, the global dictionary, the generic page renderer and the built-in views.
#include "httpd/tarnquill_httpd.h"

#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "cgp/address.h"
#include "cgp/domain_helpers.h"
#include "cgp/shared_cli.h"
#include "core/admin_server_options.h"
#include "core/command_line.h"
#include "core/program.h"
#include "core/setting_checks.h"
#include "core/settings.h"
#include "core/settings_schema.h"
#include "core/tarnquill.h"
#include "httpd/request_judge.h"
#include "httpd/wssp.h"
#include "kel/clock.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

namespace fs = std::filesystem;

// Folders of older versions inside the template folder, removed at start.
constexpr const char* kOldTemplateFolders[] = {"browser", "user"};

// Headers of every answer: no page may be shown inside a frame of another site (where a click
// meant for that site would press a button of ours), and no page hands its address, which holds
// the session, to another site in a Referer. Same-origin referrers stay: a post without an
// Origin header is checked by its Referer.
constexpr char kAnswerHeaders[] =
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\n"
    "Referrer-Policy: same-origin\r\n";

int CurrentYear() {
  const std::time_t now = kel::SystemTime();
  std::tm fields{};
  gmtime_r(&now, &fields);
  return fields.tm_year + 1900;
}

// A copy of the settings values without the secrets, which no template may see, whose every
// value is a copy too: the render changes the copy.
cgp::DataSet WithoutHiddenSettings(const cgp::DataSet& values) {
  cgp::DataSet copy = !values.IsNull() && values->type == cgp::DataSet::DICTIONARY
                          ? values.Clone()
                          : cgp::DataSet(cgp::DataSet::DICTIONARY);
  for (const SettingRow& row : kSettingsSchema)
    if (row.secret != Secrecy::kPlain) copy->dictionary.erase(row.key);
  for (auto& entry : copy->dictionary) entry.second = entry.second.Clone();
  return copy;
}

void SetVariable(cgp::DataSet& variables, const std::string& name, const std::string& value) {
  variables->dictionary[name] = cgp::DataSet(value);
}

// The refused values of the settings file (all, or only those of the fields of page, its own or
// the set-up wizard's step's), each a dictionary: "key", "text" (the file's, as it writes it;
// empty for a secret or no entry), "infile", "secret" and "reason".
cgp::DataSet RefusedValues(const SettingsValues& values, const std::string& page) {
  cgp::DataSet list(cgp::DataSet::ARRAY);
  for (const auto& [key, refused] : values.refused) {
    if (!page.empty()) {
      const SettingRow* row = FindSettingRow(key);
      if (row == nullptr || !((row->form.page != nullptr && page == row->form.page) ||
                              (row->form.step != nullptr && page == row->form.step)))
        continue;
    }
    cgp::DataSet entry(cgp::DataSet::DICTIONARY);
    entry->dictionary["key"] = cgp::DataSet(key);
    entry->dictionary["text"] = cgp::DataSet(refused.text);
    entry->dictionary["infile"] = cgp::DataSet(refused.inFile ? "YES" : "NO");
    entry->dictionary["secret"] = cgp::DataSet(refused.secret ? "YES" : "NO");
    entry->dictionary["reason"] = cgp::DataSet(refused.reason);
    list->array.push_back(entry);
  }
  return list;
}

}  // namespace

const std::string& TarnquillHttpd::PointGif() {
  static const std::string* const gif = [] {
    std::string bytes("GIF89a\x01\x00\x01\x00\x83\x00\x00\x86\x0a\x2d", 16);
    bytes.append(45, '\0');
    bytes.append(
        "\x21\xf9\x04\x03\x00\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x04"
        "\x02\x10\x44\x00\x3b",
        24);
    return new std::string(bytes);
  }();
  return *gif;
}

TarnquillHttpd::TarnquillHttpd(Tarnquill& application, const std::string& baseDirectory,
                               const std::string& databasePath, const Pages& pages)
    : kel::HTTPd(kServerName),
      application_(application),
      cache_(baseDirectory + "http/"),
      answers_(*this, cache_, context_),
      form_(cache_),
      files_(*this, baseDirectory, databasePath),
      control_(*this, restart_, login_),
      context_(*this, application_, answers_, form_, files_, control_),
      settings_(application.GetSettings()),
      cli_(&application_.CLI()),
      sessions_(settings_, *cli_) {
  for (const char* folder : kOldTemplateFolders) {
    std::error_code ignored;
    const fs::path old = TemplateFolder() + folder;
    if (fs::is_directory(fs::symlink_status(old, ignored))) fs::remove_all(old, ignored);
  }

  SetAnswerHeaders(kAnswerHeaders);
  for (const Page& page : pages) router_.AddPage(page.name, page);
  WSSPPage::MarkMenuDefaults = true;
  cli_->Reconnect(kel::ptr<cgp::CLI>());
  login_.LoadKnownAddresses(DataFolder() + AdminLoginState::kKnownAddressesFile);
  if (CommandLine().login_recheck_seconds >= 0)
    login_.SetOwnAccountRecheck(CommandLine().login_recheck_seconds);
  LoadGlobals();
}

TarnquillHttpd::~TarnquillHttpd() {
  // The workers use this object's members: they end before any member goes.
  kel::HTTPd::Stop(true);
  cache_.Clear();
}

bool TarnquillHttpd::CheckCredentials(const std::string&, const std::string&, const std::string&) {
  return true;
}

bool TarnquillHttpd::NeedsAuthentication(const std::string&, std::string&) { return false; }

bool TarnquillHttpd::Run(unsigned short port) {
  for (;;) {
    restart_ = false;
    unsigned short listenPort =
        static_cast<unsigned short>(settings_.Read<AdminServerOptions>().httplistenport);
    if (listenPort == 0) listenPort = port;
    if (listenPort == 0) {
      kel::logline("Httpd") << "No port set, Tarnquill's Web-based administration is disabled";
      return true;
    }
    bool listened = false;
    for (;;) {
      kel::logline("Httpd") << "Starting on port " << listenPort;
      const int methods = settings_.Read<AdminServerOptions>().httpallowedmethods;
      std::string certificate, key, chain;
      // Read after the made certificate is loaded: that may fill its two settings.
      settings_.LoadHttpsIdentity();
      {
        const AdminServerOptions options = settings_.Read<AdminServerOptions>();
        // The settings' checks refuse a pair that cannot serve; one that reaches here all the
        // same would reset every handshake and lock out the administrators sent to HTTPS: the
        // installation's own pair serves instead.
        std::vector<SettingRefusal> refused;
        if (!options.sslcertificateusedef && (methods & 2) != 0)
          refused = CertificateRefusals(options);
        if (!refused.empty())
          kel::logline("Httpd") << "WARNING, HTTPS cannot serve the certificate of the settings: "
                                << RefusalLogText(refused)
                                << "; serving the installation's own certificate";
        if (options.sslcertificateusedef || !refused.empty()) {
          certificate = options.sslcertificatedef;
          key = options.sslprivatekeydef;
        } else {
          certificate = options.sslcertificate;
          key = options.sslprivatekey;
          chain = options.sslchain;
        }
      }
      listened =
          Listen(listenPort, (methods & 1) != 0, (methods & 2) != 0, certificate, key, chain);
      if (listened) break;
      if (listenPort == port) {
        kel::logline("Httpd") << "Unable to listen on port " << listenPort << ", giving up";
        return false;
      }
      kel::logline("Httpd") << "Unable to listen on port " << listenPort
                            << ", trying alternate port";
      listenPort = port;
    }
    if (!restart_) return true;
    Reset();
  }
}

void TarnquillHttpd::LoadGlobals() {
  std::string domain;
  try {
    domain = GetMainDomainName();
  } catch (const std::exception& error) {
    kel::logline("Httpd") << "Unable to get the main domain name: " << error.what();
  }
  cgp::DataSet globals(cgp::DataSet::DICTIONARY);
  SetVariable(globals, "domainname", domain);
  SetVariable(globals, "platform", std::string(kPlatform.name));
  SetVariable(globals, "packagefilename", std::string(kPlatform.package_file_name));
  cache_.Reload(
      globals, [this](const std::string& name) { return FindAdminPage(name) != nullptr; },
      // Served as it is to everyone; only the server administrator's post reaches it.
      [this](const std::string& name) {
        router_.AddPage(name, Page{nullptr, kLevelNone, kLevelServer});
      });

  // A "postmaster@" without a domain would only look like a configured account.
  SettingsEdit edit = settings_.Edit();
  const AdminServerOptions options = edit.Read<AdminServerOptions>();
  if (options.cgaccount.empty() && !domain.empty())
    edit.SetString("cgaccount", "postmaster@" + domain);
  if (options.cliport.empty()) edit.SetString("cliport", "106");
  if (!edit.Empty()) settings_.Commit(edit, CommitMode::kStore);
}

kel::HTTP::Response& TarnquillHttpd::RenderPage(const std::string& path, Variables& variables,
                                                kel::HTTP::Response& response) {
  // The path as the request's judge reads it ("index" for none, ".page" dropped), whether a view
  // passes the judged path or a page's name: a file of the template folder when it says so.
  const AdminPath target = ReadAdminPath(path, true);
  const std::string& name = target.name;
  TQUserData* data = UserDataOf(response);

  if (!target.file) {
    response << AllowCache(false);
    const std::shared_ptr<WebSession> session = data ? data->session : WebSessions::EmptySession();
    if (session->level == kLevelUser && name != "user" && name != "logout") {
      // Users see only their own page (and the one that logs them out).
      response << Code(301) << "/Session/" << session->id << "/user";
      return response;
    }
    return RenderTemplate(name, name, variables, response);
  }

  cache_.ServeFile(name, response);
  return response;
}

kel::HTTP::Response& TarnquillHttpd::RenderTemplate(const std::string& templateName,
                                                    const std::string& name, Variables& variables,
                                                    kel::HTTP::Response& response) {
  TQUserData* data = UserDataOf(response);
  const std::shared_ptr<WebSession> session = data ? data->session : WebSessions::EmptySession();
  cgp::DataSet pageVariables = data ? data->pageVariables : cgp::DataSet(cgp::DataSet::DICTIONARY);

  const std::shared_ptr<LastPostData> lastPost = sessions_.TakeLastPost(*session);
  if (data != nullptr && !data->message.empty())
    SetVariable(pageVariables, data->success ? "messagecode" : "errorcode", data->message);
  else if (lastPost)
    SetVariable(pageVariables, lastPost->success ? "messagecode" : "errorcode", lastPost->message);

  SetVariable(pageVariables, "pagename", name + ".page");
  if (session->level > kLevelNone) {
    SetVariable(pageVariables, "username", session->account);
    SetVariable(pageVariables, "userdomain", cgp::SplitAddress(session->account).domain);
    SetVariable(pageVariables, "sessionid", session->id);
    SetVariable(pageVariables, "formtoken", session->formToken);
    if (session->level >= kLevelServer) SetVariable(pageVariables, "serveradminlevel", "YES");
    if (session->level >= kLevelDomain) SetVariable(pageVariables, "domainadminlevel", "YES");
    SetVariable(pageVariables, "webuserimport", session->fromWebUser ? "YES" : "NO");
  }
  SetVariable(pageVariables, "currentversion", std::string(kProgramVersion));
  SetVariable(pageVariables, "year", std::to_string(CurrentYear()));
  SetVariable(pageVariables, "requestsecure", HasVar("HTTPS", variables) ? "YES" : "NO");
  SetVariable(pageVariables, "hostname", GetVar("HTTP_HOSTNAME", variables));
  std::string host = GetVar("HTTP_HOST", variables);
  if (host.empty() && !GetVar("HTTP_HOSTNAME", variables).empty()) {
    const std::string& port = GetVar("HTTP_PORT", variables);
    host =
        GetVar("HTTP_HOSTNAME", variables) + ":" +
        (port.empty() ? std::to_string(settings_.Read<AdminServerOptions>().httplistenport) : port);
  }
  SetVariable(pageVariables, "host", host);

  if (checkCli_.exchange(false) && !cli_->IsConnected() && !cli_->Connect())
    SetVariable(pageVariables, "showclioptions", "YES");

  // "settings" and "defaultsettings" are copies, without the secrets, so that no template can
  // print a password or a private key; made from the values as last published, so that a page
  // view never waits for another page's save.
  const std::shared_ptr<const SettingsValues> values = settings_.Values();
  if (session->level > kLevelNone) {
    // The version a form on the page is drawn from, which its post names; a form shown again
    // after a refused post names the one it was first drawn from (set by the page).
    if (pageVariables->dictionary.count(FormSettings::kVersionField) == 0)
      SetVariable(pageVariables, FormSettings::kVersionField, form_.KeepShown(values));
    // What the settings file holds and the settings refused: every value for the home page, and
    // those of its own fields for a settings page, each shown beside its last good value.
    if (!values->refused.empty()) {
      pageVariables->dictionary["refusedsettings"] = RefusedValues(*values, "");
      const cgp::DataSet own = RefusedValues(*values, name);
      if (!own->array.empty()) pageVariables->dictionary["filerefused"] = own;
    }
  }
  const cgp::DataSet defaults = WithoutHiddenSettings(values->defaults);
  cgp::DataSet custom = WithoutHiddenSettings(values->custom);
  custom.SetDefaults(defaults);
  cache_.Render(templateName, response, [&] {
    // The render gets a copy.
    cgp::DataSet renderVariables = pageVariables.Clone();
    // A form shown again after a refused post shows what was posted, not what is stored (the
    // page leaves the secrets out of it). Made once for this request, the copy takes it in place.
    const auto posted = renderVariables->dictionary.find(kPostedSettings);
    if (posted != renderVariables->dictionary.end()) {
      if (!posted->second.IsNull() && posted->second->type == cgp::DataSet::DICTIONARY) {
        for (const auto& [key, value] : posted->second->dictionary) custom->dictionary[key] = value;
      }
      renderVariables->dictionary.erase(posted);
    }
    renderVariables->dictionary["settings"] = custom;
    renderVariables->dictionary["defaultsettings"] = defaults;
    return renderVariables;
  });
  return response;
}

kel::HTTP::Response& TarnquillHttpd::ViewNoop(const std::string&, Variables&,
                                              kel::HTTP::Response& response) {
  return response << ContentType("text/plain") << "OK";
}

kel::HTTP::Response& TarnquillHttpd::ViewVersion(const std::string&, Variables&,
                                                 kel::HTTP::Response& response) {
  return response << AllowCache(false) << "Tarnquill Spam Filter " << kProgramVersion;
}

kel::HTTP::Response& TarnquillHttpd::ViewPointGif(const std::string&, Variables&,
                                                  kel::HTTP::Response& response) {
  static const std::string kNoCharset;
  response << ContentType("image/gif") << Charset(kNoCharset) << AllowCache(true);
  response.write(PointGif().data(), static_cast<std::streamsize>(PointGif().size()));
  return response;
}
