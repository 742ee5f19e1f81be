// Printer and loaders of the data syntax.
#include "cgp/datafile.h"

#include <deque>
#include <sstream>

#include "cgp/cgparser_grammar.h"
#include "cgp/cgparser_scanner.h"
#include "cgp/core_values.h"
#include "cgp/escape.h"
#include "kel/codecs.h"
#include "kel/files.h"
#include "kel/strings.h"

namespace cgp {
namespace {

void WriteLineBreak(std::ostream& out, int depth, bool compact) {
  if (compact) return;
  out << std::endl;
  for (int i = 0; i < depth; ++i) out << "  ";
}

// Works on node pointers rather than handles: printing copies no handle and takes no lock.
void WriteValue(std::ostream& out, const data_set* node, int depth, bool compact) {
  if (!node) return;
  switch (node->type) {
    case DataSet::STRING:
      out << Quote(node->text);
      break;
    case DataSet::ARRAY: {
      WriteLineBreak(out, depth, compact);
      out << '(';
      const auto& elements = node->array;
      for (std::size_t i = 0; i < elements.size(); ++i) {
        WriteLineBreak(out, depth + 1, compact);
        WriteValue(out, elements[i].Get(), depth + 1, compact);
        if (i + 1 < elements.size()) out << ',';
      }
      WriteLineBreak(out, depth, compact);
      out << ')';
      break;
    }
    case DataSet::DICTIONARY: {
      // Keys in plain byte order, so that files come out the same on every run.
      std::map<std::string_view, const data_set*> sorted;
      for (const auto& [key, value] : node->dictionary) {
        if (!key.empty()) sorted.emplace(key, value.Get());
      }
      WriteLineBreak(out, depth, compact);
      out << '{';
      for (const auto& [key, value] : sorted) {
        WriteLineBreak(out, depth + 1, compact);
        out << Quote(std::string(key)) << " = ";
        WriteValue(out, value, depth + 1, compact);
        out << ';';
      }
      WriteLineBreak(out, depth, compact);
      out << '}';
      break;
    }
    case DataSet::DATABLOCK:
      out << '[' << kel::Base64Encode(node->text) << ']';
      break;
    default:
      break;
  }
}

// The value of an accepted parse: the top-level array, or its only element.
DataSet TakeParsedValue() {
  const std::deque<DataSet>& pool = BuildPool();
  int root = ParsedRoot();
  if (root < 0 || static_cast<std::size_t>(root) >= pool.size()) return DataSet();
  const DataSet& top = pool[root];
  if (top->array.size() == 1) return top->array[0];
  return top;
}

}  // namespace

std::ostream& Level::operator()(std::ostream& out) const {
  WriteValue(out, value_.Get(), depth_, compact_);
  return out;
}

std::ostream& ChangeLine::operator()(std::ostream& out) const {
  WriteLineBreak(out, depth_, compact_);
  return out;
}

kel::MutexInterface& DataSet::LoadMutex() {
  static kel::MutexInterface* mutex = new kel::MutexInterface();
  return *mutex;
}

std::string DataSet::ToString(const DataSet& value, bool multiline) {
  std::ostringstream out;
  out << Level(0, value, !multiline);
  return out.str();
}

bool DataSet::ToFile(const DataSet& value, const std::string& path) {
  // Through a temporary file and a rename: a full disk never leaves a half-written file.
  return kel::SafeWriteFile(path, ToString(value, true));
}

DataSet DataSet::FromString(const std::string& text) {
  return FromStringWithDefaults(text, DataSet());
}

DataSet DataSet::FromStringWithDefaults(const std::string& text, const DataSet& defaults) {
  return LoadText(text, defaults, 0, nullptr);
}

DataSet DataSet::FromStringBounded(const std::string& text, std::size_t maxNodes, bool& tooLarge) {
  return LoadText(text, DataSet(), maxNodes, &tooLarge);
}

DataSet DataSet::LoadText(const std::string& text, const DataSet& defaults, std::size_t maxNodes,
                          bool* tooLarge) {
  DataSet result;
  bool read = false;
  if (tooLarge) *tooLarge = false;
  if (!text.empty()) {
    kel::MutexLock lock(LoadMutex());
    // A router or page parse on another thread takes the parser mutex alone and resets the
    // parsed root: it is held until the result is taken.
    kel::MutexLock parser(ParserMutex());
    BuildPool().clear();
    if (ParseString(text, maxNodes) && ParsedRoot() >= 0) {
      result = TakeParsedValue();
      read = true;
    }
    if (tooLarge) *tooLarge = ParseTooLarge();
    BuildPool().clear();
  }
  result.SetDefaults(defaults);
  if (!text.empty() && !read && DebugLog) kel::logline("Dataset") << "string can't be parsed";
  return result;
}

DataSet DataSet::FromFile(const std::string& path) { return FromFileWithDefaults(path, DataSet()); }

DataSet DataSet::FromFileWithDefaults(const std::string& path, const DataSet& defaults) {
  return FromFileWithDefaults(path, defaults, nullptr);
}

DataSet DataSet::FromFileWithDefaults(const std::string& path, const DataSet& defaults,
                                      DataSyntaxError* error) {
  if (error) *error = DataSyntaxError();
  if (DebugLog) kel::logline("Dataset") << "Loading from file " << path;
  DataSet result;
  bool read = false;
  if (kel::FileExists(path)) {
    kel::MutexLock lock(LoadMutex());
    // Held until the result is taken, as for texts.
    kel::MutexLock parser(ParserMutex());
    BuildPool().clear();
    if (ParseFile(path, PARSE_DATA) && ParsedRoot() >= 0) {
      result = TakeParsedValue();
      read = true;
    } else if (error) {
      // Still under the parser's lock: the place is this parse's.
      const cgparser::ErrorPlace& place = cgparser::LastError();
      *error = DataSyntaxError{place.message, place.near, place.line, place.column, place.at_end};
    }
    BuildPool().clear();
  }
  result.SetDefaults(defaults);
  if (!read && DebugLog)
    kel::logline("Dataset") << "File " << path << " not found or can't be read";
  return result;
}

bool BuiltInDefaultsUsable(const DataSet& defaults) {
  if (defaults->type == DataSet::DICTIONARY) return true;
  kel::logline("Settings") << "An internal critical error happened with default settings.\n"
                           << "If you see this message you are probably running a broken build.\n"
                           << "Unable to continue.";
  return false;
}

}  // namespace cgp
