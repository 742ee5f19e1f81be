// The envelope analysis (see envelope_analysis.h).
#include "scan/envelope_analysis.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgp/accounts.h"
#include "cgp/cli.h"
#include "cgp/core_values.h"
#include "cgp/domain_helpers.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "cgp/shared_cli.h"
#include "core/applied_settings.h"
#include "core/controller_requests.h"
#include "core/data_stores.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/log_writes.h"
#include "kel/strings.h"
#include "parser/mailbox.h"
#include "scan/message_info.h"
#include "scan/scanner.h"
#include "scan/sender_lists.h"
#include "store/messageid_history.h"

namespace {

// The placeholder that begins every line of the analysis's log block.
constexpr char kLinePlaceholder[] = "%i";

std::string AddressText(const cgp::Address& address) { return address.user + "@" + address.domain; }

// An address goes to the server's Route command only when it is one word of printable text: the
// command line carries it unquoted, so a blank would add words to the command and a control
// character could end it.
bool IsRoutable(const std::string& address) {
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F) return false;
  }
  return true;
}

// The server knows the local From and Sender addresses: a refusal of its Route command marks the
// headers invalid. Without a CLI session (or on any other failure) nothing is known, and the
// headers count as valid. Addresses that cannot be routed safely are not checked (they count as
// not local).
bool HasInvalidLocalHeaders(SharedCLI& cli, const cgp::Address& from, const cgp::Address& sender) {
  const std::string from_text = AddressText(from);
  if (!IsRoutable(from_text)) return false;
  try {
    cli.Route(from_text, true);
    const std::string sender_text = AddressText(sender);
    if (!sender.domain.empty() && IsRoutable(sender_text)) cli.Route(sender_text, true);
  } catch (const cgp::CLIException&) {
    return true;
  } catch (const kel::Exception&) {
  }
  return false;
}

// Appends one line of the block.
void AddLine(std::string& log, const std::string& text) {
  log += kLinePlaceholder;
  log += ' ';
  log += text;
  log += '\n';
}

}  // namespace

namespace {

// The bytes of a name of at most 7 bytes and its length as one number, for comparing short
// names at once.
constexpr std::uint64_t PackedName(std::string_view name) {
  std::uint64_t packed = 0;
  for (std::size_t i = name.size(); i-- > 0;)
    packed = packed << 8 | static_cast<unsigned char>(name[i]);
  return packed | static_cast<std::uint64_t>(name.size()) << 56;
}

}  // namespace

bool IsInternalSourceKind(const std::string& source_kind) {
  static constexpr std::uint64_t kKinds[] = {
      PackedName("DSN"),   PackedName("HTTP"), PackedName("XIMSS"), PackedName("MDN"),
      PackedName("ICAL"),  PackedName("LSRV"), PackedName("LSTM"),  PackedName("LSTO"),
      PackedName("EVENT"), PackedName("LWIT")};
  if (source_kind.size() > 5) return false;
  const std::uint64_t packed = PackedName(source_kind);
  return std::find(std::begin(kKinds), std::end(kKinds), packed) != std::end(kKinds);
}

void EnvelopeMessageId(const HeaderValues& headers, std::string& id) {
  const auto found = headers.find("message-id");
  EnvelopeMessageIdOf(found == headers.end() ? nullptr : &found->second, id);
}

void EnvelopeMessageIdOf(const std::vector<std::string>* values, std::string& id) {
  if (values == nullptr || values->empty()) {
    id.clear();
    return;
  }
  id.assign(values->front());
  // Its answer does not matter: a value without brackets is kept as it came.
  NormalizeMessageId(id);
}

std::string EnvelopeMessageId(const HeaderValues& headers) {
  std::string id;
  EnvelopeMessageId(headers, id);
  return id;
}

