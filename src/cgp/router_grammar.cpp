// Router-table rules of the grammar. A table is lines of
//   [kind:] <address> = [target]   or   [kind:] domain = [target]
// with empty and comment-only lines anywhere; the scanner's router mode supplies the tokens
// (and one NEWLINE at the end of the input, so a last line without a line end still counts).
#include <memory>

#include "cgp/cgparser_grammar.h"
#include "cgp/cgparser_scanner.h"
#include "cgp/router.h"

namespace cgp {
namespace {

// The parse the rules fill; set by ParseRouterTable and guarded by ParserMutex, which that
// function holds around the whole parse.
RouterTableParse* g_current = nullptr;

}  // namespace

bool ParseRouterTable(const std::string& path, RouterTableParse& parse) {
  kel::MutexLock lock(ParserMutex());
  cgparser::SetRouterRules(&cgparser::RouterTableRules);
  g_current = &parse;
  const bool accepted = ParseFile(path, PARSE_ROUTER);
  g_current = nullptr;
  return accepted;
}

}  // namespace cgp

namespace cgparser {

namespace {

bool Fail() {
  ReportError("syntax error");
  return false;
}

}  // namespace

bool RouterTableRules() {
  cgp::RouterTableParse* parse = cgp::g_current;
  if (parse == nullptr) return Fail();
  int token = GrammarLex();
  for (;;) {
    if (token == END) return true;
    if (token == NEWLINE) {
      token = GrammarLex();
      continue;
    }
    if (token == RECORDKIND) token = GrammarLex();  // the record kind is read and dropped

    std::unique_ptr<cgp::RouterPattern> left;
    if (token == LESS) {
      if (GrammarLex() != ROUTERWORD) return Fail();
      left = std::make_unique<cgp::RouterPattern>(Text(), true, parse->qualifying_domain);
      if (GrammarLex() != GREATER) return Fail();
    } else if (token == ROUTERWORD) {
      left = std::make_unique<cgp::RouterPattern>(Text(), false);
    } else {
      return Fail();
    }
    if (GrammarLex() != EQUALS) return Fail();

    std::unique_ptr<cgp::RouterPattern> right;
    token = GrammarLex();
    if (token == ROUTERWORD || token == QUOTEDWORD) {
      right = std::make_unique<cgp::RouterPattern>(Text(), false);
      token = GrammarLex();
    } else {
      // No target: the entry routes to the main domain.
      right = std::make_unique<cgp::RouterPattern>(parse->main_domain, false);
    }
    if (token != NEWLINE) return Fail();
    parse->entries.push_back(std::make_unique<cgp::RouterEntry>(left.release(), right.release()));
    token = GrammarLex();
  }
}

}  // namespace cgparser
