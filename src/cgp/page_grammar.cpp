// Page-template rules over the scanner's page modes, by recursive descent:
//   page:        item*                   (an empty page is an empty block)
//   item:        TEXT | substitution | if | loop | include | menu
//   substitution: "%%" expression "%%" | format expression "%%"
//   expression:  and ("|" and)*          and: postfix ("&" postfix)*
//   postfix:     primary ("." key)*      key: IDENT | STRING
//   primary:     IDENT | IDENT "[" "]" | STRING | "(" expression ")" | call
// "." binds tightest, then "&", then "|"; all three group from the left. A run of adjacent page
// text tokens becomes one text item; every other text token is turned into a node before the
// next token is scanned.
#include "cgp/page_grammar.h"

#include <atomic>

#include "cgp/cgparser_scanner.h"

namespace cgparser {

namespace {

// The builder installed by SetPageBuilder, or null when no template engine is present; it is
// atomic so that a store from one thread is seen by a later parse on another without taking a
// lock.
std::atomic<PageBuilder*> g_builder{nullptr};

// Page keeps taking items while this holds, so any other token (D_ELIF, D_ELSE, D_ENDIF,
// D_EMPTYFOR, D_ENDFOR, END) ends the current block and is left for the enclosing rule to examine;
// the two ranges rely on the scanner's format and menu token codes being contiguous.
bool StartsItem(int token) {
  return token == TEXT || token == SUBSTSTART || token == D_IF || token == D_FORALL ||
         token == INCLUDE || (token >= S_HTML && token <= S_INDEX) ||
         (token >= D_NUMERICMENU && token <= D_STRINGMENU);
}

// One parse with one token of lookahead: token_ is always the next unconsumed token, and each rule
// leaves it at the first token after what it took. A rule that fails has already written the error
// line, and its callers return false at once without building further nodes.
class PageParser {
 public:
  explicit PageParser(PageBuilder& builder) : b_(builder) {}

  // The first Advance fills the lookahead. A page must end at END, so a stray D_ENDIF or D_ELSE at
  // top level, which stops Page, fails here; Accept is reached only when the whole input was
  // taken.
  bool Run() {
    Advance();
    PageNode* page;
    if (!Page(page, 0)) return false;
    if (token_ != END) return Fail();
    b_.Accept(page);
    return true;
  }

 private:
  // Text() reads the current token's text, so every rule reads it before calling Advance.
  void Advance() { token_ = GrammarLex(); }

  // Returns false so that a rule can end with return Fail().
  bool Fail(const char* message = "syntax error") {
    ReportError(message);
    return false;
  }

  // Depth equal to kMaxPageNesting still passes: 128 is accepted and 129 fails.
  bool TooDeep(int depth) {
    if (depth <= kMaxPageNesting) return false;
    Fail("memory exhausted");
    return true;
  }

  // Consumes the expected token.
  bool Expect(int token) {
    if (token_ != token) return Fail();
    Advance();
    return true;
  }

  // Page takes the depth it is given; If and Loop raise it before calling, so each nested
  // directive adds one level.
  bool Page(PageNode*& page, int depth) {
    if (TooDeep(depth)) return false;
    page = nullptr;
    while (StartsItem(token_)) {
      PageNode* item;
      if (token_ == TEXT) {
        // A run of text comes in many tokens (each line, each "<" of the markup); the block
        // joins adjacent text items anyway, so the run becomes one item at once.
        text_ = Text();
        Advance();
        while (token_ == TEXT) {
          text_ += Text();
          Advance();
        }
        // For example, the tokens "Hello " and "<b>" become a single text node "Hello <b>".
        item = b_.NewText(text_);
      } else if (!Item(item, depth)) {
        return false;
      }
      page = b_.AppendToBlock(page, item);
    }
    // An empty page still gets a block, so a then-branch or loop body handed to the builder is
    // never null.
    if (page == nullptr) page = b_.AppendToBlock(nullptr, nullptr);
    return true;
  }

