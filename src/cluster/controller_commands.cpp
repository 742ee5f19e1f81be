// The controller's command handlers.
#include "cluster/controller_commands.h"

#include <set>
#include <utility>

#include "cgp/domain_helpers.h"
#include "cgp/serverfiles.h"
#include "cluster/client_replies.h"
#include "cluster/command_server.h"
#include "cluster/control_protocol.h"
#include "core/application_actions.h"
#include "core/data_stores.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "kel/clock.h"
#include "kel/codecs.h"
#include "kel/datetime.h"
#include "kel/exception.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "learn/forward_learning.h"
#include "scan/envelope_analysis.h"
#include "scan/message_info.h"
#include "scan/scanner.h"
#include "stats/statistics.h"
#include "store/list_database.h"
#include "store/sqlite3x.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"
#include "tokens/token_scoring.h"

namespace {

using Parameters = ControllerCommands::Parameters;

// The global token white lists, by list type, as GetSettings sends them.
constexpr int kTokenWhitelistType = 528;   // "tokenwhitelist", letter case kept
constexpr int kITokenWhitelistType = 512;  // "itokenwhitelist", any case
constexpr char kGlobalListQuery[] =
    "SELECT lists.entry FROM lists,entities WHERE lists.entity=entities.id  AND "
    "entities.user=''  AND entities.domain=''  AND lists.type=?001   ORDER BY lists.entry ASC";

// Parameters by position: a missing one reads as empty.
std::string Text(const Parameters& p, std::size_t i) {
  // A parameter past the end of the array, or a null node, reads as the empty string, so a peer
  // sending fewer values than a handler indexes never causes out-of-range access here.
  if (i >= p.size() || p[i].Get() == nullptr) return std::string();
  return p[i]->text;
}
template <class T>
T Number(const Parameters& p, std::size_t i) {
  // The text is converted by kel::FromString; what an absent parameter becomes is whatever that
  // conversion gives for the empty string.
  return kel::FromString<T>(Text(p, i));
}
bool Flag(const Parameters& p, std::size_t i) {
  // False for an absent or null parameter; otherwise the node's own boolean reading decides.
  return i < p.size() && p[i].Get() != nullptr && p[i]->GetBool();
}
// An address text from a peer: control bytes never belong to an address, and the list and
// envelope code logs what it is given, so they are dropped here.
std::string AddressText(const Parameters& p, std::size_t i) {
  std::string text = Text(p, i);
  // The byte is compared as unsigned, so only bytes 0x00 to 0x1F go; bytes of 0x80 and up
  // (multi-byte UTF-8) stay, which a signed comparison would have dropped as negative.
  std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  return text;
}
cgp::Address AddressOf(const Parameters& p, std::size_t i) {
  return cgp::SplitAddress(AddressText(p, i));
}
std::vector<std::string> CommaList(const std::string& text) { return kel::Split(text, ","); }

std::string Loggable(const std::string& text) { return control::LogSafeText(text); }

// Commands with nothing to return answer with an empty dictionary: the client's
// ParseControllerReply rejects only the EMPTY type, so this reply parses and the client's handler
// accepts it.
cgp::DataSet EmptyReply() { return cgp::DataSet(cgp::DataSet::DICTIONARY); }

cgp::DataSet RouteAccount(const Parameters& p) {
  // The peer's address is routed here and sent back as user@domain, which the client puts in place
  // of its own address.
  const cgp::Address account = ResolveAccount(AddressText(p, 0));
  return cgp::DataSet(account.user + "@" + account.domain);
}

cgp::DataSet ServerName(const Parameters&) { return cgp::DataSet(GetMainDomainName()); }

cgp::DataSet StatisticsReportOutbound(SStatistics& statistics, const Parameters& p) {
  // Parameters are account, recipient count and score; the score arrives as a double and is
  // narrowed to float for the monitor.
  const auto score = static_cast<float>(Number<double>(p, 2));
  statistics.MonitorOutbound(Text(p, 0), Number<int>(p, 1), score);
  return EmptyReply();
}

cgp::DataSet StatisticsRegexFound(SStatistics& statistics, const Parameters& p) {
  std::set<std::string> names;
  // A first parameter that is missing or not an array still records an empty set of names; null
  // entries in the array are skipped.
  if (!p.empty() && p[0].Get() != nullptr && p[0]->type == cgp::DataSet::ARRAY) {
    for (const cgp::DataSet& name : p[0]->array) {
      if (name.Get() != nullptr) names.insert(name->text);
    }
  }
  statistics.RecordRegexMatches(names);
  return EmptyReply();
}

cgp::DataSet StatisticsReportMail(SStatistics& statistics, const Parameters& p) {
  statistics.AddReportCount(Number<int>(p, 0));
  return EmptyReply();
}

cgp::DataSet StatisticsMessageComplete(SStatistics& statistics, const Parameters& p) {
  std::set<AddressPair> pairs;
  // Recipients come as one comma-separated text in parameter 1; the set of pairs removes
  // duplicates before they become addresses.
  ParseAddressList(CommaList(Text(p, 1)), pairs);
  SStatistics::Recipients recipients;
  for (const auto& [user, domain] : pairs) recipients.insert(cgp::Address{user, domain});
  // Score, size and milliseconds are parameters 0, 2 and 3; the source IP is read only when a
  // fifth parameter exists, so the four-parameter form counts no source.
  statistics.RecordMessage(Number<int>(p, 0), recipients, Number<unsigned int>(p, 2),
                           Number<unsigned int>(p, 3), 0,
                           p.size() > 4 ? Text(p, 4) : std::string());
  return EmptyReply();
}

cgp::DataSet StatisticsOCRComplete(SStatistics& statistics, const Parameters& p) {
  statistics.RecordOcr(Number<int>(p, 0), Number<unsigned int>(p, 1));
  return EmptyReply();
}

cgp::DataSet GetMessageInfo(Scanner& scanner, const Parameters& p) {
  EnvelopeInputs inputs;
  inputs.return_path = AddressText(p, 0);
  // Control bytes are stripped from the whole list before it is split at commas, so each recipient
  // is already clean.
  for (std::string& recipient : CommaList(AddressText(p, 1))) inputs.recipients.insert(recipient);
  inputs.authenticated = Flag(p, 2);
  inputs.trusted = Flag(p, 3);
  inputs.auto_generated = Flag(p, 4);
  inputs.source_kind = Text(p, 5);
  inputs.from = AddressOf(p, 6);
  inputs.sender = AddressOf(p, 7);
  inputs.list_id = AddressOf(p, 8);
  inputs.message_id = AddressText(p, 9);
  inputs.referenced_ids = control::ParseReferencedIds(Text(p, 10));

  MessageInfo info;
  std::string log;
  // The scanner fills info and the log text; only the flags, the log and the recipient list go
  // back, matching what the client's GetMessageInfo takes over.
  scanner.AnalyzeEnvelope(inputs, info, log);

  cgp::DataSet reply(cgp::DataSet::DICTIONARY);
  reply->dictionary[control::kReplyMessageFlags] = control::MessageInfoReply(info);
  reply->dictionary[control::kReplyLog] = cgp::DataSet(log);
  // The recipients pass through a set of pairs, so the reply lists them ordered and without
  // duplicates, joined by commas under kReplyResult.
  std::set<AddressPair> pairs;
  for (const cgp::Address& recipient : info.recipients)
    pairs.emplace(recipient.user, recipient.domain);
  std::vector<std::string> texts;
  FormatAddressList(pairs, texts);
  reply->dictionary[control::kReplyResult] = cgp::DataSet(kel::Join(",", texts));
  return reply;
}

// The owners of a client's list update that may have lists here: each must name, once resolved,
// an address of a local domain that the filter scans, as the list pages demand of an owner; at
// most kMaxListOwners of them are taken.
std::vector<std::string> AcceptedOwners(const Settings& settings, const std::string& text) {
  std::vector<std::string> owners;
  std::size_t refused = 0;
  std::size_t dropped = 0;
  std::set<std::string> seen;
  std::size_t start = 0;
  // The test is <= so the piece after the last comma is taken too; "a,,b" yields "a", "" and "b",
  // and an empty text yields one empty piece, which is then skipped.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string owner = text.substr(start, end - start);
    start = end + 1;
    // Empty names and repeats are skipped before the limit check, so a repeated owner neither
    // takes a place nor counts as dropped.
    if (owner.empty() || !seen.insert(owner).second) continue;
    // Once kMaxListOwners owners are accepted, each further distinct name is only counted for the
    // log.
    if (owners.size() >= kMaxListOwners) {
      ++dropped;
      continue;
    }
    const cgp::Address account = ResolveAccount(owner);
    // An owner must resolve to both a user and a domain, and the domain must be local, before the
    // settings' filtered-address check is asked.
    bool scanned =
        !account.user.empty() && !account.domain.empty() && cgp::IsLocalDomain(account.domain);
    // The applied settings' snapshot: no lock.
    if (scanned) scanned = settings.IsFilteredAddress(account);
    if (scanned)
      owners.push_back(std::move(owner));
    else
      ++refused;
  }
  // Refused and dropped owners are reported in one line per request rather than one per name.
  if (refused > 0 || dropped > 0) {
    kel::logline("Command Server")
        << "AddToWhiteBlackList: " << refused << " owner(s) that are no scanned local address "
        << "and " << dropped << " beyond the first " << kMaxListOwners << " left out";
  }
  return owners;
}

