// Hand-written longest-match scanner for the data syntax and the router table. Patterns are
// tried at the current byte; the longest match wins and on a tie the earlier pattern does.
#include "cgp/cgparser_scanner.h"

#include <cstdio>
#include <string_view>

#include "cgp/cgparser_grammar.h"
#include "kel/log.h"
#include "kel/path.h"

namespace cgparser {
namespace {

// Size of each fread in BeginFile; it bounds only the stack buffer, since every chunk is appended
// to the same input string until end of file.
constexpr std::size_t kReadChunk = 16384;

// One scanner state shared by the whole process: Begin*, Lex, Text and Teardown all work on this
// object, so a run from Begin* to Teardown must not overlap another (ScanText and the parse entry
// points hold ParserMutex for it). pos is the byte offset of the next token; line and column move
// with every byte consumed; text holds the text of the last text token.
struct ScannerState {
  std::string input;
  std::size_t pos = 0;
  std::string source;
  bool from_file = false;
  int line = 0;
  int column = 0;
  std::string text;
  bool text_token = false;  // the last token carried a text
  int mode = MODE_INITIAL;
  // Modes saved by PushMode; nothing here pops them, and ResetModes and Teardown empty the stack.
  std::vector<int> modes;
  bool pending_newline = false;  // router mode: the END-time NEWLINE was already given
};

// A function-local static, built on first use and kept for the life of the process.
ScannerState& State() {
  static ScannerState state;
  return state;
}

// Teardown leaves this untouched, so the place of a failed parse can still be read after RunParser
// has torn the scanner down; only BeginString and BeginFile reset it.
ErrorPlace& LastErrorPlace() {
  static ErrorPlace place;
  return place;
}

// ASCII only: bytes from 0x80 up are never letters here and reach words only through MultiByte.
bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// ASCII-only lowering; adding 32 maps 'A' (65) to 'a' (97), and every other byte is returned
// unchanged.
char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
}

// Length of a two- or three-byte sequence at i (lead C2-DF or E0-EE, then bytes 80-FF), else 0.
std::size_t MultiByte(const std::string& s, std::size_t i) {
  // Reads byte k as unsigned so the range tests below compare 0x80..0xFF correctly on platforms
  // where char is signed.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i >= s.size()) return 0;
  unsigned char c = at(i);
  // Example: a lead byte 0xC3 followed by 0xA9 gives 2; the same lead at the last byte of the
  // input gives 0, as does a four-byte lead such as 0xF0.
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && at(i + 1) >= 0x80) return 2;
  if (c >= 0xE0 && c <= 0xEE && i + 2 < s.size() && at(i + 1) >= 0x80 && at(i + 2) >= 0x80)
    return 3;
  return 0;
}

// Does the text at i start with `word`, letters in either case?
bool HasWordAt(const std::string& s, std::size_t i, std::string_view word) {
  // Callers pass i no greater than s.size(), so the subtraction cannot wrap, and this test keeps
  // the loop below inside the string.
  if (word.size() > s.size() - i) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (Lower(static_cast<unsigned char>(s[i + k])) != Lower(static_cast<unsigned char>(word[k])))
      return false;
  }
  return true;
}

// --- data mode patterns: each returns the match length at i, 0 for none --------------------

bool IsEscapeLetter(unsigned char c) {
  // The escape letters after a backslash: quote, '0', backslash, and e, n, r, t in either case.
  char l = Lower(c);
  return c == '"' || c == '0' || c == '\\' || l == 'e' || l == 'n' || l == 'r' || l == 't';
}

// A decimal digit, or the letter d that the server's own patterns stand in for one.
bool IsDecimalSlot(unsigned char c) { return IsDigit(c) || Lower(c) == 'd'; }

// Returns the length with both quotes, or 0 for a string with no closing quote or with a backslash
// followed by anything but an escape letter or three decimal slots. A line feed does not end it,
// so a quoted string may span lines. Example: the seven bytes "x\123" give k 1, then 2 at the
// backslash, then 6 after the three digits, and the quote there returns 7.
std::size_t MatchQuoted(const std::string& s, std::size_t i) {
  std::size_t k = i + 1;
  while (k < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c == '"') return k + 1 - i;
    if (c == '\\') {
      // Escape letters are tried first, so in "\012" the '0' forms a two-byte escape and "12" is
      // then read as plain bytes.
      if (k + 1 < s.size() && IsEscapeLetter(static_cast<unsigned char>(s[k + 1]))) {
        k += 2;
      } else if (k + 3 < s.size() && IsDecimalSlot(static_cast<unsigned char>(s[k + 1])) &&
                 IsDecimalSlot(static_cast<unsigned char>(s[k + 2])) &&
                 IsDecimalSlot(static_cast<unsigned char>(s[k + 3]))) {
        k += 4;
      } else {
        // A bad escape refuses the whole string; LexData then gives the opening quote alone as
        // BADCHAR.
        return 0;
      }
      continue;
    }
    ++k;
  }
  return 0;
}

