// Address records: the {user, domain} pair that every part of the filter passes around, the
// splitter that makes one from an address text, and the stream manipulator that writes it.
// Nothing here throws (other than std::bad_alloc).
#pragma once
#include <compare>
#include <ostream>
#include <string>
#include <string_view>

#include "kel/log.h"

namespace cgp {

// An address as user and domain; both lower-case when made by SplitAddress.
struct Address {
  std::string user;
  std::string domain;

  // The domain is one of the server's local domains (see serverfiles.h).
  bool IsLocal() const;

  friend auto operator<=>(const Address&, const Address&) = default;
  friend bool operator==(const Address&, const Address&) = default;
};

// Splits at the first "@" (else the first "%"); a bare name gets the qualifying domain, an empty
// text stays empty. Both parts are lower-cased.
Address SplitAddress(const std::string& text);
// The same, written over address (whose strings keep their room); text may not be one of them.
void SplitAddress(const std::string& text, Address& address);

// Whether text holds, in any case, the domain that SplitAddress gives for address: the domain is
// read in place rather than split off and lowered.
bool NamesAddressDomain(std::string_view text, std::string_view address);

// The domain given to bare names; empty until the router loader first sets it.
std::string QualifyingDomain();
void SetQualifyingDomain(const std::string& domain);

// Writes user "@" domain. Holds pointers into the address, which must outlive it.
class EMail : public kel::ostream_func {
 public:
  explicit EMail(const Address& address) : user_(&address.user), domain_(&address.domain) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  const std::string* user_;
  const std::string* domain_;
};

}  // namespace cgp
