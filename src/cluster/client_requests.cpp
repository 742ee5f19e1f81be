// The requests of a client filter to its controller, each one exchange over the link: its
// command word, its parameter array and what it takes from the reply. Parameters are built and
// replies handled outside the client lock (Exchange), so the settings, accounts and domain locks
// they take are never held while the link waits on the network. A handler may run twice (after a
// logged retry): it works on copies and changes the caller's data only when it is through.
#include <utility>

#include "cgp/controller_link.h"
#include "cgp/domain_helpers.h"
#include "cgp/serverfiles.h"
#include "cluster/client_replies.h"
#include "cluster/control_protocol.h"
#include "cluster/controller_client.h"
#include "core/controller_requests.h"
#include "core/settings.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "learn/forward_learning.h"
#include "scan/envelope_analysis.h"
#include "scan/message_info.h"
#include "stats/statistics_link.h"
#include "store/list_database.h"
#include "tokens/token_map.h"
#include "tokens/token_scoring.h"

// Zero until a reply sets them; SettingsTime and ListsTime are sent back with every GetSettings
// request.
std::int64_t ControllerClient::SettingsTime = 0;
std::int64_t ControllerClient::ListsTime = 0;
// DomainsTime is the controller's domains time from the last ExchangeDomains reply;
// SentDomainsTime is the local cgp::GetDomainsTime value when the last exchange was started from
// GetSettings.
std::int64_t ControllerClient::DomainsTime = 0;
std::int64_t ControllerClient::SentDomainsTime = 0;

using cgp::TextOf;
using client_reply::Find;
using client_reply::NumberOf;

namespace {

// The parameter array of the values given, in order.
template <class... Values>
cgp::DataSet ParameterArray(Values&&... values) {
  // The fold expression pushes the values in argument order, so each request's parameter positions
  // follow the order of its ParameterArray call.
  cgp::DataSet parameters(cgp::DataSet::ARRAY);
  (parameters->array.push_back(std::forward<Values>(values)), ...);
  return parameters;
}

cgp::DataSet Text(const std::string& text) { return cgp::DataSet(text); }

// user "@" domain, also for an empty address ("@").
cgp::DataSet AddressValue(const cgp::Address& address) {
  // An empty address still gives "@", never an empty text.
  return cgp::DataSet(address.user + "@" + address.domain);
}

template <class Texts>
std::string Join(const Texts& texts) {
  // The separator goes in only after non-empty output: {"a","","b"} gives "a,,b", but {"","b"}
  // gives "b".
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += ',';
    joined += text;
  }
  return joined;
}

// The text of a reply that must be a non-empty string.
std::string ReplyText(const std::string& command, const cgp::DataSet& reply) {
  // The throw comes before any output is assigned, so the caller's variables keep their earlier
  // values when the reply is unusable.
  if (reply->type != cgp::DataSet::STRING || reply->text.empty())
    throw ControllerClient::UnexpectedReply(command, reply);
  return reply->text;
}

// The entries of a reply that must be a dictionary.
const cgp::data_set& ReplyDictionary(const std::string& command, const cgp::DataSet& reply) {
  if (reply->type != cgp::DataSet::DICTIONARY)
    throw ControllerClient::UnexpectedReply(command, reply);
  // The reference points into reply and is valid only while reply is.
  return *reply.Get();
}

// The local domain alias table as a dictionary: domain -> array of alias names.
cgp::DataSet AliasTableValue(const cgp::DomainAliasTable& table) {
  cgp::DataSet value(cgp::DataSet::DICTIONARY);
  for (const auto& [domain, aliases] : table) {
    cgp::DataSet names(cgp::DataSet::ARRAY);
    for (const std::string& alias : aliases) names->array.emplace_back(alias);
    // One array per domain, holding its aliases in the table's order.
    value->dictionary.emplace(domain, names);
  }
  return value;
}

void LogReceivedDomains(const cgp::DomainAliasTable& sent, const cgp::DomainAliasTable& received) {
  cgp::NameSet names;
  // The log line lists the shared domains and then every domain sent or received, separated by
  // spaces.
  cgp::GetSharedDomains(names);
  for (const auto& entry : sent) names.insert(entry.first);
  for (const auto& entry : received) names.insert(entry.first);
  std::string line = "Received local domains list from controller.\n";
  for (const std::string& name : names) line += name + " ";
  kel::logline("Client") << line;
}