// "#T" and anything up to a line feed, double quote or ";".
std::size_t MatchDate(const std::string& s, std::size_t i) {
  // "#T" matches in either case; the match may be just those two bytes when a stop byte follows at
  // once.
  if (!HasWordAt(s, i, "#T")) return 0;
  std::size_t k = i + 2;
  while (k < s.size() && s[k] != '\n' && s[k] != '"' && s[k] != ';') ++k;
  return k - i;
}

// "#(" ... ")".
std::size_t MatchParenWord(const std::string& s, std::size_t i) {
  // Without a ')' before a line feed, quote or ';' there is no match, and LexData goes on to the
  // other '#' forms.
  if (!HasWordAt(s, i, "#(")) return 0;
  std::size_t k = i + 2;
  while (k < s.size() && s[k] != '\n' && s[k] != '"' && s[k] != ')' && s[k] != ';') ++k;
  if (k < s.size() && s[k] == ')') return k + 1 - i;
  return 0;
}

// "#I[" address "]" with an optional ":" port.
std::size_t MatchIPWord(const std::string& s, std::size_t i) {
  if (!HasWordAt(s, i, "#I[")) return 0;
  std::size_t k = i + 3;
  std::size_t start = k;
  while (k < s.size() &&
         (s[k] == '.' || s[k] == ':' || IsDecimalSlot(static_cast<unsigned char>(s[k]))))
    ++k;
  // An empty address, or one not closed by ']', is no match.
  if (k == start || k >= s.size() || s[k] != ']') return 0;
  ++k;
  std::size_t end = k;
  if (k < s.size() && s[k] == ':') {
    std::size_t p = k + 1;
    while (p < s.size() && IsDecimalSlot(static_cast<unsigned char>(s[p]))) ++p;
    if (p > k + 1) end = p;
  }
  return end - i;
}

std::size_t MatchNumberWord(const std::string& s, std::size_t i) {
  // Example: "#-12" gives 4 and LexData keeps "-12" as the text; "#-" alone gives 0.
  if (s[i] != '#') return 0;
  std::size_t k = i + 1;
  if (k < s.size() && s[k] == '-') ++k;
  std::size_t digits = k;
  while (k < s.size() && IsDigit(static_cast<unsigned char>(s[k]))) ++k;
  return k > digits ? k - i : 0;
}

std::size_t MatchDataBlock(const std::string& s, std::size_t i) {
  // Only Base64 letters, '+', '/', '=', line feeds and multi-byte sequences may sit between the
  // brackets; a blank or any other byte ends the scan, and unless that byte is ']' there is no
  // match. LexData passes the text without the brackets to DecodeDataBlock.
  if (s[i] != '[') return 0;
  std::size_t k = i + 1;
  while (k < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (IsLetter(c) || IsDigit(c) || c == '+' || c == '/' || c == '=' || c == '\n') {
      ++k;
    } else if (std::size_t m = MultiByte(s, k)) {
      k += m;
    } else {
      break;
    }
  }
  // "[]" is an empty block: the printer writes an empty data block that way, and refusing it
  // would make the whole file that holds one unreadable.
  if (k < s.size() && s[k] == ']') return k + 1 - i;
  return 0;
}

// May return 0 (for example at '!' or '*'); LexData then gives that byte as BADCHAR.
std::size_t MatchAtom(const std::string& s, std::size_t i) {
  std::size_t k = i;
  while (k < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (IsLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == '@' || c == '_') {
      ++k;
    } else if (std::size_t m = MultiByte(s, k)) {
      k += m;
    } else {
      break;
    }
  }
  return k - i;
}

// --- router mode patterns --------------------------------------------------------------------

std::size_t RouterWordChar(const std::string& s, std::size_t k) {
  // Returns how many bytes the next word character takes: 1 for the listed ASCII bytes, 2 for the
  // pair "\*", the MultiByte length otherwise, and 0 to end the word. A backslash not followed by
  // '*' ends the word.
  unsigned char c = static_cast<unsigned char>(s[k]);
  if (IsLetter(c) || IsDigit(c)) return 1;
  switch (c) {
    case '#':
    case '%':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case '@':
    case '[':
    case ']':
    case '_':
    case '{':
    case '}':
      return 1;
    case '\\':
      return (k + 1 < s.size() && s[k + 1] == '*') ? 2 : 0;
    default:
      return MultiByte(s, k);
  }
}

