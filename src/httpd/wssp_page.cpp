// The page tree: nodes, the builders the grammar calls, loading and freeing.
#include <set>

#include "cgp/cgparser_grammar.h"
#include "cgp/cgparser_scanner.h"
#include "httpd/wssp.h"
#include "kel/files.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// What one Load tracks while the grammar builds: every node made (so that a failed parse can
// free them all) and the page the grammar accepted. Loads run one at a time under
// cgp::ParserMutex; the record belongs to the loading thread.
struct LoadState {
  // Each node registers itself here from its constructor and removes itself in its destructor.
  std::set<WSSPNode*> live;
  WSSPNode* root = nullptr;
};
// Set only between the start and end of a parse inside Load. Outside that span, nodes are made and
// deleted without tracking.
thread_local LoadState* g_load = nullptr;

// Deleting a null pointer does nothing, so builders may discard operands that the grammar left
// out.
void Discard(WSSPNode* node) { delete node; }

// Forwards the grammar's calls to the builders.
class Builder : public cgparser::PageBuilder {
 public:
  using Node = cgparser::PageNode;
  // Every node the grammar receives comes from the WSSPNode builders, so this cast is sound for
  // those nodes.
  static WSSPNode* N(Node* node) { return static_cast<WSSPNode*>(node); }

  Node* NewText(const std::string& text) override { return WSSPNode::NewText(text); }
  Node* NewNumber(const std::string& digits) override { return WSSPNode::NewNumber(digits); }
  Node* NewName(const std::string& name) override { return WSSPNode::NewName(name); }
  Node* NewElementRef(Node* name) override { return WSSPNode::NewElementRef(N(name)); }
  Node* NewOperator(int code, Node* a, Node* b) override {
    return WSSPNode::NewOperator(code, N(a), N(b));
  }
  Node* NewFormat(int code, Node* parameter) override {
    return WSSPNode::NewFormat(code, N(parameter));
  }
  Node* NewSubstitution(Node* expression, Node* format) override {
    return WSSPNode::NewSubstitution(N(expression), N(format));
  }
  Node* NewMenu(int code, Node* a, Node* b, Node* c, Node* d) override {
    return WSSPNode::NewMenu(code, N(a), N(b), N(c), N(d));
  }
  Node* NewIf(Node* condition, Node* then, Node* alternatives, Node* otherwise) override {
    return WSSPNode::NewIf(N(condition), N(then), N(alternatives), N(otherwise));
  }
  Node* NewLoop(Node* name, Node* collection, Node* body, Node* emptyName, Node* emptyBody,
                Node* endName) override {
    return WSSPNode::NewLoop(N(name), N(collection), N(body), N(emptyName), N(emptyBody),
                             N(endName));
  }
  Node* NewInclude(Node* fileName, Node* arguments) override {
    return WSSPNode::NewInclude(N(fileName), N(arguments));
  }
  Node* AppendToBlock(Node* block, Node* item) override {
    return WSSPNode::AppendToBlock(N(block), N(item));
  }
  Node* AppendToList(Node* list, Node* item) override {
    return WSSPNode::AppendToList(N(list), N(item));
  }
  void Accept(Node* page) override {
    // The root is recorded only while a Load is in progress.
    if (g_load != nullptr) g_load->root = N(page);
  }
};

// Stands in for a missing operand so that each operand keeps a fixed child position, which Child
// and operand look up by index.
WSSPNode* OrEmpty(WSSPNode* node) { return node != nullptr ? node : new WSSPNode(WSSPNode::Empty); }

}  // namespace

std::atomic<bool> WSSPPage::MarkMenuDefaults{false};
std::atomic<bool> WSSPPage::LogDebug{false};

WSSPNode::WSSPNode(int nodeKind) : kind(nodeKind) {
  // Registration lets a failed Load find and free nodes that never reached the final tree.
  if (g_load != nullptr) g_load->live.insert(this);
}

WSSPNode::~WSSPNode() {
  if (g_load != nullptr) g_load->live.erase(this);
  // Deleting a node deletes its whole subtree, and each deleted node removes itself from the live
  // set.
  for (WSSPNode* child : children) delete child;
}

