// Data values of the mail server's data syntax: empty, string, array, dictionary or data block.
// A value lives in a node (data_set) that code reaches only through DataSet handles; copies of
// a handle share the node and the last one frees it. Handle operations run under the one
// DataSet mutex; a node's members are guarded by whoever owns the node.
// GetPath throws kel::Exception on a node that holds no children; the loaders never throw.
#pragma once
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kel/mutex.h"
#include "kel/ptr.h"

namespace cgp {

class data_set;

// Most array elements that one GetPath call may append, all levels of its path together. Paths
// reach GetPath from outside data (CLI answers, control lines, posted forms); a huge index must not
// fill memory.
inline constexpr std::size_t kMaxAppendedElements = 100000;
// Most components of a path that GetPath may create levels for, for the same reason.
inline constexpr std::size_t kMaxPathComponents = 1000;

// Where a text in the data syntax does not parse, for a person: what the parser said, the text it
// failed near, the line and column from 1 (column 0: at the line's start), and whether it failed
// at the end of the text (a closing bracket missing).
struct DataSyntaxError {
  std::string message;
  std::string near;
  int line = 0;
  int column = 0;
  bool at_end = false;
};

class DataSet : public thread_safe_ptr<data_set> {
 public:
  // The node's type code.
  enum Type : int { EMPTY = 0, STRING = 1, ARRAY = 2, DICTIONARY = 3, DATABLOCK = 4 };

  // A new empty node (type 0).
  DataSet();
  // A new node of the type whose defaults is the shared empty prototype.
  explicit DataSet(Type type);
  // String nodes.
  explicit DataSet(const std::string& text);
  explicit DataSet(const char* text);
  explicit DataSet(bool value);  // "YES" or "NO"
  explicit DataSet(int value);
  explicit DataSet(unsigned int value);
  explicit DataSet(long value);
  explicit DataSet(unsigned long value);
  explicit DataSet(long long value);
  explicit DataSet(unsigned long long value);
  explicit DataSet(unsigned short value);
  explicit DataSet(double value);  // default stream text, 6 significant digits

  DataSet(const DataSet& other) = default;  // shares the node, copies the mark
  DataSet& operator=(const DataSet& other) = default;
  ~DataSet() override;

  // The value at a dotted path below this node. With `create`, missing levels are made (an
  // array when the next component is a number, else a dictionary; the last level gets `type`).
  // Without it a miss gives a fresh empty node that belongs to nothing. Throws
  // kel::Exception("Invalid Dataset Type") when the path runs through a string, data block or
  // null node, kel::Exception("Array index too large") when creating would append more than
  // kMaxAppendedElements elements, and kel::Exception("Path too deep") when creating along a
  // path of more than kMaxPathComponents components (nothing is changed then).
  DataSet GetPath(const std::string& path, int type, bool create) const;

  // A new node of the same type with copies of the text, the element handles and the entries
  // (one level deep: children are shared).
  DataSet Clone() const;

  // Stores defaults (with its mark) as the node's defaults; a null handle is left alone.
  void SetDefaults(const DataSet& defaults);

  // Printing and loading (datafile.cpp). Loading never throws: a missing or bad input gives an
  // empty node carrying the defaults.
  static std::string ToString(const DataSet& value, bool multiline);
  static bool ToFile(const DataSet& value, const std::string& path);
  static DataSet FromString(const std::string& text);
  static DataSet FromStringWithDefaults(const std::string& text, const DataSet& defaults);
  // FromString for a text from a peer: one that needs more than maxNodes nodes gives an empty
  // value and sets tooLarge, found out while parsing, before the nodes fill memory.
  static DataSet FromStringBounded(const std::string& text, std::size_t maxNodes, bool& tooLarge);
  static DataSet FromFile(const std::string& path);
  static DataSet FromFileWithDefaults(const std::string& path, const DataSet& defaults);
  // The same; a file that does not parse fills error with where and why (its message stays
  // empty otherwise: a file that is missing, cannot be read or parses).
  static DataSet FromFileWithDefaults(const std::string& path, const DataSet& defaults,
                                      DataSyntaxError* error);

  // Held by the loader for a parse and the reading of its result; taken before
  // cgp::ParserMutex, never after it (the whole order is in serverfiles.h).
  static kel::MutexInterface& LoadMutex();

  // The node of type 0, with no defaults of its own, that every DataSet(Type) node gets as
  // defaults.
  static const DataSet& EmptyPrototype();

  // Travels with the handle; set by the page templates for values found in defaults.
  bool mark = false;

 private:
  // Takes ownership of a node made elsewhere (null for a null handle).
  explicit DataSet(data_set* node);
  static DataSet LoadText(const std::string& text, const DataSet& defaults, std::size_t maxNodes,
                          bool* tooLarge);
};

// The node. Every node has all five members; only the member of its type carries meaning.
class data_set {
 public:
  data_set(int type_code, const DataSet& defaults_handle);

  int type;
  DataSet defaults;  // consulted by owners on a missing key; never read by the node itself
  std::string text;  // string text or data-block bytes
  std::vector<DataSet> array;
  std::unordered_map<std::string, DataSet> dictionary;  // exact, case-sensitive keys

  int GetType() const { return type; }
  bool IsEmpty() const { return type == DataSet::EMPTY; }
  void SetTypeIfEmpty(int type_code);

  // False for an empty text or one starting with '-', '0', 'n' or 'N'; reads the text whatever
  // the type.
  bool GetBool() const;
  int GetInt() const;        // leading decimal number with stream rules, else 0
  float GetFloat() const;    // atof of the text; 0 when that is not a finite float
  void SetBool(bool value);  // "YES" / "NO"; the type stays

  DataSet GetDefaults() const { return defaults; }

  bool Equals(const data_set& other) const;
  bool Differs(const data_set& other) const { return !Equals(other); }

  // Copies the source's value into this node (deep for arrays, key by key for dictionaries).
  // False, and nothing changed, for a null source or one of another type.
  bool Merge(const DataSet& source);
};

// The text of a node (a string's text, a data block's bytes); the empty text for a null one.
// What the readers of values from the server's files, the cluster's peers and the page
// templates take where a value is read as text.
const std::string& TextOf(const data_set* node);
inline const std::string& TextOf(const DataSet& value) { return TextOf(value.Get()); }

}  // namespace cgp