std::size_t MatchRouterWord(const std::string& s, std::size_t i) {
  std::size_t k = i;
  while (k < s.size()) {
    std::size_t m = RouterWordChar(s, k);
    if (!m) break;
    k += m;
  }
  return k - i;
}

// One or more groups of letters (or multi-byte sequences), each followed by ":".
std::size_t MatchRecordKind(const std::string& s, std::size_t i) {
  // end holds the length up to the last ':' taken, so a trailing group without its colon is left
  // out. Example: "Mail:" gives 5, "a:b:" gives 4 and "a:b" gives 2; digits end a group, so "a1:"
  // gives 0.
  std::size_t k = i, end = 0;
  for (;;) {
    std::size_t start = k;
    while (k < s.size()) {
      if (IsLetter(static_cast<unsigned char>(s[k]))) {
        ++k;
      } else if (std::size_t m = MultiByte(s, k)) {
        k += m;
      } else {
        break;
      }
    }
    if (k == start || k >= s.size() || s[k] != ':') break;
    ++k;
    end = k;
  }
  return end ? end - i : 0;
}

// Needs a non-empty quoted part on one line, then at once a router word; the length covers both,
// so a quoted part standing alone gives 0.
std::size_t MatchQuotedWord(const std::string& s, std::size_t i) {
  if (s[i] != '"') return 0;
  std::size_t k = i + 1;
  while (k < s.size() && s[k] != '\n' && s[k] != '"') ++k;
  if (k == i + 1 || k >= s.size() || s[k] != '"') return 0;
  ++k;
  std::size_t word = MatchRouterWord(s, k);
  return word ? k + word - i : 0;
}

// --- page template patterns ------------------------------------------------------------------

struct Keyword {
  std::string_view text;
  int token;
};

// MatchKeyword takes the longest opener at the position, so "%%DATETIME(" and "%%DATETIME:" each
// win only where their last byte matches; order in the table decides only between openers of equal
// length.
const Keyword kSubstitutionOpeners[] = {
    {"%%HTML:", S_HTML},
    {"%%HTMLUTF8:", S_HTMLUTF8},
    {"%%URL:", S_URL},
    {"%%MAILBOXRAWNAME:", S_MAILBOXRAWNAME},
    {"%%MAILBOXNAME:", S_MAILBOXNAME},
    {"%%MAILBOXLASTNAME:", S_MAILBOXLASTNAME},
    {"%%URLMAILBOXPARENT:", S_URLMAILBOXPARENT},
    {"%%JAVASCRIPT:", S_JAVASCRIPT},
    {"%%SIZE:", S_SIZE},
    {"%%ROUNDSIZE:", S_ROUNDSIZE},
    {"%%TIME:", S_TIME},
    {"%%DATETIMESHORT:", S_DATETIMESHORT},
    {"%%DATETIME:", S_DATETIME},
    {"%%DATETIME(", S_DATETIME_ARGS},
    {"%%LOCALDATETIMESHORT:", S_LOCALDATETIMESHORT},
    {"%%LOCALDATETIME:", S_LOCALDATETIME},
    {"%%LOCALDATETIME(", S_LOCALDATETIME_ARGS},
    {"%%LOCALDATE:", S_LOCALDATE},
    {"%%DATEWEEK:", S_DATEWEEK},
    {"%%DATE:", S_DATE},
    {"%%HTMLTRUNCATED(", S_HTMLTRUNCATED},
    {"%%HTMLSUBST(", S_HTMLSUBST},
    {"%%HTMLSUBSTMAILBOX(", S_HTMLSUBSTMAILBOX},
    {"%%HTMLSUBSTROUNDSIZE(", S_HTMLSUBSTROUNDSIZE},
    {"%%INDEX1:", S_INDEX1},
    {"%%INDEX:", S_INDEX},
};

