// Feeds arbitrary bytes, read in the data syntax, to what the mailbox pages take from the mail
// server: the Web mail's settings file (the port and scheme of its listeners) and the account and
// mailbox lists of the CLI (ordered, mailbox names decoded from modified UTF-7).
#include <cstddef>
#include <cstdint>
#include <string>

#include "cgp/dataset.h"
#include "kel/strings.h"
#include "quiet_output.h"
#include "webadmin/mailbox_browser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger inputs add nothing but time
  SilenceStandardOutput();       // the data-syntax loader logs what it cannot parse
  const cgp::DataSet value =
      cgp::DataSet::FromString(std::string(reinterpret_cast<const char*>(data), size));

  const WebMailPort port = WebMailPortOf(value);
  if (port.scheme != "http://" && port.scheme != "https://") __builtin_trap();

  const std::vector<std::string> accounts = AccountNamesOf(value);
  const std::size_t keys = value->type == cgp::DataSet::DICTIONARY ? value->dictionary.size() : 0;
  if (accounts.size() != keys) __builtin_trap();
  for (std::size_t i = 1; i < accounts.size(); ++i) {
    if (kel::CompareNoCase(accounts[i - 1], accounts[i]) > 0) __builtin_trap();
  }
  if (MailboxNamesOf(value).size() != keys) __builtin_trap();
  return 0;
}
