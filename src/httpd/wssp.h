// Page templates: a template file is parsed once into a tree of WSSPNode (the grammar of the
// mail-server library builds it through the builders below) and rendered for each request
// from a dictionary of page variables. Loading reports failure as null (missing file, syntax
// error) and frees whatever a failed parse built; rendering never fails: missing values render
// as nothing. Every substitution without a format is HTML-escaped; only the formats that write
// their value unchanged (HTMLUTF8:, URL:, the MAILBOX...: formats, SIZE:, ROUNDSIZE:, TIME:,
// HTMLTRUNCATED, HTMLSUBST...) write raw text.
#pragma once
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cgp/dataset.h"
#include "cgp/page_grammar.h"

// One node of a parsed page. A node owns its children: deleting a node deletes its subtree.
class WSSPNode : public cgparser::PageNode {
 public:
  enum Kind : int {
    Empty = 0,
    Text = 1,
    Number = 2,
    Name = 3,
    Substitution = 4,
    Operator = 5,
    ElementRef = 6,
    Menu = 7,
    If = 8,
    Loop = 9,
    Block = 10,
    Include = 11,
  };
  // Operators, formats and menus are the scanner's token codes (cgparser::Token), with
  // cgparser::MEMBER, AND and OR for ".", "&" and "|".
  using Op = int;

  explicit WSSPNode(int kind);
  ~WSSPNode() override;
  WSSPNode(const WSSPNode&) = delete;
  WSSPNode& operator=(const WSSPNode&) = delete;

  int kind;
  std::vector<WSSPNode*> children;
  int argument = 0;  // the operator, format or menu; a number's value
  std::string text;  // literal text, lower-cased name, loop variable or include file name
  WSSPNode* parent = nullptr;

  void AddChild(WSSPNode* child);

  // The builders the grammar calls (through the installed cgparser::PageBuilder). Absent
  // operands are null; operands that a builder consumes are freed.
  static WSSPNode* NewText(const std::string& characters);
  static WSSPNode* NewNumber(const std::string& characters);
  static WSSPNode* NewName(const std::string& characters);
  static WSSPNode* NewElementRef(WSSPNode* operand);
  static WSSPNode* NewSubstitution(WSSPNode* expression, WSSPNode* format);
  static WSSPNode* NewOperator(Op op, WSSPNode* first, WSSPNode* second);
  static WSSPNode* NewFormat(Op format, WSSPNode* parameter);
  static WSSPNode* NewMenu(Op menu, WSSPNode* selection, WSSPNode* list, WSSPNode* byDefault,
                           WSSPNode* display);
  static WSSPNode* NewIf(WSSPNode* condition, WSSPNode* block, WSSPNode* alternatives,
                         WSSPNode* otherwise);
  // Null, after the log line, when there is an EMPTYFOR part whose name, or the ENDFOR name,
  // differs from the loop's name.
  static WSSPNode* NewLoop(WSSPNode* name, WSSPNode* collection, WSSPNode* body,
                           WSSPNode* emptyName, WSSPNode* emptyBody, WSSPNode* endName);
  static WSSPNode* NewInclude(WSSPNode* fileName, WSSPNode* arguments);
  // Adjacent texts merge into one Text node.
  static WSSPNode* AppendToBlock(WSSPNode* block, WSSPNode* node);
  // Every node stays a child of its own (operand lists).
  static WSSPNode* AppendToList(WSSPNode* list, WSSPNode* node);
};

// Deepest chain of includes (a page that includes itself, directly or in a loop, stops there).
inline constexpr int kMaxIncludeDepth = 16;

class WSSPPage {
 public:
  // Render state of one Render call, shared by its includes.
  struct Context {
    cgp::DataSet variables;
    cgp::DataSet locals;  // "name[]", "name[index]", "INCLUDEARG", "DatePictures"
    int includeDepth = 0;
  };
  // Include handler: the top node of an already loaded page, or null.
  using IncludeHandler = std::function<WSSPNode*(const std::string& fileName)>;

  // The page's top node, or null for a missing file or a syntax error (nothing is left
  // allocated). A file of zero bytes is an empty Block.
  static WSSPNode* Load(const std::string& path);
  // Frees the node's subtree; the caller deletes the node itself.
  static void Free(WSSPNode* node);
  static void SetIncludeHandler(IncludeHandler handler);
  template <class T>
  static void SetIncludeHandler(T* object, WSSPNode* (T::*operation)(const std::string&)) {
    SetIncludeHandler(
        [object, operation](const std::string& name) { return (object->*operation)(name); });
  }

  static void Render(const WSSPNode* page, std::ostream& out, cgp::DataSet variables);
  static void RenderNode(const WSSPNode* node, std::ostream& out, Context& context);
  static cgp::DataSet Evaluate(const WSSPNode* node, Context& context);

  // Formats and menus.
  static void ApplyFormat(const WSSPNode* format, const WSSPNode* substitution, cgp::DataSet& value,
                          Context& context);
  static std::string FormatTime(unsigned int seconds, const std::string& picture, bool local);
  static void RenderMenu(const WSSPNode* node, std::ostream& out, Context& context);
  static bool Translate(std::string& text, const cgp::DataSet& dictionary);
  static std::string TranslateCopy(const std::string& text, const cgp::DataSet& dictionary);
  static int IndexInArray(const std::string& text, const cgp::DataSet& array);
  // & < > " and ' as entities.
  static std::string EscapeHTML(const std::string& text);

  // Set by the administration server: menus mark their default option with " *".
  static std::atomic<bool> MarkMenuDefaults;
  // Follows the debug-logging setting: each Load logs the file it reads.
  static std::atomic<bool> LogDebug;
};