// "<!--%%FORALL" and "<!--%%FOREACH" give the same token, so the directive rules see no difference
// between them.
const Keyword kDirectiveOpeners[] = {
    {"<!--%%IF", D_IF},
    {"<!--%%ELSE", D_ELSE},
    {"<!--%%ELIF", D_ELIF},
    {"<!--%%ENDIF", D_ENDIF},
    {"<!--%%FORALL", D_FORALL},
    {"<!--%%FOREACH", D_FORALL},
    {"<!--%%EMPTYFOR", D_EMPTYFOR},
    {"<!--%%ENDFOR", D_ENDFOR},
    {"<!--%%NUMERICMENU", D_NUMERICMENU},
    {"<!--%%TIMEMENU", D_TIMEMENU},
    {"<!--%%SIZEMENU", D_SIZEMENU},
    {"<!--%%ENUMMENU", D_ENUMMENU},
    {"<!--%%BOOLMENU", D_BOOLMENU},
    {"<!--%%MAILBOXMENU", D_MAILBOXMENU},
    {"<!--%%DAYTIMEMENU", D_DAYTIMEMENU},
    {"<!--%%CALENDARTIMEMENU", D_CALENDARTIMEMENU},
    {"<!--%%LOCALCALENDARTIMEMENU", D_LOCALCALENDARTIMEMENU},
    {"<!--%%STRINGMENU", D_STRINGMENU},
};

// Function words, then the plain keywords; all win over a name of the same length.
const Keyword kExpressionWords[] = {
    {"INCLUDEARG(", F_INCLUDEARG},
    {"SESSION(", F_SESSION},
    {"SETTINGS(", F_SETTINGS},
    {"ACCOUNTSETTINGS(", F_ACCOUNTSETTINGS},
    {"EXISTS(", F_EXISTS},
    {"DOESNOTEXIST(", F_DOESNOTEXIST},
    {"NOT(", F_NOT},
    {"EQUALS(", F_EQUALS},
    {"EQUALSNOCASE(", F_EQUALSNOCASE},
    {"ISINDEX(", F_ISINDEX},
    {"ISFIRST(", F_ISFIRST},
    {"ISEVEN(", F_ISEVEN},
    {"CHECKED(", F_CHECKED},
    {"HASPARENTMAILBOX(", F_HASPARENTMAILBOX},
    {"ISSTRING(", F_ISSTRING},
    {"ISARRAY(", F_ISARRAY},
    {"ISDICTIONARY(", F_ISDICTIONARY},
    {"ISDATE(", F_ISDATE},
    {"ISDATA(", F_ISDATA},
    {"NULL(", F_NULL},
    {"EMPTYSTRING(", F_EMPTYSTRING},
    {"EMPTYARRAY(", F_EMPTYARRAY},
    {"EMPTYDICTIONARY(", F_EMPTYDICTIONARY},
    {"STRING(", F_STRING},
    {"DICTIONARY(", F_DICTIONARY},
    {"ARRAY(", F_ARRAY},
    {"TRANSLATE(", F_TRANSLATE},
    {"CONTAINS(", F_CONTAINS},
    {"RANDOMELEMENT(", F_RANDOMELEMENT},
    {"MONTHNAMES(", F_MONTHNAMES},
    {"WEEKDAYS(", F_WEEKDAYS},
    {"KNOWNCHARSETS(", F_KNOWNCHARSETS},
    {"KNOWNTIMEZONES(", F_KNOWNTIMEZONES},
    {"AND", AND},
    {"USING", USING},
    {"IN", IN},
};

// Tried only in directive mode, where LexPageExpression weighs them against the expression words.
const Keyword kDirectiveWords[] = {
    {"DEFAULT", DEFAULT},
    {"DISPLAY", DISPLAY},
    {"PERIOD", PERIOD},
    {"NOINBOX", NOINBOX},
};

// How many leading bytes every keyword of the table shares (letters in either case).
template <std::size_t N>
std::size_t SharedPrefix(const Keyword (&table)[N]) {
  // Starts from the first keyword's whole length and shrinks it against each entry. Example: the
  // substitution openers share "%%" (2), the directive openers "<!--%%" (6), and the directive
  // words share nothing (0) since "NOINBOX" starts with a different letter.
  std::size_t shared = table[0].text.size();
  for (const Keyword& k : table) {
    std::size_t n = 0;
    while (n < shared && n < k.text.size() &&
           Lower(static_cast<unsigned char>(k.text[n])) ==
               Lower(static_cast<unsigned char>(table[0].text[n])))
      ++n;
    shared = n;
  }
  return shared;
}

// The longest keyword of the table at i (the first of equal length); 0 when none. The bytes all
// keywords share are compared once, and a keyword is given up at its first differing byte, so
// that most text costs a byte or two of comparison rather than a walk of every keyword.
template <const auto& table>
std::size_t MatchKeyword(const std::string& s, std::size_t i, int& token) {
  // A static per table, so the shared prefix is worked out on the first call for that table only.
  static const std::size_t shared = SharedPrefix(table);
  if (!HasWordAt(s, i, table[0].text.substr(0, shared))) return 0;
  const std::size_t left = s.size() - i;
  std::size_t best = 0;
  for (const Keyword& k : table) {
    const std::size_t length = k.text.size();
    // Only a strictly longer keyword replaces the best, so the first of equal length wins; the
    // length > left test keeps every compare inside the input.
    if (length <= best || length > left) continue;
    std::size_t n = shared;
    while (n < length && Lower(static_cast<unsigned char>(s[i + n])) ==
                             Lower(static_cast<unsigned char>(k.text[n])))
      ++n;
    if (n == length) {
      best = length;
      token = k.token;
    }
  }
  return best;
}

