// The administration server object: construction, the listening loop with its port fallback
// and restart, the global dictionary, the template and static-file caches, the generic page
// renderer and the built-in pages.
#include "httpd/tarnquill_httpd.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "bigint/md5.h"
#include "cgp/address.h"
#include "cgp/domain_helpers.h"
#include "cgp/shared_cli.h"
#include "core/program.h"
#include "core/settings.h"
#include "core/tarnquill.h"
#include "httpd/wssp.h"
#include "kel/clock.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "store/sqlite3x.h"

namespace {

namespace fs = std::filesystem;

// Statements that make the server's own cache of accounts on its database connection.
constexpr const char* kAccountCacheStatements[] = {
    "CREATE TEMPORARY TABLE IF NOT EXISTS 'accountcache' ('account' TEXT NOT NULL, 'domain' "
    "text NOT NULL );",
    "CREATE INDEX IF NOT EXISTS 'accountcache_domain'  ON 'accountcache' ('domain' ASC);",
    "CREATE INDEX IF NOT EXISTS 'accountcache_account' ON 'accountcache' ('account' ASC);",
    "CREATE UNIQUE INDEX IF NOT EXISTS 'accountcache_unique' ON 'accountcache' ('account' ASC, "
    "'domain' ASC);",
};

// Folders of older versions inside the template folder, removed at start.
constexpr const char* kOldTemplateFolders[] = {"browser", "user"};

// Largest static file the cache takes in: the folder holds style sheets, scripts and small
// images; anything bigger is not something the pages serve.
constexpr std::uintmax_t kMaxStaticFileBytes = 8u << 20;

constexpr char kDocumentType[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">\r\n";

// Where the templates-missing page sends the administrator.
// The frame of a refused request's message (an include file: no page of its own).
constexpr char kRefusalTemplate[] = "i_refused.incl";
constexpr char kDownloadPage[] = "https://www.dorvalune.example/tarnquill/download";
constexpr char kContactAddress[] = "mailto:support@dorvalune.example";

// Head of a built-in page up to its body. The session is in the path, so no page may hand
// it on in a Referer.
std::ostream& BuiltInHead(std::ostream& out, const char* title) {
  return out << kDocumentType << "<html><head><title>" << title
             << "</title><meta http-equiv=\"Content-Type\" content=\"text/html; "
                "charset=ISO-8859-1\"><meta name=\"referrer\" content=\"same-origin\"></head>";
}

std::int64_t ModificationTime(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_mtime) : 0;
}

std::string Md5Hex(const std::string& content) {
  MD5 digest;
  digest.UpdateString(content);
  return MD5ToHex(digest.Finalize());
}

int CurrentYear() {
  const std::time_t now = kel::SystemTime();
  std::tm fields{};
  gmtime_r(&now, &fields);
  return fields.tm_year + 1900;
}

void FreeTemplate(WSSPNode* node) {
  if (node == nullptr) return;
  WSSPPage::Free(node);
  delete node;
}

// A copy of a settings dictionary without the keys no template may see.
cgp::DataSet WithoutHiddenSettings(const cgp::DataSet& values) {
  cgp::DataSet copy = !values.IsNull() && values->type == cgp::DataSet::DICTIONARY
                          ? values.Clone()
                          : cgp::DataSet(cgp::DataSet::DICTIONARY);
  for (const char* key : TarnquillHttpd::kHiddenSettings) copy->dictionary.erase(key);
  return copy;
}

void SetVariable(cgp::DataSet& variables, const std::string& name, const std::string& value) {
  variables->dictionary[name] = cgp::DataSet(value);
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

TarnquillHttpd::TQUserData::TQUserData(TarnquillHttpd* owner, std::shared_ptr<WebSession> user)
    : session(user ? user : EmptySession()),
      pageVariables(cgp::DataSet::DICTIONARY),
      server(owner) {}

TarnquillHttpd::TarnquillHttpd(Tarnquill& application, const std::string& baseDirectory,
                               const std::string& databasePath, const Pages& pages)
    : kel::HTTPd(kServerName),
      application_(application),
      settings_(application.GetSettings()),
      cli_(&application.GetSharedCLI()),
      baseDirectory_(baseDirectory),
      templateFolder_(baseDirectory + "http/"),
      globals_(cgp::DataSet::DICTIONARY) {
  try {
    database_ = std::make_unique<sqlite3x::sqlite3_connection>(databasePath);
    for (const char* statement : kAccountCacheStatements) database_->execute(statement);
  } catch (const std::exception& error) {
    // The pages that need the account cache report their own failure; the others work.
    kel::logline("Httpd") << "Unable to open the database for the Web pages: " << error.what();
    database_.reset();
  }

  for (const char* folder : kOldTemplateFolders) {
    std::error_code ignored;
    const fs::path old = templateFolder_ + folder;
    if (fs::is_directory(fs::symlink_status(old, ignored))) fs::remove_all(old, ignored);
  }

  SetAnswerHeaders(kAnswerHeaders);
  for (const Page& page : pages) AddPage(page.name, page);
  WSSPPage::MarkMenuDefaults = true;
  cli_->Reconnect(kel::ptr<cgp::CLI>());
  WSSPPage::SetIncludeHandler(this, &TarnquillHttpd::FindTemplate);
  LoadGlobals();
}

TarnquillHttpd::~TarnquillHttpd() {
  // The workers use this object's members: they end before any member goes.
  kel::HTTPd::Stop(true);
  WSSPPage::SetIncludeHandler(nullptr);
  kel::MutexLock settingsLock(SettingsMutex());
  kel::MutexLock cacheLock(cacheMutex_);
  for (auto& [name, node] : templates_) FreeTemplate(node);
  templates_.clear();
  files_.clear();
}

bool TarnquillHttpd::Run(unsigned short port) {
  for (;;) {
    restart_ = false;
    unsigned short listenPort = static_cast<unsigned short>(settings_.GetInt("httplistenport"));
    if (listenPort == 0) listenPort = port;
    if (listenPort == 0) {
      kel::logline("Httpd") << "No port set, Tarnquill's Web-based administration is disabled";
      return true;
    }
    bool listened = false;
    for (;;) {
      kel::logline("Httpd") << "Starting on port " << listenPort;
      const int methods = settings_.GetInt("httpallowedmethods");
      std::string certificate, key, chain;
      settings_.LoadHttpsIdentity();
      {
        kel::MutexLock lock(SettingsMutex());
        if (settings_.GetBoolUnlocked("sslcertificateusedef")) {
          certificate = settings_.GetStringUnlocked("sslcertificatedef");
          key = settings_.GetStringUnlocked("sslprivatekeydef");
        } else {
          certificate = settings_.GetStringUnlocked("sslcertificate");
          key = settings_.GetStringUnlocked("sslprivatekey");
          chain = settings_.GetStringUnlocked("sslchain");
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
  kel::MutexLock settingsLock(SettingsMutex());
  kel::MutexLock cacheLock(cacheMutex_);
  files_.clear();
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
  globals->Merge(cgp::DataSet::FromFile(templateFolder_ + "tarnquill.strings"));
  globals_ = globals;

  // A "postmaster@" without a domain would only look like a configured account.
  if (settings_.GetStringUnlocked("cgaccount").empty() && !domain.empty())
    settings_.SetString("cgaccount", "postmaster@" + domain);
  if (settings_.GetStringUnlocked("cliport").empty()) settings_.SetString("cliport", "106");

  for (auto& [name, node] : templates_) FreeTemplate(node);
  templates_.clear();
  LoadTemplates("");
}

void TarnquillHttpd::LoadTemplates(const std::string& subFolder) {
  kel::MutexLock cacheLock(cacheMutex_);
  const std::string folder = templateFolder_ + subFolder;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    const std::string path = folder + name;
    if (kel::EndsWith(name, ".page")) {
      const std::string base = name.substr(0, name.size() - 5);
      if (FindAdminPage(subFolder + base) == nullptr) continue;  // not a page of this server
      if (WSSPNode* page = WSSPPage::Load(path)) {
        FreeTemplate(templates_[base]);
        templates_[base] = page;
      }
    } else if (kel::EndsWith(name, ".incl")) {
      if (WSSPNode* page = WSSPPage::Load(path)) {
        FreeTemplate(templates_[name]);
        templates_[name] = page;
      }
    } else {
      std::error_code ignored;
      // Served as it is to everyone; only the server administrator's post reaches it.
      if (it->is_regular_file(ignored))
        AddPage(subFolder + name, Page{nullptr, kLevelNone, kLevelServer});
    }
  }
}

WSSPNode* TarnquillHttpd::FindTemplate(const std::string& name) {
  kel::MutexLock lock(cacheMutex_);
  auto found = templates_.find(name);
  return found == templates_.end() ? nullptr : found->second;
}

kel::HTTP::Response& TarnquillHttpd::RenderPage(const std::string& path, Variables& variables,
                                                kel::HTTP::Response& response) {
  std::string name = path;
  if (name.size() < 2) name = "index";
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  TQUserData* data = UserDataOf(response);

  if (kel::FindNoCase(name, ".page") != std::string::npos || name.find('.') == std::string::npos) {
    std::string lowered = kel::ToLowerCopy(name);
    for (std::size_t at; (at = lowered.find(".page")) != std::string::npos;) {
      name.erase(at, 5);
      lowered.erase(at, 5);
    }
    response << AllowCache(false);
    const std::shared_ptr<WebSession> session = data ? data->session : EmptySession();
    if (session->level == kLevelUser && name != "user" && name != "logout") {
      // Users see only their own page (and the one that logs them out).
      response << Code(301) << "/Session/" << session->id << "/user";
      return response;
    }
    return RenderTemplate(name, name, variables, response);
  }

  // A static file of the template folder. Names come from registered pages, but a name that
  // could climb out of the folder is refused all the same.
  if (name.find("..") != std::string::npos || name.find('\\') != std::string::npos) {
    response << WriteFileNotFoundPage();
    return response;
  }
  std::shared_ptr<const CachedFile> file;
  {
    kel::MutexLock lock(cacheMutex_);
    auto found = files_.find(name);
    if (found != files_.end()) {
      file = found->second;
    } else {
      const std::string filePath = templateFolder_ + name;
      std::error_code error;
      const bool usable = fs::is_regular_file(filePath, error) &&
                          fs::file_size(filePath, error) <= kMaxStaticFileBytes && !error;
      std::ifstream in(filePath, std::ios::binary);
      if (!usable || !in) {
        response << WriteFileNotFoundPage();
        return response;
      }
      auto cached = std::make_shared<CachedFile>();
      cached->content.assign(std::istreambuf_iterator<char>(in), {});
      cached->time = ModificationTime(filePath);
      cached->etag = Md5Hex(cached->content);
      file = cached;
      files_[name] = file;
    }
  }
  response << LastModified(file->time) << Etag(file->etag);
  response.write(file->content.data(), static_cast<std::streamsize>(file->content.size()));
  return response;
}

kel::HTTP::Response& TarnquillHttpd::WriteRefusal(const std::string& messageKey,
                                                  Variables& variables,
                                                  kel::HTTP::Response& response) {
  const std::string text = GetString(messageKey, "errors");
  response << Code(403) << AllowCache(false);
  TQUserData* data = UserDataOf(response);
  if (data == nullptr || FindTemplate(kRefusalTemplate) == nullptr) {
    // No frame to show it in: the text alone still says why.
    return response << WSSPPage::EscapeHTML(text);
  }
  data->message = text;
  data->success = false;
  return RenderTemplate(kRefusalTemplate, "refused", variables, response);
}

kel::HTTP::Response& TarnquillHttpd::RenderTemplate(const std::string& templateName,
                                                    const std::string& name, Variables& variables,
                                                    kel::HTTP::Response& response) {
  TQUserData* data = UserDataOf(response);
  const std::shared_ptr<WebSession> session = data ? data->session : EmptySession();
  cgp::DataSet pageVariables = data ? data->pageVariables : cgp::DataSet(cgp::DataSet::DICTIONARY);

  std::shared_ptr<LastPostData> lastPost;
  {
    kel::MutexLock lock(sessionsMutex_);
    lastPost.swap(session->lastPost);
  }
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
    host = GetVar("HTTP_HOSTNAME", variables) + ":" +
           (port.empty() ? std::to_string(settings_.GetInt("httplistenport")) : port);
  }
  SetVariable(pageVariables, "host", host);

  if (checkCli_.exchange(false) && !cli_->IsConnected() && !cli_->Reconnect(kel::ptr<cgp::CLI>()))
    SetVariable(pageVariables, "showclioptions", "YES");

  kel::MutexLock settingsLock(SettingsMutex());
  kel::MutexLock cacheLock(cacheMutex_);
  auto found = templates_.find(templateName);
  if (found == templates_.end() || found->second == nullptr) {
    response << WriteTemplatesMissingPage();
    return response;
  }
  // The render gets a copy; "settings" and "defaultsettings" are copies as well, without
  // the secrets, so that no template can print a password or a private key.
  cgp::DataSet renderVariables = pageVariables.Clone();
  const cgp::DataSet defaults = WithoutHiddenSettings(settings_.DefaultValuesUnlocked());
  cgp::DataSet custom = WithoutHiddenSettings(settings_.CustomValuesUnlocked());
  custom.SetDefaults(defaults);
  renderVariables->dictionary["settings"] = custom;
  renderVariables->dictionary["defaultsettings"] = defaults;
  WSSPPage::Render(found->second, response, renderVariables);
  return response;
}

std::ostream& TarnquillHttpd::WSSPBODYBEG::operator()(std::ostream& out) const {
  return out << "<body bgcolor=\"#fcfcfc\" alink=red link=red vlink=red style=\"margin:12pt\">"
                "<div style=\"font-size:12pt; color:"
             << textColour_ << "; border:8px solid " << borderColour_
             << "; width:250px; padding:15px; "
                "font-family:Gill Sans,Verdana,Arial,helvetica,sans-serif;\">";
}

std::ostream& TarnquillHttpd::WriteFileNotFoundPage::operator()(std::ostream& out) const {
  BuiltInHead(out, "Internal Error");
  return out << WSSPBODYBEG("#800000", "#FF0000") << "Internal Error: File Not Found."
             << "</div></body></html>";
}

std::ostream& TarnquillHttpd::WriteTemplatesUncachedPage::operator()(std::ostream& out) const {
  BuiltInHead(out, "Templates uncached");
  return out << "<script type=\"text/javascript\">if (window.opener) window.close();</script>"
             << WSSPBODYBEG("#000080", "#000080") << "Templates uncached."
             << "</div></body></html>";
}

std::ostream& TarnquillHttpd::WriteFlushForm::operator()(std::ostream& out) const {
  // The id and the token are made of letters, digits, ".", "-" and "_" (IsSessionId,
  // MakeFormToken): nothing in them needs escaping.
  BuiltInHead(out, "Templates");
  return out << WSSPBODYBEG("#000080", "#000080") << "<form method=\"post\" action=\"/Session/"
             << session_.id << "/flush\"><input type=\"hidden\" name=\"formtoken\" value=\""
             << session_.formToken
             << "\"><input type=\"submit\" value=\"Reload the templates\"></form>"
             << "</div></body></html>";
}

std::ostream& TarnquillHttpd::WriteTemplatesMissingPage::operator()(std::ostream& out) const {
  BuiltInHead(out, "Error");
  return out << WSSPBODYBEG("#800000", "#FF0000")
             << "Tarnquill WebAdmin pages templates can't be found.<br><br>Please reinstall "
                "Tarnquill from <a href=\""
             << kDownloadPage << "\" target=_blank>the original package</a> or <a href=\""
             << kContactAddress << "\">contact Dorvalune</a></div></body></html>";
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
