// The upgrade page's apply: the proxy and definition settings, "apply", "applyandfetch", the
// version check and the program update with its download, digest check, unpacking and the start
// of the installer.
#include "webadmin/upgrade_page.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <vector>

#include "bigint/md5.h"
#include "core/application_actions.h"
#include "core/commit_mode.h"
#include "core/fetch_url.h"
#include "core/package_install.h"
#include "core/process_state.h"
#include "core/program.h"
#include "core/settings_edit.h"
#include "core/settings_view.h"
#include "core/update_service.h"
#include "httpd/admin_application.h"
#include "httpd/form_settings.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/wssp.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "kel/unarchiver.h"
#include "update/definition_updater.h"
#include "webadmin/home_page.h"
#include "webadmin/page_fields.h"

using kel::HTTP::GetVar;
using kel::HTTP::HasVar;

namespace {

using Variables = kel::HTTP::Variables;
using Redirect = AdminRedirect;

constexpr char kPage[] = "upgrade";

// The update service's paths.
constexpr char kVersionPath[] = "/products/tarnquill/VERSION";
constexpr char kMessagePath[] = "/products/tarnquill/MESSAGE";
constexpr char kDownloadsPath[] = "/downloads/";
// The top folder of a package, which the installer installs from.
constexpr char kPackageTopFolder[] = "tarnquill";
// Length of an MD5 digest in hexadecimal.
constexpr std::size_t kDigestLength = 32;

// One program update at a time: a second post waits for the first instead of writing into the
// same package file and folder.
std::mutex& UpdateLock() {
  static std::mutex lock;
  return lock;
}

// A GET of the update service's path into text; the HTTP status. Throws what FetchUrl throws
// (kel::SocketException subclasses), kel::InvalidUrlException for an unusable host setting.
int FetchText(const SettingsView& settings, const std::string& path, std::string& text) {
  std::stringbuf buffer;
  CappedSink sink(buffer, kMaxServiceTextSize);
  std::ostream body(&sink);
  body.exceptions(std::ios::badbit);
  const int status =
      FetchUrl(settings, UpdateServiceUrl(settings.Read<UpdateServiceOptions>(), path), body);
  text = buffer.str();
  return status;
}

// The lower-case hexadecimal MD5 of the file; empty when it cannot be read.
std::string FileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  MD5 md5;
  char block[kDigestBlockSize];
  while (in.read(block, sizeof block) || in.gcount() > 0)
    md5.Update(reinterpret_cast<const unsigned char*>(block),
               static_cast<unsigned int>(in.gcount()));
  if (in.bad()) return "";
  return MD5ToHex(md5.Finalize());
}

// The answer of a step: success and the message (a key of section "errors" or a finished text).
struct Outcome {
  bool success = true;
  std::string message;
};

class UpgradeApply {
 public:
  UpgradeApply(PageContext& context, const std::string& path, Variables& variables,
               AdminRequestData& data)
      : context_(context),
        settings_(context.Application().PublishedSettings()),
        state_(context.Application().State()),
        actions_(context.Application().Actions()),
        path_(path),
        variables_(variables),
        data_(data) {}

  Redirect Run();

 private:
  bool StoreForm();
  Redirect CheckVersion();
  Redirect UpdateProgram();
  Outcome Download(const std::string& package);
  Outcome PickManualPackage(std::string& package);
  Outcome Install(const std::string& package, const std::string& folder, bool downloaded);

  std::string Text(const std::string& key) { return context_.Answers().GetString(key, "errors"); }
  // The text of key as the first sentence of a longer message: ". " follows it, so its own
  // closing full stop is dropped.
  std::string Lead(const std::string& key) {
    std::string text = Text(key);
    if (kel::EndsWith(text, ".")) text.pop_back();
    return text + ". ";
  }
  bool Has(const char* name) const { return HasVar(name, variables_); }
  const std::string& Var(const char* name) const { return GetVar(name, variables_); }
  Redirect Answer(bool success, const std::string& message) {
    Redirect result;
    context_.Answers().RedirectWithMessage(result, data_, path_, success, message);
    return result;
  }
  Redirect Answer(const Outcome& outcome) { return Answer(outcome.success, outcome.message); }
  Redirect Page() {
    Redirect result;
    PageAnswers::RedirectTo(result, data_, path_);
    return result;
  }
  void SetVariable(const char* name, const std::string& value) {
    data_.pageVariables->dictionary[name] = cgp::DataSet(value);
  }
  void RemoveVariable(const char* name) { data_.pageVariables->dictionary.erase(name); }

  // The page context, for its strings, the settings' edit and the definition updater (looked up
  // when used), and what the steps read and change of the application: the settings as last
  // published (the update service's address and the proxy).
  PageContext& context_;
  const SettingsView& settings_;
  ProcessState& state_;
  const ApplicationActions& actions_;
  const std::string& path_;
  Variables& variables_;
  AdminRequestData& data_;
};