// Stops before '%', '<' or a line feed; a '\r' stays inside the run.
std::size_t MatchTextRun(const std::string& s, std::size_t i) {
  std::size_t k = i;
  while (k < s.size() && s[k] != '%' && s[k] != '<' && s[k] != '\n') ++k;
  return k - i;
}

// Pieces that begin like an opener but are not one: "%x", "<x", "<!x", "<!-x", "<!--x",
// "<!--%x", given back as text.
std::size_t MatchOpenerLookalike(const std::string& s, std::size_t i) {
  // at gives '\0' past the end and more is false at the end or at a line feed, so a lookalike
  // never spans a line. Example: "<x" gives 2 and "<!-x" gives 4; "%%", "<" at the very end and a
  // full "<!--%%" give 0, and LexPageText then yields BADCHAR.
  auto at = [&](std::size_t k) { return i + k < s.size() ? s[i + k] : '\0'; };
  auto more = [&](std::size_t k) { return i + k < s.size() && s[i + k] != '\n'; };
  if (s[i] == '%') return (more(1) && at(1) != '%') ? 2 : 0;
  if (s[i] != '<') return 0;
  if (i + 1 >= s.size()) return 0;
  if (at(1) != '!') return 2;
  if (!more(2)) return 0;
  if (at(2) != '-') return 3;
  if (!more(3)) return 0;
  if (at(3) != '-') return 4;
  if (!more(4)) return 0;
  if (at(4) != '%') return 5;
  if (!more(5)) return 0;
  if (at(5) != '%') return 6;
  return 0;
}

// A letter or '_' followed by letters, digits and '_'.
std::size_t MatchName(const std::string& s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (!IsLetter(c) && c != '_') return 0;
  std::size_t k = i + 1;
  while (k < s.size() && (IsLetter(static_cast<unsigned char>(s[k])) ||
                          IsDigit(static_cast<unsigned char>(s[k])) || s[k] == '_'))
    ++k;
  return k - i;
}

// --- token helpers ----------------------------------------------------------------------------

int Take(ScannerState& st, std::size_t length, int token) {
  // The last text is left in place: a token without text keeps Text() showing the previous text
  // token, which ReportError then quotes as "near".
  st.pos += length;
  st.column += static_cast<int>(length);
  st.text_token = false;
  return token;
}

// text_off and text_len pick the token text out of the match, so delimiters can be dropped: a
// quoted string passes 1 and n - 2 to leave out both quotes.
int TakeText(ScannerState& st, std::size_t start, std::size_t length, std::size_t text_off,
             std::size_t text_len, int token) {
  st.text.assign(st.input, start + text_off, text_len);
  st.pos += length;
  st.column += static_cast<int>(length);
  st.text_token = true;
  return token;
}

// A byte-order mark is skipped only as the very first thing of the input.
bool SkipLeadingMark(ScannerState& st) {
  // Lex calls this before every token; once the mark is skipped pos is 3, so the test cannot match
  // again.
  if (st.line == 0 && st.column == 0 && st.pos == 0 && st.input.size() >= 3 &&
      static_cast<unsigned char>(st.input[0]) == 0xEF &&
      static_cast<unsigned char>(st.input[1]) == 0xBB &&
      static_cast<unsigned char>(st.input[2]) == 0xBF) {
    // In page text a mark directly followed by text is part of that text run.
    if (st.mode == MODE_PAGE_TEXT && MatchTextRun(st.input, 0) > 3) return false;
    // Column starts at 3 so later columns still count the mark's bytes.
    st.pos = 3;
    st.column = 3;
    return true;
  }
  return false;
}

// Steps over one blank, tab or line end (which starts a new line); false for any other byte.
bool SkipBlank(ScannerState& st, unsigned char c) {
  // A line feed or carriage return starts a new line at column 0.
  if (c == '\n' || c == '\r') {
    ++st.pos;
    ++st.line;
    st.column = 0;
    return true;
  }
  if (c == ' ' || c == '\t') {
    ++st.pos;
    ++st.column;
    return true;
  }
  return false;
}