void WSSPNode::AddChild(WSSPNode* child) {
  children.push_back(child);
  // The parent link lets Load climb from any node to the top of its tree.
  child->parent = this;
}

WSSPNode* WSSPNode::NewText(const std::string& characters) {
  auto* node = new WSSPNode(Text);
  node->text = characters;
  return node;
}

WSSPNode* WSSPNode::NewNumber(const std::string& characters) {
  auto* node = new WSSPNode(Number);
  // Number nodes keep their value in argument, not in text.
  node->argument = kel::FromString<int>(characters);
  return node;
}

WSSPNode* WSSPNode::NewName(const std::string& characters) {
  auto* node = new WSSPNode(Name);
  // Names are lowercased here, and ElementRef and Loop lowercase their names too. Lookups built
  // from these names therefore use lowercase keys.
  node->text = kel::ToLowerCopy(characters);
  return node;
}

WSSPNode* WSSPNode::NewElementRef(WSSPNode* operand) {
  auto* node = new WSSPNode(ElementRef);
  if (operand != nullptr) node->text = kel::ToLowerCopy(operand->text);
  Discard(operand);
  return node;
}

WSSPNode* WSSPNode::NewSubstitution(WSSPNode* expression, WSSPNode* format) {
  auto* node = new WSSPNode(Substitution);
  // The format goes first and the expression second. Evaluate and ApplyFormat depend on this
  // order.
  node->AddChild(OrEmpty(format));
  node->AddChild(OrEmpty(expression));
  return node;
}

WSSPNode* WSSPNode::NewOperator(Op op, WSSPNode* first, WSSPNode* second) {
  auto* node = new WSSPNode(Operator);
  node->argument = op;
  // When only the second operand is given, an Empty node takes position 0 so the second still
  // lands at index 1. With no operands, the node has no children.
  if (first != nullptr || second != nullptr) node->AddChild(OrEmpty(first));
  if (second != nullptr) node->AddChild(second);
  return node;
}

WSSPNode* WSSPNode::NewFormat(Op format, WSSPNode* parameter) {
  auto* node = new WSSPNode(Operator);
  node->argument = format;
  if (parameter == nullptr) return node;
  // A block of parameters is flattened into this node. Its children are cleared before the block
  // is deleted, so the destructor does not free the moved nodes.
  if (parameter->kind == Block) {
    for (WSSPNode* child : parameter->children) node->AddChild(child);
    parameter->children.clear();
    Discard(parameter);
  } else if (parameter->kind == Empty) {
    Discard(parameter);
  } else {
    node->AddChild(parameter);
  }
  return node;
}

WSSPNode* WSSPNode::NewMenu(Op menu, WSSPNode* selection, WSSPNode* list, WSSPNode* byDefault,
                            WSSPNode* display) {
  auto* node = new WSSPNode(Menu);
  node->argument = menu;
  WSSPNode* operands[] = {selection, list, byDefault, display};
  // Trailing missing operands are dropped, and inner gaps become Empty nodes. For example,
  // (selection, null, default, null) yields three children: selection, Empty and default.
  int last = 3;
  while (last >= 0 && operands[last] == nullptr) --last;
  for (int i = 0; i <= last; ++i) node->AddChild(OrEmpty(operands[i]));
  return node;
}

WSSPNode* WSSPNode::NewIf(WSSPNode* condition, WSSPNode* block, WSSPNode* alternatives,
                          WSSPNode* otherwise) {
  auto* node = new WSSPNode(If);
  // The children are laid out as condition, block, then each alternative's children, then the
  // otherwise part as the last child. RenderNode walks them in condition/block pairs, and the
  // final child is the fallback.
  node->AddChild(OrEmpty(condition));
  node->AddChild(OrEmpty(block));
  if (alternatives != nullptr) {
    for (WSSPNode* child : alternatives->children) node->AddChild(OrEmpty(child));
    alternatives->children.clear();
    Discard(alternatives);
  }
  node->AddChild(OrEmpty(otherwise));
  return node;
}

