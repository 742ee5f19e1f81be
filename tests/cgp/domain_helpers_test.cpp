/*
 * Checks the domain helpers against the server files that ServerBase loads: the main domain name,
 * domain directories, account routing, local domain lists, mail access read from account settings,
 * and compact address lists. A fixture turns on the global ClientMode so that questions go to a
 * link installed with cgp::SetControllerLink, and it undoes both in TearDown so that later tests
 * run in local mode again. The last test runs in a forked process because the main domain name,
 * once found, is kept for the life of the process.
 */
#include "cgp/domain_helpers.h"

#include <gtest/gtest.h>

#include "cgp/controller_link.h"
#include "cgp/core_values.h"
#include "kel/exception.h"
#include "server_base.h"

namespace {

using servertest::ServerBase;

// The main domain lives in "Accounts", other local domains under "Domains/<name>", and an unknown
// domain gives an empty string.
TEST(DomainHelpers, AnswersFromTheServerFiles) {
  ServerBase base;
  base.Load();
  EXPECT_EQ(GetMainDomainName(), "mail.example.com");
  EXPECT_EQ(GetDomainDirectory("mail.example.com"), "Accounts");
  EXPECT_EQ(GetDomainDirectory("shop.test"), "Domains/shop.test");
  EXPECT_EQ(GetDomainDirectory("unknown.example"), "");

  // Both the decorated address and the bare name "webmaster" route to the same account through the
  // loaded server files.
  EXPECT_EQ(ResolveAccount("Box#Jo+x@Example.COM"), (cgp::Address{"john", "mail.example.com"}));
  EXPECT_EQ(ResolveAccount("webmaster"), (cgp::Address{"john", "mail.example.com"}));
  // Written over an address that held another, or over the split address itself.
  cgp::Address resolved{"previous.longer.user", "previous.longer.domain.example"};
  ResolveAccount(cgp::SplitAddress("Box#Jo+x@Example.COM"), resolved);
  EXPECT_EQ(resolved, (cgp::Address{"john", "mail.example.com"}));
  resolved = cgp::SplitAddress("webmaster");
  ResolveAccount(resolved, resolved);
  EXPECT_EQ(resolved, (cgp::Address{"john", "mail.example.com"}));

  // Both ListLocalDomains overloads give the names in the sorted order of GetLocalDomains' set.
  std::vector<cgp::DataSet> list;
  ListLocalDomains(list);
  std::vector<std::string> names;
  for (const auto& value : list) names.push_back(value.Get()->text);
  const std::set<std::string> all = GetLocalDomains();
  EXPECT_EQ(names, std::vector<std::string>(all.begin(), all.end()));
  EXPECT_TRUE(all.count("shared.example"));
  cgp::DataSet array(cgp::DataSet::ARRAY);
  ListLocalDomains(array);
  ASSERT_EQ(array.Get()->array.size(), all.size());
  EXPECT_EQ(array.Get()->array.front().Get()->text, *all.begin());
}

TEST(DomainHelpers, TellsMailAccessFromAccountSettings) {
  struct Case {
    const char* settings;
    bool access;
  };
  // Settings without AccessModes allow mail, a list allows it only when it holds "mail", and of
  // the single words only All allows it.
  const Case cases[] = {
      {"{RealName = x;}", true},
      {"{AccessModes = (POP, mail);}", true},
      {"{AccessModes = (POP, IMAP);}", false},
      {"{AccessModes = ();}", false},
      {"{AccessModes = All;}", true},  // the server's word for every service
      {"{AccessModes = None;}", false},
      {"{AccessModes = Mail;}", false},  // no other word stands for a list
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasMailAccess(cgp::DataSet::FromString(c.settings)), c.access) << c.settings;
  }
}

TEST(DomainHelpers, PacksAndUnpacksCompactAddressLists) {
  ServerBase base;
  base.Load();
  ASSERT_EQ(GetMainDomainName(), "mail.example.com");
  const std::set<AddressPair> pairs = {{"bob", "b.example"},
                                       {"ann", "mail.example.com"},
                                       {"zed", "mail.example.com"},
                                       {"al", "a.example"},
                                       {"cy", "a.example"}};
  std::vector<std::string> packed;
  FormatAddressList(pairs, packed);
  // Addresses are grouped by domain; the first of each group carries "@domain" and the rest of
  // that group are bare names, while a bare name at the very start stands for the main domain, as
  // the main-domain-only list shows.
  EXPECT_EQ(packed, (std::vector<std::string>{"al@a.example", "cy", "bob@b.example",
                                              "ann@mail.example.com", "zed"}));
  std::set<AddressPair> unpacked;
  ParseAddressList(packed, unpacked);
  EXPECT_EQ(unpacked, pairs);

  packed.clear();
  FormatAddressList({{"ann", "mail.example.com"}, {"zed", "mail.example.com"}}, packed);
  EXPECT_EQ(packed, (std::vector<std::string>{"ann", "zed"}));

  unpacked.clear();
  // When unpacking, a bare name takes the domain of the address before it, or the main domain when
  // nothing comes before it, and domains are lower-cased ("A.example" becomes a.example).
  ParseAddressList({"head", "x@A.example", "y", "z@b.example"}, unpacked);
  EXPECT_EQ(unpacked, (std::set<AddressPair>{{"head", "mail.example.com"},
                                             {"x", "a.example"},
                                             {"y", "a.example"},
                                             {"z", "b.example"}}));
}