// Loops only to skip blanks; every other path returns a token, and a byte that no pattern takes
// comes back as a one-byte BADCHAR.
int LexData(ScannerState& st) {
  const std::string& s = st.input;
  for (;;) {
    if (st.pos >= s.size()) return END;
    std::size_t i = st.pos;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (SkipBlank(st, c)) continue;
    if (c == '"') {
      // The escapes stay in the text; NewString unescapes it when it builds the node.
      if (std::size_t n = MatchQuoted(s, i)) return TakeText(st, i, n, 1, n - 2, STRING);
    } else if (c == '#') {
      // The '#' forms start differently after the first byte, so at most one can match,
      // except the number form which no other shares.
      std::size_t n = MatchDate(s, i);
      if (!n) n = MatchParenWord(s, i);
      if (!n) n = MatchIPWord(s, i);
      if (!n && HasWordAt(s, i, "#NULL#")) n = 6;
      // These forms keep the '#' in the text, unlike the number form below.
      if (n) return TakeText(st, i, n, 0, n, WORD);
      if ((n = MatchNumberWord(s, i))) return TakeText(st, i, n, 1, n - 1, WORD);
    } else if (c == '[') {
      if (std::size_t n = MatchDataBlock(s, i)) return TakeText(st, i, n, 1, n - 2, DATABLOCK);
    } else {
      switch (c) {
        case '(':
          return Take(st, 1, LPAREN);
        case ')':
          return Take(st, 1, RPAREN);
        case '{':
          return Take(st, 1, LBRACE);
        case '}':
          return Take(st, 1, RBRACE);
        case ';':
          return Take(st, 1, SEMICOLON);
        case ',':
          return Take(st, 1, COMMA);
        case '=':
          return Take(st, 1, EQUALS);
        default:
          break;
      }
      if (std::size_t n = MatchAtom(s, i)) return TakeText(st, i, n, 0, n, WORD);
    }
    // The byte is kept as text so that ReportError can show it as "near".
    return TakeText(st, i, 1, 0, 1, BADCHAR);
  }
}

// Unlike data mode, a line end is a token here (NEWLINE) and ';' starts a comment that runs to the
// end of the line.
int LexRouter(ScannerState& st) {
  const std::string& s = st.input;
  for (;;) {
    if (st.pos >= s.size()) return END;
    std::size_t i = st.pos;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r') {
      ++st.pos;
      ++st.line;
      st.column = 0;
      st.text_token = false;
      return NEWLINE;
    }
    if (c == ' ' || c == '\t') {
      SkipBlank(st, c);
      continue;
    }
    // The comment is consumed without a token; the line end after it is left for the next pass to
    // return as NEWLINE.
    if (c == ';') {
      std::size_t k = i;
      while (k < s.size() && s[k] != '\n' && s[k] != '\r') ++k;
      st.column += static_cast<int>(k - i);
      st.pos = k;
      continue;
    }
    if (c == '=') return Take(st, 1, EQUALS);
    if (c == '<') return Take(st, 1, LESS);
    if (c == '>') return Take(st, 1, GREATER);
    // A record kind is tried only at the start of the input or right after a line feed.
    bool line_start = (i == 0) || s[i - 1] == '\n';
    std::size_t kind = line_start ? MatchRecordKind(s, i) : 0;
    std::size_t quoted = MatchQuotedWord(s, i);
    std::size_t word = MatchRouterWord(s, i);
    // The longest match wins and ties go to the record kind, then to the quoted word. Example:
    // "Mail:x" at a line start gives kind 5 against word 4 (':' is no word byte), so RECORDKIND.
    if (kind && kind >= quoted && kind >= word) return Take(st, kind, RECORDKIND);
    if (quoted && quoted >= word) return TakeText(st, i, quoted, 0, quoted, QUOTEDWORD);
    if (word) return TakeText(st, i, word, 0, word, ROUTERWORD);
    return Take(st, 1, BADCHAR);
  }
}