  bool Item(PageNode*& item, int depth) {
    switch (token_) {
      case TEXT:
        item = b_.NewText(Text());
        Advance();
        return true;
      // The "%%" form has no format, so the substitution's format is null.
      case SUBSTSTART: {
        Advance();
        PageNode* expression;
        if (!Expression(expression, depth) || !Expect(SUBSTEND)) return false;
        item = b_.NewSubstitution(expression, nullptr);
        return true;
      }
      case D_IF:
        // If and Loop add one level each; an include does not.
        return If(item, depth + 1);
      case D_FORALL:
        return Loop(item, depth + 1);
      case INCLUDE:
        return Include(item, depth);
      default:
        // The format token opens the substitution; its expression follows and "%%" closes it.
        if (token_ >= S_HTML && token_ <= S_INDEX) {
          PageNode *format, *expression;
          if (!Format(format, depth) || !Expression(expression, depth) || !Expect(SUBSTEND))
            return false;
          item = b_.NewSubstitution(expression, format);
          return true;
        }
        // Every other token falls through to Menu, which itself fails on anything outside the menu
        // tokens.
        return Menu(item, depth);
    }
  }

  // Formats without a parameter return at once, with no ")" or ":" read; the parameterised forms
  // read their parameter one level deeper, then ")" and ":".
  bool Format(PageNode*& format, int depth) {
    const int code = token_;
    Advance();
    PageNode* parameter = nullptr;
    switch (code) {
      case S_DATETIME_ARGS:
      case S_LOCALDATETIME_ARGS:
        if (!Expression(parameter, depth + 1)) return false;
        break;
      case S_HTMLTRUNCATED:
        // The truncated form takes either a literal number or an expression.
        if (token_ == NUMBER) {
          parameter = b_.NewNumber(Text());
          Advance();
        } else if (!Expression(parameter, depth + 1)) {
          return false;
        }
        break;
      case S_HTMLSUBST:
      case S_HTMLSUBSTMAILBOX:
      case S_HTMLSUBSTROUNDSIZE:
        if (!ExpressionList(parameter, depth + 1)) return false;
        break;
      default:
        format = b_.NewFormat(code, nullptr);
        return true;
    }
    if (!Expect(RPAREN) || !Expect(COLON)) return false;
    // The forms with a parameter carry the code of their colon form.
    int formatCode = code == S_DATETIME_ARGS        ? S_DATETIME
                     : code == S_LOCALDATETIME_ARGS ? S_LOCALDATETIME
                                                    : code;
    format = b_.NewFormat(formatCode, parameter);
    return true;
  }

  // "|" groups from the left: "a | b | c" gives OR(OR(a,b),c). Each further operator adds one to
  // the depth passed to TooDeep, because the left-leaning tree grows one level per operator, while
  // each operand is parsed at the same depth.
  bool Expression(PageNode*& value, int depth) {
    if (TooDeep(depth)) return false;
    if (!AndChain(value, depth)) return false;
    int chain = 0;
    while (token_ == PIPE) {
      Advance();
      PageNode* right;
      if (TooDeep(depth + ++chain) || !AndChain(right, depth)) return false;
      value = b_.NewOperator(OR, value, right);
    }
    return true;
  }

  // Expression builds each operand through this chain, so "&" binds tighter than "|": "a | b & c"
  // gives OR(a, AND(b,c)).
  bool AndChain(PageNode*& value, int depth) {
    if (!Postfix(value, depth)) return false;
    int chain = 0;
    while (token_ == AMPERSAND) {
      Advance();
      PageNode* right;
      if (TooDeep(depth + ++chain) || !Postfix(right, depth)) return false;
      value = b_.NewOperator(AND, value, right);
    }
    return true;
  }

