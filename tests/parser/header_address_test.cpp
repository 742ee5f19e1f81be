// The address forms of address headers.
#include "parser/header_address.h"

#include <gtest/gtest.h>

namespace {

struct AddressCase {
  const char* value;
  const char* user;
  const char* domain;
};

const AddressCase kCases[] = {
    {"John Smith <John.Smith@Example.COM>", "john.smith", "example.com"},
    {"John.Smith@Example.COM", "john.smith", "example.com"},
    {"  <a@b.example>  ", "a", "b.example"},
    {"\"Smith, John\" <john@example.com> (work)", "john", "example.com"},
    {"user%Host.Example", "user", "host.example"},                   // the percent form
    {"a%b@c.example", "a%b", "c.example"},                           // "@" first
    {"Weekly news <News.Lists.Example>", "news.lists.example", ""},  // a List-Id
    {"bare-name", "bare-name", ""},
    {"<open@ended.example", "open", "ended.example"},  // no closing bracket
    {"x>y@z <a@b>", "a", "b"},
    {"a@b@c", "a", "b@c"},  // the first "@" splits
    {"<>", "", ""},
    {" \t\r\n", "", ""},
    {"", "", ""},
    {"<\t a@b.example \r\n>", "a", "b.example"},  // blanks of every kind cut inside the brackets
    {"a@b.example\r\n", "a", "b.example"},
    {"\n a b@c \t", "a b", "c"},  // blanks inside the text stay
    {" ", "", ""},
    {"<\r>", "", ""},
    {"(comment) Name <a@b.example> (more)", "a", "b.example"},
    {"\"quoted local\"@Example.ORG", "\"quoted local\"", "example.org"},
    {"<@route.example,@hop.example:User@Dest.Example>", "",
     "route.example,@hop.example:user@dest.example"},
    {"<\"a@b\"@c.example>", "\"a", "b\"@c.example"},
};

TEST(ParseHeaderAddress, FormsOfTheFirstValue) {
  for (const AddressCase& c : kCases) {
    const HeaderValues headers = {{"from", {c.value, "second@value.example"}}};
    const cgp::Address address = ParseHeaderAddress(headers, "from");
    EXPECT_EQ(address.user, c.user) << c.value;
    EXPECT_EQ(address.domain, c.domain) << c.value;
  }
}

// The form that writes into an address: each answer replaces what the address held, whatever
// it was (a longer or a shorter part, or none), as the envelope analysis reuses one per message.
TEST(ParseHeaderAddress, WrittenOverTheAddressBefore) {
  cgp::Address address{"a-long-user-name-from-before", "a-long-domain-name-from-before.example"};
  for (const AddressCase& c : kCases) {
    const HeaderValues headers = {{"from", {c.value}}};
    ParseHeaderAddress(headers, "from", address);
    EXPECT_EQ(address.user, c.user) << c.value;
    EXPECT_EQ(address.domain, c.domain) << c.value;
  }
  ParseHeaderAddress({}, "from", address);
  EXPECT_EQ(address, cgp::Address{});
}

TEST(ParseHeaderAddress, MissingHeaderOrValue) {
  EXPECT_EQ(ParseHeaderAddress({}, "from"), cgp::Address{});
  EXPECT_EQ(ParseHeaderAddress({{"from", {}}}, "from"), cgp::Address{});
  EXPECT_EQ(ParseHeaderAddress({{"sender", {"a@b"}}}, "from"), cgp::Address{});
}

}  // namespace