namespace {

// The recipients written over the ones of the message before: their entries and texts keep their
// room, where an assignment of the set would make every long text anew.
void AssignRecipients(const std::set<std::string>& from, std::set<std::string>& to) {
  std::set<std::string> old;
  old.swap(to);
  for (const std::string& recipient : from) {
    if (old.empty()) {
      to.insert(to.end(), recipient);
      continue;
    }
    std::set<std::string>::node_type node = old.extract(old.begin());
    node.value().assign(recipient);
    // In order: the text goes after every one placed before it.
    to.insert(to.end(), std::move(node));
  }
}

}  // namespace

void ReadEnvelopeInputs(const Parser::Mailbox& message, EnvelopeInputs& inputs) {
  inputs.return_path = message.ReturnPath();
  AssignRecipients(message.GetRecipients(), inputs.recipients);
  inputs.authenticated = message.IsAuthenticatedSource();
  inputs.trusted = message.IsTrustedSource();
  inputs.auto_generated = message.FindHeader("x-autogenerated") != nullptr;
  inputs.source_kind = message.GetEnvelopeProtocol();
  ParseHeaderAddress(message.FindHeader("from"), inputs.from);
  ParseHeaderAddress(message.FindHeader("sender"), inputs.sender);
  ParseHeaderAddress(message.FindHeader("list-id"), inputs.list_id);
  EnvelopeMessageIdOf(message.FindHeader("message-id"), inputs.message_id);
  ReferencedIds(message.FindHeader("references"), message.FindHeader("in-reply-to"),
                inputs.referenced_ids);
}

EnvelopeInputs ReadEnvelopeInputs(const Parser::Mailbox& message) {
  EnvelopeInputs inputs;
  ReadEnvelopeInputs(message, inputs);
  return inputs;
}

namespace {

// What ReadMessageInfo keeps on its thread for the next message, made together once a thread.
struct MessageRooms {
  // Its strings and its set of recipients are filled again in place.
  EnvelopeInputs inputs;
  // The block and the lines made of it.
  std::string log;
  std::string lines;
};

MessageRooms& KeptMessageRooms() {
  thread_local MessageRooms rooms;
  return rooms;
}

}  // namespace

void Scanner::ReadMessageInfo(unsigned int sequence, const Parser::Mailbox& message,
                              MessageInfo& info, const EnvelopeAnalysisMode& mode) {
  MessageRooms& kept = KeptMessageRooms();
  EnvelopeInputs& inputs = kept.inputs;
  ReadEnvelopeInputs(message, inputs);
  std::string& log = kept.log;
  log.clear();
  if (ClientMode) {
    ControllerGetMessageInfo(inputs, info, log);
  } else {
    AnalyzeEnvelope(inputs, info, log, mode);
  }
  if (log.empty()) return;
  char prefix[32] = "* [";
  char* const digits_end = std::to_chars(prefix + 3, prefix + sizeof prefix - 1, sequence).ptr;
  *digits_end = ']';
  const std::string_view request_prefix(prefix, static_cast<std::size_t>(digits_end + 1 - prefix));
  const std::string_view placeholder(kLinePlaceholder);
  std::string& lines = kept.lines;
  lines.clear();
  std::size_t from = 0;
  for (std::size_t at = log.find(placeholder); at != std::string::npos;
       at = log.find(placeholder, from)) {
    lines.append(log, from, at - from);
    lines.append(request_prefix);
    from = at + placeholder.size();
  }
  lines.append(log, from);
  kel::WriteLine(lines);
}