cgp::DataSet AddToWhiteBlackList(const ControllerContext& context, const Parameters& p) {
  ListUpdate update;
  update.spam = Flag(p, 0);
  update.scanned = Flag(p, 1);
  // Each peer text goes through Loggable before it is logged, since the parameters come from
  // another machine.
  if (context.settings.Read<ClusterLogOptions>().log_debugscan) {
    kel::logline("Debug: ") << Loggable(
        std::string(update.spam ? "Received Blacklist request." : "Received Whitelist request.") +
        (update.scanned ? " (diag header present)" : ""));
    kel::logline("Debug: ") << "Recipients(s): " << Loggable(Text(p, 2));
    kel::logline("Debug: ") << "Address(es) to list: 1=" << Loggable(Text(p, 3))
                            << " 2=" << Loggable(Text(p, 4)) << " 3=" << Loggable(Text(p, 5))
                            << " 4=" << Loggable(Text(p, 6));
  }
  // Parameter 2, the recipients, becomes the owner list after AcceptedOwners; parameters 3 to 6
  // are the addresses to list.
  update.owners = AcceptedOwners(context.settings, AddressText(p, 2));
  update.sender = AddressOf(p, 3);
  update.from = AddressOf(p, 4);
  update.sender_header = AddressOf(p, 5);
  update.list_id = AddressOf(p, 6);
  context.forwardLearner.UpdateWhiteBlackLists(update);
  return EmptyReply();
}

