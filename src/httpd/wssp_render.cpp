// Rendering a page tree: statements, expressions, loops, conditions and includes.
#include <mutex>
#include <sstream>

#include "cgp/cgparser_scanner.h"
#include "cgp/dataset.h"
#include "httpd/wssp.h"
#include "kel/strings.h"

namespace {

using cgp::DataSet;
using cgp::TextOf;

// Allocated once and never destroyed, so the mutex stays usable even while static objects are
// being torn down.
std::mutex& HandlerMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
WSSPPage::IncludeHandler& Handler() {
  static WSSPPage::IncludeHandler* handler = new WSSPPage::IncludeHandler();
  return *handler;
}

DataSet Yes(bool value) { return DataSet(value); }
DataSet EmptyString() { return DataSet(std::string()); }

// The entry of a dictionary, or null when there is none.
const DataSet* Entry(const DataSet& dictionary, const std::string& key) {
  if (dictionary.IsNull() || dictionary->type != DataSet::DICTIONARY) return nullptr;
  auto found = dictionary->dictionary.find(key);
  return found == dictionary->dictionary.end() ? nullptr : &found->second;
}

bool IsType(const DataSet& value, int type) { return !value.IsNull() && value->type == type; }
bool IsTrue(const DataSet& value) { return !value.IsNull() && value->GetBool(); }

const WSSPNode* Child(const WSSPNode* node, std::size_t index) {
  return index < node->children.size() ? node->children[index] : nullptr;
}

// The loop index of a loop name operand, or null outside that loop.
const DataSet* LoopIndex(const WSSPNode* nameNode, WSSPPage::Context& context) {
  if (nameNode == nullptr) return nullptr;
  // Loops store their current position under "<name>[index]" in the locals.
  return Entry(context.locals, nameNode->text + "[index]");
}

DataSet EvaluateOperator(const WSSPNode* node, const DataSet& a, const DataSet& b,
                         WSSPPage::Context& context) {
  using namespace cgparser;
  const WSSPNode* first = Child(node, 0);
  const WSSPNode* second = Child(node, 1);
  switch (node->argument) {
    case MEMBER: {
      if (!IsType(a, DataSet::DICTIONARY) || second == nullptr ||
          (second->kind != WSSPNode::Name && second->kind != WSSPNode::Text))
        return DataSet();
      // The key is the second child's text as written. A miss falls through to the dictionary's
      // defaults.
      if (const DataSet* found = Entry(a, second->text)) return *found;
      if (const DataSet* fallback = Entry(a->defaults, second->text)) {
        DataSet marked = *fallback;
        marked.mark = true;  // found among the defaults
        return marked;
      }
      return DataSet();
    }
    case AND:
      return Yes(IsTrue(a) && IsTrue(b));
    case OR:
      return Yes(IsTrue(a) || IsTrue(b));
    case F_EXISTS:
      return Yes(!IsType(a, DataSet::EMPTY) && !a.IsNull());
    case F_DOESNOTEXIST:
      return Yes(a.IsNull() || IsType(a, DataSet::EMPTY));
    case F_NOT:
      return Yes(!IsTrue(a));
    case F_EQUALS:
      return Yes(TextOf(a) == TextOf(b));
    case F_EQUALSNOCASE:
      return Yes(kel::CompareNoCase(TextOf(a), TextOf(b)) == 0);
    case F_ISINDEX: {
      const DataSet* index = LoopIndex(second, context);
      // Outside the named loop, the result is an empty string rather than a boolean.
      if (index == nullptr) return EmptyString();
      return Yes(kel::FromString<unsigned int>(TextOf(*index)) ==
                 kel::FromString<unsigned int>(TextOf(a)));
    }
    case F_ISFIRST:
    case F_ISEVEN: {
      const DataSet* index = LoopIndex(first, context);
      if (index == nullptr) return EmptyString();
      unsigned value = kel::FromString<unsigned int>(TextOf(*index));
      // Positions count from 0, so ISEVEN is true on the first, third and fifth rows.
      return Yes(node->argument == F_ISFIRST ? value == 0 : value % 2 == 0);
    }
    case F_CHECKED:
      return DataSet(std::string(IsTrue(a) ? "checked=\"checked\"" : ""));
    case F_ISSTRING:
      return Yes(IsType(a, DataSet::STRING));
    case F_ISARRAY:
      return Yes(IsType(a, DataSet::ARRAY));
    case F_ISDICTIONARY:
      return Yes(IsType(a, DataSet::DICTIONARY));
    case F_ISDATA:
      return Yes(IsType(a, DataSet::DATABLOCK));
    case F_NULL:
      return DataSet();
    case F_EMPTYSTRING:
      return EmptyString();
    case F_EMPTYARRAY:
      return DataSet(DataSet::ARRAY);
    case F_EMPTYDICTIONARY:
      return DataSet(DataSet::DICTIONARY);
    case F_STRING:
    case F_DICTIONARY:
    case F_ARRAY: {
      const int wanted = node->argument == F_STRING       ? DataSet::STRING
                         : node->argument == F_DICTIONARY ? DataSet::DICTIONARY
                                                          : DataSet::ARRAY;
      // a's text names a variable. It is returned only when that variable holds the requested
      // type; otherwise the result is null.
      const DataSet* found = Entry(context.variables, TextOf(a));
      return found != nullptr && IsType(*found, wanted) ? *found : DataSet();
    }
    case F_TRANSLATE:
      if (!IsType(a, DataSet::STRING)) return DataSet();
      return DataSet(WSSPPage::TranslateCopy(a->text, b));
    case F_CONTAINS: {
      if (!IsType(a, DataSet::STRING)) return Yes(false);
      const std::string& needle = a->text;
      // An array matches an element's text exactly, a string matches a substring, and a dictionary
      // matches a key.
      if (IsType(b, DataSet::ARRAY)) {
        for (const DataSet& element : b->array)
          if (TextOf(element) == needle) return Yes(true);
      } else if (IsType(b, DataSet::STRING)) {
        return Yes(kel::Contains(b->text, needle));
      } else if (IsType(b, DataSet::DICTIONARY)) {
        return Yes(b->dictionary.count(needle) != 0);
      }
      return Yes(false);
    }
    case F_INCLUDEARG: {
      const DataSet* arguments = Entry(context.locals, "INCLUDEARG");
      // The index is the first child's number as written; INCLUDEARG(1) reads the include's second
      // argument. A negative or missing index becomes the largest size_t, which is always out of
      // range.
      const std::size_t index = first != nullptr && first->argument >= 0
                                    ? static_cast<std::size_t>(first->argument)
                                    : static_cast<std::size_t>(-1);
      if (arguments != nullptr && IsType(*arguments, DataSet::ARRAY) &&
          index < (*arguments)->array.size())
        return (*arguments)->array[index];
      return EmptyString();
    }
    default:  // the accepted words that do nothing
      return DataSet();
  }
}

void RenderInclude(const WSSPNode* node, std::ostream& out, WSSPPage::Context& context) {
  // The handler is copied under the lock and called after the lock is released.
  WSSPPage::IncludeHandler handler;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    handler = Handler();
  }
  if (!handler) {
    out << "[INTERNAL ERROR, INCLUDE HANDLER NOT SET]";
    return;
  }
  // The depth is checked before the handler is asked for the page.
  if (context.includeDepth >= kMaxIncludeDepth) {
    // A page that includes itself, directly or in a loop of pages, stops here.
    out << "[ERROR, INCLUDED FILE '" << WSSPPage::EscapeHTML(node->text) << "' NESTED TOO DEEPLY]";
    return;
  }
  const WSSPNode* page = handler(node->text);
  if (page == nullptr) {
    out << "[ERROR, INCLUDED FILE '" << WSSPPage::EscapeHTML(node->text) << "' NOT FOUND]";
    return;
  }
  DataSet arguments(DataSet::ARRAY);
  for (const WSSPNode* argument : node->children) {
    std::ostringstream text;
    // Each argument is rendered in the including page's context and then passed on as plain text.
    WSSPPage::RenderNode(argument, text, context);
    arguments->array.push_back(DataSet(text.str()));
  }
  const DataSet* current = Entry(context.locals, "INCLUDEARG");
  // The including page's INCLUDEARG is kept and restored after the included page renders. As a
  // result, each page sees only its own arguments.
  DataSet kept = current != nullptr ? *current : DataSet(DataSet::ARRAY);
  context.locals->dictionary.insert_or_assign("INCLUDEARG", arguments);
  ++context.includeDepth;
  WSSPPage::RenderNode(page, out, context);
  --context.includeDepth;
  context.locals->dictionary.insert_or_assign("INCLUDEARG", kept);
}

}  // namespace