// No loop: blanks are part of the text here, so every call returns one token.
int LexPageText(ScannerState& st) {
  const std::string& s = st.input;
  if (st.pos >= s.size()) return END;
  std::size_t i = st.pos;
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t run = MatchTextRun(s, i);
  // A line feed is a one-byte TEXT token of its own; a '\r' is one too when the byte after it
  // could not continue the run. Both start a new line for the error place.
  if (c == '\n' || (c == '\r' && run == 1)) {
    TakeText(st, i, 1, 0, 1, TEXT);
    ++st.line;
    st.column = 0;
    return TEXT;
  }
  if (run) return TakeText(st, i, run, 0, run, TEXT);
  int token = BADCHAR;
  std::size_t opener = 0;
  // A substitution opener, or a bare "%%", switches to substitution mode, so the next Lex call
  // reads an expression.
  if (c == '%') {
    opener = MatchKeyword<kSubstitutionOpeners>(s, i, token);
    if (!opener && HasWordAt(s, i, "%%")) {
      opener = 2;
      token = SUBSTSTART;
    }
    if (opener) st.mode = MODE_PAGE_SUBST;
  } else if (HasWordAt(s, i, "<!--%%INCLUDE ")) {
    // The 14 bytes include the blank after INCLUDE.
    opener = 14;
    token = INCLUDE;
    st.mode = MODE_PAGE_INCLUDE;
  } else if ((opener = MatchKeyword<kDirectiveOpeners>(s, i, token))) {
    st.mode = MODE_PAGE_DIRECTIVE;
  }
  if (opener) return Take(st, opener, token);
  // Stray '%' and '<' forms come back as text rather than failing the template.
  if (std::size_t piece = MatchOpenerLookalike(s, i)) return TakeText(st, i, piece, 0, piece, TEXT);
  return Take(st, 1, BADCHAR);
}

// Directive (4), substitution (5) and include (6) modes.
int LexPageExpression(ScannerState& st) {
  const std::string& s = st.input;
  for (;;) {
    if (st.pos >= s.size()) return END;
    std::size_t i = st.pos;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (SkipBlank(st, c)) continue;
    // Strings here have no escapes and end at the line end; an unclosed one gives its quote as
    // BADCHAR.
    if (c == '"') {
      std::size_t k = i + 1;
      while (k < s.size() && s[k] != '\n' && s[k] != '"') ++k;
      if (k < s.size() && s[k] == '"') return TakeText(st, i, k + 1 - i, 1, k - i - 1, STRING);
      return Take(st, 1, BADCHAR);
    }
    switch (c) {
      case '(':
        return Take(st, 1, LPAREN);
      case ')':
        return Take(st, 1, RPAREN);
      case '[':
        return Take(st, 1, LBRACKET);
      case ']':
        return Take(st, 1, RBRACKET);
      case ':':
        return Take(st, 1, COLON);
      case '|':
        return Take(st, 1, PIPE);
      case '&':
        return Take(st, 1, AMPERSAND);
      case '.':
        return Take(st, 1, DOT);
      case ',':
        return Take(st, 1, COMMA);
      default:
        break;
    }
    // The closing token returns the scanner to page text mode, the same way the opener left it.
    if ((st.mode == MODE_PAGE_DIRECTIVE || st.mode == MODE_PAGE_INCLUDE) &&
        HasWordAt(s, i, "-->")) {
      st.mode = MODE_PAGE_TEXT;
      return Take(st, 3, DIRECTIVEEND);
    }
    if (st.mode == MODE_PAGE_SUBST && HasWordAt(s, i, "%%")) {
      st.mode = MODE_PAGE_TEXT;
      return Take(st, 2, SUBSTEND);
    }
    // Digits are taken as NUMBER before names are tried; a name never starts with a digit.
    if (IsDigit(c)) {
      std::size_t k = i;
      while (k < s.size() && IsDigit(static_cast<unsigned char>(s[k]))) ++k;
      return TakeText(st, i, k - i, 0, k - i, NUMBER);
    }
    int token = BADCHAR;
    std::size_t word = MatchKeyword<kExpressionWords>(s, i, token);
    if (st.mode == MODE_PAGE_DIRECTIVE) {
      int directive_token = BADCHAR;
      std::size_t directive_word = MatchKeyword<kDirectiveWords>(s, i, directive_token);
      // A directive word replaces the expression match only when strictly longer.
      if (directive_word > word) {
        word = directive_word;
        token = directive_token;
      }
    }
    std::size_t name = MatchName(s, i);
    // A keyword wins over a name of equal length. Example: "and" matches AND in any case and
    // becomes the keyword, while "ANDX" gives name 4 against keyword 3 and becomes IDENT.
    if (word && word >= name) return Take(st, word, token);
    if (name) return TakeText(st, i, name, 0, name, IDENT);
    return Take(st, 1, BADCHAR);
  }
}

}  // namespace

// Copies the text and resets the position and error place but leaves the mode alone; callers set
// it with ResetModes and PushMode before the first Lex.
void BeginString(const std::string& text) {
  ScannerState& st = State();
  LastErrorPlace() = ErrorPlace();
  st.input = text;
  st.pos = 0;
  st.source = "string";
  st.from_file = false;
  st.line = 0;
  st.column = 0;
  st.text.clear();
  st.text_token = false;
  st.pending_newline = false;
}