namespace {

// The settings the analysis reads more than once, fixed for its whole run.
struct EnvelopeSwitches {
  bool debug = false;
  bool relayed_as_local = false;
  bool scan_from_local = false;
  bool user_settings = false;
};

// What the pass over the recipients gathers beside the message's facts.
struct RecipientFindings {
  std::set<std::string> sent_to;
  std::set<cgp::Address> scanned;
  std::string debug;
};

// Whether the sender is local, scanned, relayed or only claims to be local, and whether the local
// From and Sender headers are ones the server knows.
void ClassifySender(const SettingsSnapshot& settings, SharedCLI& cli, const EnvelopeInputs& in,
                    const ScannerOptions& options, const EnvelopeSwitches& switches,
                    const cgp::Address& real_sender, MessageInfo& info) {
  const bool internal = IsInternalSourceKind(in.source_kind);
  info.senderRelayed = cgp::IsRouterTarget(real_sender);
  // Anybody can write a local return path: it makes a local (or scanned) sender only when the
  // server vouches for the submission. A forged one would pass unscanned, have its recipients
  // white-listed for the local user and its Message-ID recorded as that user's, so that later
  // mail "answering" it would pass as a direct reply.
  const bool vouched = in.authenticated || in.trusted || internal;
  const bool local_path = in.return_path.size() > 2 && vouched;
  info.senderLocal = internal || (switches.relayed_as_local && info.senderRelayed) ||
                     (local_path && cgp::IsLocalDomain(real_sender.domain));
  info.senderScanned = (switches.relayed_as_local && info.senderRelayed) ||
                       (local_path && settings.IsFilteredAddress(real_sender));
  if (info.senderLocal && !in.return_path.empty() &&
      in.return_path.find('@') == std::string::npos) {
    info.senderLocal = false;
  }
  info.claimsLocal =
      options.m_checkmorethanreturnpath && info.senderLocal && !in.authenticated && !in.trusted &&
      (in.source_kind == "SMTP" || in.source_kind == "RPOP" || in.source_kind == "PIPE");

  if (options.m_checklocalfromandsender && cgp::IsLocalDomain(in.from.domain)) {
    info.invalidLocalHeaders = HasInvalidLocalHeaders(cli, in.from, in.sender);
  }
}

// A recipient as the router delivers it (routed) and its real account (resolved, ResolveAccount
// of the split address). True (quiet) when neither step wrote to the log, so that repeating either
// step on the same address would give the same address again and write nothing either; only then
// may the results stand for such a repetition. Never quiet in client mode, where the controller
// resolves and routed is not written.
bool RouteRecipient(const cgp::Address& split, cgp::Address& routed, cgp::Address& resolved) {
  if (ClientMode) {
    ResolveAccount(split, resolved);
    return false;
  }
  const std::uint64_t writes = kel::LogWritesOfThisThread();
  // As ResolveAccount does it, keeping the routed address.
  cgp::Route(split, routed);
  resolved = routed;
  cgp::GetRealAccountName(resolved);
  return kel::LogWritesOfThisThread() == writes;
}

// The addresses a recipient passes through on the way to its real account, kept from message to
// message so that their strings keep their room; the real account itself goes into the message's
// set of recipients.
struct RecipientSteps {
  cgp::Address split;
  cgp::Address routed;
  // The real account of the split address, when the routed one cannot stand for it.
  cgp::Address unrouted;
};

// What the analysis keeps on its thread from one message to the next, so that its strings and
// sets keep their room; made together once a thread.
struct AnalysisRooms {
  RecipientSteps steps;
  // A recipient's name, lowered.
  std::string name;
  cgp::Address sender_address;
  cgp::Address real_sender;
  RecipientFindings found;
  std::string decisions;
};

AnalysisRooms& KeptAnalysisRooms() {
  thread_local AnalysisRooms rooms;
  return rooms;
}

// One pass over the recipients: their kinds, the scanned ones and the addresses the sender wrote
// to. False for training mail, which ends the analysis whatever else holds: no decisions, lists,
// history or log.
bool ClassifyRecipients(const EnvelopeInputs& in, const SettingsSnapshot& settings,
                        const EnvelopeSwitches& switches, const cgp::Address& real_sender,
                        bool collect_sent_to, MessageInfo& info, RecipientFindings& found) {
  // Compared with lower-cased names; the switches hold it lower-cased.
  const std::string& learn_prefix = settings.switches.learn_prefix;
  const bool no_main_domain = GetMainDomainName().empty();

  if (switches.debug) found.debug = "%i parsed recipients:";
  // The scanned recipients are written over the entries of the message before.
  std::set<cgp::Address> old_scanned;
  old_scanned.swap(found.scanned);
  RecipientSteps& steps = KeptAnalysisRooms().steps;
  const cgp::Address& split = steps.split;
  const cgp::Address& routed = steps.routed;
  for (const std::string& recipient : in.recipients) {
    cgp::SplitAddress(recipient, steps.split);
    cgp::Address resolved;
    const bool quiet = RouteRecipient(split, steps.routed, resolved);
    // When routing left the address as it was, quietly, the real account of the split address
    // is the one just found for the same address.
    const bool same_account = quiet && routed == split;
    if (!same_account) {
      steps.unrouted = split;
      cgp::GetRealAccountName(steps.unrouted);
    }
    const cgp::Address& account = same_account ? resolved : steps.unrouted;
    info.allLists = info.allLists && cgp::IsList(account);
    info.allGroups = info.allGroups && cgp::IsGroup(resolved);
    // The real account is never a forwarder, since forwarders are followed to reach it: the
    // recipient as the router delivers it is what names one. The look-up depends on the address
    // alone, so a routed address equal to the real account is not looked up twice.
    info.allForwarders =
        info.allForwarders &&
        (cgp::IsForwarder(resolved) || (quiet ? routed != resolved && cgp::IsForwarder(routed)
                                              : cgp::IsForwarder(cgp::Route(split))));
    const bool local = cgp::IsLocalDomain(account.domain) ||
                       (resolved.domain != account.domain && cgp::IsLocalDomain(resolved.domain));
    const bool relayed = cgp::IsRouterTarget(resolved);
    const bool filtered_account = settings.IsFilteredAccount(resolved);
    if (switches.debug) found.debug += AddressText(account) + " (" + (local ? "l" : "");
    if (settings.IsFilteredAddress(resolved)) {
      info.recipientScanned = true;
      if (old_scanned.empty()) {
        found.scanned.insert(resolved);
      } else {
        std::set<cgp::Address>::node_type node = old_scanned.extract(old_scanned.begin());
        node.value() = resolved;
        found.scanned.insert(std::move(node));
      }
      if (switches.debug) found.debug += "s";
    }
    if (collect_sent_to && (!local || switches.scan_from_local)) found.sent_to.insert(recipient);
    info.recipientFilteredAccount = info.recipientFilteredAccount || filtered_account;
    info.recipientLocal = info.recipientLocal || local || (no_main_domain && info.recipientScanned);
    info.recipientRelayed = info.recipientRelayed || relayed;
    if (switches.relayed_as_local && info.recipientRelayed) {
      info.recipientLocal = true;
      info.recipientScanned = true;
    }
    info.claimsLocal = info.claimsLocal && local;
    if (switches.debug) {
      found.debug +=
          std::string(!local && relayed ? "r" : "") + (filtered_account ? "f" : "") + ") ";
    }
    // Only a local recipient can be a training address; "prefix-..." is tested without making
    // that text (the dash has no case).
    // Lowered in a buffer kept for the next recipient.
    std::string& name = KeptAnalysisRooms().name;
    name.clear();
    if (local) kel::ToLower(name.assign(account.user));
    const std::size_t prefix_size = learn_prefix.size();
    const bool learn_address =
        local && (name == learn_prefix || (name.size() > prefix_size && name[prefix_size] == '-' &&
                                           kel::StartsWithNoCase(name, learn_prefix)));
    if (learn_address) info.learnDomain = account.domain;
    // Its last use (the account may be it): moved, not copied.
    info.recipients.insert(std::move(resolved));
    if (learn_address) {
      info.learnMessage = true;
      info.learnGood = name == learn_prefix + "-good";
      info.learnSpam = name == learn_prefix + "-spam";
      if (info.learnGood || info.learnSpam) {
        info.learnAllowed =
            settings.learnChoices.fw == 2 || settings.IsLearnFwSelected(real_sender);
      } else {
        const LearnRights rights = settings.GetLearnRights(real_sender);
        info.learnAllowed = rights.token_database || rights.personal_lists || rights.global_lists;
      }
      return false;
    }
  }

  if (switches.debug) {
    found.debug += "\n%i real-sender:" + AddressText(real_sender) + " (" +
                   (info.senderLocal ? "l" : "") + (info.senderScanned ? "s" : "") +
                   (info.claimsLocal ? "p" : "") + (in.authenticated ? "a" : "") +
                   (in.trusted ? "t" : "") + "-" + in.source_kind + ")\n";
  }
  return true;
}

// The debug lines that name the kinds of the sender and the recipients.
void AddKindLines(const EnvelopeInputs& in, const MessageInfo& info, std::string& decisions) {
  const char* kind = !info.senderLocal  ? "External"
                     : info.claimsLocal ? "Claims to be local"
                                        : "Local";
  AddLine(decisions,
          std::string("Sender: ") + kind + ", " + (info.senderScanned ? "Scanned" : "Non-Scanned"));
  if (info.invalidLocalHeaders) {
    AddLine(decisions, "From and/or Sender headers contains invalid local addresses");
  }
  if (!in.recipients.empty()) {
    if (info.recipientLocal) AddLine(decisions, "At least one recipient is Local");
    if (info.recipientScanned) AddLine(decisions, "At least one recipient is Scanned");
    if (!info.allLists) AddLine(decisions, "At least one recipient is not a List");
    if (!info.allGroups) AddLine(decisions, "At least one recipient is not a Group");
    if (!info.allForwarders) AddLine(decisions, "At least one recipient is not a Forwarder");
    if (info.recipientRelayed) {
      AddLine(decisions, "At least one recipient is explicitely Relayed");
    }
  }
  if (info.senderRelayed) AddLine(decisions, "The sender is explicitely Relayed");
}

// Whether the message goes unscanned. Each decision that holds adds its line; several may hold at
// once.
void DecideNoScan(const SettingsSnapshot& settings, const LogFlags& logs, bool scan_from_local,
                  std::vector<std::string>* reasons, MessageInfo& info, std::string& decisions) {
  const auto on = [&settings](bool ScanSwitches::*field) { return settings.switches.*field; };
  const auto no_scan = [&](const char* text) {
    info.noScan = true;
    if (logs.log_miscellaneous) AddLine(decisions, text);
    if (reasons != nullptr) reasons->emplace_back(text);
  };
  if (!info.senderLocal && !info.recipientLocal) no_scan("Relayed message, no scan");
  if (!info.senderLocal && info.recipientLocal && !on(&ScanSwitches::scaninbound)) {
    no_scan("Inbound message, no scan");
  }
  if (!info.recipientScanned) {
    no_scan(info.recipientLocal ? "Recipient not in the list of scanned domains/accounts, no scan"
                                : "Outbound message, no scan");
  }
  if (info.senderLocal && info.recipientScanned && !info.claimsLocal && !scan_from_local) {
    no_scan("Message From Local domain, no scan");
  }
  // Mail to an account the administrator named is scanned, whatever kind its recipients are.
  if (!info.recipientFilteredAccount) {
    if (!on(&ScanSwitches::scanforwarders) && info.allForwarders) {
      no_scan("All recipients are forwarders, no scan");
    }
    if (!on(&ScanSwitches::scanlists) && info.allLists) {
      no_scan("All recipients are lists, no scan");
    }
    if (!on(&ScanSwitches::scangroups) && info.allGroups) {
      no_scan("All recipients are groups, no scan");
    }
  }
}

// The global and the recipients' white and black lists, and the white-listing of the sender's
// correspondents.
void ApplySenderLists(const SettingsSnapshot& settings, const DataStores& stores,
                      const EnvelopeInputs& in, const EnvelopeSwitches& switches,
                      const cgp::Address& sender_address, const cgp::Address& real_sender,
                      bool collect_sent_to, bool look_only, const RecipientFindings& found,
                      MessageInfo& info) {
  if (!info.noScan) {
    info.CheckGlobalLists(settings, stores.GetListDatabase(), sender_address, real_sender, in.from,
                          in.sender, in.list_id);
  }
  if (switches.user_settings) {
    // The sender's correspondents are white-listed whether or not this message is scanned.
    if (collect_sent_to && !look_only && !found.sent_to.empty()) {
      WhitelistSentToAddresses(settings, stores.GetListDatabase(), real_sender, found.sent_to);
    }
    if (!info.noScan) {
      info.CheckRecipientLists(settings, stores.GetListDatabase(), found.scanned, real_sender,
                               in.from, in.sender, in.list_id);
    }
  }
  if (!info.claimsLocal && switches.scan_from_local) {
    info.whitelisted = info.whitelisted && !info.senderLocal;
    info.blacklisted = info.blacklisted && !info.senderLocal;
  }
}

}  // namespace

