// Downloads and form posts to the update service (or any URL) with the administrator's proxy
// settings: "usehttpproxy", "httpproxyhost", "httpproxyport" and, with "httpproxyauth",
// "httpproxyusername" and "httpproxypassword", read anew at every call. Used by the
// rule-definition updater and the upgrade page.
//
// An "https://" URL is fetched over verified TLS only: a download that fails is never tried again
// in the clear (the definitions and packages fetched here decide verdicts and run as code, and the
// usage report carries the administrator's own patterns), and a redirect to "http://" is refused.
//
// Failures: a status other than 200 is returned, not thrown. A failed exchange throws the HTTP
// client's kel::SocketException subclass (kel/downloader.h); a proxy port outside 1..65535 throws
// kel::InvalidUrlException. For an "https://" URL the failure is logged first (module "HTTPS").
// After a failure the body stream is put back as it was before the call: its error state cleared,
// its write position back at the start, and a string stream cut back to what it held, so a later
// attempt into the same stream never finds the failed attempt's bytes in front of its own.
// Holds no lock of its own; the settings are read as last published.
#pragma once
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

#include "kel/downloader.h"

class SettingsView;

// A GET of url; the answer's body goes to body. Returns the HTTP status of the final answer.
int FetchUrl(const SettingsView& settings, const std::string& url, std::ostream& body);
// A multipart form POST of parts to url; the answer's body goes to body.
int PostUrl(const SettingsView& settings, const std::string& url,
            const kel::Downloader::Parts& parts, std::ostream& body);

// Passes a download on to a target buffer, at most limit bytes: going past the limit throws
// kel::ProtocolException, which a stream with badbit among its exceptions lets through, so a
// service that sends without end fails that download instead of filling memory or the disk. A
// target that takes less than it is given (a full disk) is remembered and gets nothing more.
class CappedSink : public std::streambuf {
 public:
  CappedSink(std::streambuf& target, std::size_t limit) : target_(target), limit_(limit) {}
  bool WriteFailed() const { return failed_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize n) override;
  int sync() override { return target_.pubsync(); }

 private:
  void Pass(const char* data, std::size_t n);

  std::streambuf& target_;
  std::size_t limit_;
  std::size_t written_ = 0;
  bool failed_ = false;
};