  // primary ("." key)*; lookups counts the keys taken, primaryKind tells what the primary was.
  bool Postfix(PageNode*& value, int depth, int* lookups = nullptr, int* primaryKind = nullptr) {
    // The token is recorded before Primary consumes it, so the caller learns whether the operand
    // began as IDENT, STRING, "(" or a call.
    if (primaryKind) *primaryKind = token_;
    if (!Primary(value, depth)) return false;
    int chain = 0;
    while (token_ == DOT) {
      Advance();
      PageNode* key;
      if (TooDeep(depth + ++chain) || !Key(key)) return false;
      // "a.b.c" gives MEMBER(MEMBER(a,b),c), one level deeper per key.
      value = b_.NewOperator(MEMBER, value, key);
    }
    // lookups is written only when the whole postfix succeeded.
    if (lookups) *lookups = chain;
    return true;
  }

  // An identifier key becomes a name node and a quoted key a text node, so a.b and a."b" hand the
  // builder different key nodes.
  bool Key(PageNode*& key) {
    if (token_ == IDENT)
      key = b_.NewName(Text());
    else if (token_ == STRING)
      key = b_.NewText(Text());
    else
      return Fail();
    Advance();
    return true;
  }

  bool Name(PageNode*& name) {
    if (token_ != IDENT) return Fail();
    name = b_.NewName(Text());
    Advance();
    return true;
  }

  bool Primary(PageNode*& value, int depth) {
    switch (token_) {
      case IDENT:
        value = b_.NewName(Text());
        Advance();
        // Only "name[]" is accepted; the brackets must be empty.
        if (token_ == LBRACKET) {
          Advance();
          if (!Expect(RBRACKET)) return false;
          value = b_.NewElementRef(value);
        }
        return true;
      case STRING:
        value = b_.NewText(Text());
        Advance();
        return true;
      case LPAREN:
        Advance();
        // A group is parsed one level deeper and must close with ")".
        return Expression(value, depth + 1) && Expect(RPAREN);
      default:
        // Calls are the contiguous token range from F_INCLUDEARG to F_KNOWNTIMEZONES and count one
        // level of nesting.
        if (token_ >= F_INCLUDEARG && token_ <= F_KNOWNTIMEZONES) return Call(value, depth + 1);
        return Fail();
    }
  }

  // No "(" is read after the function token; only the closing ")" is expected, so each call's
  // operands follow the function token directly.
  bool Call(PageNode*& value, int depth) {
    if (TooDeep(depth)) return false;
    const int code = token_;
    Advance();
    PageNode *first = nullptr, *second = nullptr;
    switch (code) {
      case F_SESSION:
      case F_SETTINGS:
      case F_ACCOUNTSETTINGS: {
        if (!Expression(second, depth)) return false;
        const char* dictionary = code == F_SESSION    ? "session"
                                 : code == F_SETTINGS ? "settings"
                                                      : "accountsettings";
        first = b_.NewName(dictionary);
        if (!Expect(RPAREN)) return false;
        // Builds the same MEMBER node a "." lookup builds, with the dictionary's name as left
        // operand and the parsed expression as key; this case returns here because its ")" was
        // already taken.
        value = b_.NewOperator(MEMBER, first, second);
        return true;
      }
      case F_EQUALS:
      case F_EQUALSNOCASE:
        // The two operands are separated by the scanner's AND token.
        if (!Expression(first, depth) || !Expect(AND) || !Expression(second, depth)) return false;
        break;
      case F_ISINDEX:
        // The index form's second operand must be a bare name, not an expression.
        if (!Expression(first, depth) || !Expect(IN) || !Name(second)) return false;
        break;
      case F_CONTAINS:
        if (!Expression(first, depth) || !Expect(IN) || !Expression(second, depth)) return false;
        break;
      case F_TRANSLATE: {
        // The operand is a name, a call, an element or a lookup; not a bare string or group.
        int lookups = 0, kind = 0;
        if (!Postfix(first, depth, &lookups, &kind)) return false;
        // A lookup on a string passes, since lookups is above zero; only an unadorned string or
        // group is refused.
        if (lookups == 0 && (kind == STRING || kind == LPAREN)) return Fail();
        if (!Expect(USING) || !Expression(second, depth)) return false;
        break;
      }
      case F_ISFIRST:
      case F_ISEVEN:
        if (!Name(first)) return false;
        break;
      case F_INCLUDEARG:
        if (token_ != NUMBER) return Fail();
        first = b_.NewNumber(Text());
        Advance();
        break;
      // These take no operand; both operands stay null.
      case F_NULL:
      case F_EMPTYSTRING:
      case F_EMPTYARRAY:
      case F_EMPTYDICTIONARY:
      case F_MONTHNAMES:
      case F_KNOWNCHARSETS:
      case F_KNOWNTIMEZONES:
        break;
      case F_WEEKDAYS:
        // A ")" right away leaves first null.
        if (token_ != RPAREN && !Expression(first, depth)) return false;
        break;
      default:  // the one-operand functions
        if (!Expression(first, depth)) return false;
        break;
    }
    if (!Expect(RPAREN)) return false;
    // The node carries the function's token code and up to two operands, null where absent.
    value = b_.NewOperator(code, first, second);
    return true;
  }

