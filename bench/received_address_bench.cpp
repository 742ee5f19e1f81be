// The Received IPv6 address: the hand-written matcher the reader uses against the pattern it
// stands for, run by the regex engine, on Received values as mail servers write them (IPv6 in
// brackets, after "IPv6:", in the "by" part, none at all), none of which holds an IPv4 address,
// so that every value is searched to its end or its address. Reports values a second of each and
// the ratio.
#include <benchmark/benchmark.h>

#include <boost/regex.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "mail_corpus.h"
#include "parser/mailbox.h"

namespace {

const std::vector<std::string>& Values() {
  // Long values are put together from pieces: a list of literals that run on would read as a
  // missing comma.
  static const std::vector<std::string> values = {
      std::string("from mail-wr1-x42b.example.com (mail-wr1-x42b.example.com ") +
          "[IPv6:2001:0db8:0000:0042]) by mx.example.org with ESMTPS id x7si1234567wrq.12 " +
          "for <bob@example.org> (version=TLS1_3 cipher=TLS_AES_256_GCM_SHA384 bits=256/256); " +
          "Mon, 1 Jan 2024 12:00:00 -0800 (PST)",
      "by 2002:0a05:6000:1a8b with SMTP id x12csp3456789wrb; Tue, 2 Jan 2024 08:00:00 -0800 (PST)",
      std::string("from AM6PR04MB5678.eurprd04.prod.example.com (2603:10a6:20b:f0::15) by ") +
          "AM0PR04MB1234.eurprd04.prod.example.com with HTTPS; Wed, 3 Jan 2024 09:10:11 +0000",
      std::string("from localhost (localhost [local]) by mail.example.net (OpenSMTPD) with ") +
          "ESMTPA id 5f3a2c1b for <alice@example.net>; Thu, 4 Jan 2024 10:11:12 +0100 (CET)",
      std::string("from [fe80:0000:abcd:0001] (port=51234 helo=client.example) by ") +
          "mx.example.net with esmtp (Exim 4.96) (envelope-from <carol@example.com>) " +
          "id 1rLxyz-000123-AB; Fri, 5 Jan 2024",
  };
  return values;
}

void BM_ReceivedIPv6Matcher(benchmark::State& state) {
  std::string found;
  for (auto _ : state) {
    for (const std::string& value : Values()) {
      benchmark::DoNotOptimize(Parser::FindReceivedIPv6(value, found));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Values().size()));
}
BENCHMARK(BM_ReceivedIPv6Matcher)->Apply(mail_corpus::Repeated);

void BM_ReceivedIPv6Regex(benchmark::State& state) {
  const boost::regex pattern(R"(\W\[?([a-g0-9]{4}:[a-g0-9]{4}:[a-g0-9]{4}:[a-g0-9]{4})\]?\W)",
                             boost::regex::perl | boost::regex::icase);
  std::string found;
  for (auto _ : state) {
    for (const std::string& value : Values()) {
      boost::smatch match;
      if (boost::regex_search(value, match, pattern)) found = match[1].str();
      benchmark::DoNotOptimize(found);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Values().size()));
}
BENCHMARK(BM_ReceivedIPv6Regex)->Apply(mail_corpus::Repeated);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mail_corpus::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto a = reporter.rates.find("BM_ReceivedIPv6Matcher");
  const auto b = reporter.rates.find("BM_ReceivedIPv6Regex");
  if (a != reporter.rates.end() && b != reporter.rates.end() && b->second > 0)
    std::printf("Received IPv6: matcher %.0f values/s, regex %.0f values/s: %.1fx\n", a->second,
                b->second, a->second / b->second);
  benchmark::Shutdown();
  return 0;
}
