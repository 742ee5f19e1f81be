// Hand-written parser of the data syntax over the scanner's tokens. It accepts the same
// language as the LALR grammar it stands for:
//   value-list: element | value-list "," element
//   element:    value ";" | value
//   value:      array | dictionary | scalar | DATABLOCK
//   array:      "(" ")" | "(" value-list ")"
//   dictionary: "{" "}" | "{" entries "}"
//   entries:    scalar "=" element | entries scalar "=" element
//   scalar:     WORD | strings          strings: STRING | strings STRING
// Every text token becomes a value before the next token is scanned.
#include "cgp/cgparser_grammar.h"

#include <atomic>
#include <deque>
#include <string>
#include <utility>

#include "cgp/cgparser_scanner.h"
#include "cgp/escape.h"
#include "cgp/page_grammar.h"
#include "kel/codecs.h"

namespace cgp {
namespace {

int g_root = -1;
bool g_too_large = false;

int Append(DataSet value);

}  // namespace

std::atomic<cgparser::RouterRules>& RouterRulesSlot() {
  static std::atomic<cgparser::RouterRules> rules{nullptr};
  return rules;
}

namespace {

class DataParser {
 public:
  explicit DataParser(std::size_t maxNodes) : maxNodes_(maxNodes) {}

  bool Run() {
    Advance();
    // An empty input is an empty value.
    if (token_ == cgparser::END) return true;
    int list;
    if (!ValueList(list, 0)) return false;
    if (token_ != cgparser::END) return Fail("syntax error");
    g_root = list;
    return true;
  }

 private:
  void Advance() { token_ = cgparser::GrammarLex(); }

  bool Fail(const char* message) {
    cgparser::ReportError(message);
    return false;
  }

  bool ValueList(int& list, int depth) {
    int element;
    if (!Element(element, depth)) return false;
    list = NewArrayWith(element);
    while (token_ == cgparser::COMMA) {
      Advance();
      if (!Element(element, depth)) return false;
      ArrayAppend(list, element);
    }
    return true;
  }

  bool Element(int& element, int depth) {
    // Checked once per element: between two checks only a few nodes are made.
    if (maxNodes_ != 0 && BuildPool().size() + keys_ > maxNodes_) {
      g_too_large = true;
      return Fail("memory exhausted");
    }
    // The printer writes an empty value as nothing at all ("k = ;", "(a,)"); reading that back
    // as an empty value keeps one empty entry from making the whole file unreadable.
    if (token_ == cgparser::SEMICOLON || token_ == cgparser::COMMA || token_ == cgparser::RPAREN) {
      element = Append(DataSet());
    } else if (!Value(element, depth)) {
      return false;
    }
    if (token_ == cgparser::SEMICOLON) Advance();
    return true;
  }

  bool Value(int& value, int depth) {
    switch (token_) {
      case cgparser::LPAREN:
        if (depth >= kMaxNesting) return Fail("memory exhausted");
        Advance();
        if (token_ == cgparser::RPAREN) {
          value = NewArray();
        } else {
          if (!ValueList(value, depth + 1)) return false;
          if (token_ != cgparser::RPAREN) return Fail("syntax error");
        }
        Advance();
        return true;
      case cgparser::LBRACE:
        if (depth >= kMaxNesting) return Fail("memory exhausted");
        Advance();
        if (token_ == cgparser::RBRACE) {
          value = NewDictionary();
        } else {
          if (!Entries(value, depth + 1)) return false;
          if (token_ != cgparser::RBRACE) return Fail("syntax error");
        }
        Advance();
        return true;
      case cgparser::DATABLOCK:
        value = NewDataBlock(cgparser::Text());
        Advance();
        return true;
      case cgparser::WORD:
      case cgparser::STRING:
        return Scalar(value);
      default:
        return Fail("syntax error");
    }
  }

  bool Entries(int& dictionary, int depth) {
    dictionary = -1;
    do {
      std::string key;
      int value;
      if (!KeyText(key)) return false;
      if (token_ != cgparser::EQUALS) return Fail("syntax error");
      Advance();
      if (!Element(value, depth)) return false;
      if (dictionary < 0) dictionary = NewDictionary();
      auto& pool = BuildPool();
      pool[dictionary]->dictionary.insert_or_assign(std::move(key), pool[value]);
    } while (token_ == cgparser::WORD || token_ == cgparser::STRING);
    return true;
  }

  // A key is read as a scalar is, but only its text is kept: a node made and freed for each key
  // would cost a dictionary of many entries as much again as its values. It counts as a node
  // for the bound all the same, as the text it holds costs memory.
  bool KeyText(std::string& key) {
    if (token_ != cgparser::WORD && token_ != cgparser::STRING) return Fail("syntax error");
    ++keys_;
    const bool quoted = token_ == cgparser::STRING;
    key = Unescape(cgparser::Text());
    Advance();
    // Adjacent quoted strings join into one.
    while (quoted && token_ == cgparser::STRING) {
      key += Unescape(cgparser::Text());
      Advance();
    }
    return true;
  }

