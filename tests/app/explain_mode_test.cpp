// The explain mode end to end: the real program explains message files in a copy of the fixture
// base directory. A table of messages shows each kind of amount with its words (a heuristic
// check, the regex sum, the attachment rule, the token score's own amounts), a list's decision
// and a clamped score; over the benchmarks' mail the explained score is the FILE answer's, the
// data folder stays as it was, and an explanation runs beside a running filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "filter_run.h"
#include "scan/explanation.h"
#include "store/list_database.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "support/filter_process.h"

namespace {

using testsupport::BaseDirectory;
using testsupport::FilterProcess;
using testsupport::ProcessOptions;

// The explain mode's answers (standard output), its log (standard error) and its exit code.
struct Explained {
  std::vector<std::string> lines;
  std::string log;
  int exit_code = -1;
};

// In the base directory unless working_directory names another folder to start in.
Explained Explain(const BaseDirectory& base, std::vector<std::string> arguments,
                  const std::string& working_directory = "") {
  arguments.insert(arguments.begin(), {"--mode", "x"});
  ProcessOptions options{arguments, {{"TMPDIR", base / "tmp/"}}};
  options.workingDirectory = working_directory;
  FilterProcess program(TQ_TARNQUILL, base, options);
  program.CloseInput();
  Explained result;
  // An explanation of the benchmarks' mail takes long in a sanitizer build on a loaded machine.
  constexpr int kExplainWaitMs = 600000;
  result.exit_code = program.WaitForExit(kExplainWaitMs);
  result.lines = program.Output();
  result.log = program.Errors();
  return result;
}

// The raw JSON text of a top-level field of one object on one line: a number, true, false,
// null, a string with its quotes, or a list or object as written.
std::string Field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  std::size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (depth == 0) return json.substr(at, i - at);
      --depth;
    }
    if (c == ',' && depth == 0) return json.substr(at, i - at);
  }
  return "";
}

const char kEnvelope[] =
    "P I 20250602101500 <alice@example.org>\nR W 1 <bob@mail.example.test>\n"
    "S SMTP [192.0.2.10]\n\n";

// A plain message as a mail program saves it.
std::string Eml(const std::string& from, const std::string& subject, const std::string& body,
                const std::string& extra_headers = "") {
  return "Return-Path: <" + from + ">\nFrom: " + from +
         "\nTo: postmaster@mail.example.test\nSubject: " + subject +
         "\nDate: Mon, 02 Jun 2025 10:15:00 +0200\nMessage-ID: <" + subject.substr(0, 4) +
         "@example.org>\n" + extra_headers + "\n" + body;
}

const std::string kPdfMessage =
    Eml("alice@example.org", "the form",
        "--b1\nContent-Type: text/plain\n\nhere\n--b1\nContent-Type: application/pdf; "
        "name=\"form.pdf\"\nContent-Disposition: attachment; filename=\"form.pdf\"\n"
        "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKJcfsj6IK\n--b1--\n",
        "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n");

struct ExplainCase {
  const char* name;
  std::string message;
  // Every text must stand in the explanation's JSON object.
  std::vector<std::string> expected;
};

const std::vector<ExplainCase>& Cases() {
  static const std::vector<ExplainCase> cases = {
      {"heuristic check",
       Eml("alice@example.org", "trip report",
           "We saw a b c d e f on the way back, then went home.\n"),
       {"{\"check\":\"Suspicious: Several successive single-character words found\","
        "\"amount\":0.6}",
        "\"token_additions\":[{\"check\":\"Very short email - most likely spam\","
        "\"amount\":0.3}]",
        "\"decided_by\":null"}},
      {"regex sum",
       Eml("alice@example.org", "A special offer", "Only this week.\n"),
       {"{\"check\":\"Matched regexes added 0.50 to the total score\",\"amount\":0.5}",
        "\"regex_rules\":[\"Offer\"]"}},
      {"attachment rule",
       kPdfMessage,
       {"{\"check\":\"Found empty (or near-empty) body and single attachment\","
        "\"amount\":0.6}"}},
      {"a clamped score",
       Eml("alice@example.org", "Cheap pills", "Cheap pills for everyone.\n"),
       {"{\"check\":\"Matched regexes blacklisted the message\",\"amount\":999}",
        "\"clamped\":{\"from\":", "\"to\":1}", "\"score\":1.00", "\"spam\":true"}},
      {"a list's decision",
       Eml("spammer@bad.example", "Hello", "Hello there.\n"),
       {"\"decided_by\":[\"blacklisted\",\"server\"]", "\"score\":1.00", "\"additions\":[]",
        "\"token_score\":null"}},
      {"the envelope of a plain message",
       Eml("alice@example.org", "Lunch", "See you.\n"),
       {"\"sender\":\"alice@example.org\"", "\"recipients\":[\"postmaster@mail.example.test\"]",
        "\"scored\":true", "\"clamped\":null"}},
      {"a queued message keeps its envelope",
       kEnvelope + Eml("other@example.org", "Lunch", "See you.\n"),
       {"\"sender\":\"alice@example.org\"", "\"recipients\":[\"bob@mail.example.test\"]"}},
      {"a relayed message is not scored",
       "P I 20250602101500 <alice@example.org>\nR W 1 <carol@elsewhere.example>\n"
       "S SMTP [192.0.2.10]\n\nFrom: alice@example.org\nSubject: passing\n\nhi\n",
       {"\"scored\":false", "\"score\":null", "\"note\":\"not scanned: Relayed message, no scan"}},
  };
  return cases;
}