WSSPNode* WSSPNode::NewLoop(WSSPNode* name, WSSPNode* collection, WSSPNode* body,
                            WSSPNode* emptyName, WSSPNode* emptyBody, WSSPNode* endName) {
  auto text = [](const WSSPNode* node) { return node != nullptr ? node->text : std::string(); };
  // Only a loop with an EMPTYFOR part has its names compared.
  if (emptyName != nullptr && (text(emptyName) != text(name) || text(endName) != text(name))) {
    kel::logline() << "while parsing a wssp file: syntax error, mismatching scanner names ("
                   << text(name) << ", " << text(emptyName) << ", " << text(endName) << ")";
    return nullptr;  // the loader frees the operands with the rest of the failed parse
  }
  // The children are collection, body and empty body, in that order, and RenderNode reads them by
  // these indexes. The name operands only supply text and are freed.
  auto* node = new WSSPNode(Loop);
  node->text = kel::ToLowerCopy(text(name));
  node->AddChild(OrEmpty(collection));
  node->AddChild(OrEmpty(body));
  node->AddChild(OrEmpty(emptyBody));
  Discard(name);
  Discard(emptyName);
  Discard(endName);
  return node;
}

WSSPNode* WSSPNode::NewInclude(WSSPNode* fileName, WSSPNode* arguments) {
  auto* node = new WSSPNode(Include);
  // Only the file name's text is kept; the arguments become this node's children, in order.
  if (fileName != nullptr) node->text = fileName->text;
  Discard(fileName);
  if (arguments != nullptr) {
    for (WSSPNode* child : arguments->children) node->AddChild(child);
    arguments->children.clear();
    Discard(arguments);
  }
  return node;
}

WSSPNode* WSSPNode::AppendToBlock(WSSPNode* block, WSSPNode* node) {
  if (block == nullptr) block = new WSSPNode(Block);
  if (node == nullptr) return block;
  // Adjacent text is merged, so appending "c" after a text node "ab" leaves a single node "ab" +
  // "c" = "abc".
  if (node->kind == Text && !block->children.empty() && block->children.back()->kind == Text) {
    block->children.back()->text += node->text;
    Discard(node);
  } else {
    block->AddChild(node);
  }
  return block;
}

WSSPNode* WSSPNode::AppendToList(WSSPNode* list, WSSPNode* node) {
  if (list == nullptr) list = new WSSPNode(Block);
  if (node != nullptr) list->AddChild(node);
  return list;
}

WSSPNode* WSSPPage::Load(const std::string& path) {
  if (LogDebug) kel::logline() << "WSSPPage: Loading from file " << path;
  // Created once and never freed. It is reinstalled on every call while the parser mutex is held.
  static Builder* const builder = new Builder();
  kel::MutexLock lock(cgp::ParserMutex());
  cgparser::SetPageBuilder(builder);
  // Both early returns happen before g_load is set, so the empty Block they may return is not
  // tracked.
  if (!kel::FileExists(path)) return nullptr;
  if (kel::FileSize(path) == 0) return new WSSPNode(WSSPNode::Block);

  LoadState state;
  g_load = &state;
  const bool parsed = cgp::ParseFile(path, cgp::PARSE_PAGE);
  WSSPNode* top = nullptr;
  // The accepted node may already have been attached under another node, so the tree's top is
  // found through parent links.
  if (parsed && state.root != nullptr) {
    top = state.root;
    while (top->parent != nullptr) top = top->parent;
  } else {
    // Free everything the failed parse built, whole subtrees at a time.
    while (!state.live.empty()) {
      // Deleting a node's topmost ancestor removes its whole subtree from live. The loop therefore
      // ends after one deletion per remaining tree.
      WSSPNode* node = *state.live.begin();
      while (node->parent != nullptr) node = node->parent;
      delete node;
    }
  }
  // Reset before returning, because state lives on this stack frame and later constructors or
  // destructors would otherwise write into it.
  g_load = nullptr;
  return top;
}

// Empties a node without deleting it. Its subtree is deleted, and its text is cleared.
void WSSPPage::Free(WSSPNode* node) {
  if (node == nullptr) return;
  if (g_load != nullptr) {
    g_load->live.erase(node);
    if (g_load->root == node) g_load->root = nullptr;
  }
  for (WSSPNode* child : node->children) delete child;
  node->children.clear();
  node->text.clear();
}