void Scanner::AnalyzeEnvelope(const EnvelopeInputs& in, MessageInfo& info, std::string& log,
                              const EnvelopeAnalysisMode& mode) {
  // The settings, their records and the filtered lists stay as they are for the whole analysis:
  // one snapshot, read without the settings lock.
  const std::shared_ptr<const SettingsSnapshot> snapshot = settings_.Snapshot();
  const SettingsSnapshot& settings = *snapshot;
  const ScannerOptions* const options = &settings.scanner;
  const LogFlags* const logs = &settings.logs;
  EnvelopeSwitches switches;
  switches.debug = settings.switches.log_debugscan;
  switches.relayed_as_local = settings.switches.scanexplicitrelayedusers;
  switches.scan_from_local = settings.switches.scanfromlocal;
  switches.user_settings = settings.switches.allowusersettings;

  // Kept from message to message, so that their strings keep their room.
  AnalysisRooms& kept = KeptAnalysisRooms();
  cgp::Address& sender_address = kept.sender_address;
  cgp::Address& real_sender = kept.real_sender;
  cgp::SplitAddress(in.return_path, sender_address);
  ResolveAccount(sender_address, real_sender);
  ClassifySender(settings, cli_, in, *options, switches, real_sender, info);

  info.allLists = info.allGroups = info.allForwarders = !in.recipients.empty();
  const bool collect_sent_to = switches.user_settings && info.senderScanned &&
                               !cgp::IsList(sender_address) && !in.auto_generated &&
                               !kel::EqualsNoCase(in.source_kind, "RULE");
  // Kept for the next message: its sets and texts keep their room.
  RecipientFindings& found = kept.found;
  found.sent_to.clear();
  found.debug.clear();
  if (!ClassifyRecipients(in, settings, switches, real_sender, collect_sent_to, info, found)) {
    return;
  }

  std::string& decisions = kept.decisions;
  decisions.clear();
  if (logs->log_debug) AddKindLines(in, info, decisions);
  DecideNoScan(settings, *logs, switches.scan_from_local, mode.no_scan_reasons, info, decisions);
  if (switches.debug) decisions += found.debug;

  ApplySenderLists(settings, stores_, in, switches, sender_address, real_sender, collect_sent_to,
                   mode.look_only, found, info);

  if (options->m_messageidenabled) {
    if (MessageIdHistory* history = stores_.GetMessageIdHistory()) {
      info.directReply = history->IsDirectReply(in.referenced_ids, !mode.look_only);
      // A message without a Message-ID is not recorded: every such message would share the
      // one hash of the empty text, which a reply naming "<>" would match.
      if ((info.senderScanned || (info.senderLocal && info.recipientScanned)) && !mode.look_only &&
          !in.message_id.empty()) {
        history->Record(in.message_id);
      }
    }
  }

  log = kel::Trim(decisions, " \t\r\n");
}

void PrepareEnvelopeThread(const Parser::Mailbox& message) {
  ReadEnvelopeInputs(message, KeptMessageRooms().inputs);
  KeptAnalysisRooms();
  // Named no identifiers, the look makes only the buffer it keeps on this thread.
  std::set<std::uint64_t> none;
  ReferencedIds(nullptr, nullptr, none);
}