Redirect UpgradeApply::Run() {
  // A refused field (the proxy's port) stops every action of the form, as a failed save does.
  const std::vector<FieldRefusal> refused = RefusedPageFields(context_, kPage, variables_);
  if (!refused.empty()) return Answer(false, RefusedMessage(context_, kPage, refused));
  const bool saved = StoreForm();
  if (Has("apply")) return Answer(saved, saved ? "Saved" : "NotSaved");
  if (Has("applyandfetch")) {
    if (!saved) return Answer(false, "NotSaved");
    // The updater looks every 15 seconds and then asks the service when the setting allows.
    context_.Application().GetDefinitionUpdater().ScheduleDefinitionCheck();
    return Answer(true,
                  Lead("Saved") + "The definition update process will start within 15 seconds.");
  }
  if (Has("docheck")) return CheckVersion();
  return UpdateProgram();
}

// Stores the form's settings and writes the settings file, to be applied at the next change
// check; false when the file could not be written.
bool UpgradeApply::StoreForm() {
  SettingsEdit edit = FormEdit(context_, variables_);
  StorePageFields(context_, edit, kPage, variables_);
  // The form shows the mask in place of the stored password; the mask posted back keeps it.
  if (Var("httpproxypassword") != kPasswordMask)
    context_.Form().SetSettingFromField(edit, "httpproxypassword", variables_);
  return context_.Application().CommitSettings(edit, CommitMode::kApply);
}

Redirect UpgradeApply::CheckVersion() {
  std::string version, message;
  try {
    const int status = FetchText(settings_, kVersionPath, version);
    if (status != 200) return Answer(false, Lead("VerCheckErr") + HttpStatusText(status));
    FetchText(settings_, kMessagePath, message);
  } catch (const kel::SocketException&) {
    return Answer(false, Lead("VerCheckErr") + Text("HTTPError") + ": " + HttpExceptionText());
  }
  kel::Trim(version, " \t\r\n");
  version.erase(std::min(version.find(' '), version.size()));
  SetVariable("publishedversion", version);
  SetVariable("hasnewversion", kel::EqualsNoCase(version, kProgramVersion) ? "NO" : "YES");
  data_.redirect = false;
  // Shown as text: the template escapes it.
  if (message.empty())
    RemoveVariable("versionmessage");
  else
    SetVariable("versionmessage", message);
  return Page();
}

Redirect UpgradeApply::UpdateProgram() {
  if (kPlatform.package_file_name.empty()) return Page();
  const bool automatic = Has("autoupdate");
  if (!automatic && !Has("manualupdate")) return Answer(false, "InvalidRequest");

  const std::string base = state_.GetBaseDirectory();
  // The package manager owns the program's files: they are neither fetched nor replaced here.
  if (InstalledByPackage(base)) return Answer(false, "PackageManaged");
  const std::string folder = base + kUpdaterFolder;
  const std::string downloaded = base + kDownloadedPackage;
  kel::MakePath(folder, false);
  if (!Has(automatic ? "autosure" : "manualsure")) return Page();

  Outcome outcome;
  {
    std::lock_guard<std::mutex> updating(UpdateLock());
    std::string package = downloaded;
    outcome = automatic ? Download(package) : PickManualPackage(package);
    if (outcome.success) outcome = Install(package, folder, package == downloaded);
    if (!outcome.success) {
      // Nothing of a failed attempt stays: a cut-off or refused download can be hundreds of
      // megabytes, and a half-unpacked folder would be installed by a later attempt. A package
      // the administrator gave is never removed.
      kel::RemoveFile(downloaded);
      kel::RemovePath(folder + "/" + kPackageTopFolder, true);
      kel::logline("Upgrade") << "The program update failed: " << outcome.message;
    }
  }
  if (!outcome.success) return Answer(outcome);
  data_.redirect = false;
  RemoveVariable("publishedversion");
  RemoveVariable("hasnewversion");
  SetVariable("upgrading", "YES");
  return Answer(true, "UpdateReady");
}

// Downloads the package and its digest from the update service and checks one against the other.
Outcome UpgradeApply::Download(const std::string& package) {
  const std::string path = kDownloadsPath + std::string(kPlatform.package_file_name);
  std::ofstream file(package, std::ios::binary | std::ios::trunc);
  if (!file) return {false, "SaveDownError"};
  bool written = false;
  try {
    CappedSink sink(*file.rdbuf(), kMaxPackageSize);
    std::ostream body(&sink);
    body.exceptions(std::ios::badbit);
    const int status =
        FetchUrl(settings_, UpdateServiceUrl(settings_.Read<UpdateServiceOptions>(), path), body);
    if (status != 200) return {false, Lead("DownloadErr") + HttpStatusText(status)};
    file.close();
    written = !sink.WriteFailed() && !file.fail();
  } catch (const kel::SocketException&) {
    return {false, Lead("DownloadErr") + Text("HTTPError") + ": " + HttpExceptionText()};
  }
  // A package the disk did not take whole is not checked against a digest it cannot match.
  if (!written) return {false, "SaveDownError"};

  std::string published;
  try {
    const int status = FetchText(settings_, path + ".md5", published);
    if (status != 200) return {false, Lead("DownloadErr") + HttpStatusText(status)};
  } catch (const kel::SocketException&) {
    return {false, Lead("ErrDownMD5") + Text("HTTPError") + ": " + HttpExceptionText()};
  }
  const std::string digest = FileDigest(package);
  if (digest.empty() || !kel::EqualsNoCase(digest, published.substr(0, kDigestLength)))
    return {false, "FileCorrupt"};
  return {};
}

