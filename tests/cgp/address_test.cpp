#include "cgp/address.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kel/strings.h"

namespace {

struct SplitCase {
  const char* text;
  const char* user;
  const char* domain;
};

TEST(SplitAddress, SplitsLowerCasesAndQualifiesBareNames) {
  const std::string saved = cgp::QualifyingDomain();
  cgp::SetQualifyingDomain("q.example");
  const SplitCase cases[] = {
      {"John.Doe@Example.COM", "john.doe", "example.com"},
      {"user%relay.example", "user", "relay.example"},
      {"a@b@c.example", "a", "b@c.example"},  // the first "@" splits
      {"a%b@c", "a%b", "c"},                  // "%" only counts without "@"
      {"Bare", "bare", "q.example"},
      {"", "", ""},
      {"@only.domain", "", "only.domain"},
  };
  for (const auto& c : cases) {
    const cgp::Address a = cgp::SplitAddress(c.text);
    EXPECT_EQ(a.user, c.user) << c.text;
    EXPECT_EQ(a.domain, c.domain) << c.text;
    // Written over an address that held longer parts, nothing of them is left.
    cgp::Address used{"previous.longer.user", "previous.longer.domain.example"};
    cgp::SplitAddress(c.text, used);
    EXPECT_EQ(used, a) << c.text;
  }
  // Before the router has set a qualifying domain a bare name gets none.
  cgp::SetQualifyingDomain("");
  EXPECT_EQ(cgp::SplitAddress("bare").domain, "");
  cgp::SetQualifyingDomain(saved);
}

// The in-place check must answer as the search for the split, lowered domain does, whatever the
// case, the separators and the bytes of the two texts.
TEST(NamesAddressDomain, AnswersAsTheSearchForTheSplitDomain) {
  const std::string saved = cgp::QualifyingDomain();
  const char* const addresses[] = {"John.Doe@Example.COM",
                                   "user%Relay.Example",
                                   "a@b@C.example",
                                   "a%b@c",
                                   "Bare",
                                   "",
                                   "@only.domain",
                                   "user@",
                                   "x@\xC0\xC9\xD6",
                                   "x@\xE0\xE9\xF6",
                                   "x@ÄÖ.example",
                                   "x@A"};
  const char* const texts[] = {"",
                               "Someone <john.doe@EXAMPLE.com>",
                               "relay.example",
                               "B@C.EXAMPLE and more",
                               "q.EXAMPLE",
                               "ONLY.DOMAIN",
                               "\xC0\xC9\xD6",
                               "\xE0\xE9\xF6",
                               "äö.example, ÄÖ.EXAMPLE",
                               "c",
                               "a",
                               "nothing here"};
  for (const char* qualifying : {"Q.example", ""}) {
    cgp::SetQualifyingDomain(qualifying);
    for (const char* address : addresses) {
      for (const char* text : texts) {
        EXPECT_EQ(cgp::NamesAddressDomain(text, address),
                  kel::ContainsNoCase(text, cgp::SplitAddress(address).domain))
            << address << " in " << text << " (" << qualifying << ")";
      }
    }
  }
  cgp::SetQualifyingDomain(saved);
}

TEST(EMail, WritesUserAtDomain) {
  const cgp::Address a{"john", "example.com"};
  std::ostringstream out;
  out << "to " << cgp::EMail(a) << ".";
  EXPECT_EQ(out.str(), "to john@example.com.");
  EXPECT_EQ(cgp::EMail(a).Str(), "john@example.com");
}

}  // namespace