  // At least one expression; the list starts null and AppendToList creates it on the first item.
  bool ExpressionList(PageNode*& list, int depth) {
    list = nullptr;
    for (;;) {
      PageNode* item;
      if (!Expression(item, depth)) return false;
      list = b_.AppendToList(list, item);
      if (token_ != COMMA) return true;
      Advance();
    }
  }

  // Elif branches are flattened into one list of pairs: two elifs give c1, p1, c2, p2. Every
  // branch page is parsed at the depth the caller already raised.
  bool If(PageNode*& node, int depth) {
    Advance();
    PageNode *condition, *then, *alternatives = nullptr, *otherwise = nullptr;
    if (!Expression(condition, depth) || !Expect(DIRECTIVEEND) || !Page(then, depth)) return false;
    while (token_ == D_ELIF) {
      Advance();
      PageNode *elifCondition, *elifPage;
      if (!Expression(elifCondition, depth) || !Expect(DIRECTIVEEND) || !Page(elifPage, depth))
        return false;
      alternatives = b_.AppendToList(alternatives, elifCondition);
      alternatives = b_.AppendToList(alternatives, elifPage);
    }
    if (token_ == D_ELSE) {
      Advance();
      if (!Expect(DIRECTIVEEND) || !Page(otherwise, depth)) return false;
    }
    if (!Expect(D_ENDIF) || !Expect(DIRECTIVEEND)) return false;
    node = b_.NewIf(condition, then, alternatives, otherwise);
    return true;
  }

  bool Loop(PageNode*& node, int depth) {
    Advance();
    PageNode *name, *collection, *body, *emptyName = nullptr, *emptyBody = nullptr, *endName;
    if (!Name(name) || !Expect(IN) || !Expression(collection, depth) || !Expect(DIRECTIVEEND) ||
        !Page(body, depth))
      return false;
    if (token_ == D_EMPTYFOR) {
      Advance();
      if (!Name(emptyName) || !Expect(DIRECTIVEEND) || !Page(emptyBody, depth)) return false;
    }
    if (!Expect(D_ENDFOR) || !Name(endName) || !Expect(DIRECTIVEEND)) return false;
    node = b_.NewLoop(name, collection, body, emptyName, emptyBody, endName);
    // A null from NewLoop means the builder refused the loop and wrote its own error line, so no
    // Fail is called here.
    return node != nullptr;  // the builder reported the mismatch itself
  }

  // The file name must be a string literal; the optional argument list is parsed one level deeper.
  bool Include(PageNode*& node, int depth) {
    Advance();
    if (token_ != STRING) return Fail();
    PageNode* fileName = b_.NewText(Text());
    Advance();
    PageNode* arguments = nullptr;
    if (token_ == LPAREN) {
      Advance();
      if (!ExpressionList(arguments, depth + 1) || !Expect(RPAREN)) return false;
    }
    if (!Expect(DIRECTIVEEND)) return false;
    node = b_.NewInclude(fileName, arguments);
    return true;
  }

