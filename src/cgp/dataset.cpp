// Data value nodes and their handles: construction, path lookup, clone, merge and equality.
#include "cgp/dataset.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "kel/exception.h"
#include "kel/strings.h"

namespace cgp {
namespace {

// An unsigned 32-bit number read the way a stream reads one: leading white space skipped, an
// optional sign (a minus wraps the value around), digits up to the first other byte; the
// largest value on overflow and 0 when no digits follow.
unsigned int ReadIndex(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  unsigned long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > UINT_MAX) return UINT_MAX;
  }
  unsigned int result = static_cast<unsigned int>(value);
  return negative ? 0u - result : result;
}

}  // namespace

// --- handles ------------------------------------------------------------------------------------

DataSet::DataSet(data_set* node) : thread_safe_ptr<data_set>(node) {}

const DataSet& DataSet::EmptyPrototype() {
  // Never destroyed: handles released during exit may still point at it.
  static const DataSet* prototype =
      new DataSet(new data_set(EMPTY, DataSet(static_cast<data_set*>(nullptr))));
  return *prototype;
}

DataSet::DataSet() : DataSet(EMPTY) {}
DataSet::DataSet(Type type) : thread_safe_ptr<data_set>(new data_set(type, EmptyPrototype())) {}

DataSet::DataSet(const std::string& text) : DataSet(STRING) { Get()->text = text; }
DataSet::DataSet(const char* text) : DataSet(std::string(text ? text : "")) {}
DataSet::DataSet(bool value) : DataSet(std::string(value ? "YES" : "NO")) {}
DataSet::DataSet(int value) : DataSet(kel::ToString(value)) {}
DataSet::DataSet(unsigned int value) : DataSet(kel::ToString(value)) {}
DataSet::DataSet(long value) : DataSet(kel::ToString(value)) {}
DataSet::DataSet(unsigned long value) : DataSet(kel::ToString(value)) {}
DataSet::DataSet(long long value) : DataSet(kel::ToString(value)) {}
DataSet::DataSet(unsigned long long value) : DataSet(kel::ToString(value)) {}
DataSet::DataSet(unsigned short value) : DataSet(kel::ToString(value)) {}
DataSet::DataSet(double value) : DataSet(kel::ToString(value)) {}

DataSet::~DataSet() = default;

DataSet DataSet::GetPath(const std::string& path, int type, bool create) const {
  // Each component may add a nesting level; trees far deeper than any data file exhaust the
  // stack of the code that prints, compares or frees them.
  if (create &&
      static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) >= kMaxPathComponents)
    throw kel::Exception("Path too deep", 0);
  DataSet current = *this;
  std::string_view remaining = path;
  // Counted over the whole path: each level of "99999.99999...." may append its own share.
  std::size_t appended = 0;
  for (;;) {
    std::size_t dot = remaining.find('.');
    std::string_view head = remaining.substr(0, dot);
    std::string_view rest =
        dot == std::string_view::npos ? std::string_view() : remaining.substr(dot + 1);

    int new_type = type;
    if (create && !rest.empty())
      new_type = (rest[0] == '0' || ReadIndex(rest) > 0) ? ARRAY : DICTIONARY;

    // Stays null until found or made; a miss then gets a fresh node that belongs to nothing.
    DataSet result(static_cast<data_set*>(nullptr));
    data_set* node = current.Get();
    int node_type = node ? node->type : -1;
    if (node_type == ARRAY) {
      std::size_t index = ReadIndex(head);
      if (index < node->array.size()) {
        result = node->array[index];
      } else if (create) {
        const std::size_t needed = index - node->array.size() + 1;
        if (needed > kMaxAppendedElements - appended)
          throw kel::Exception("Array index too large", 0);
        appended += needed;
        while (node->array.size() <= index) node->array.emplace_back(static_cast<Type>(new_type));
        result = node->array[index];
      }
    } else if (node_type == DICTIONARY) {
      std::string key(head);
      auto found = node->dictionary.find(key);
      if (found != node->dictionary.end()) {
        result = found->second;
      } else if (create) {
        result = DataSet(static_cast<Type>(new_type));
        node->dictionary.emplace(std::move(key), result);
      }
    } else {
      throw kel::Exception("Invalid Dataset Type", 0);
    }

    if (result.Get() == nullptr) return DataSet();
    if (rest.empty() || result->type == EMPTY) return result;
    current = result;
    remaining = rest;
  }
}