cgp::DataSet CorpusUpdateValues(TokenDatabase* tokens, const Parameters& p) {
  // The token database pointer is read at each call, so this command fails until a database is
  // open.
  if (tokens == nullptr) throw kel::Exception("No token database");
  tokens->AddTokens(Flag(p, 0), control::ParseTokenCounts(Text(p, 1)), Number<int>(p, 2));
  return EmptyReply();
}

cgp::DataSet GetScore(TokenScorer& scorer, const Parameters& p) {
  TokenMap tokens;
  for (const auto& [token, count] : control::ParseTokenCounts(Text(p, 0))) tokens.Add(token, count);
  std::set<std::string> attachments;
  for (std::string& name : CommaList(Text(p, 2))) attachments.insert(std::move(name));
  // Bit 0 of options sets the sixth argument of ScoreTokens and bit 1 the eighth; options 3 sets
  // both, 2 only the eighth. The seventh is always false here.
  const int options = Number<int>(p, 5);
  std::string log;
  const double score =
      scorer.ScoreTokens(tokens, Number<unsigned int>(p, 1), attachments, Number<long long>(p, 3),
                         Flag(p, 4), (options & 1) != 0, false, (options & 2) != 0, log);
  cgp::DataSet reply(cgp::DataSet::DICTIONARY);
  reply->dictionary[control::kReplyResult] = cgp::DataSet(score);
  reply->dictionary[control::kReplyLog] = cgp::DataSet(log);
  return reply;
}

}  // namespace

// The command object holds its own connection to the database file, used by GetSettings for the
// global list query under the connection's mutex.
ControllerCommands::ControllerCommands(const std::string& database_file)
    : database_(std::make_shared<sqlite3x::sqlite3_connection>(database_file)) {}