void WSSPPage::SetIncludeHandler(IncludeHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  // Replaces the handler used by includes rendered from now on. Includes already in progress hold
  // their own copy.
  Handler() = std::move(handler);
}

void WSSPPage::Render(const WSSPNode* page, std::ostream& out, cgp::DataSet variables) {
  // A fresh context is made for each render. It starts with an empty INCLUDEARG array, so an
  // INCLUDEARG outside any include yields an empty string.
  Context context;
  context.variables = variables;
  context.locals = DataSet(DataSet::DICTIONARY);
  context.locals->dictionary.emplace("INCLUDEARG", DataSet(DataSet::ARRAY));
  RenderNode(page, out, context);
}

void WSSPPage::RenderNode(const WSSPNode* node, std::ostream& out, Context& context) {
  if (node == nullptr) return;
  switch (node->kind) {
    case WSSPNode::Text:
      out << node->text;
      break;
    case WSSPNode::Number:
      out << node->argument;
      break;
    case WSSPNode::Name:
      // Unlike a Substitution, a bare name writes its variable's text without EscapeHTML.
      if (const DataSet* value = Entry(context.variables, node->text)) out << TextOf(*value);
      break;
    case WSSPNode::Substitution:
    case WSSPNode::Operator:
      out << TextOf(Evaluate(node, context));
      break;
    case WSSPNode::ElementRef:
      if (const DataSet* value = Entry(context.locals, node->text + "[]")) out << TextOf(*value);
      break;
    case WSSPNode::Menu:
      RenderMenu(node, out, context);
      break;
    case WSSPNode::If: {
      const std::size_t count = node->children.size();
      // Conditions are tried in order, and the first true one renders its block. For children [c1,
      // b1, c2, b2, else], the loop tests c1 and c2, then falls back to child 4.
      for (std::size_t i = 0; i + 1 < count; i += 2) {
        if (IsTrue(Evaluate(node->children[i], context))) {
          RenderNode(node->children[i + 1], out, context);
          return;
        }
      }
      if (count > 0) RenderNode(node->children[count - 1], out, context);
      break;
    }
    case WSSPNode::Loop: {
      DataSet collection = Evaluate(Child(node, 0), context);
      // A collection that is not an array or has no elements renders the empty-body child instead.
      if (!IsType(collection, DataSet::ARRAY) || collection->array.empty()) {
        RenderNode(Child(node, 2), out, context);
        break;
      }
      const std::string element = node->text + "[]", index = node->text + "[index]";
      const std::vector<DataSet> elements = collection->array;  // the handles, not the data
      for (std::size_t i = 0; i < elements.size(); ++i) {
        // Each pass publishes the element under "<name>[]" and its position under "<name>[index]"
        // for ElementRef, ISINDEX and the index formats.
        context.locals->dictionary.insert_or_assign(element, elements[i]);
        context.locals->dictionary.insert_or_assign(index, DataSet(std::to_string(i)));
        RenderNode(Child(node, 1), out, context);
      }
      // Both keys are removed after the loop, so they do not outlive it.
      context.locals->dictionary.erase(element);
      context.locals->dictionary.erase(index);
      break;
    }
    case WSSPNode::Block:
      for (const WSSPNode* child : node->children) RenderNode(child, out, context);
      break;
    case WSSPNode::Include:
      RenderInclude(node, out, context);
      break;
    default:
      break;
  }
}

