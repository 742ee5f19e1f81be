// The settings that the statistics, the token sets and the downloads read, as typed records. The
// settings loader fills them at each apply from the schema's rows (FillFromSchema) and pushes them
// in; the statistics and the token sets never read the settings object themselves (the settings
// lock comes before theirs). The downloads fill theirs at each download. The defaults are the
// built-in defaults of the settings.
#pragma once
#include <string>

// Days a dated copy of the token sets is kept before it is deleted.
inline constexpr int kDefaultKeepDbDays = 5;

struct StatisticsOptions {
  bool statistics = true;                   // statistics kept at all
  bool log_miscellaneous = true;            // log each message's times
  bool enabledailyreport = true;            // the daily report is sent
  bool m_scanoutbound = false;              // outbound monitor on
  bool m_monitoraverage = false;            // average mode, else count mode
  bool m_monitormultiplerecipient = false;  // count per recipient
  float m_monitorspamlevel = 0.7f;          // count mode's spam score
  int m_monitorspamnumber = 20;             // count mode's trigger count
  int m_monitorperiod = 1800;               // count mode's period, seconds
  float m_monitoraveragelevel = 0.8f;       // average that triggers
  int m_monitoraveragenumber = 50;          // scores averaged
};

struct TokenDatabaseOptions {
  bool m_savefulltokens = true;         // keep "tokens.list"
  int keepdbdays = kDefaultKeepDbDays;  // age of dated copies that are deleted
};

// The proxy of the downloads and form posts.
struct ProxyOptions {
  bool usehttpproxy = false;
  std::string httpproxyhost;
  int httpproxyport = 80;
  bool httpproxyauth = false;
  std::string httpproxyusername;
  std::string httpproxypassword;
};
