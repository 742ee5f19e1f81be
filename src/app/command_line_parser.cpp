// The options of tarnquill, their checks and their texts.
#include "app/command_line_parser.h"

#include <boost/program_options.hpp>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "cgp/core_values.h"
#include "core/command_line.h"
#include "core/exit_codes.h"
#include "core/program.h"
#include "kel/files.h"
#include "kel/strings.h"
#include "learn/training_files.h"

namespace po = boost::program_options;

namespace {

// Layout of the help listing.
constexpr unsigned kHelpLineLength = 80;
// The help layout values are handed to every option group, including the hidden group that is
// never printed.
constexpr unsigned kHelpMinDescriptionWidth = 40;
// Longest secret read from a secret file; a longer first line is refused, not cut.
constexpr std::size_t kMaxSecretLength = 4096;

// The value of "mode": one letter naming the run mode, c also the cluster-client flag.
struct Mode {
  // The defaults give Mode{}, the filter mode without the client flag, which the help shows as
  // "e".
  int number = kFilterMode;
  bool client = false;
};

// Printed as the default value in the help: the letter that is typed, not the mode's number.
std::ostream& operator<<(std::ostream& out, const Mode& mode) {
  // Any number not listed here, including the filter mode, prints by the client flag: 'c' with it,
  // otherwise 'e'.
  switch (mode.number) {
    case kLearnMode:
      return out << 'l';
    case kUnlearnMode:
      return out << 'u';
    case kPurgeMode:
      return out << 'p';
    case kRouterTestMode:
      return out << 'r';
    case kExplainMode:
      return out << 'x';
    default:
      return out << (mode.client ? 'c' : 'e');
  }
}

// The library's validation hook for Mode, found by argument-dependent look-up.
void validate(boost::any& value, const std::vector<std::string>& texts, Mode*, int) {
  // A second "--mode" throws multiple_occurrences here, which ParseCommandLine reports as "option
  // should only be specified once"; get_single_string throws when there is not exactly one value
  // text.
  po::validators::check_first_occurrence(value);
  const std::string& text = po::validators::get_single_string(texts);
  // Only a one-letter value is a letter; letters are case-sensitive.
  const char letter = text.size() == 1 ? text[0] : ' ';
  // A longer or empty text becomes ' ' and falls to the default branch, so "ex", "E" or "" are all
  // refused with invalid_option_value.
  switch (letter) {
    case 'e':
      value = Mode{kFilterMode, false};
      return;
    case 'c':
      value = Mode{kFilterMode, true};
      return;
    case 'l':
      value = Mode{kLearnMode, false};
      return;
    case 'u':
      value = Mode{kUnlearnMode, false};
      return;
    case 'p':
      value = Mode{kPurgeMode, false};
      return;
    case 'r':
      value = Mode{kRouterTestMode, false};
      return;
    case 'x':
      value = Mode{kExplainMode, false};
      return;
    default:
      throw po::invalid_option_value(text);
  }
}

// Shown as the description of "mode" in the help listing; the letters the value really accepts are
// those of validate above.
constexpr const char* kModeHelp =
    "Filter mode. Valid options as follow:\n"
    "e: \tExternal filter mode.\n"
    "l: \tLearning mode. Word set constuction. Requires at least one -s or -g parameter.\n"
    "u: \tInverse Learning Mode. Word set removal.\n"
    "c: \tRun as External Filter for Communigate Pro, in client mode. Used in cluster "
    "installations. All internal action requiring shared data is outsourced\n"
    "   \tto the Tarnquill controller. Requires --ip, and --secret\n"
    "r: \tRouter test mode. Used to verify the internal address resolution in Tarnquill\n"
    "x: \tExplain mode. Scores each message file named after the options as the External "
    "filter would, and explains the score. Changes nothing.\n";

// What the options write into before the checks: the command-line values and the texts that
// are normalised afterwards.
struct Parsed {
  // Most fields here are filled by the option bindings during po::notify, before Check runs; Check
  // then fills the rest.
  CommandLineValues values;
  // Normalised and applied only at the end of ParseCommandLine, after every check has passed.
  std::string base;
  // Read by Check into values.secret; only the path is stored here.
  std::string secret_file;
  // Raw texts of the learning options, turned into normalised path sets by Check; an empty text is
  // dropped there.
  std::vector<std::string> spam;
  std::vector<std::string> good;
  std::vector<std::string> ignore;
  // Filled by the positional words, which go to "file" because of the positional description.
  std::vector<std::string> files;
};

// Absolute, "/"-separated, one trailing "/" removed. The case is kept: files are reached through
// the case-insensitive path layer.
std::string NormalizedPath(const std::string& path) {
  // The result of FullPath is normalised in place before the trailing separator is cut.
  std::string full = kel::FullPath(path);
  kel::NormalizePath(full, false);
  // The size test keeps a lone "/" as it is; "/a/b/" becomes "/a/b".
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

// Because the output is a set, two spellings that normalise alike, such as "x" and "x/", leave one
// entry.
void AddNormalized(const std::vector<std::string>& paths, std::set<std::string>& out) {
  for (const std::string& path : paths) {
    if (!path.empty()) out.insert(NormalizedPath(path));
  }
}

// The first line of the file, without its line end; false when it cannot be read or is empty.
bool ReadSecretFile(const std::string& path, std::string& secret) {
  // Opened in binary mode, so a "\r" before the line end stays in the line and is removed by the
  // loop below.
  kel::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Over kMaxSecretLength (4096) characters, or empty after stripping, the read fails and the
  // caller's secret keeps its earlier value.
  if (line.empty() || line.size() > kMaxSecretLength) return false;
  secret = line;
  return true;
}

// The checks after parsing; an empty answer accepts the command line.
std::string Check(const po::variables_map& options, Parsed& parsed) {
  // The checks run in a fixed order: mode, backup flag, learning paths, explain files, filter-only
  // options, numeric ranges, secret, then client options. The first failure found is the answer.
  CommandLineValues& values = parsed.values;
  // Always present, since "mode" has a default value.
  const Mode mode = options["mode"].as<Mode>();
  values.mode = mode.number;
  if (options.count("no-sqlite-backup") != 0) {
    std::cout << "* Warning: no-sqlite-backup command-line option is now deprecated as it is the "
                 "default setting."
              << std::endl;
  }
  // Only the positive flag sets the backup; "--no-sqlite-backup" just prints the warning above.
  values.sqlite_backup = options.count("sqlite-backup") != 0;

  const bool training_options =
      options.count("spam") != 0 || options.count("good") != 0 || options.count("ignore") != 0;
  if (values.mode == kLearnMode || values.mode == kUnlearnMode) {
    // "--ignore" alone is not a source, so a learn run with only -i is refused.
    if (options.count("spam") == 0 && options.count("good") == 0) {
      return "no learning source specified";
    }
    AddNormalized(parsed.spam, values.spam_paths);
    AddNormalized(parsed.good, values.good_paths);
    AddNormalized(parsed.ignore, values.ignore_paths);
    // Every path that names nothing usable is reported at once.
    std::string missing;
    // Paths are checked in the order good, spam, ignore, and each message goes on its own line of
    // the answer.
    for (const auto* paths : {&values.good_paths, &values.spam_paths, &values.ignore_paths}) {
      for (const std::string& path : *paths) {
        // A path counts as usable when CollectTrainingFiles answers true for it; only the others
        // are reported.
        if (CollectTrainingFiles(path, {}, {}, true)) continue;
        if (!missing.empty()) missing += "\n";
        // A file that is there but never learned is named for what it is, not as missing.
        missing += kel::FileExists(path)
                       ? "not a training file [" + path + "]: " + kTrainingFileKinds
                       : "path not found [" + path + "]";
      }
    }
    if (!missing.empty()) return missing;
  } else if (training_options) {
    return "parameters only valid in learning mode";
  }

  // A bare word, "--json", "--sender" or "--recipient" outside the explain mode refuses the line.
  const bool explain_options = !parsed.files.empty() || options.count("json") != 0 ||
                               options.count("sender") != 0 || options.count("recipient") != 0;
  if (values.mode == kExplainMode) {
    if (parsed.files.empty()) return "no message file given";
    // The files keep their order and are not normalised, unlike the learning paths.
    values.explain_files = parsed.files;
    values.explain_json = options.count("json") != 0;
  } else if (!parsed.files.empty()) {
    // No other mode takes a bare argument: one is a mistake (a value without its option), never
    // something to pass over.
    return "unrecognised argument '" + parsed.files.front() + "'";
  } else if (explain_options) {
    return "parameters only valid in explain mode";
  }

  // The client mode also carries kFilterMode, so "--httpd" passes with "--mode c" as well.
  if (values.mode != kFilterMode && options.count("httpd") != 0) {
    return "parameters only valid in external filter mode";
  }
  // The ranges are checked only when the option was given; the defaults of CommandLineValues are
  // left as they are.
  if (options.count("web-descriptor-share") != 0 &&
      (values.web_descriptor_share < 1 || values.web_descriptor_share > 100)) {
    return "web-descriptor-share must be a percentage from 1 to 100";
  }
  if (options.count("descriptor-reserve") != 0 && values.descriptor_reserve < 0) {
    return "descriptor-reserve must not be negative";
  }
  if (options.count("progress-seconds") != 0 && values.progress_seconds < 0) {
    return "progress-seconds must not be negative";
  }
  if (options.count("login-recheck-seconds") != 0 && values.login_recheck_seconds < 0) {
    return "login-recheck-seconds must not be negative";
  }

  // The secret from a file keeps it out of the process list; either way, not both.
  bool has_secret = options.count("secret") != 0;
  if (options.count("secret-file") != 0) {
    // Both options together are refused before the file is opened.
    if (has_secret) return "secret and secret-file cannot be used together";
    if (!ReadSecretFile(parsed.secret_file, values.secret)) {
      return "unable to read secret file [" + parsed.secret_file + "]";
    }
    has_secret = true;
  }

  if (mode.client) {
    // A secret from either "--secret" or "--secret-file" meets this rule.
    if (options.count("ip") == 0 || !has_secret) {
      return "ip and secret must be specified in client mode";
    }
    // The "--nowait" flag is read only here, so outside the client mode it never reaches the
    // stored values.
    values.nowait = options.count("nowait") != 0;
  } else if (options.count("ip") != 0 || options.count("nowait") != 0) {
    return "parameters only valid in client mode";
  }
  return "";
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, int& exit_code) {
  // Set first so that every false answer carries kExitCommandLine, except the version, which sets
  // kExitNormal.
  exit_code = kExitCommandLine;
  Parsed parsed;
  CommandLineValues& values = parsed.values;

  po::options_description main_group("Tarnquill " + std::string(kProgramVersion) +
                                         ": A spam filter solution for Communigate Pro\n\nUsage",
                                     kHelpLineLength, kHelpMinDescriptionWidth);
  // The mode is parsed by validate and printed in the help through operator<< for Mode.
  main_group.add_options()("help,h", "Help. Shows this screen.\n")(
      "version", "Shows the program's name and version.\n")(
      "mode", po::value<Mode>()->default_value(Mode{}), kModeHelp)(
      "httpd", po::value<std::uint16_t>(&values.httpd_port),
      "Alternate listen port of the web-based administration if the settings-defined port is "
      "unavailable. External filter and client mode only.\n")(
      "base,b", po::value<std::string>(&parsed.base),
      "Path to Shared Domains on a cluster installation. Use only when the --SharedBase flag is "
      "used in the CGP Startup Script.")(
      "secret", po::value<std::string>(&values.secret),
      "Shared secret for Tarnquill clients and controller on a cluster installation.")(
      "secret-file", po::value<std::string>(&parsed.secret_file),
      "File whose first line is the shared secret; keeps the secret out of the process list. "
      "In place of --secret.")(
      "sqlite-backup",
      "Create a backup of the SQLite database on startup. This makes the startup slower but can "
      "be safer in some situations.");

  po::options_description learning_group("Learning mode parameters", kHelpLineLength,
                                         kHelpMinDescriptionWidth);
  learning_group.add_options()(
      "spam,s", po::value<std::vector<std::string>>(&parsed.spam),
      "File(s) or directory(ies) containing spam messages, in mdir or mbox format. Messages in "
      "the files must follow the RFC822 format. Only files whose names have no extension, .mbox "
      "files and .mslc/data files will be processed; others (such as *.eml) are skipped and "
      "counted in the log. Directory processing is done recursively")(
      "good,g", po::value<std::vector<std::string>>(&parsed.good),
      "Directory(ies) containing good messages. If [-s] path(s) is a subdirectory of the [-g] "
      "path, it will be skipped during [-g] processing. See above for processed file types.")(
      "ignore,i", po::value<std::vector<std::string>>(&parsed.ignore),
      "Directory(ies) which should be ignored during recursive scanning of -s and -g paths.");

  po::options_description client_group("Client mode parameters", kHelpLineLength,
                                       kHelpMinDescriptionWidth);
  // The port default of 8011 is stored whenever "--port" is absent, whatever the mode.
  client_group.add_options()("ip", po::value<std::string>(&values.controller_address),
                             "Controller IP address.")(
      "port", po::value<std::uint16_t>(&values.controller_port)->default_value(8011),
      "In client mode, controller port to connect to. In external filter mode, port for the "
      "command server to listen on.")(
      "nowait",
      "If controller is not available, let the messages pass through unscanned (default is to "
      "hold/postpone the messages until the controller is available).");

  po::options_description explain_group("Explain mode parameters (after them the message files)",
                                        kHelpLineLength, kHelpMinDescriptionWidth);
  explain_group.add_options()("json", "One JSON object per message file, each on one line.")(
      "sender", po::value<std::string>(&values.explain_sender),
      "Envelope sender of a message without an envelope (default: its Return-Path, else its "
      "From address).")("recipient", po::value<std::string>(&values.explain_recipient),
                        "Envelope recipient of a message without an envelope (default: the "
                        "postmaster of the main domain).");

  // Parsed but not shown; the message files of the explain mode are the words after the options.
  po::options_description hidden_group("", kHelpLineLength, kHelpMinDescriptionWidth);
  // Parsed but left out of the help: "--no-sqlite-backup" only draws the warning, the numeric
  // options bind straight into the values, and "file" takes the positional words.
  hidden_group.add_options()("no-sqlite-backup", "")(
      "web-descriptor-share", po::value<int>(&values.web_descriptor_share), "")(
      "descriptor-reserve", po::value<long long>(&values.descriptor_reserve), "")(
      "progress-seconds", po::value<int>(&values.progress_seconds), "")(
      "login-recheck-seconds", po::value<int>(&values.login_recheck_seconds), "")(
      "file", po::value<std::vector<std::string>>(&parsed.files));
  po::positional_options_description positional;
  // -1 sends every positional word, however many, to "file".
  positional.add("file", -1);

  // The help holds only the shown groups; parsing adds the hidden group in front of them.
  po::options_description help;
  help.add(main_group).add(learning_group).add(client_group).add(explain_group);
  po::options_description parsing;
  parsing.add(hidden_group).add(help);

  // The name printed after a failure; "tarnquill" when argv has no first word.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "tarnquill";
  std::string failure;
  po::variables_map options;
  try {
    // po::notify writes the bound variables; a failure in either call ends up in the catches
    // below.
    po::store(po::command_line_parser(argc, argv).options(parsing).positional(positional).run(),
              options);
    po::notify(options);
  } catch (const po::multiple_occurrences&) {
    failure = "option should only be specified once";
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure.empty()) {
    // Help and version are looked at only after a parse without error, so "--help" next to an
    // unknown option still fails; with both, the help wins.
    if (options.count("help") != 0) {
      std::cout << help << std::endl;
      return false;
    }
    if (options.count("version") != 0) {
      std::cout << "tarnquill " << kProgramVersion << std::endl;
      exit_code = kExitNormal;
      return false;
    }
    failure = Check(options, parsed);
  }
  if (!failure.empty()) {
    // The reason is framed by empty lines and followed by the program name and the pointer to the
    // help.
    std::cerr << "\n" << failure << "\n\n" << program << " --help for usage information\n";
    return false;
  }

  // Nothing global is written until every check has passed, so a refused line leaves the earlier
  // values in place.
  ClientMode = options["mode"].as<Mode>().client;
  if (options.count("base") != 0) SetSharedBasePath(NormalizedPath(parsed.base));
  CommandLine() = values;
  return true;
}

bool RequestsVersion(int argc, char** argv) {
  // The two words alone: every other word is let through, and any failure means no.
  po::options_description words;
  // Only these two words are known; allow_unregistered lets every other option through without
  // error.
  words.add_options()("help,h", "")("version", "");
  try {
    po::variables_map options;
    po::store(po::command_line_parser(argc, argv).options(words).allow_unregistered().run(),
              options);
    // With both words the answer is false, just as ParseCommandLine prints the help in that case.
    return options.count("version") != 0 && options.count("help") == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool RequestsExplainMode(int argc, char** argv) {
  // The mode alone: every other word is let through, and any failure means no.
  po::options_description mode_only;
  // A plain string here, so any mode text parses and only an exact "x" counts; a repeated "--mode"
  // throws and answers false.
  mode_only.add_options()("mode", po::value<std::string>());
  try {
    po::variables_map options;
    po::store(po::command_line_parser(argc, argv).options(mode_only).allow_unregistered().run(),
              options);
    return options.count("mode") != 0 && options["mode"].as<std::string>() == "x";
  } catch (const std::exception&) {
    return false;
  }
}