ControllerCommands::~ControllerCommands() = default;

std::int64_t ControllerCommands::DomainsTime() const {
  // domainsTime_ is read and written only under domainsMutex_, shared by ExchangeDomains and
  // GetSettings.
  std::lock_guard<std::mutex> lock(domainsMutex_);
  return domainsTime_;
}

cgp::DataSet ControllerCommands::ExchangeDomains(const Settings& settings, const Parameters& p) {
  // Names that are no domain names (a blank, a control byte) are left out: they would become
  // local domains here, and the log shows them.
  const cgp::DomainAliasTable peer = !p.empty() && p[0].Get() != nullptr
                                         ? client_reply::AliasTableOf(*p[0].Get())
                                         : cgp::DomainAliasTable();
  std::unique_lock<std::mutex> lock(domainsMutex_);
  // When the merge changed the local tables the time becomes now; otherwise it only catches up
  // with the tables' own time and never moves backwards.
  const bool changed = cgp::MergeDomainAliases(peer);
  if (changed) {
    domainsTime_ = kel::SystemTime();
  } else {
    domainsTime_ = std::max<std::int64_t>(domainsTime_, cgp::GetDomainsTime());
  }
  cgp::DataSet reply(cgp::DataSet::DICTIONARY);
  reply->dictionary[control::kReplyDomainsTime] =
      cgp::DataSet(static_cast<long long>(domainsTime_));
  // The own table is read while the mutex is still held, so the time and the table in the reply
  // belong together.
  cgp::DomainAliasTable own;
  cgp::GetDomainAliases(own);
  cgp::DataSet table(cgp::DataSet::DICTIONARY);
  for (const auto& [domain, aliases] : own) {
    cgp::DataSet names(cgp::DataSet::ARRAY);
    for (const std::string& alias : aliases) names->array.emplace_back(alias);
    table->dictionary[domain] = names;
  }
  reply->dictionary[control::kReplyDomains] = table;
  // Released before logging, which reads the settings and the local domain list.
  lock.unlock();
  if (changed && settings.Read<ClusterLogOptions>().log_miscellaneous) {
    cgp::NameSet local;
    cgp::GetLocalDomains(local);
    kel::logline line("Command Server");
    line << "Received local domains list from client.\n";
    for (const std::string& domain : local) line << domain << ' ';
  }
  return reply;
}

cgp::DataSet ControllerCommands::GetSettings(const ControllerContext& context,
                                             const Parameters& p) {
  // The change check runs first, so the values published below reflect any settings file change.
  context.actions.RunChangeCheck();
  SStatistics::SetClientsServed(true);

  // The values as last published.
  const std::shared_ptr<const SettingsValues> values = context.settings.Values();
  cgp::DataSet reply(cgp::DataSet::DICTIONARY);
  const long long settings_time =
      kel::FileTime(context.state.GetBaseDirectory() + Settings::kFileName);
  // Any difference from the file time, including a client's first request with 0, sends the whole
  // custom settings and the new time; an equal time sends none.
  if (Number<long long>(p, 0) != settings_time) {
    // A copy of its own: the reply is printed after the lock is released.
    reply->dictionary[control::kReplySettings] =
        cgp::DataSet::FromString(cgp::DataSet::ToString(values->custom, false));
    reply->dictionary[control::kReplySettingsTime] = cgp::DataSet(settings_time);
  }
  const ListDatabase* lists = context.stores.GetListDatabase();
  // Without a list database the time reads as 0; a client whose time differs still gets both
  // lists, read through this object's own connection.
  const long long lists_time = lists != nullptr ? lists->GetTokenListChangeTime() : 0;
  if (Number<long long>(p, 1) != lists_time) {
    reply->dictionary[control::kReplyListsTime] = cgp::DataSet(lists_time);
    // Each of the two global list types is sent as one comma-joined text under its own reply key.
    for (const auto& [key, type] : {std::pair{control::kReplyTokenList, kTokenWhitelistType},
                                    std::pair{control::kReplyITokenList, kITokenWhitelistType}}) {
      std::vector<std::string> entries;
      try {
        kel::MutexLock connection(database_->mutex());
        sqlite3x::sqlite3_command query(*database_, kGlobalListQuery);
        query.bind(1, type);
        sqlite3x::sqlite3_cursor cursor = query.reader();
        while (cursor.step()) entries.push_back(cursor.getstring(0));
      } catch (const sqlite3x::database_error&) {
        // What was read before the error goes out.
      }
      reply->dictionary[key] = cgp::DataSet(kel::Join(",", entries));
    }
  }
  // The domains time goes into every reply, first raised to the tables' time, so the client can
  // tell whether to call ExchangeDomains.
  std::lock_guard<std::mutex> lock(domainsMutex_);
  domainsTime_ = std::max<std::int64_t>(domainsTime_, cgp::GetDomainsTime());
  reply->dictionary[control::kReplyDomainsTime] =
      cgp::DataSet(static_cast<long long>(domainsTime_));
  return reply;
}