cgp::DataSet WSSPPage::Evaluate(const WSSPNode* node, Context& context) {
  if (node == nullptr) return DataSet();
  switch (node->kind) {
    case WSSPNode::Text:
      return DataSet(node->text);
    case WSSPNode::Name: {
      const DataSet* value = Entry(context.variables, node->text);
      return value != nullptr ? *value : DataSet();
    }
    case WSSPNode::ElementRef: {
      const DataSet* value = Entry(context.locals, node->text + "[]");
      return value != nullptr ? *value : DataSet();
    }
    case WSSPNode::Substitution: {
      const WSSPNode* format = Child(node, 0);
      DataSet value = Evaluate(Child(node, 1), context);
      // The format works on a clone, so the variable's stored value is never rewritten.
      DataSet copy = value.IsNull() ? DataSet() : value.Clone();
      // A format is an Operator node. A missing format was filled in as Empty and gets plain
      // escaping instead.
      if (format != nullptr && format->kind == WSSPNode::Operator)
        ApplyFormat(format, node, copy, context);
      else if (!copy.IsNull())
        copy->text = EscapeHTML(copy->text);  // what users and senders wrote is never markup
      return copy;
    }
    case WSSPNode::Operator: {
      // A lookup's key and a loop name are read as written, not evaluated.
      const int op = node->argument;
      const bool bareSecond = op == cgparser::MEMBER || op == cgparser::F_ISINDEX;
      const bool bareFirst =
          op == cgparser::F_ISFIRST || op == cgparser::F_ISEVEN || op == cgparser::F_INCLUDEARG;
      // The bare operand is left unevaluated here. EvaluateOperator reads its node's text or
      // number directly.
      DataSet a = bareFirst ? DataSet() : Evaluate(Child(node, 0), context);
      DataSet b = bareSecond ? DataSet() : Evaluate(Child(node, 1), context);
      return EvaluateOperator(node, a, b, context);
    }
    default:
      return DataSet();
  }
}