// The state is reset before the file is opened, so a failed open or read leaves empty input;
// source and from_file are set only on success.
bool BeginFile(const std::string& path) {
  ScannerState& st = State();
  LastErrorPlace() = ErrorPlace();
  st.input.clear();
  st.pos = 0;
  st.line = 0;
  st.column = 0;
  st.text.clear();
  st.text_token = false;
  st.pending_newline = false;
  std::FILE* file = std::fopen(kel::ResolvePath(path).c_str(), "rb");
  if (!file) return false;
  // Read in chunks; a read error (a directory, an I/O failure) leaves no input at all.
  char chunk[kReadChunk];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) st.input.append(chunk, got);
  // fread returns 0 both at the end of the file and on an error; ferror tells the two apart.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    st.input.clear();
    return false;
  }
  st.source = path;
  st.from_file = true;
  return true;
}

void ResetModes() {
  ScannerState& st = State();
  st.modes.clear();
  st.mode = MODE_INITIAL;
}

// Saves the current mode on the stack before switching.
void PushMode(int mode) {
  ScannerState& st = State();
  st.modes.push_back(st.mode);
  st.mode = mode;
}

int CurrentMode() { return State().mode; }
bool InRouterMode() { return State().mode == MODE_ROUTER; }

// Dispatches on the mode; in a mode with no lexer, each byte comes back as BADCHAR until END.
int Lex() {
  ScannerState& st = State();
  SkipLeadingMark(st);
  int token;
  switch (st.mode) {
    case MODE_DATA:
      token = LexData(st);
      break;
    case MODE_ROUTER:
      token = LexRouter(st);
      break;
    case MODE_PAGE_TEXT:
      token = LexPageText(st);
      break;
    case MODE_PAGE_DIRECTIVE:
    case MODE_PAGE_SUBST:
    case MODE_PAGE_INCLUDE:
      token = LexPageExpression(st);
      break;
    default:
      token = st.pos < st.input.size() ? Take(st, 1, BADCHAR) : END;
      break;
  }
  // At END the text is cleared, so Text() is empty once the input is used up.
  if (token == END) {
    st.text.clear();
    st.text_token = false;
  }
  return token;
}

// In router mode one extra NEWLINE is given before the first END, so a last line without a line
// end closes like every other; pending_newline keeps it to once, and later calls return END.
int GrammarLex() {
  ScannerState& st = State();
  int token = Lex();
  if (token == END && InRouterMode() && !st.pending_newline) {
    st.pending_newline = true;
    return NEWLINE;
  }
  return token;
}

// The reference stays valid only until the next token or Teardown.
const std::string& Text() { return State().text; }
int Line() { return State().line; }
int Column() { return State().column; }
const std::string& SourceName() { return State().source; }

void Teardown() {
  ScannerState& st = State();
  // Swapping with an empty string frees the input's memory, which clear() would keep allocated.
  std::string().swap(st.input);
  st.pos = 0;
  st.source.clear();
  st.from_file = false;
  st.line = 0;
  st.column = 0;
  std::string().swap(st.text);
  st.text_token = false;
  st.modes.clear();
  st.mode = MODE_INITIAL;
  st.pending_newline = false;
}

// Records the error place for LastError in every case, but only a parse from a file writes a log
// line.
void ReportError(const char* message) {
  const ScannerState& st = State();
  // The log line counts lines from 0, as it always has; a person counts them from 1.
  LastErrorPlace() =
      ErrorPlace{message, st.text, st.line + 1, st.column, st.pos >= st.input.size()};
  if (!st.from_file) return;
  kel::outline() << "* while parsing \"" << st.source << "\" file: " << message << " : near \""
                 << st.text << "\" (" << st.line << ":" << st.column << ")";
}

const ErrorPlace& LastError() { return LastErrorPlace(); }

// Lists each token with its text, or an empty text for a token without one. It calls Lex, not
// GrammarLex, so router mode gets no extra NEWLINE at the end, while the mode changes the page
// lexers make between tokens still apply.
std::vector<std::pair<int, std::string>> ScanText(const std::string& text, int mode) {
  std::vector<std::pair<int, std::string>> tokens;
  kel::MutexLock lock(cgp::ParserMutex());
  BeginString(text);
  ResetModes();
  PushMode(mode);
  for (int token = Lex(); token != END; token = Lex()) {
    tokens.emplace_back(token, State().text_token ? State().text : std::string());
  }
  Teardown();
  return tokens;
}

}  // namespace cgparser