class ExplainMode : public ::testing::Test {
 protected:
  ExplainMode() : base_(TQ_BASE_FIXTURE) {
    base_.Write("tmp/.keep", "");
    base_.Write("data/tarnquill.settings",
                "{\n  m_checkmessagedate = NO;\n  userregex = (\n"
                "    {name = Offer; regex = \"special offer\"; value = 0.5; nocase = YES;},\n"
                "    {name = Pills; regex = \"cheap pills\"; value = 999; nocase = YES;}\n"
                "  );\n}\n");
  }

  // The server's black list names one sender, as the lists page would store it.
  void BlackListSpammer() {
    sqlite3x::sqlite3_connection database(base_ / "data/tarnquill.sqlite");
    CreateSchema(database);
    Settings settings;
    ListDatabase lists(&database, settings);
    ASSERT_TRUE(lists.AddEntries({{"spammer@bad.example", "test"}}, ListDatabase::blacklist));
  }

  BaseDirectory base_;
};

TEST_F(ExplainMode, ExplainsEachKindOfAmountAndDecision) {
  BlackListSpammer();
  std::vector<std::string> files;
  for (std::size_t i = 0; i < Cases().size(); ++i) {
    files.push_back("Mail/" + std::to_string(i) + ".eml");
    base_.Write(files.back(), Cases()[i].message);
  }
  files.push_back("Mail/missing.eml");
  std::vector<std::string> arguments = {"--json"};
  arguments.insert(arguments.end(), files.begin(), files.end());
  const Explained run = Explain(base_, arguments);
  // One file could not be read: its error object, and the exit code says so.
  EXPECT_EQ(run.exit_code, 1) << run.log;
  ASSERT_EQ(run.lines.size(), files.size()) << testing::PrintToString(run.lines) << run.log;
  for (std::size_t i = 0; i < Cases().size(); ++i) {
    const std::string& json = run.lines[i];
    EXPECT_EQ(Field(json, "file"), "\"" + files[i] + "\"") << json;
    for (const std::string& text : Cases()[i].expected)
      EXPECT_NE(json.find(text), std::string::npos) << Cases()[i].name << ": " << text << "\n"
                                                    << json;
  }
  EXPECT_EQ(Field(run.lines.back(), "file"), "\"Mail/missing.eml\"");
  EXPECT_NE(Field(run.lines.back(), "error"), "") << run.lines.back();
  // The log went to standard error, the answers alone to standard output.
  EXPECT_NE(run.log.find("Dorvalune's Tarnquill Spam Filter"), std::string::npos);
}