  // An optional word followed by its operand.
  bool Optional(int word, PageNode*& operand, int depth) {
    // When the word is absent, the operand keeps the null its caller set and parsing goes on.
    if (token_ != word) return true;
    Advance();
    if (word == DEFAULT && token_ == NUMBER) {
      // A numeric default is its digits as text, so that it can be compared with the choices.
      operand = b_.NewText(Text());
      Advance();
      return true;
    }
    if (word == PERIOD) {
      // A period needs a literal number; an expression is refused.
      if (token_ != NUMBER) return Fail();
      operand = b_.NewNumber(Text());
      Advance();
      return true;
    }
    return Expression(operand, depth);
  }

  // Takes "(" number ("," number)* ")" with at least one number: "(1, 5, 10)" gives a list of
  // three number nodes.
  bool NumberChoices(PageNode*& list) {
    if (!Expect(LPAREN)) return false;
    list = nullptr;
    for (;;) {
      if (token_ != NUMBER) return Fail();
      list = b_.AppendToList(list, b_.NewNumber(Text()));
      Advance();
      if (token_ != COMMA) break;
      Advance();
    }
    return Expect(RPAREN);
  }

  bool Menu(PageNode*& node, int depth) {
    // Item falls back here for any token, so the range is checked first; a code inside the range
    // that no case handles fails in the default branch.
    if (token_ < D_NUMERICMENU || token_ > D_STRINGMENU) return Fail();
    const int code = token_;
    Advance();
    PageNode *selection, *list = nullptr, *byDefault = nullptr, *display = nullptr;
    if (!Expression(selection, depth + 1)) return false;
    switch (code) {
      case D_NUMERICMENU:
      case D_TIMEMENU:
      case D_SIZEMENU:
        // Numeric, time and size menus: an optional default, IN, a literal number list, then an
        // optional display.
        if (!Optional(DEFAULT, byDefault, depth + 1) || !Expect(IN) || !NumberChoices(list) ||
            !Optional(DISPLAY, display, depth + 1))
          return false;
        break;
      case D_ENUMMENU:
      case D_STRINGMENU:
        if (!Optional(DEFAULT, byDefault, depth + 1) || !Expect(IN) ||
            !Expression(list, depth + 1) || !Optional(DISPLAY, display, depth + 1))
          return false;
        break;
      case D_BOOLMENU:
        if (!Optional(DEFAULT, byDefault, depth + 1) || !Optional(DISPLAY, display, depth + 1))
          return false;
        break;
      case D_MAILBOXMENU:
        if (!Optional(DEFAULT, byDefault, depth + 1) || !Expect(IN) || !Expression(list, depth + 1))
          return false;
        // The NOINBOX word is stored as the display operand, as a text node.
        if (token_ == NOINBOX) {
          display = b_.NewText("NOINBOX");
          Advance();
        }
        break;
      case D_DAYTIMEMENU:
        // The period's number goes into the list slot.
        if (!Optional(DEFAULT, byDefault, depth + 1) || !Optional(PERIOD, list, depth + 1))
          return false;
        break;
      case D_CALENDARTIMEMENU:
      case D_LOCALCALENDARTIMEMENU:
        if (!Optional(PERIOD, list, depth + 1)) return false;
        break;
      default:
        return Fail();
    }
    if (!Expect(DIRECTIVEEND)) return false;
    node = b_.NewMenu(code, selection, list, byDefault, display);
    return true;
  }

  PageBuilder& b_;
  int token_ = END;
  std::string text_;  // a run of text tokens, joined
};

}  // namespace

void SetPageBuilder(PageBuilder* builder) { g_builder.store(builder); }

bool PageRules() {
  PageBuilder* builder = g_builder.load();
  if (builder == nullptr) {
    // No template engine in this program: page files are refused at the first token.
    GrammarLex();
    ReportError("syntax error");
    return false;
  }
  // Each parse gets a fresh parser, so no lookahead or text state carries over between parses.
  return PageParser(*builder).Run();
}

}  // namespace cgparser