DataSet DataSet::Clone() const {
  const data_set* node = Get();
  if (!node) return DataSet();
  DataSet copy(static_cast<Type>(node->type));
  copy->text = node->text;
  copy->array = node->array;
  copy->dictionary = node->dictionary;
  return copy;
}

void DataSet::SetDefaults(const DataSet& defaults) {
  if (data_set* node = Get()) node->defaults = defaults;
}

// --- nodes --------------------------------------------------------------------------------------

data_set::data_set(int type_code, const DataSet& defaults_handle)
    : type(type_code), defaults(defaults_handle) {}

void data_set::SetTypeIfEmpty(int type_code) {
  if (type == DataSet::EMPTY) type = type_code;
}

bool data_set::GetBool() const {
  if (text.empty()) return false;
  char c = text[0];
  return !(c == '-' || c == '0' || c == 'n' || c == 'N');
}

int data_set::GetInt() const { return kel::FromString<int>(text); }

float data_set::GetFloat() const {
  const float value = static_cast<float>(std::atof(text.c_str()));
  // "nan", "inf" and numbers past the float range are no usable number, like a text that does
  // not begin with one: a NaN weight would poison every score and every sort by it.
  return std::isfinite(value) ? value : 0.0f;
}

void data_set::SetBool(bool value) { text = value ? "YES" : "NO"; }

const std::string& TextOf(const data_set* node) {
  static const std::string* const none = new std::string();
  return node == nullptr ? *none : node->text;
}

bool data_set::Equals(const data_set& other) const {
  if (type != other.type) return false;
  switch (type) {
    case DataSet::STRING:
    case DataSet::DATABLOCK:
      return text == other.text;
    case DataSet::ARRAY:
      if (array.size() != other.array.size()) return false;
      for (std::size_t i = 0; i < array.size(); ++i) {
        const data_set* a = array[i].Get();
        const data_set* b = other.array[i].Get();
        if (a != b && (!a || !b || !a->Equals(*b))) return false;
      }
      return true;
    case DataSet::DICTIONARY:
      if (dictionary.size() != other.dictionary.size()) return false;
      for (const auto& [key, value] : dictionary) {
        auto found = other.dictionary.find(key);
        if (found == other.dictionary.end()) return false;
        const data_set* a = value.Get();
        const data_set* b = found->second.Get();
        if (a != b && (!a || !b || !a->Equals(*b))) return false;
      }
      return true;
    default:
      return true;
  }
}

bool data_set::Merge(const DataSet& source) {
  const data_set* from = source.Get();
  if (!from || from->type != type) return false;
  // Merging a node into itself would clear an array before copying it back.
  if (from == this) return true;
  switch (type) {
    case DataSet::STRING:
    case DataSet::DATABLOCK:
      text = from->text;
      break;
    case DataSet::ARRAY: {
      std::vector<DataSet> copies;
      copies.reserve(from->array.size());
      for (const DataSet& element : from->array) {
        const data_set* e = element.Get();
        DataSet copy(static_cast<DataSet::Type>(e ? e->type : DataSet::EMPTY));
        copy->Merge(element);
        copies.push_back(copy);
      }
      array = std::move(copies);
      break;
    }
    case DataSet::DICTIONARY:
      for (const auto& [key, value] : from->dictionary) {
        const data_set* v = value.Get();
        auto found = dictionary.find(key);
        if (found == dictionary.end()) {
          DataSet copy(static_cast<DataSet::Type>(v ? v->type : DataSet::EMPTY));
          copy->Merge(value);
          dictionary.emplace(key, copy);
        } else if (data_set* existing = found->second.Get()) {
          existing->Merge(value);
        }
      }
      break;
    default:
      break;
  }
  return true;
}

}  // namespace cgp
