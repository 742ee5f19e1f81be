// The page "upgrade": how the filter reaches the update service (an HTTP proxy with optional
// credentials) and whether it takes the service's rule definitions, an immediate definition
// update, the check for a newer program version, and the installation of a new program package,
// downloaded from the update service or taken from a file. The installation itself is the
// application's upgrade installer, which this page starts on the unpacked package.
//
// Packages come over verified HTTPS only (core/fetch_url.h), and a downloaded package must match
// the digest the service publishes beside it before anything is unpacked.
//
// An installation from the Debian package (core/package_install.h) is upgraded with the package
// manager: the page says so in place of the installation form, and a program update posted anyway
// is refused before anything is fetched or unpacked.
//
// Failures: nothing throws out of the apply handler; every failure answers the page with its
// message. The settings of the form are saved whatever the action.
// Locks: the form's settings are one commit, which takes the settings' lock for its own run
// only; the downloads, checks and the unpacking read the settings as published and take no
// settings lock, one program update at a time under the page's own update lock, which is taken
// after the commit has returned.
#pragma once
#include <cstddef>
#include <string>

#include "httpd/page_context.h"
#include "httpd/page_request.h"

// Largest program package taken from the update service; a larger answer fails the download.
inline constexpr std::size_t kMaxPackageSize = std::size_t{256} << 20;
// Largest version, message or digest text taken from the update service.
inline constexpr std::size_t kMaxServiceTextSize = std::size_t{64} << 10;
// Read size of the package's digest check.
inline constexpr std::size_t kDigestBlockSize = 4096;

// The folder an update unpacks into and the downloaded package, below the base directory.
inline constexpr char kUpdaterFolder[] = "updater_temp";
inline constexpr char kDownloadedPackage[] = "updater_temp/tarnquill.tgz";
// What the form shows in place of the stored proxy password; posted back, it changes nothing.
inline constexpr char kPasswordMask[] = "********";

// The text shown for an HTTP status of the update service ("No error" for 200).
std::string HttpStatusText(int status);
// The text shown for the network failure being handled; call only inside a handler of
// kel::SocketException.
std::string HttpExceptionText();

// The page's view: the definitions' status, and "packagemanaged" ("YES") for an installation from
// the Debian package.
kel::HTTP::Response& ViewUpgrade(PageContext& context, const std::string& path,
                                 kel::HTTP::Variables& variables, kel::HTTP::Response& response);

AdminRedirect ApplyUpgrade(PageContext& context, const std::string& path,
                           kel::HTTP::Variables& variables, AdminRequestData& data);