TEST_F(ExplainMode, HumanFormAndEnvelopeOverrides) {
  base_.Write("Mail/trip.eml", Eml("alice@example.org", "A special offer",
                                   "We saw a b c d e f on the way back, then went home.\n"));
  const Explained run = Explain(base_, {"--sender", "bob@example.net", "--recipient",
                                        "postmaster@mail.example.test", "Mail/trip.eml"});
  EXPECT_EQ(run.exit_code, 0) << run.log;
  std::string text;
  for (const std::string& line : run.lines) text += line + "\n";
  EXPECT_EQ(text.rfind("Mail/trip.eml: ", 0), 0u) << text;
  for (const char* expected :
       {"  envelope: bob@example.net -> postmaster@mail.example.test\n",
        "    +0.60  Suspicious: Several successive single-character words found\n",
        "    +0.50  Matched regexes added 0.50 to the total score\n",
        "  regex rules matched: Offer\n", "  tokens that weighed most:\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Without a file there is nothing to explain; outside the explain mode its options are
  // refused.
  const Explained nothing = Explain(base_, {"--json"});
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_TRUE(nothing.lines.empty()) << testing::PrintToString(nothing.lines);
  EXPECT_NE(nothing.log.find("no message file given"), std::string::npos) << nothing.log;
  const Explained refused = [&] {
    FilterProcess program(TQ_TARNQUILL, base_,
                          ProcessOptions{{"--mode", "r", "--json"}, {{"TMPDIR", base_ / "tmp/"}}});
    program.CloseInput();
    Explained result;
    result.exit_code = program.WaitForExit();
    result.log = program.Errors();
    return result;
  }();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.log.find("parameters only valid in explain mode"), std::string::npos)
      << refused.log;
}

// What the reader should know before trusting an answer, in both forms: a mailbox file of several
// messages, of which only the first is explained, and a text without a header line.
TEST_F(ExplainMode, SaysWhenAFileHoldsMoreThanOneMessageOrNoHeaders) {
  std::string mailbox;
  for (const char* subject : {"One", "Two", "Three"}) {
    mailbox += "From alice@example.org Mon Jun  2 10:15:00 2025\n" +
               Eml("alice@example.org", subject, "Lunch on Friday?\n") + "\n";
  }
  base_.Write("Mail/three.mbox", mailbox);
  base_.Write("Mail/plain.txt", "hello this is not a message\n");
  base_.Write("Mail/trip.eml", Eml("alice@example.org", "Lunch", "Lunch on Friday?\n"));
  struct NoteCase {
    const char* file;
    const char* line;  // in the human form; empty: neither note
    const char* headers_found;
    const char* messages_in_file;
  };
  const NoteCase cases[] = {
      {"Mail/three.mbox", "  the file is a mailbox of 3 messages: only the first is explained",
       "true", "3"},
      {"Mail/plain.txt",
       "  no header lines were found: the whole text was scored as the body of a message "
       "without headers",
       "false", "1"},
      {"Mail/trip.eml", "", "true", "1"},
  };
  for (const NoteCase& c : cases) {
    const Explained text = Explain(base_, {c.file});
    const Explained json = Explain(base_, {"--json", c.file});
    EXPECT_EQ(text.exit_code, 0) << text.log;
    ASSERT_EQ(json.lines.size(), 1u) << json.log;
    const std::string line = c.line;
    EXPECT_EQ(std::count(text.lines.begin(), text.lines.end(), line), line.empty() ? 0 : 1)
        << c.file << "\n"
        << testing::PrintToString(text.lines);
    for (const std::string& shown : text.lines) {
      EXPECT_EQ(shown.find("only the first is explained") != std::string::npos ||
                    shown.find("no header lines") != std::string::npos,
                !line.empty() && shown == line)
          << shown;
    }
    EXPECT_EQ(Field(json.lines[0], "headers_found"), c.headers_found) << json.lines[0];
    EXPECT_EQ(Field(json.lines[0], "messages_in_file"), c.messages_in_file) << json.lines[0];
  }
}

// A text in which no header line is found is the body of a message without headers: every word
// of it is scored, those of a first line with a blank line after it too, exactly as the same text
// after an empty header block is.
TEST_F(ExplainMode, ATextWithoutHeaderLinesIsScoredAsABody) {
  const std::string kWords[] = {"Yellow",  "gardens",  "tomorrow", "bring",  "spare",
                                "ladders", "painting", "fences",   "quickly"};
  const std::string lines =
      "Yellow gardens tomorrow\nbring spare ladders\npainting fences quickly\n";
  const std::string gap =
      "Yellow gardens tomorrow\n\nbring spare ladders\npainting fences quickly\n";
  for (const auto& [name, text] : {std::pair{"lines", lines}, std::pair{"gap", gap}}) {
    SCOPED_TRACE(name);
    const std::string file = std::string("Mail/") + name + ".txt";
    const std::string body = std::string("Mail/") + name + "-body.txt";
    base_.Write(file, text);
    base_.Write(body, "\n" + text);
    const Explained json = Explain(base_, {"--json", file, body});
    ASSERT_EQ(json.lines.size(), 2u) << json.log;
    EXPECT_EQ(Field(json.lines[0], "headers_found"), "false") << json.lines[0];
    for (const char* field : {"score", "token_score", "token_combined", "tokens"})
      EXPECT_EQ(Field(json.lines[0], field), Field(json.lines[1], field)) << field;
    for (const std::string& word : kWords)
      EXPECT_NE(json.lines[0].find("\"token\":\"" + word + "\""), std::string::npos)
          << word << "\n"
          << json.lines[0];
    // The human form counts them among the token entries.
    const Explained human = Explain(base_, {file});
    const std::string all = testing::PrintToString(human.lines);
    EXPECT_NE(all.find(": 9 token entries combined to"), std::string::npos) << all;
  }
}

// A figure of the human form ("0.41", "-0.15", "+0.30") in hundredths.
int Hundredths(std::string text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.erase(0, 1);
  const std::size_t point = text.find('.');
  const int value = std::stoi(text.substr(0, point)) * 100 + std::stoi(text.substr(point + 1));
  return negative ? -value : value;
}

// What one human-form explanation shows: for the token score's own parts and for the checks
// after it, the figures shown, the sum they are shown to make, and whether a note says they do
// not add up.
struct ShownSums {
  int token_parts = 0, token_sum = 0, parts = 0, sum = 0;
  bool token_note = false, note = false;
};

ShownSums ReadSums(const std::vector<std::string>& lines) {
  const std::regex score(R"(^[^ ].*: (-?[0-9]+\.[0-9]{2}), )");
  const std::regex token(
      R"(^  token score ([0-9.]+): [0-9]+ token entries combined to ([0-9.]+)$)");
  const std::regex amount(R"(^ +([+-][0-9]+\.[0-9]{2})  )");
  const std::regex token_held(R"(^    held within 0 \.\.\. 1: (-?[0-9.]+) -> )");
  const std::regex held(R"(^  sum (-?[0-9.]+), held at )");
  ShownSums sums;
  bool in_token = false;
  std::smatch m;
  for (const std::string& line : lines) {
    if (std::regex_search(line, m, score)) {
      sums.sum = Hundredths(m[1]);
    } else if (std::regex_search(line, m, token)) {
      in_token = true;
      sums.token_sum = Hundredths(m[1]);
      sums.parts = Hundredths(m[1]);
      sums.token_parts = Hundredths(m[2]);
    } else if (std::regex_search(line, m, amount)) {
      (in_token ? sums.token_parts : sums.parts) += Hundredths(m[1]);
    } else if (std::regex_search(line, m, token_held)) {
      sums.token_sum = Hundredths(m[1]);
    } else if (std::regex_search(line, m, held)) {
      sums.sum = Hundredths(m[1]);
    } else if (line.starts_with("    (each figure is cut")) {
      sums.token_note = true;
    } else if (line.starts_with("  (each figure is cut")) {
      sums.note = true;
    } else if (line.starts_with("  checks after the token score")) {
      in_token = false;
    }
  }
  return sums;
}

// Every figure is cut to two decimals as the score is, so the parts shown add up to the score
// shown; where the amounts are not whole hundredths and they cannot, a note says so. The first
// message is the one whose token score read a hundredth above the score it made up.
TEST_F(ExplainMode, ThePartsShownAddUpToTheScoreShown) {
  base_.Write("Mail/meet.txt", "I think we should meet tomorrow\n");
  base_.Write("Mail/trip.eml", Eml("alice@example.org", "A special offer",
                                   "We saw a b c d e f on the way back, then went home.\n"));
  base_.Write("Mail/pills.eml", Eml("alice@example.org", "Cheap pills", "Cheap pills.\n"));
  base_.Write("Mail/form.eml", kPdfMessage);
  const std::vector<std::string> files = {"Mail/meet.txt", "Mail/trip.eml", "Mail/pills.eml",
                                          "Mail/form.eml"};
  for (const std::string& file : files) {
    const Explained run = Explain(base_, {file});
    ASSERT_EQ(run.exit_code, 0) << run.log;
    const std::string all = testing::PrintToString(run.lines);
    const ShownSums sums = ReadSums(run.lines);
    EXPECT_EQ(sums.token_parts, sums.token_sum) << all;
    EXPECT_EQ(sums.parts, sums.sum) << all;
    EXPECT_FALSE(sums.token_note || sums.note) << all;
    if (file == "Mail/meet.txt") {
      EXPECT_EQ(run.lines[0].substr(0, 19), "Mail/meet.txt: 0.91") << all;
      EXPECT_NE(all.find("  token score 0.41: 5 token entries combined to 0.11"), std::string::npos)
          << all;
    }
  }

  // Amounts of a hundredth and a half each: cut one by one, the token score's parts come to a
  // hundredth below their sum, and the note says so under them.
  base_.Write("data/tarnquill.settings",
              "{ m_veryshortemailadd = 0.305; m_messagedateadd = 0.305; }\n");
  base_.Write("Mail/old.eml",
              "From: a@example.org\nTo: postmaster@mail.example.test\n"
              "Date: Mon, 01 Jan 1990 10:00:00 +0000\n\n");
  const Explained odd = Explain(base_, {"Mail/old.eml"});
  ASSERT_EQ(odd.exit_code, 0) << odd.log;
  const ShownSums sums = ReadSums(odd.lines);
  EXPECT_EQ(sums.token_parts + 1, sums.token_sum) << testing::PrintToString(odd.lines);
  EXPECT_TRUE(sums.token_note);
  EXPECT_FALSE(sums.note);
  EXPECT_EQ(std::count(odd.lines.begin(), odd.lines.end(),
                       "    (each figure is cut to two decimals, as the score is: cut one by one "
                       "they add up to 1.10, their sum cuts to 1.11)"),
            1)
      << testing::PrintToString(odd.lines);
}

// A folder given in place of a message file is named as one, with what to give instead; the
// other files are explained all the same.
TEST_F(ExplainMode, AFolderIsNamedAsOne) {
  base_.Write("Mail/Spam/one", Eml("alice@example.org", "Lunch", "See you.\n"));
  for (const char* folder : {"Mail/Spam", "Mail/Spam/"}) {
    const Explained text = Explain(base_, {folder, "Mail/Spam/one"});
    EXPECT_EQ(text.exit_code, 1);
    ASSERT_FALSE(text.lines.empty());
    EXPECT_EQ(text.lines[0], std::string(folder) +
                                 ": This is a folder, not a message file: give the message files "
                                 "in it instead, such as Mail/Spam/*");
    EXPECT_EQ(std::count_if(text.lines.begin(), text.lines.end(),
                            [](const std::string& l) { return l.starts_with("Mail/Spam/one: "); }),
              1)
        << testing::PrintToString(text.lines);
  }
  const Explained json = Explain(base_, {"--json", "Mail/Spam"});
  ASSERT_EQ(json.lines.size(), 1u);
  EXPECT_EQ(json.lines[0],
            "{\"file\":\"Mail/Spam\",\"error\":\"This is a folder, not a message file: give the "
            "message files in it instead, such as Mail/Spam/*\"}");
}

// Started from a folder without the mail server's settings while its own folder holds them, the
// program says in one line where it read what; started in its own folder, it says nothing.
TEST_F(ExplainMode, AWorkingDirectoryWithoutTheServersSettingsIsNamed) {
  BaseDirectory elsewhere;
  const std::string line = "* Filter: The working directory " + elsewhere.Path() +
                           " holds no mail-server settings (Settings/Main.settings), but the "
                           "program's folder " +
                           base_.Path() +
                           "/ does: the mail server's files are read from the working directory "
                           "and data/ from the program's folder; start the program in " +
                           base_.Path() + "/";
  const std::string queued = base_ / "Queue/1.msg";
  const Explained away = Explain(base_, {queued}, elsewhere.Path());
  EXPECT_EQ(away.exit_code, 0);
  EXPECT_NE(away.log.find(line + "\n"), std::string::npos) << away.log;
  const Explained home = Explain(base_, {queued});
  EXPECT_EQ(home.log.find("holds no mail-server settings"), std::string::npos) << home.log;
}

// A queued file's envelope is the sender's text: in the human form its control bytes are shown
// escaped, as the JSON form does, so an ESC in it never reaches the terminal raw.
TEST_F(ExplainMode, HumanFormEscapesControlBytesOfTheEnvelope) {
  const std::string sender =
      "ali\x1b]0;owned\x07"
      "ce@example.org";
  base_.Write("Mail/queued.msg", "P I 20250602101500 <" + sender +
                                     ">\nR W 1 <bob@mail.example.test>\nS SMTP [192.0.2.10]\n\n" +
                                     Eml("other@example.org", "Lunch", "See you.\n"));
  const Explained text = Explain(base_, {"Mail/queued.msg"});
  const Explained json = Explain(base_, {"--json", "Mail/queued.msg"});
  EXPECT_EQ(text.exit_code, 0) << text.log;
  ASSERT_EQ(json.lines.size(), 1u) << json.log;
  // The envelope as scanned kept the bytes: the JSON form escapes them.
  EXPECT_EQ(Field(json.lines[0], "sender"), "\"ali\\u001b]0;owned\\u0007ce@example.org\"")
      << json.lines[0];
  std::string shown;
  for (const std::string& line : text.lines) shown += line + "\n";
  EXPECT_EQ(shown.find_first_of("\x1b\x07"), std::string::npos) << shown;
  EXPECT_NE(
      shown.find("  envelope: ali\\x1B]0;owned\\x07ce@example.org -> bob@mail.example.test\n"),
      std::string::npos)
      << shown;
}

// A list's decision names the entry that made it, whose list it is, and what it matched: the
// envelope sender (also a domain literal), a header, the List-Id; the server's lists and a
// domain's, white and black.
TEST_F(ExplainMode, NamesTheListEntryAndWhatItMatched) {
  base_.Write("data/tarnquill.settings",
              "{\n  m_checkmessagedate = NO;\n  m_implysubdomains = YES;\n"
              "  m_whitelist_from = YES;\n  m_blacklist_send = YES;\n  m_blacklist_list = YES;\n"
              "  allowusersettings = YES;\n}\n");
  {
    sqlite3x::sqlite3_connection database(base_ / "data/tarnquill.sqlite");
    CreateSchema(database);
    Settings settings;
    ListDatabase lists(&database, settings);
    ASSERT_TRUE(lists.AddEntries({{"example.net", ""},
                                  {"[192.0.2.7]", ""},
                                  {"spam.example", ""},
                                  {"list@offers.example", ""}},
                                 ListDatabase::blacklist));
    ASSERT_TRUE(lists.AddEntries({{"friend@example.com", ""}}, ListDatabase::whitelist));
    ASSERT_TRUE(lists.AddEntries({{"pest.example", ""}}, ListDatabase::blacklist,
                                 cgp::Address{"", "mail.example.test"}));
  }
  const std::string queued =
      "P I 20250602101500 <bounce@lists.example.org>\nR W 1 <postmaster@mail.example.test>\n"
      "S SMTP [192.0.2.10]\n\n";
  struct EntryCase {
    const char* name;
    std::string message;
    const char* decided_by;  // JSON
    const char* list_match;  // JSON
    const char* line;        // the human form's line; empty: none
  };
  const EntryCase cases[] = {
      {"a server's black entry, the sender's parent domain",
       Eml("news@mail.example.net", "Hello", "Hello there.\n"), "[\"blacklisted\",\"server\"]",
       "{\"entry\":\"example.net\",\"list\":\"black\",\"owner\":\"server\",\"any_owner\":false,"
       "\"matched\":\"envelope sender\",\"address\":\"news@mail.example.net\"}",
       "  list entry: example.net (the server's black list), matched by the envelope sender "
       "news@mail.example.net"},
      {"a white entry matched by the From header",
       queued + Eml("friend@example.com", "Lunch", "See you.\n"), "[\"whitelisted\",\"server\"]",
       "{\"entry\":\"friend@example.com\",\"list\":\"white\",\"owner\":\"server\","
       "\"any_owner\":false,\"matched\":\"From header\",\"address\":\"friend@example.com\"}",
       "  list entry: friend@example.com (the server's white list), matched by the From header "
       "friend@example.com"},
      {"a sender's IP address as its domain", Eml("someone@[192.0.2.7]", "Hello", "Hello there.\n"),
       "[\"blacklisted\",\"server\"]",
       "{\"entry\":\"[192.0.2.7]\",\"list\":\"black\",\"owner\":\"server\",\"any_owner\":false,"
       "\"matched\":\"envelope sender\",\"address\":\"someone@[192.0.2.7]\"}",
       "  list entry: [192.0.2.7] (the server's black list), matched by the envelope sender "
       "someone@[192.0.2.7]"},
      {"the Sender header",
       Eml("carol@example.org", "Hello", "Hello there.\n", "Sender: agent@spam.example\n"),
       "[\"blacklisted\",\"server\"]",
       "{\"entry\":\"spam.example\",\"list\":\"black\",\"owner\":\"server\",\"any_owner\":false,"
       "\"matched\":\"Sender header\",\"address\":\"agent@spam.example\"}",
       "  list entry: spam.example (the server's black list), matched by the Sender header "
       "agent@spam.example"},
      {"the List-Id header",
       Eml("carol@example.org", "Hello", "Hello there.\n", "List-Id: <offers.example>\n"),
       "[\"blacklisted\",\"server\"]",
       "{\"entry\":\"list@offers.example\",\"list\":\"black\",\"owner\":\"server\","
       "\"any_owner\":false,\"matched\":\"List-Id header\",\"address\":\"list@offers.example\"}",
       "  list entry: list@offers.example (the server's black list), matched by the List-Id "
       "header list@offers.example"},
      {"a domain's own black list", Eml("x@pest.example", "Hello", "Hello there.\n"),
       "[\"blacklisted\",\"user\"]",
       "{\"entry\":\"pest.example\",\"list\":\"black\",\"owner\":\"mail.example.test\","
       "\"any_owner\":false,\"matched\":\"envelope sender\",\"address\":\"x@pest.example\"}",
       "  list entry: pest.example (the black list of mail.example.test), matched by the envelope "
       "sender x@pest.example"},
      {"no list decides", Eml("carol@example.org", "Lunch", "See you.\n"), "null", "null", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const EntryCase& c = cases[i];
    const std::string file = "Mail/entry" + std::to_string(i) + ".eml";
    base_.Write(file, c.message);
    const Explained json = Explain(base_, {"--json", file});
    const Explained text = Explain(base_, {file});
    ASSERT_EQ(json.lines.size(), 1u) << c.name << json.log;
    EXPECT_EQ(Field(json.lines[0], "decided_by"), c.decided_by) << c.name << "\n" << json.lines[0];
    EXPECT_EQ(Field(json.lines[0], "list_match"), c.list_match) << c.name << "\n" << json.lines[0];
    const std::string line = c.line;
    const auto named = std::find_if(text.lines.begin(), text.lines.end(), [](const std::string& l) {
      return l.rfind("  list entry: ", 0) == 0;
    });
    EXPECT_EQ(named == text.lines.end() ? "" : *named, line) << c.name << "\n"
                                                             << testing::PrintToString(text.lines);
  }
}

// Every file below the folder with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().string()] = bytes.str();
  }
  return files;
}

