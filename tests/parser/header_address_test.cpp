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
};

TEST(ParseHeaderAddress, FormsOfTheFirstValue) {
  for (const AddressCase& c : kCases) {
    const HeaderValues headers = {{"from", {c.value, "second@value.example"}}};
    const cgp::Address address = ParseHeaderAddress(headers, "from");
    EXPECT_EQ(address.user, c.user) << c.value;
    EXPECT_EQ(address.domain, c.domain) << c.value;
  }
}

TEST(ParseHeaderAddress, MissingHeaderOrValue) {
  EXPECT_EQ(ParseHeaderAddress({}, "from"), cgp::Address{});
  EXPECT_EQ(ParseHeaderAddress({{"from", {}}}, "from"), cgp::Address{});
  EXPECT_EQ(ParseHeaderAddress({{"sender", {"a@b"}}}, "from"), cgp::Address{});
}

}  // namespace
