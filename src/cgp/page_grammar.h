// Page-template rules of the grammar. The rules live here, with the scanner they read; the
// nodes they build belong to the template engine of the Web server, which sits above this
// library and installs a PageBuilder at start. Without a builder, page files are refused as a
// syntax error. Parses run under cgp::ParserMutex (cgp::ParseFile with cgp::PARSE_PAGE).
#pragma once
#include <string>

namespace cgparser {

// A node of a parsed page. The builder makes and owns them; the rules only pass them on.
struct PageNode {
  virtual ~PageNode() = default;
};

// What the page rules build. A null operand stands for an absent one wherever the rules allow
// one. Codes are the scanner's token codes (cgparser::Token), MEMBER, AND and OR included.
class PageBuilder {
 public:
  virtual ~PageBuilder() = default;

  virtual PageNode* NewText(const std::string& text) = 0;
  virtual PageNode* NewNumber(const std::string& digits) = 0;
  virtual PageNode* NewName(const std::string& name) = 0;
  virtual PageNode* NewElementRef(PageNode* name) = 0;
  virtual PageNode* NewOperator(int code, PageNode* first, PageNode* second) = 0;
  virtual PageNode* NewFormat(int code, PageNode* parameter) = 0;
  virtual PageNode* NewSubstitution(PageNode* expression, PageNode* format) = 0;
  virtual PageNode* NewMenu(int code, PageNode* selection, PageNode* list, PageNode* byDefault,
                            PageNode* display) = 0;
  virtual PageNode* NewIf(PageNode* condition, PageNode* then, PageNode* alternatives,
                          PageNode* otherwise) = 0;
  // Null refuses the loop (names that do not match); the parse then fails without a further
  // line, the builder having written its own.
  virtual PageNode* NewLoop(PageNode* name, PageNode* collection, PageNode* body,
                            PageNode* emptyName, PageNode* emptyBody, PageNode* endName) = 0;
  virtual PageNode* NewInclude(PageNode* fileName, PageNode* arguments) = 0;
  // Page statements: adjacent texts merge into one. A null block makes a new one.
  virtual PageNode* AppendToBlock(PageNode* block, PageNode* item) = 0;
  // Operand lists (include arguments, format parameters, number choices): every item stays
  // an item of its own.
  virtual PageNode* AppendToList(PageNode* list, PageNode* item) = 0;
  // The page that an accepted parse built.
  virtual void Accept(PageNode* page) = 0;
};

// Installs the builder (null removes it). The builder must outlive every page parse.
void SetPageBuilder(PageBuilder* builder);

// Called by cgp::ParseFile in page mode with the scanner set up and cgp::ParserMutex held.
// True when the whole input was accepted; on a token it cannot take, writes the parser's
// error line and returns false.
bool PageRules();

// Deepest nesting of directives, parentheses and calls, and longest chain of "&", "|" and "."
// operators, that a page may have; deeper input fails with "memory exhausted", so that neither
// parsing nor rendering can run out of stack.
inline constexpr int kMaxPageNesting = 128;

}  // namespace cgparser