// The scores of an explain run's JSON lines, by file.
std::map<std::string, std::string> ScoresByFile(const Explained& run) {
  std::map<std::string, std::string> scores;
  for (const std::string& json : run.lines) scores[Field(json, "file")] = Field(json, "score");
  return scores;
}

// Of a mailbox file only the first message is scored: the score and every amount are those of
// that message alone, whatever the messages after it hold (LF and CR LF line ends).
TEST_F(ExplainMode, ScoresOnlyTheFirstMessageOfAMailbox) {
  const std::string first = Eml("alice@example.org", "Lunch", "Are we still on for lunch?\n");
  std::string long_line;
  for (int i = 0; i < 60; ++i) long_line += "word" + std::to_string(i) + " ";
  const std::string second = Eml("bob@example.org", "Trip", long_line + "\nWe saw a b c d e f.\n");
  const auto crlf = [](std::string text) {
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
      text.insert(at, "\r");
    return text;
  };
  const std::string separator = "From alice@example.org Mon Jun  2 10:15:00 2025\n";
  base_.Write("Mail/first.eml", first);
  base_.Write("Mail/two.mbox", separator + first + "\n" + separator + second);
  base_.Write("Mail/two-crlf.mbox", crlf(separator + first + "\n" + separator + second));
  base_.Write("Mail/first-crlf.eml", crlf(first));
  const Explained json = Explain(base_, {"--json", "Mail/first.eml", "Mail/two.mbox",
                                         "Mail/first-crlf.eml", "Mail/two-crlf.mbox"});
  ASSERT_EQ(json.lines.size(), 4u) << json.log;
  for (std::size_t alone : {0u, 2u}) {
    const std::string& message = json.lines[alone];
    const std::string& mailbox = json.lines[alone + 1];
    EXPECT_EQ(Field(mailbox, "messages_in_file"), "2") << mailbox;
    for (const char* field :
         {"score", "token_score", "token_additions", "additions", "tokens", "headers_found"})
      EXPECT_EQ(Field(mailbox, field), Field(message, field)) << field << "\n" << mailbox;
    EXPECT_EQ(mailbox.find("single-character"), std::string::npos) << mailbox;
    EXPECT_EQ(mailbox.find("word17"), std::string::npos) << mailbox;
  }
}