void ControllerCommands::RegisterAll(CommandServer& server,
                                     std::shared_ptr<ControllerCommands> commands,
                                     const ControllerContext& context) {
  using Handler = CommandServer::Handler;
  // For handlers that need no part of the context.
  const auto plain = [](cgp::DataSet (*handler)(const Parameters&)) -> Handler {
    return [handler](Parameters p) { return handler(p); };
  };
  // A handler is given only the part of the context that it reads; a store's pointer is read at
  // each call.
  const auto given = [&context](auto part, auto handler) -> Handler {
    // The closure holds its own copy of the context and calls part on it at each request, so a
    // store pointer such as the token database is fetched fresh each time.
    return [context, part, handler](Parameters p) { return handler(part(context), p); };
  };
  const auto whole = [](const ControllerContext& c) -> const ControllerContext& { return c; };
  const auto statistics = [](const ControllerContext& c) -> SStatistics& { return c.statistics; };
  const auto scanner = [](const ControllerContext& c) -> Scanner& { return c.scanner; };
  const auto scorer = [](const ControllerContext& c) -> TokenScorer& { return c.scorer; };
  const auto tokens = [](const ControllerContext& c) { return c.stores.GetTokenDatabase(); };
  // The last argument of each registration is the number of parameters the command takes.
  server.RegisterCommand(control::kAddToWhiteBlackList, given(whole, &AddToWhiteBlackList), 7);
  server.RegisterCommand(control::kCorpusUpdateValues, given(tokens, &CorpusUpdateValues), 3);
  server.RegisterCommand(control::kGetMessageInfo, given(scanner, &GetMessageInfo), 11);
  server.RegisterCommand(control::kGetScore, given(scorer, &GetScore), 6);
  // The closure keeps a shared pointer to the commands object, so the object lives as long as the
  // handler.
  server.RegisterCommand(
      control::kGetSettings,
      [commands, context](Parameters p) { return commands->GetSettings(context, p); }, 2);
  server.RegisterCommand(control::kServerName, plain(&ServerName), 0);
  server.RegisterCommand(control::kStatisticsMessageComplete,
                         given(statistics, &StatisticsMessageComplete), 4);
  // Registered again with five parameters; the handler reads the source IP only when the fifth is
  // present.
  server.RegisterCommand(control::kStatisticsMessageComplete,
                         given(statistics, &StatisticsMessageComplete), 5);
  server.RegisterCommand(control::kStatisticsOcrComplete, given(statistics, &StatisticsOCRComplete),
                         2);
  server.RegisterCommand(control::kStatisticsReportMail, given(statistics, &StatisticsReportMail),
                         1);
  // The two commands that carry an array or table pass a further argument,
  // kRegexFoundParameterNodes and kDomainTableParameterNodes below.
  server.RegisterCommand(control::kStatisticsRegexFound, given(statistics, &StatisticsRegexFound),
                         1, kRegexFoundParameterNodes);
  server.RegisterCommand(control::kStatisticsReportOutbound,
                         given(statistics, &StatisticsReportOutbound), 3);
  server.RegisterCommand(
      control::kExchangeDomains,
      [commands, &settings = context.settings](Parameters p) {
        // settings is bound by reference to the context's settings object, which must outlive the
        // server's handlers.
        return commands->ExchangeDomains(settings, p);
      },
      1, kDomainTableParameterNodes);
  // The routed address is rebuilt from parameter 0 with control bytes removed.
  server.RegisterCommand(control::kRouteAccount, plain(&RouteAccount), 1);
}