  bool Scalar(int& value) {
    if (token_ == cgparser::WORD) {
      value = NewString(cgparser::Text());
      Advance();
      return true;
    }
    if (token_ != cgparser::STRING) return Fail("syntax error");
    value = NewString(cgparser::Text());
    Advance();
    // Adjacent quoted strings join into one.
    while (token_ == cgparser::STRING) {
      AppendText(value, Unescape(cgparser::Text()));
      Advance();
    }
    return true;
  }

  int token_ = cgparser::END;
  std::size_t maxNodes_;
  // Keys read so far, which make no node of their own.
  std::size_t keys_ = 0;
};

// Runs the scanner from the start mode over input that BeginString/BeginFile set up.
bool RunParser(int mode, std::size_t maxNodes = 0) {
  cgparser::ResetModes();
  cgparser::PushMode(mode);
  bool accepted = false;
  if (mode == cgparser::MODE_DATA) {
    accepted = DataParser(maxNodes).Run();
  } else if (mode == cgparser::MODE_PAGE_TEXT) {
    accepted = cgparser::PageRules();
  } else if (cgparser::RouterRules rules = RouterRulesSlot().load();
             mode == cgparser::MODE_ROUTER && rules) {
    accepted = rules();
  } else {
    // Rules not in place: refused at the first token.
    cgparser::GrammarLex();
    cgparser::ReportError("syntax error");
  }
  cgparser::Teardown();
  return accepted;
}

// Base64 digit value, 0 for the pad character, -1 for anything else.
int Base64Value(unsigned char c) {
  if (c == '=') return 0;
  return kel::Base64DigitValue(c);
}

}  // namespace

kel::MutexInterface& ParserMutex() {
  static kel::MutexInterface* mutex = new kel::MutexInterface();
  return *mutex;
}

std::deque<DataSet>& BuildPool() {
  static std::deque<DataSet>* pool = new std::deque<DataSet>();
  return *pool;
}

int ParsedRoot() { return g_root; }

bool ParseTooLarge() { return g_too_large; }

bool ParseString(const std::string& text, std::size_t maxNodes) {
  kel::MutexLock lock(ParserMutex());
  g_root = -1;
  g_too_large = false;
  cgparser::BeginString(text);
  return RunParser(cgparser::MODE_DATA, maxNodes);
}

bool ParseFile(const std::string& path, int kind) {
  kel::MutexLock lock(ParserMutex());
  g_root = -1;
  g_too_large = false;
  int mode;
  switch (kind) {
    case PARSE_PAGE:
      mode = cgparser::MODE_PAGE_TEXT;
      break;
    case PARSE_ROUTER:
      mode = cgparser::MODE_ROUTER;
      break;
    case PARSE_DATA:
      mode = cgparser::MODE_DATA;
      break;
    default:
      return false;
  }
  if (!cgparser::BeginFile(path)) {
    cgparser::Teardown();
    return false;
  }
  return RunParser(mode);
}

namespace {
int Append(DataSet value) {
  BuildPool().push_back(std::move(value));
  return static_cast<int>(BuildPool().size() - 1);
}
}  // namespace

int NewString(const std::string& escaped_text) { return Append(DataSet(Unescape(escaped_text))); }

int NewArray() { return Append(DataSet(DataSet::ARRAY)); }

int ArrayAppend(int array, int value) {
  std::deque<DataSet>& pool = BuildPool();
  pool[array]->array.push_back(pool[value]);
  return array;
}

int NewArrayWith(int value) { return ArrayAppend(NewArray(), value); }

int NewDictionary() { return Append(DataSet(DataSet::DICTIONARY)); }

int DictionarySet(int dictionary, int key, int value) {
  std::deque<DataSet>& pool = BuildPool();
  pool[dictionary]->dictionary.insert_or_assign(pool[key]->text, pool[value]);
  return dictionary;
}

int NewDictionaryWith(int key, int value) { return DictionarySet(NewDictionary(), key, value); }

std::string DecodeDataBlock(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  int values[4];
  bool padding[4];
  int count = 0;
  for (unsigned char c : text) {
    int v = Base64Value(c);
    if (v < 0) continue;  // line feeds and stray bytes are not part of any group
    values[count] = v;
    padding[count] = c == '=';
    if (++count < 4) continue;
    count = 0;
    if (!padding[0])
      bytes.push_back(static_cast<char>(((values[0] << 2) | (values[1] >> 4)) & 0xFF));
    if (!padding[2])
      bytes.push_back(static_cast<char>(((values[1] << 4) | (values[2] >> 2)) & 0xFF));
    if (!padding[3]) bytes.push_back(static_cast<char>(((values[2] << 6) | values[3]) & 0xFF));
  }
  return bytes;
}

int NewDataBlock(const std::string& text) {
  DataSet block(DataSet::DATABLOCK);
  block->text = DecodeDataBlock(text);
  return Append(block);
}

int AppendText(int index, const std::string& text) {
  BuildPool()[index]->text += text;
  return index;
}

}  // namespace cgp

namespace cgparser {

void SetRouterRules(RouterRules rules) { cgp::RouterRulesSlot().store(rules); }

}  // namespace cgparser
