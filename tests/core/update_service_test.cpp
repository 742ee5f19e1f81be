// The update service's address and request digest: the constants the service depends on, pinned.
#include "core/update_service.h"

#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "kel/exception.h"
#include "support/filter_process.h"
#include "support/settings_values.h"

namespace {

TEST(UpdateService, RequestDigestIsPinned) {
  const std::string fixed = kRequestDigestText;
  ASSERT_EQ(fixed.size(), 29u);
  EXPECT_EQ(fixed.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The service computes the same digest: a change here breaks every installation's requests.
  EXPECT_EQ(RequestDigest("mail.example.com"), "b1b010c152fa401216d8fbb2d58a0cb2");
  EXPECT_EQ(std::string(kDefaultUpdateHost), "updates.tarnquill.net");
}

TEST(UpdateService, UrlEncodeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"mail.example-1.com", "mail.example-1.com"},
      {"a_b~c", "a_b~c"},
      {"x&md5=0", "x%26md5%3D0"},
      {"a b#c?d/e", "a%20b%23c%3Fd%2Fe"},
      {"\xC3\xA9\r\n", "%C3%A9%0D%0A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlEncode(c.text), c.encoded) << c.text;
}

TEST(UpdateService, UrlTakesOnlyAHostFromTheSetting) {
  testsupport::BaseDirectory base;
  base.AddHttpsIdentity();
  Settings settings;
  ASSERT_TRUE(settings.Open(base.Path()));
  EXPECT_EQ(UpdateServiceUrl(settings.Read<UpdateServiceOptions>(), "/products/tarnquill/VERSION"),
            "https://updates.tarnquill.net/products/tarnquill/VERSION");
  testsupport::SetSetting(settings, kUpdateHostKey, "127.0.0.1:8443");
  EXPECT_EQ(UpdateServiceUrl(settings.Read<UpdateServiceOptions>(), "/x"),
            "https://127.0.0.1:8443/x");
  testsupport::SetSetting(settings, kUpdateHostKey, "[::1]:8443");
  EXPECT_EQ(UpdateServiceUrl(settings.Read<UpdateServiceOptions>(), "/x"), "https://[::1]:8443/x");
  // A path, user data, a query, a blank or nothing would change where the request goes.
  for (const char* host : {"mirror.example/evil", "user@mirror.example", "mirror.example?x",
                           "mirror example", "http://mirror.example", ""}) {
    testsupport::SetSettingValue(settings, kUpdateHostKey, cgp::DataSet(std::string(host)));
    EXPECT_THROW(UpdateServiceUrl(settings.Read<UpdateServiceOptions>(), "/x"),
                 kel::InvalidUrlException)
        << host;
  }
}

}  // namespace