// An envelope is taken from a text given by a person only when its lines are the mail server's
// envelope lines: a first line that begins with a one-letter word is the text's own, scored with
// the rest (as the same text after an empty header block is); a real envelope is taken, and the
// note then says that what follows it was scored as a body.
TEST_F(ExplainMode, AnEnvelopeIsTakenOnlyFromTheServersEnvelopeLines) {
  const std::string meet = "I think we should meet on Friday to discuss the budget\nthanks\n";
  const std::string envelope =
      "P I 20250602101500 <alice@example.org>\nR W 1 <bob@mail.example.test>\n"
      "S <alice@example.org> smtp [192.0.2.10]\nO L\n\n";
  struct EnvelopeCase {
    const char* name;
    std::string text;
    const char* headers_found;
    const char* sender;
    std::vector<std::string> tokens;  // each among the tokens
    const char* note;                 // in the human form; empty: none
  };
  const EnvelopeCase cases[] = {
      {"a one-letter first word",
       meet,
       "false",
       "\"\"",
       {"think", "budget", "thanks"},
       kNoHeadersNote},
      {"and an empty line after it",
       "I think we should meet\n\nthanks for the budget\n",
       "false",
       "\"\"",
       {"think", "budget"},
       kNoHeadersNote},
      {"a one-letter word and an address",
       "O Alice, write to <alice@example.org> soon\nthanks\n",
       "false",
       "\"\"",
       {"Alice", "soon", "thanks"},
       kNoHeadersNote},
      {"a one-letter word over headers",
       "A note\n" + Eml("alice@example.org", "Lunch", "See you.\n"),
       "true",
       "\"alice@example.org\"",
       {"See"},
       ""},
      {"the server's envelope over headers",
       envelope + Eml("carol@example.org", "Lunch", "See you.\n"),
       "true",
       "\"alice@example.org\"",
       {"See"},
       ""},
      {"the server's envelope over a body",
       envelope + meet,
       "false",
       "\"alice@example.org\"",
       {"think", "budget", "thanks"},
       kNoHeadersAfterEnvelopeNote},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const EnvelopeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string file = "Mail/envelope" + std::to_string(i) + ".txt";
    base_.Write(file, c.text);
    const Explained json = Explain(base_, {"--json", file});
    ASSERT_EQ(json.lines.size(), 1u) << json.log;
    EXPECT_EQ(Field(json.lines[0], "headers_found"), c.headers_found) << json.lines[0];
    EXPECT_EQ(Field(json.lines[0], "sender"), c.sender) << json.lines[0];
    for (const std::string& token : c.tokens)
      EXPECT_NE(json.lines[0].find("\"token\":\"" + token + "\""), std::string::npos)
          << token << "\n"
          << json.lines[0];
    // No envelope word was scored as the message's.
    EXPECT_EQ(json.lines[0].find("\"token\":\"smtp\""), std::string::npos) << json.lines[0];
    const Explained human = Explain(base_, {file});
    const std::string note = c.note;
    for (const char* shown : {kNoHeadersNote, kNoHeadersAfterEnvelopeNote}) {
      EXPECT_EQ(std::count(human.lines.begin(), human.lines.end(), "  " + std::string(shown)),
                note == shown ? 1 : 0)
          << shown << "\n"
          << testing::PrintToString(human.lines);
    }
  }
  // Without an envelope, the text scores as the same text after an empty header block.
  base_.Write("Mail/meet.txt", meet);
  base_.Write("Mail/meet-body.txt", "\n" + meet);
  const Explained both = Explain(base_, {"--json", "Mail/meet.txt", "Mail/meet-body.txt"});
  ASSERT_EQ(both.lines.size(), 2u) << both.log;
  for (const char* field : {"score", "token_score", "tokens"})
    EXPECT_EQ(Field(both.lines[0], field), Field(both.lines[1], field)) << field;
}