// The compact recipient list of cluster control, joined by ",".
std::string AddressListText(const std::set<cgp::Address>& addresses) {
  std::set<AddressPair> pairs;
  // Converted to the pair form that FormatAddressList takes; AddressListOf reads this form back.
  for (const cgp::Address& address : addresses) pairs.emplace(address.user, address.domain);
  std::vector<std::string> texts;
  FormatAddressList(pairs, texts);
  return Join(texts);
}

}  // namespace

// The builder reads address afresh on each try, and the caller's address is overwritten only after
// Exchange returns normally.
void ControllerClient::RouteAccount(cgp::Address& address) {
  static const std::string kCommand = control::kRouteAccount;
  cgp::Address routed;
  Exchange(
      kCommand, [&address] { return ParameterArray(AddressValue(address)); },
      [&routed](const cgp::DataSet& reply) {
        routed = cgp::SplitAddress(ReplyText(kCommand, reply));
      });
  address = std::move(routed);
}

std::string ControllerClient::ServerName() {
  static const std::string kCommand = control::kServerName;
  std::string name;
  // No parameter builder: the command goes out without parameters, and the reply must be a
  // non-empty string.
  Exchange(kCommand, nullptr,
           [&name](const cgp::DataSet& reply) { name = ReplyText(kCommand, reply); });
  return name;
}

bool ControllerClient::GetSettings(Settings& settings, ListDatabase* lists,
                                   bool skip_domain_check) {
  static const std::string kCommand = control::kGetSettings;
  bool taken = false;
  // Sends the times of the settings and lists last taken, both 0 before the first reply.
  Exchange(
      kCommand, [] { return ParameterArray(cgp::DataSet(SettingsTime), cgp::DataSet(ListsTime)); },
      [&](const cgp::DataSet& reply) {
        const cgp::data_set& values = ReplyDictionary(kCommand, reply);
        const cgp::data_set* new_settings = Find(values, control::kReplySettings);
        // Only a dictionary is settings; anything else would leave the client without values.
        if (new_settings != nullptr && new_settings->type != cgp::DataSet::DICTIONARY)
          throw UnexpectedReply(kCommand, reply);

        // The token lists are read only when the token-list key is present; then ListsTime
        // advances even when no list database is given.
        if (const cgp::data_set* tokens = Find(values, control::kReplyTokenList)) {
          ListsTime = NumberOf(Find(values, control::kReplyListsTime));
          std::set<std::string> exact;
          std::set<std::string> any_case;
          kel::SplitToSet(TextOf(tokens), ",", exact);
          // Compared with the token in lower case: an entry in capitals could never match.
          kel::SplitToSet(kel::ToLowerCopy(TextOf(Find(values, control::kReplyITokenList))), ",",
                          any_case);
          // lists is null when Install got no provider, or when the provider returns null.
          if (lists != nullptr)
            lists->SetTokenWhitelistCopies(std::move(exact), std::move(any_case));
        }

        const cgp::data_set* domains_time = Find(values, control::kReplyDomainsTime);
        // skip_domain_check bypasses the whole domain comparison, and a reply without a domains
        // time never starts an exchange.
        if (!skip_domain_check && domains_time != nullptr) {
          const std::int64_t local_time = cgp::GetDomainsTime();
          // An exchange is skipped only when one has already set DomainsTime, the local domains
          // have not changed since it was sent, and the controller reports the same time; on the
          // first call DomainsTime is 0, so the domains are always exchanged.
          const bool unchanged = DomainsTime != 0 && local_time == SentDomainsTime &&
                                 NumberOf(domains_time) == DomainsTime;
          if (!unchanged) {
            SentDomainsTime = local_time;
            // A full ExchangeDomains round trip runs inside this handler, before the settings are
            // taken.
            ExchangeDomains(settings);
          }
        }

        // Reset here because the handler may run a second time after a retry.
        taken = false;
        if (new_settings == nullptr) return;
        // SettingsTime is updated before the values are taken, whatever TakeControllerValues
        // returns.
        SettingsTime = NumberOf(Find(values, control::kReplySettingsTime));
        taken = settings.TakeControllerValues(reply->dictionary.at(control::kReplySettings));
      },
      kSettingsReplyNodes);
  return taken;
}

