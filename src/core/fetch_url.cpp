// Downloads and form posts with the proxy settings.
#include "core/fetch_url.h"

#include <optional>
#include <sstream>
#include <string>

#include "core/data_options.h"
#include "core/settings_view.h"
#include "kel/exception.h"
#include "kel/log.h"

namespace {

// The proxy of the settings; none when "usehttpproxy" is off.
std::optional<kel::Downloader::Proxy> ProxyFromSettings(const SettingsView& settings) {
  const auto proxy = settings.Read<ProxyOptions>();
  if (!proxy.usehttpproxy) return std::nullopt;
  const std::string& host = proxy.httpproxyhost;
  const int port = proxy.httpproxyport;
  // A port that does not fit 16 bits would silently become another port.
  if (port < 1 || port > 65535) throw kel::InvalidUrlException("Invalid proxy port");
  const auto port16 = static_cast<std::uint16_t>(port);
  if (proxy.httpproxyauth) {
    return kel::Downloader::Proxy(host, port16, proxy.httpproxyusername, proxy.httpproxypassword);
  }
  return kel::Downloader::Proxy(host, port16);
}

// Puts the body stream back as it was at start (see the header). Never throws, whatever
// exceptions the caller asked of the stream: it runs while another exception is on its way.
void RestoreBody(std::ostream& body, std::streampos start) noexcept {
  try {
    body.clear();
    if (start == std::streampos(-1)) return;
    if (auto* text = dynamic_cast<std::stringbuf*>(body.rdbuf())) {
      text->str(text->str().substr(0, static_cast<std::size_t>(std::streamoff(start))));
    }
    body.seekp(start);
    body.clear();
  } catch (...) {
  }
}

int Send(const SettingsView& settings, const std::string& url, const kel::Downloader::Parts* parts,
         std::ostream& body) {
  const std::streampos start = body.tellp();
  try {
    const std::optional<kel::Downloader::Proxy> proxy = ProxyFromSettings(settings);
    const kel::Downloader::Proxy* via = proxy ? &*proxy : nullptr;
    const kel::Downloader::Reply reply = parts != nullptr
                                             ? kel::Downloader::Post(url, *parts, body, via)
                                             : kel::Downloader::Get(url, body, via);
    return reply.status;
  } catch (const kel::Exception& e) {
    RestoreBody(body, start);
    // A secured download is not retried in the clear: the line says that it failed.
    if (url.rfind("https://", 0) == 0) {
      if (parts != nullptr) {
        kel::logline("HTTPS") << "Unable to post to " << url << ", post failed: " << e.Message();
      } else {
        kel::logline("HTTPS") << "Unable to open " << url << ", fetch failed: " << e.Message();
      }
    }
    throw;
  } catch (...) {
    RestoreBody(body, start);
    throw;
  }
}

}  // namespace

int FetchUrl(const SettingsView& settings, const std::string& url, std::ostream& body) {
  return Send(settings, url, nullptr, body);
}

int PostUrl(const SettingsView& settings, const std::string& url,
            const kel::Downloader::Parts& parts, std::ostream& body) {
  return Send(settings, url, &parts, body);
}

CappedSink::int_type CappedSink::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  Pass(&byte, 1);
  return c;
}

std::streamsize CappedSink::xsputn(const char* data, std::streamsize n) {
  Pass(data, static_cast<std::size_t>(n));
  return n;
}

void CappedSink::Pass(const char* data, std::size_t n) {
  if (n > limit_ - written_)
    throw kel::ProtocolException("The answer is larger than " + std::to_string(limit_) + " bytes");
  written_ += n;
  if (!failed_ &&
      target_.sputn(data, static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n))
    failed_ = true;
}
