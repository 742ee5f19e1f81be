// Scanner of the mail server's text syntaxes: turns bytes into tokens for the data grammar and
// the router-table rules. The state is process-wide (one scan at a time): the parse entry
// points hold cgp::ParserMutex for the whole scan. Bad input never fails here: a byte that no
// pattern covers comes back as BADCHAR, which every grammar refuses.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace cgparser {

// Token codes, shared with the grammar and the page-template builders.
enum Token : int {
  END = 0,
  WORD = 258,
  DATABLOCK = 259,
  LPAREN = 260,     // "("
  RPAREN = 261,     // ")"
  LBRACE = 262,     // "{"
  RBRACE = 263,     // "}"
  SEMICOLON = 264,  // ";"
  EQUALS = 265,     // "="
  LBRACKET = 267,   // "["
  RBRACKET = 268,   // "]"
  COLON = 269,      // ":"
  PIPE = 270,       // "|"
  AMPERSAND = 271,  // "&"
  DOT = 272,        // "."
  COMMA = 273,      // ","
  LESS = 274,       // "<"
  GREATER = 275,    // ">"
  QUOTEDWORD = 276,
  RECORDKIND = 277,
  ROUTERWORD = 278,
  NEWLINE = 279,
  DIRECTIVEEND = 282,
  SUBSTSTART = 283,
  SUBSTEND = 284,
  IDENT = 285,
  NUMBER = 286,
  TEXT = 287,
  STRING = 288,
  INCLUDE = 289,
  // Function words of the page expressions, each written with its "(".
  F_INCLUDEARG = 290,
  F_SESSION,
  F_SETTINGS,
  F_ACCOUNTSETTINGS,
  F_EXISTS,
  F_DOESNOTEXIST,
  F_NOT,
  F_EQUALS,
  F_EQUALSNOCASE,
  F_ISINDEX,
  F_ISFIRST,
  F_ISEVEN,
  F_CHECKED,
  F_HASPARENTMAILBOX,
  F_ISSTRING,
  F_ISARRAY,
  F_ISDICTIONARY,
  F_ISDATE,
  F_ISDATA,
  F_NULL,
  F_EMPTYSTRING,
  F_EMPTYARRAY,
  F_EMPTYDICTIONARY,
  F_STRING,
  F_DICTIONARY,
  F_ARRAY,
  F_TRANSLATE,
  F_CONTAINS,
  F_RANDOMELEMENT,
  F_MONTHNAMES,
  F_WEEKDAYS,
  F_KNOWNCHARSETS,
  F_KNOWNTIMEZONES = 322,
  MEMBER = 323,  // never scanned: the grammar's operation code for member access
  AND = 324,
  OR = 325,  // never scanned: the grammar's operation code for "|"
  IN = 326,
  USING = 327,
  DEFAULT = 328,
  DISPLAY,
  PERIOD,
  NOINBOX = 331,
  // Substitution openers ("%%HTML:" ...), each entering the substitution mode.
  S_HTML = 332,
  S_HTMLUTF8,
  S_URL,
  S_MAILBOXRAWNAME,
  S_MAILBOXNAME,
  S_MAILBOXLASTNAME,
  S_URLMAILBOXPARENT,
  S_JAVASCRIPT,
  S_SIZE,
  S_ROUNDSIZE,
  S_TIME,
  S_DATETIMESHORT,
  S_DATETIME,
  S_DATETIME_ARGS,
  S_LOCALDATETIMESHORT,
  S_LOCALDATETIME,
  S_LOCALDATETIME_ARGS,
  S_LOCALDATE,
  S_DATEWEEK,
  S_DATE,
  S_HTMLTRUNCATED,
  S_HTMLSUBST,
  S_HTMLSUBSTMAILBOX,
  S_HTMLSUBSTROUNDSIZE,
  S_INDEX1,
  S_INDEX = 357,
  // Directive openers ("<!--%%IF" ...), each entering the directive mode.
  D_IF = 358,
  D_ELSE,
  D_ELIF,
  D_ENDIF,
  D_FORALL,
  D_EMPTYFOR,
  D_ENDFOR,
  D_NUMERICMENU,
  D_TIMEMENU,
  D_SIZEMENU,
  D_ENUMMENU,
  D_BOOLMENU,
  D_MAILBOXMENU,
  D_DAYTIMEMENU,
  D_CALENDARTIMEMENU,
  D_LOCALCALENDARTIMEMENU,
  D_STRINGMENU = 374,
  BADCHAR = 375,
};

// Start conditions.
enum Mode : int {
  MODE_INITIAL = 0,
  MODE_DATA = 1,
  MODE_ROUTER = 2,
  MODE_PAGE_TEXT = 3,
  MODE_PAGE_DIRECTIVE = 4,
  MODE_PAGE_SUBST = 5,
  MODE_PAGE_INCLUDE = 6,
};

// Input. BeginString scans a copy of the text under the source name "string"; BeginFile reads
// the file (through the case-insensitive path layer) and returns false, leaving no input, when
// it cannot be opened or read. Both reset line, column and token text.
void BeginString(const std::string& text);
bool BeginFile(const std::string& path);

// Mode stack: ResetModes empties it and returns to the initial mode; PushMode saves the current
// mode and enters another.
void ResetModes();
void PushMode(int mode);
int CurrentMode();
bool InRouterMode();

// The next token code (END at the end of the input); its text, when it has one, is Text().
int Lex();
// Lex as the grammars see it: in router mode the end of the input first comes as one NEWLINE,
// so that a last line without a line end still completes its record.
int GrammarLex();

// Text of the most recent token that has one (empty after END).
const std::string& Text();
// Position after the most recent token: lines start at 0; the column counts the bytes since
// the last line end, the token's own bytes included.
int Line();
int Column();
// "string" for texts, the path for files, empty outside a scan.
const std::string& SourceName();

// Frees the input and clears all scanner state; run after every scan, successful or not.
void Teardown();

// Writes the parser's error line for a file scan ("* while parsing ..." with the current token
// text, line and column); writes nothing for a text scan. `message` is "syntax error" or
// "memory exhausted". Either way the place is kept for LastError.
void ReportError(const char* message);

// Where the last scan failed, as ReportError was told, for a person: the message, the text of
// the token it failed near, and the line and column counted from 1 (column 0 when the failure
// came at a line's start), and whether all of the input was read (a closing bracket missing).
// An empty message: the scan begun last reported no error.
struct ErrorPlace {
  std::string message;
  std::string near;
  int line = 0;
  int column = 0;
  bool at_end = false;
};
const ErrorPlace& LastError();

// Convenience for tools and tests: every token of a text scanned from the given start mode,
// with its text (empty for tokens without one), up to but not including END. Holds
// cgp::ParserMutex while it scans.
std::vector<std::pair<int, std::string>> ScanText(const std::string& text, int mode);

}  // namespace cgparser
