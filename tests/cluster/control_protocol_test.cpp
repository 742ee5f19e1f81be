// The control protocol's pure parts: the login proof against vectors of an independent model,
// the challenge in a greeting, and the controller's answers to login and command lines.
#include "cluster/control_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kel/strings.h"

namespace {

// Computed once by tests/cluster/login_proof_model.py (Python big integers, hashlib's MD5 and
// the openssl command line's DES), never by the code under test. Peers of one cluster stay able
// to log in to each other only while these hold.
struct ProofVector {
  const char* challenge;
  const char* secret;
  const char* line;
};
const ProofVector kProofVectors[] = {
    // One RSA block, a three-key triple DES pass phrase.
    {"<1.1700000000@controller.example>", "cluster-secret",
     "TCLIENT OAOZ4h1FfFueRvV/GtNCvNXPnD1hrectQwKfUQsTqwZ76tXwiSKmrQ=="},
    // Three blocks: a 68-letter pass phrase, whose cut leaves one letter out.
    {"<4294967295.1893456000@mail.example.com>", "a much longer shared secret: forty-four bytes",
     "TCLIENT PQnxLc28cgXkTVZTIf2KJrKpgaRL3i0KEoqbDjxL5rCJZOgRMZkH6w=="},
    // Latin-1 bytes in the challenge and the secret.
    {"<7.1700000123@\xDCn\xEF"
     "code.example>",
     "s\xE9"
     "cr\xE8t",
     "TCLIENT tBGROuX29nHZKRBW2jU2A0SH0MMSFw0DS0cpeQdhW2scAkQCE5bFWw=="},
    // No secret at all: an empty pass phrase, single DES.
    {"<1.1@x>", "", "TCLIENT YzCCFup/gbXKU7QYCaWGwWUdcAAdduuZTS0RJAoHumBuNzBHpJmQLg=="},
};

TEST(ControlProtocol, LoginProofMatchesTheIndependentModel) {
  for (const auto& v : kProofVectors) {
    EXPECT_EQ(control::LoginLine(v.challenge, v.secret), v.line) << v.challenge;
    // Once with the cipher made for a new secret, once with the kept one.
    EXPECT_EQ(control::LoginLine(v.challenge, v.secret), v.line) << v.challenge;
  }
}

// The link's key, computed once with Python's hashlib.pbkdf2_hmac, never by the code under test:
// filters of one cluster link only while it holds.
TEST(ControlProtocol, LinkKeyMatchesTheIndependentModel) {
  const kel::sock::PresharedKey key = control::LinkKey("cluster-secret");
  EXPECT_EQ(key.identity, "tarnquill cluster link");
  std::string hex;
  for (const unsigned char byte : key.key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  EXPECT_EQ(hex, "af0986e6dc578c309da5b82f7e1029f80302b699b20159fd4dd6ac2dfc9730df");
  EXPECT_EQ(control::LinkKey("cluster-secret").key, key.key);  // the kept one
  EXPECT_NE(control::LinkKey("cluster-secret ").key, key.key);
}

// Peer texts in the log: line ends stay line ends (each gets the log's prefix), other control
// bytes are shown, long lines and texts are cut and marked; a controller's log block has the
// request placeholder on every line.
TEST(ControlProtocol, PeerTextIsEscapedAndCapped) {
  struct Case {
    std::string text;
    std::string log;       // LogSafeText
    std::string one_line;  // OneLineSafeText
    std::string block;     // PeerLogBlock
  };
  const std::string cut = control::kCutMark;
  const std::string long_line(control::kMaxPeerLogLine + 10, 'a');
  const std::string kept(control::kMaxPeerLogLine, 'a');
  const Case cases[] = {
      {"", "", "", ""},
      {"plain\ttext", "plain\ttext", "plain\ttext", "%i plain\ttext"},
      {"2 DISCARD", "2 DISCARD", "2 DISCARD", "%i 2 DISCARD"},
      {"%i Score\n2 DISCARD\r3 OK", "%i Score\n2 DISCARD\n3 OK", "%i Score\\x0A2 DISCARD\\x0D3 OK",
       "%i Score\n%i 2 DISCARD\n%i 3 OK"},
      {std::string("a\0b\x1b[2Jc\x7f", 9), "a\\x00b\\x1B[2Jc\\x7F", "a\\x00b\\x1B[2Jc\\x7F",
       "%i a\\x00b\\x1B[2Jc\\x7F"},
      {long_line, kept + cut, kept + cut, "%i " + kept + cut},
      // Cut before a UTF-8 sequence, never inside it.
      {std::string(control::kMaxPeerLogLine - 1, 'a') + "\xC3\xA9",
       std::string(control::kMaxPeerLogLine - 1, 'a') + cut,
       std::string(control::kMaxPeerLogLine - 1, 'a') + cut,
       "%i " + std::string(control::kMaxPeerLogLine - 1, 'a') + cut},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control::LogSafeText(c.text), c.log) << c.text;
    EXPECT_EQ(control::OneLineSafeText(c.text), c.one_line) << c.text;
    EXPECT_EQ(control::PeerLogBlock(c.text), c.block) << c.text;
  }
  // Lines beyond the bound are dropped, the last kept one marked.
  std::string many;
  for (std::size_t i = 0; i < control::kMaxPeerLogLines + 5; ++i) many += "x\n";
  const std::string block = control::PeerLogBlock(many);
  EXPECT_EQ(static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')),
            control::kMaxPeerLogLines - 1);
  EXPECT_TRUE(block.ends_with("%i x" + cut)) << block.substr(block.size() - 20);
}

TEST(ControlProtocol, GreetingCarriesTheChallenge) {
  const std::string challenge = control::MakeChallenge(1, 1700000000, "controller.example");
  EXPECT_EQ(challenge, "<1.1700000000@controller.example>");
  EXPECT_EQ(control::GreetingLine(challenge),
            "200 Tarnquill Control Server ready <1.1700000000@controller.example>");

  struct Case {
    const char* greeting;
    const char* challenge;
  };
  const Case cases[] = {
      {"200 Tarnquill Control Server ready <1.2@x>", "<1.2@x>"},
      {"junk > 200 ready <7.8@y> tail >", "<7.8@y>"},  // a ">" before the "<" is ignored
      {"<a> and <b>", "<a>"},
      {"<<a>>", "<<a>"},
      {"only > then <", ""},
      {"<unclosed", ""},
      {"no brackets", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(control::FindChallenge(c.greeting), c.challenge);
}

TEST(ControlProtocol, AnswersLoginLines) {
  const std::string expected = control::LoginLine(control::MakeChallenge(3, 5, "d"), "secret");
  std::string other_case = kel::ToLowerCopy(expected);
  ASSERT_NE(other_case, expected);
  using A = control::LoginAnswer;
  struct Case {
    std::string line;
    A::Outcome outcome;
    const char* reply;
  };
  const Case cases[] = {
      {"QUIT", A::kClose, "200 Tarnquill Control connection closed"},
      {"quitting", A::kClose, "200 Tarnquill Control connection closed"},
      {expected, A::kProceed, "200 login OK, proceed"},
      {other_case, A::kProceed, "200 login OK, proceed"},
      {expected + "x", A::kRefused, "515 shared secret error"},
      {"TCLIENT ", A::kRefused, "515 shared secret error"},
      {"TCLIENT", A::kStay, "500 Invalid command"},
      {"ZLIB", A::kStay, "500 compression is no longer available"},
      {"zlib", A::kStay, "500 compression is no longer available"},
      {"ZLIBX", A::kStay, "500 Invalid command"},
      {"helpme", A::kStay, "200 Valid commands: USER, APOP, QUIT, HELP"},
      {"USER filter", A::kStay, "500 Invalid command"},
      {"", A::kStay, "500 Invalid command"},
  };
  for (const auto& c : cases) {
    const A answer = control::AnswerLoginLine(c.line, expected);
    EXPECT_EQ(answer.outcome, c.outcome) << c.line;
    EXPECT_EQ(answer.reply, c.reply) << c.line;
  }
}

TEST(ControlProtocol, ChecksCommandLines) {
  struct Case {
    const char* line;
    std::set<std::uint8_t> counts;
    const char* reply;
    std::size_t parameters;
  };
  const Case cases[] = {
      {"ServerName", {0}, "", 0},
      {"ServerName ()", {0}, "", 0},
      {"GetSettings", {2}, "500 Syntax Error: Parameter Required", 0},
      {"GetSettings   ", {2}, "500 Syntax Error: Parameter Required", 0},
      {"GetSettings ()", {2}, "500 Syntax Error: Wrong number of parameters (2 required)", 0},
      {"GetSettings   (0,\"12\")", {2}, "", 2},
      {"RouteAccount \"a@b\"", {1}, "500 Syntax Error: Wrong number of parameters (1 required)", 0},
      {"RouteAccount (\"a@b\")", {1}, "", 1},
      {"StatisticsMessageComplete (1,2,3)",
       {4, 5},
       "500 Syntax Error: Wrong number of parameters (4 or 5 required)",
       0},
      {"GetScore (", {6}, "500 Syntax Error In Parameter", 0},
      // More values than the command takes: refused before they are built.
      {"GetScore ((),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),"
       "(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),(),"
       "(),(),(),(),(),(),(),(),())",
       {6},
       "500 Syntax Error: Parameter Too Large",
       0},
  };
  for (const auto& c : cases) {
    std::vector<cgp::DataSet> parameters;
    EXPECT_EQ(control::CheckParameters(control::SplitCommandLine(c.line), c.counts, parameters, 64),
              c.reply)
        << c.line;
    EXPECT_EQ(parameters.size(), c.parameters) << c.line;
  }

  const control::CommandRequest request = control::SplitCommandLine("GetSettings   (1, 2) ");
  EXPECT_EQ(request.word, "GetSettings");
  EXPECT_EQ(request.parameters, "(1, 2) ");
  EXPECT_EQ(control::SplitCommandLine("   ").word, "");  // a line of blanks has no word
}

TEST(ControlProtocol, SessionCommandsAndHelp) {
  using S = control::SessionCommand;
  EXPECT_EQ(control::FindSessionCommand("quit"), S::kQuit);
  EXPECT_EQ(control::FindSessionCommand("QUITTING"), S::kNone);  // only the whole word
  EXPECT_EQ(control::FindSessionCommand("Help"), S::kHelp);
  EXPECT_EQ(control::FindSessionCommand("NOOP"), S::kNoop);
  EXPECT_EQ(control::FindSessionCommand("zlib"), S::kZlib);
  EXPECT_EQ(control::FindSessionCommand(""), S::kNone);

  const std::set<std::string> names = {"addtowhiteblacklist",
                                       "corpusupdatevalues",
                                       "exchangedomains",
                                       "getmessageinfo",
                                       "getscore",
                                       "getsettings",
                                       "routeaccount",
                                       "servername",
                                       "statisticsmessagecomplete",
                                       "statisticsocrcomplete",
                                       "statisticsregexfound",
                                       "statisticsreportmail",
                                       "statisticsreportoutbound"};
  EXPECT_EQ(control::CommandHelpReply(names),
            "200 Valid commands: QUIT, NOOP, HELP, ADDTOWHITEBLACKLIST, CORPUSUPDATEVALUES, "
            "EXCHANGEDOMAINS, GETMESSAGEINFO, GETSCORE, GETSETTINGS, ROUTEACCOUNT, SERVERNAME, "
            "STATISTICSMESSAGECOMPLETE, STATISTICSOCRCOMPLETE, STATISTICSREGEXFOUND, "
            "STATISTICSREPORTMAIL, STATISTICSREPORTOUTBOUND");
}

}  // namespace