// Client mode with a scripted controller link: the questions go to the link, its errors pass.
class ClientModeTest : public testing::Test {
 protected:
  void SetUp() override { ClientMode = true; }
  // An empty link replaces the lambdas, which capture this fixture, so no later test calls into a
  // destroyed object.
  void TearDown() override {
    ClientMode = false;
    cgp::SetControllerLink({});
  }
  // Each address that is handed to the route callback, written as user@domain.
  std::vector<std::string> asked_;
};

TEST_F(ClientModeTest, AsksTheControllerInsteadOfTheLocalRouter) {
  ServerBase base;
  base.Load();
  // The link holds two callables: one rewrites an address in place to route it, the other returns
  // the server name.
  cgp::SetControllerLink({[this](cgp::Address& address) {
                            asked_.push_back(address.user + "@" + address.domain);
                            address = {"dave", "example.org"};
                          },
                          [] { return std::string("box.example"); }});
  // The text is split locally first (lower-cased), then routed by the controller alone.
  EXPECT_EQ(ResolveAccount("Webmaster@Mail.Example.com"), (cgp::Address{"dave", "example.org"}));
  // Only the controller was asked, and it was given the split, lower-cased address; its answer is
  // returned without local routing.
  EXPECT_EQ(asked_, std::vector<std::string>{"webmaster@mail.example.com"});
  EXPECT_EQ(cgp::ControllerServerName(), "box.example");
}

TEST_F(ClientModeTest, LetsTheControllerErrorPass) {
  // Exceptions from either callback reach the caller unchanged.
  cgp::SetControllerLink(
      {[](cgp::Address&) { throw ControllerException("RouteAccount: 500 Unknown Command"); },
       []() -> std::string { throw ControllerException("ServerName: (empty string)"); }});
  try {
    ResolveAccount("x@y");
    ADD_FAILURE() << "no error";
  } catch (const ControllerException& e) {
    EXPECT_EQ(e.Message(), "RouteAccount: 500 Unknown Command");
  }
  EXPECT_THROW(cgp::ControllerServerName(), ControllerException);
  // Without an installed link every question fails the same way.
  cgp::SetControllerLink({});
  EXPECT_THROW(ResolveAccount("x@y"), ControllerException);
  EXPECT_THROW(cgp::ControllerServerName(), ControllerException);
}

}  // namespace

namespace {

// The main domain name is kept for the life of the process, so this runs in a fresh one.
// Exits with 0 when the first, failing request is asked again and the answer then kept.
void AskMainDomainTwiceThenExit() {
  ClientMode = true;
  int asked = 0;
  std::string reply;
  // The route callable is null because this run asks only for the main domain.
  cgp::SetControllerLink({nullptr, [&] {
                            ++asked;
                            // While reply is empty the callable throws, so the first
                            // GetMainDomainName fails.
                            if (reply.empty())
                              throw ControllerException("ServerName: (empty string)");
                            return reply;
                          }});
  bool failed = false;
  try {
    GetMainDomainName();
  } catch (const ControllerException&) {
    failed = true;
  }
  reply = "Box.Example";
  // Two later calls that both succeed while asked ends at 2 show that the failure was not kept and
  // the answer was, since the third call did not ask the link.
  const bool ok = failed && GetMainDomainName() == "Box.Example" &&
                  GetMainDomainName() == "Box.Example" && asked == 2;
  // The verdict leaves the child process through its exit code, which EXPECT_EXIT checks.
  std::exit(ok ? 0 : 1);
}

TEST(DomainHelpersDeathTest, ClientAsksTheControllerForTheMainDomainUntilItAnswers) {
  // The threadsafe style re-executes the test binary, so the child starts with no main domain name
  // kept.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any output on stderr; only the exit code matters.
  EXPECT_EXIT(AskMainDomainTwiceThenExit(), testing::ExitedWithCode(0), "");
}

}  // namespace
