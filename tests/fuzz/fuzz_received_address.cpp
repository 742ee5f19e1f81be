// Feeds arbitrary bytes to the hand-written Received address matchers as one header value and
// aborts when either finds anything other than what its pattern finds with the regex engine.
#include <boost/regex.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parser/mailbox.h"

namespace {

// Group 1 of the first match, or false; an engine that gives up counts as no match, as the
// reader counted it when it used the engine.
bool Search(const std::string& text, const boost::regex& pattern, std::string& out) {
  try {
    boost::smatch match;
    if (!boost::regex_search(text, match, pattern)) return false;
    out = match[1].str();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Compare(const std::string& text, const boost::regex& pattern,
             bool (*matcher)(const std::string&, std::string&)) {
  std::string expected, found;
  const bool matched = Search(text, pattern, expected);
  if (matcher(text, found) != matched) std::abort();
  if (matched && found != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;  // header values longer than this add nothing but time
  static const boost::regex kIPv4(R"(\W\[?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\]?\W)");
  static const boost::regex kIPv6(R"(\W\[?([a-g0-9]{4}:[a-g0-9]{4}:[a-g0-9]{4}:[a-g0-9]{4})\]?\W)",
                                  boost::regex::perl | boost::regex::icase);
  const std::string text(reinterpret_cast<const char*>(data), size);
  Compare(text, kIPv4, Parser::FindReceivedIPv4);
  Compare(text, kIPv6, Parser::FindReceivedIPv6);
  return 0;
}