// The package the administrator names: a file on the server's disk, or the uploaded file.
Outcome UpgradeApply::PickManualPackage(std::string& package) {
  if (kel::FromString<int>(Var("whichfile")) != 0) {
    package = Var("manualhdfile");
  } else {
    // The upload field holds where the upload was saved, a line feed and the browser's name.
    package = Var("manualdlfile");
    package.erase(std::min(package.find('\n'), package.size()));
  }
  // Messages are shown as HTML: the path is the administrator's text.
  if (!kel::FileExists(package))
    return {false, Text("FileNotFound") + ": " + WSSPPage::EscapeHTML(package)};
  if (!kel::IsReadable(package))
    return {false, Text("ErrReadFile") + " (" + WSSPPage::EscapeHTML(package) + ")"};
  return {};
}

// Unpacks the package into the folder and starts the installer on it; the downloaded package is
// deleted once unpacked, a package the administrator gave is never touched.
Outcome UpgradeApply::Install(const std::string& package, const std::string& folder,
                              bool downloaded) {
  // The installer takes everything below the top folder: files an earlier, failed unpack left
  // there would be installed along with this package.
  kel::RemovePath(folder + "/" + kPackageTopFolder, true);
  kel::ptr<kel::Unarchiver> archive;
  kel::Unarchiver::Create(archive, package);
  try {
    kel::Unarchiver::Extract(archive, folder);
  } catch (const kel::UnarchiverException& error) {
    kel::Unarchiver::Destroy(archive);
    kel::logline("Upgrade") << "Unable to unpack " << package << ": " << error.Message();
    return {false, "ErrExtract"};
  }
  kel::Unarchiver::Destroy(archive);
  if (downloaded) kel::RemoveFile(package);
  try {
    actions_.StartUpgradeInstaller(folder);
  } catch (const kel::Exception& error) {
    kel::logline("Upgrade") << "Unable to start the installer: " << error.Message();
    return {false, Text("Error") + ": " + WSSPPage::EscapeHTML(error.Message())};
  }
  return {};
}

}  // namespace

std::string HttpStatusText(int status) {
  switch (status) {
    case 200:
      return "No error";
    case 204:
      return "File was empty";
    case 301:
    case 303:
    case 305:
    case 307:
    case 410:
      return "File has been moved on another server";
    case 400:
      return "Internal error - bad request";
    case 401:
      return "Authentication failed";
    case 403:
      return "Not enough rights to get the file";
    case 404:
      return "File has not been found on the server";
    case 405:
      return "Internal error - bad method";
    case 406:
      return "Internal error - request not acceptable";
    case 407:
      return "Proxy requires authentication, or invalid proxy username/password";
    default:
      return "Unmanaged error - HTTP error #" + std::to_string(status);
  }
}

std::string HttpExceptionText() {
  constexpr char kUnknown[] = "Unknown HTTP Error";
  if (!std::current_exception()) return kUnknown;
  try {
    throw;
  } catch (const kel::InvalidUrlException&) {
    return "URL is invalid.";
  } catch (const kel::UnableToResolveAddressException&) {
    return "Unable to get the IP of the server. Veryfy your DNS or your internet connection.";
  } catch (const kel::UnableToConnectException&) {
    return "Unable to connect to server. Verify your internet connection.";
  } catch (const kel::UnableToCompleteSSLHandshakeException&) {
    return "SSL Handshake incomplete";
  } catch (const kel::AnswerIsNotHTTPException&) {
    return "Got a non-HTTP answer";
  } catch (const kel::ConnectionResetException&) {
    return "Connection has been interrupted during the transaction";
  } catch (const kel::InfiniteRedirectException&) {
    return kUnknown;
  } catch (const kel::ProtocolException& error) {
    // A bad or oversized answer says what it was (a download past its size limit).
    if (!error.Message().empty()) return WSSPPage::EscapeHTML(error.Message());
    return kUnknown;
  } catch (...) {
    return kUnknown;
  }
}

kel::HTTP::Response& ViewUpgrade(PageContext& context, const std::string& path,
                                 kel::HTTP::Variables& variables, kel::HTTP::Response& response) {
  if (AdminRequestData* data = AdminRequestData::Of(response)) {
    // Looked at on every view: installing the package over a copied-in program makes it so
    // while this process runs on.
    if (InstalledByPackage(context.Application().State().GetBaseDirectory()))
      data->pageVariables->dictionary["packagemanaged"] = cgp::DataSet("YES");
  }
  return ViewWithDefinitionStatus(context, path, variables, response);
}

AdminRedirect ApplyUpgrade(PageContext& context, const std::string& path,
                           kel::HTTP::Variables& variables, AdminRequestData& data) {
  return UpgradeApply(context, path, variables, data).Run();
}
