// Address records: splitting an address text into a lower-cased {user, domain} pair.
#include "cgp/address.h"

#include "kel/mutex.h"
#include "kel/strings.h"

namespace cgp {

namespace {

// The qualifying domain has a lock of its own, held only while the text is copied, so that
// SplitAddress may run under any other lock of the routing code.
kel::MutexInterface& QualifyingMutex() {
  static kel::MutexInterface mutex;
  return mutex;
}

std::string& QualifyingText() {
  static std::string text;
  return text;
}

}  // namespace

std::string QualifyingDomain() {
  kel::MutexLock lock(QualifyingMutex());
  return QualifyingText();
}

void SetQualifyingDomain(const std::string& domain) {
  kel::MutexLock lock(QualifyingMutex());
  QualifyingText() = domain;
}

Address SplitAddress(const std::string& text) {
  Address address;
  SplitAddress(text, address);
  return address;
}

void SplitAddress(const std::string& text, Address& address) {
  std::size_t at = text.find('@');
  if (at == std::string::npos) at = text.find('%');
  if (at != std::string::npos) {
    address.user.assign(text, 0, at);
    address.domain.assign(text, at + 1);
  } else {
    address.user = text;
    if (address.user.empty())
      address.domain.clear();
    else
      address.domain = QualifyingDomain();
  }
  // Lowered where they are: a copy of each would cost a heap request for a longer part.
  kel::ToLower(address.user);
  kel::ToLower(address.domain);
}

bool NamesAddressDomain(std::string_view text, std::string_view address) {
  std::size_t at = address.find('@');
  if (at == std::string_view::npos) at = address.find('%');
  // The search ignores case, so the domain need not be lowered first.
  if (at != std::string_view::npos) return kel::ContainsNoCase(text, address.substr(at + 1));
  if (address.empty()) return kel::ContainsNoCase(text, std::string_view());
  return kel::ContainsNoCase(text, QualifyingDomain());
}

std::ostream& EMail::operator()(std::ostream& out) const {
  return out << *user_ << '@' << *domain_;
}

}  // namespace cgp