void ControllerClient::ExchangeDomains(Settings& settings) {
  static const std::string kCommand = control::kExchangeDomains;
  cgp::DomainAliasTable sent;
  Exchange(
      kCommand,
      [&sent] {
        // Cleared because the builder runs again on a retry; otherwise the second try would send
        // the aliases twice.
        sent.clear();
        cgp::GetDomainAliases(sent);
        return ParameterArray(AliasTableValue(sent));
      },
      [&](const cgp::DataSet& reply) {
        const cgp::data_set* domains =
            Find(ReplyDictionary(kCommand, reply), control::kReplyDomains);
        // Without a domains entry nothing is merged and DomainsTime keeps its earlier value.
        if (domains == nullptr) return;
        DomainsTime = NumberOf(Find(*reply.Get(), control::kReplyDomainsTime));
        // Names that fail IsDomainName are dropped before the merge.
        const cgp::DomainAliasTable received = client_reply::AliasTableOf(*domains);
        cgp::MergeDomainAliases(received);
        if (settings.Read<ClusterLogOptions>().log_miscellaneous)
          LogReceivedDomains(sent, received);
        // The local domains may have changed.
        settings.RebuildFilteredLists();
      },
      kDomainsReplyNodes);
}

void ControllerClient::GetMessageInfo(const EnvelopeInputs& in, MessageInfo& info,
                                      std::string& log) {
  static const std::string kCommand = control::kGetMessageInfo;
  Exchange(
      kCommand,
      [&in] {
        // The referenced message hashes go out encoded and joined by commas.
        std::vector<std::string> referenced;
        for (const std::uint64_t hash : in.referenced_ids)
          referenced.push_back(control::EncodeReferencedId(hash));
        // Eleven parameters whose positions are fixed: return path, recipients, three flags,
        // source kind, four addresses and the referenced ids.
        return ParameterArray(
            Text(in.return_path), Text(Join(in.recipients)), cgp::DataSet(in.authenticated),
            cgp::DataSet(in.trusted), cgp::DataSet(in.auto_generated), Text(in.source_kind),
            AddressValue(in.from), AddressValue(in.sender), AddressValue(in.list_id),
            Text(in.message_id), Text(Join(referenced)));
      },
      [&](const cgp::DataSet& reply) {
        // Works on a copy, so info and log are replaced together, and only when ReadMessageInfo
        // has returned.
        MessageInfo result = info;
        std::string text;
        client_reply::ReadMessageInfo(ReplyDictionary(kCommand, reply), result, text);
        log = std::move(text);
        info = std::move(result);
      });
}

double ControllerClient::GetScore(const ScoringInput& input, std::string& log) {
  static const std::string kCommand = control::kGetScore;
  constexpr int kHiddenTextOption = 1;
  constexpr int kOcrPassOption = 2;
  double score = 0;
  Exchange(
      kCommand,
      [&input] {
        // A bit mask: hidden text gives 1, an OCR pass gives 2, and both give 3.
        const int options =
            (input.invisible_text ? kHiddenTextOption : 0) | (input.ocr_pass ? kOcrPassOption : 0);
        return ParameterArray(
            Text(input.tokens != nullptr ? control::FormatTokenCounts(*input.tokens) : ""),
            cgp::DataSet(static_cast<unsigned long long>(input.line_count)),
            Text(input.attachment_types != nullptr ? Join(*input.attachment_types) : ""),
            cgp::DataSet(static_cast<long long>(input.date)), cgp::DataSet(input.pgp_found),
            cgp::DataSet(options));
      },
      [&](const cgp::DataSet& reply) {
        score = client_reply::ReadScore(ReplyDictionary(kCommand, reply), log);
      });
  return score;
}