// A settings file that does not parse is refused with the reason and the place on standard
// error, the explanation uses the defaults, and the data folder stays as it was: the file is not
// moved aside nor replaced.
TEST_F(ExplainMode, ASettingsFileThatDoesNotParseIsRefusedAndLeftAsItIs) {
  base_.Write("Mail/trip.eml", Eml("alice@example.org", "Lunch", "See you.\n"));
  struct SettingsCase {
    const char* text;
    const char* reason;
  };
  const SettingsCase cases[] = {
      {"{ spamlevel = 0,70; }\n", "syntax error at line 1, column 16 (near \"0\")"},
      {"{\n  spamlevel = 0.70;\n", "syntax error at the end of the file"},
      {"spamlevel = 0.70;\n", "syntax error at line 1, column 11 (near \"spamlevel\")"},
      {"", "it holds no dictionary of settings in braces ({ key = value; ... })"},
  };
  // A first explanation makes the token sets of the new base directory.
  ASSERT_EQ(Explain(base_, {"Mail/trip.eml"}).exit_code, 0);
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.text);
    base_.Write("data/tarnquill.settings", c.text);
    const auto before = Snapshot(base_ / "data");
    const Explained json = Explain(base_, {"--json", "Mail/trip.eml"});
    EXPECT_EQ(json.exit_code, 0) << json.log;
    ASSERT_EQ(json.lines.size(), 1u) << json.log;
    EXPECT_EQ(Field(json.lines[0], "spam_level"), "0.6") << json.lines[0];
    EXPECT_NE(json.log.find("* Settings: The settings file " + base_.Path() +
                            "/data/tarnquill.settings was refused: " + c.reason +
                            "; the built-in defaults are used, and the file is left as it is\n"),
              std::string::npos)
        << json.log;
    EXPECT_EQ(Snapshot(base_ / "data"), before);
  }
  // A file that parses is read as always, and nothing is said of it.
  base_.Write("data/tarnquill.settings", "{ spamlevel = 0.70; }\n");
  const Explained json = Explain(base_, {"--json", "Mail/trip.eml"});
  ASSERT_EQ(json.lines.size(), 1u) << json.log;
  EXPECT_EQ(Field(json.lines[0], "spam_level"), "0.7") << json.lines[0];
  EXPECT_EQ(Field(json.lines[0], "spam_level_refused"), "null") << json.lines[0];
  EXPECT_EQ(json.log.find("was refused"), std::string::npos) << json.log;
  // A spam level the settings refuse is the default, and the explanation says so with the text.
  base_.Write("data/tarnquill.settings", "{ spamlevel = 0.7O; }\n");
  const Explained refused = Explain(base_, {"--json", "Mail/trip.eml"});
  ASSERT_EQ(refused.lines.size(), 1u) << refused.log;
  EXPECT_EQ(Field(refused.lines[0], "spam_level"), "0.6") << refused.lines[0];
  EXPECT_EQ(Field(refused.lines[0], "spam_level_refused"), "\"0.7O\"") << refused.lines[0];
  const Explained human = Explain(base_, {"Mail/trip.eml"});
  ASSERT_FALSE(human.lines.empty()) << human.log;
  EXPECT_NE(human.lines[0].find("(spam level 0.60, the default: the settings file's \"0.7O\" "
                                "was refused)"),
            std::string::npos)
      << human.lines[0];
}