void ControllerClient::AddToWhiteBlackList(bool spam, bool scanned,
                                           const std::vector<std::string>& owners,
                                           const cgp::Address& sender, const cgp::Address& from,
                                           const cgp::Address& header_sender,
                                           const cgp::Address& list_id) {
  Exchange(
      control::kAddToWhiteBlackList,
      [&] {
        return ParameterArray(cgp::DataSet(spam), cgp::DataSet(scanned), Text(Join(owners)),
                              AddressValue(sender), AddressValue(from), AddressValue(header_sender),
                              AddressValue(list_id));
      },
      nullptr);
}

void ControllerClient::CorpusUpdateValues(bool spam, const TokenMap& tokens) {
  // One learned message, whatever the number of tokens.
  constexpr int kMessages = 1;
  Exchange(
      control::kCorpusUpdateValues,
      [&] {
        return ParameterArray(cgp::DataSet(spam), Text(control::FormatTokenCounts(tokens)),
                              cgp::DataSet(kMessages));
      },
      nullptr);
}

void ControllerClient::StatisticsMessageComplete(int score,
                                                 const std::set<cgp::Address>& recipients,
                                                 std::uint32_t size, std::uint32_t milliseconds,
                                                 const std::string& source_ip) {
  Exchange(
      control::kStatisticsMessageComplete,
      [&] {
        // The recipients go out as the compact address list, not as one value per address.
        return ParameterArray(cgp::DataSet(score), Text(AddressListText(recipients)),
                              cgp::DataSet(static_cast<unsigned int>(size)),
                              cgp::DataSet(static_cast<unsigned int>(milliseconds)),
                              Text(source_ip));
      },
      nullptr);
}

void ControllerClient::StatisticsOCRComplete(int score, std::uint32_t milliseconds) {
  Exchange(
      control::kStatisticsOcrComplete,
      [&] {
        return ParameterArray(cgp::DataSet(score),
                              cgp::DataSet(static_cast<unsigned int>(milliseconds)));
      },
      nullptr);
}

void ControllerClient::StatisticsRegexFound(const std::set<std::string>& names) {
  Exchange(
      control::kStatisticsRegexFound,
      [&] {
        cgp::DataSet rules(cgp::DataSet::ARRAY);
        for (const std::string& name : names) rules->array.emplace_back(name);
        return ParameterArray(rules);
      },
      nullptr);
}

void ControllerClient::StatisticsReportMail(int type) {
  Exchange(
      control::kStatisticsReportMail, [type] { return ParameterArray(cgp::DataSet(type)); },
      nullptr);
}

void ControllerClient::StatisticsReportOutbound(const std::string& account, int recipients,
                                                double score) {
  Exchange(
      control::kStatisticsReportOutbound,
      [&] { return ParameterArray(Text(account), cgp::DataSet(recipients), cgp::DataSet(score)); },
      nullptr);
}

void ControllerClient::Install(std::function<ListDatabase*()> lists) {
  // Routes the mail server's account routing and server name lookups through this client.
  cgp::SetControllerLink({&ControllerClient::RouteAccount, &ControllerClient::ServerName});
  SetControllerRequests({
      .get_settings =
          [lists = std::move(lists)](Settings& settings, bool skip_domain_check) {
            // The list provider is called on each settings request, so the list database may be
            // replaced between calls.
            return ControllerClient::GetSettings(settings, lists ? lists() : nullptr,
                                                 skip_domain_check);
          },
      .get_message_info = &ControllerClient::GetMessageInfo,
      .get_score = &ControllerClient::GetScore,
      .statistics_regex_found = &ControllerClient::StatisticsRegexFound,
      .corpus_update = &ControllerClient::CorpusUpdateValues,
      .add_to_lists =
          [](const ListUpdate& update) {
            ControllerClient::AddToWhiteBlackList(update.spam, update.scanned, update.owners,
                                                  update.sender, update.from, update.sender_header,
                                                  update.list_id);
          },
  });
  // Regex statistics reach the same request through both tables.
  SetStatisticsLink({
      .message_complete = &ControllerClient::StatisticsMessageComplete,
      .ocr_complete = &ControllerClient::StatisticsOCRComplete,
      .report_mail = &ControllerClient::StatisticsReportMail,
      .report_outbound = &ControllerClient::StatisticsReportOutbound,
      .regex_found = &ControllerClient::StatisticsRegexFound,
  });
}