TEST(ExplainModeOnBenchmarkMail, ScoresAsTheFilterAnswersAndChangesNothing) {
  constexpr int kTraining = 200;
  constexpr int kMessages = 200;
  filter_run::Mail mail(kTraining, kMessages);
  {
    auto learn = filter_run::StartLearning(mail);
    ASSERT_EQ(learn->WaitForExit(600000), 0);
  }
  std::vector<std::string> arguments = {"--json"};
  arguments.insert(arguments.end(), mail.queued.begin(), mail.queued.end());

  const auto before = Snapshot(mail.base / "data");
  const Explained alone = Explain(mail.base, arguments);
  ASSERT_EQ(alone.exit_code, 0) << alone.log;
  EXPECT_EQ(Snapshot(mail.base / "data"), before);
  const std::map<std::string, std::string> explained = ScoresByFile(alone);
  ASSERT_EQ(explained.size(), mail.queued.size());

  FilterProcess filter(TQ_TARNQUILL, mail.base,
                       ProcessOptions{{}, {{"TMPDIR", mail.base / "tmp/"}}});
  filter.Send("1 INTF 3");
  ASSERT_EQ(filter.NextAnswer(), "1 INTF 3");
  const std::regex score_header("X-Tarnquill-Score: ([0-9.]+)");
  int seq = 1;
  int spam = 0;
  for (const std::string& name : mail.queued) {
    filter.Send(std::to_string(++seq) + " FILE " + name);
    const std::string answer = filter.NextAnswer(120000);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(answer, match, score_header)) << answer;
    EXPECT_EQ(explained.at("\"" + name + "\""), match[1].str()) << name;
    spam += match[1].str() >= "0.60";
  }
  // The mail is mixed: both verdicts occur, so equal scores say something.
  EXPECT_GT(spam, 0);
  EXPECT_LT(spam, kMessages);

  // Beside the running filter, which holds the data folder, it explains the same.
  const Explained beside = Explain(mail.base, arguments);
  EXPECT_EQ(beside.exit_code, 0) << beside.log;
  EXPECT_EQ(ScoresByFile(beside), explained);
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
}

}  // namespace
