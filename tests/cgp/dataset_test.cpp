// Data values: getters, shared handles, path lookup and creation, merge, clone and equality.
#include "cgp/dataset.h"

#include <gtest/gtest.h>

#include "kel/exception.h"

namespace cgp {
namespace {

// Every expected text in this file is compared against this compact rendering, so a change to
// ToString's layout breaks those strings.
std::string Print(const DataSet& value) { return DataSet::ToString(value, false); }

TEST(DataSet, ConstructorsAndTypedGetters) {
  EXPECT_EQ(DataSet(true)->text, "YES");
  EXPECT_TRUE(DataSet(true)->GetBool());
  EXPECT_EQ(DataSet(false)->text, "NO");
  EXPECT_FALSE(DataSet(false)->GetBool());
  EXPECT_EQ(DataSet(-12)->text, "-12");
  EXPECT_EQ(DataSet(18446744073709551615ull)->text, "18446744073709551615");
  EXPECT_EQ(DataSet(0.1)->text, "0.1");
  EXPECT_EQ(DataSet(1234567.0)->text, "1.23457e+06");
  EXPECT_EQ(DataSet("abc")->type, DataSet::STRING);  // not taken for a bool

  struct BoolCase {
    const char* text;
    bool expected;
  };
  const BoolCase kBools[] = {{"0", false},   {"-1", false}, {"no", false}, {"n/a", false},
                             {"", false},    {"N", false},  {"1", true},   {"yes", true},
                             {"true", true}, {"x", true}};
  // Each case's text is streamed on failure, so a wrong table entry is named in the output.
  for (const auto& c : kBools) EXPECT_EQ(DataSet(c.text)->GetBool(), c.expected) << c.text;
  // A dictionary has no text to read, and the test expects false for it.
  EXPECT_FALSE(DataSet(DataSet::DICTIONARY)->GetBool());

  // GetInt skips leading spaces and stops at the first non-digit, so " 42abc" gives 42; text with
  // no leading number gives 0.
  EXPECT_EQ(DataSet(" 42abc")->GetInt(), 42);
  EXPECT_EQ(DataSet("abc")->GetInt(), 0);
  EXPECT_FLOAT_EQ(DataSet("2.5")->GetFloat(), 2.5f);
  EXPECT_FLOAT_EQ(DataSet("abc")->GetFloat(), 0.0f);
  // NaN, infinities and values beyond float's range (1e39 is above about 3.4e38) all come back as
  // 0 rather than as non-finite floats.
  for (const char* text : {"nan", "NAN(1)", "inf", "-infinity", "1e39"})
    EXPECT_EQ(DataSet(text)->GetFloat(), 0.0f) << text;

  // SetBool rewrites only the text; the node keeps its ARRAY type.
  DataSet flag(DataSet::ARRAY);
  flag->SetBool(true);
  EXPECT_EQ(flag->type, DataSet::ARRAY);
  EXPECT_EQ(flag->text, "YES");
  // SetTypeIfEmpty acts only while the type is EMPTY, so the first call wins and the second is
  // ignored.
  DataSet empty(DataSet::EMPTY);
  empty->SetTypeIfEmpty(DataSet::DICTIONARY);
  empty->SetTypeIfEmpty(DataSet::ARRAY);
  EXPECT_EQ(empty->type, DataSet::DICTIONARY);
}

// DataSet is a shared handle: copies point at one node, and Unique is true again once the inner
// copy is destroyed.
TEST(DataSet, CopiesShareOneNodeAndDefaultsStartAtThePrototype) {
  DataSet first("a");
  {
    DataSet second = first;
    second->text = "b";
    EXPECT_FALSE(first.Unique());
  }
  EXPECT_EQ(first->text, "b");
  EXPECT_TRUE(first.Unique());

  // A new value's defaults are the shared EmptyPrototype, whose own defaults handle is null.
  DataSet fresh(DataSet::DICTIONARY);
  EXPECT_EQ(fresh->GetDefaults().Get(), DataSet::EmptyPrototype().Get());
  EXPECT_TRUE(DataSet::EmptyPrototype()->GetDefaults().IsNull());

  DataSet defaults(DataSet::DICTIONARY);
  defaults.mark = true;
  // SetDefaults keeps the given handle itself, so the same node and its mark are seen through
  // GetDefaults.
  fresh.SetDefaults(defaults);
  EXPECT_EQ(fresh->GetDefaults().Get(), defaults.Get());
  EXPECT_TRUE(fresh->GetDefaults().mark);
}

TEST(DataSet, GetPathCreatesMissingLevels) {
  DataSet root(DataSet::DICTIONARY);
  DataSet b = root.GetPath("a.b", DataSet::STRING, true);
  b->text = "v";
  EXPECT_EQ(Print(root), "{a = {b = v;};}");

  // Index 2 grows the new array to three elements, and the filler elements at 0 and 1 also take
  // the requested STRING type, as the loop below checks.
  DataSet third = root.GetPath("list.2", DataSet::STRING, true);
  EXPECT_EQ(third->type, DataSet::STRING);
  DataSet list = root.GetPath("list", DataSet::EMPTY, false);
  ASSERT_EQ(list->type, DataSet::ARRAY);
  ASSERT_EQ(list->array.size(), 3u);
  EXPECT_EQ(list->array[2].Get(), third.Get());
  for (const auto& element : list->array) EXPECT_EQ(element->type, DataSet::STRING);

  root.GetPath("x.0", DataSet::STRING, true);
  EXPECT_EQ(root.GetPath("x", 0, false)->type, DataSet::ARRAY);
  // A number after the dot makes an array, anything else a dictionary; "" is a key.
  root.GetPath("y.7z", DataSet::STRING, true);
  // "7z" starts with a digit, so it counts as an index and makes an array.
  EXPECT_EQ(root.GetPath("y", 0, false)->type, DataSet::ARRAY);
  root.GetPath("z..k", DataSet::STRING, true);
  // The empty component between the two dots becomes the key "" in the dictionary z.
  EXPECT_EQ(root.GetPath("z", 0, false)->dictionary.count(""), 1u);

  // Existing nodes are found again, not replaced.
  EXPECT_EQ(root.GetPath("a.b", DataSet::ARRAY, true).Get(), b.Get());
}

// Without create, a miss returns a detached EMPTY value, so writing to it leaves the printed tree
// as it was.
TEST(DataSet, GetPathWithoutCreateNeverChangesTheTree) {
  DataSet root = DataSet::FromString("{a = {}; s = text; l = (p, q);}");
  root->dictionary.emplace("e", DataSet(DataSet::EMPTY));
  const std::string before = Print(root);
  DataSet miss = root.GetPath("missing", DataSet::STRING, false);
  EXPECT_EQ(miss->type, DataSet::EMPTY);
  miss->text = "written";
  // An index past the end gives EMPTY without growing the array.
  EXPECT_EQ(root.GetPath("l.5", DataSet::STRING, false)->type, DataSet::EMPTY);
  EXPECT_EQ(root.GetPath("l.1", 0, false)->text, "q");
  EXPECT_EQ(root.GetPath("l.x", 0, false)->text, "p");  // no digits: index 0
  EXPECT_EQ(Print(root), before);

  // A path that runs into an existing empty node stops there, even with create.
  DataSet empty = root.GetPath("e", 0, false);
  // The handle returned is the empty node itself; the ".b" remainder is dropped, not created.
  EXPECT_EQ(root.GetPath("e.b", DataSet::STRING, true).Get(), empty.Get());

  // Descending through a string node throws kel::Exception with this message and code 0; FAIL
  // fires if nothing is thrown.
  try {
    root.GetPath("s.x", DataSet::STRING, true);
    FAIL() << "no exception";
  } catch (const kel::Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid Dataset Type");
    EXPECT_EQ(e.Code(), 0);
  }
  EXPECT_THROW(DataSet("text").GetPath("a", 0, false), kel::Exception);
}

TEST(DataSet, GetPathRefusesHugeIndexesAndDeepPaths) {
  DataSet root(DataSet::ARRAY);
  // The highest allowed index fills the array to exactly kMaxAppendedElements; the larger indexes
  // below throw and leave that size unchanged, and a lookup of such an index is a plain miss.
  EXPECT_NO_THROW(root.GetPath(std::to_string(kMaxAppendedElements - 1), DataSet::STRING, true));
  EXPECT_EQ(root->array.size(), kMaxAppendedElements);
  EXPECT_THROW(root.GetPath("4000000000", DataSet::STRING, true), kel::Exception);
  EXPECT_THROW(root.GetPath("-1", DataSet::STRING, true), kel::Exception);  // wraps to a huge index
  EXPECT_EQ(root->array.size(), kMaxAppendedElements);
  EXPECT_EQ(root.GetPath("4000000000", DataSet::STRING, false)->type, DataSet::EMPTY);
  // The bound holds for the whole path, not for each level of it.
  DataSet nested(DataSet::ARRAY);
  EXPECT_THROW(nested.GetPath("60000.60000", DataSet::STRING, true), kel::Exception);
  EXPECT_NO_THROW(nested.GetPath("3.4", DataSet::STRING, true));
  // So does a bound on the depth a path may create; a lookup of any depth is harmless.
  std::string deep = "a";
  // One "a" plus kMaxPathComponents - 1 more makes exactly the largest path depth that creation
  // allows; one more level throws.
  for (std::size_t i = 1; i < kMaxPathComponents; ++i) deep += ".a";
  DataSet tree(DataSet::DICTIONARY);
  EXPECT_EQ(tree.GetPath(deep, DataSet::STRING, true)->type, DataSet::STRING);
  EXPECT_THROW(tree.GetPath(deep + ".a", DataSet::STRING, true), kel::Exception);
  EXPECT_EQ(tree.GetPath("b." + deep, DataSet::STRING, false)->type, DataSet::EMPTY);
  // The root still holds only "a", which shows that the long lookup under "b" created nothing.
  EXPECT_EQ(tree->dictionary.size(), 1u);
}

// Merge overwrites keys that both sides hold (a becomes 1), keeps keys only the target has (c),
// and copies nested values into new nodes rather than sharing them.
TEST(DataSet, MergeCopiesDeeplyAndKeepsOwnKeys) {
  DataSet target = DataSet::FromString("{a = 0; c = 2;}");
  DataSet source = DataSet::FromString("{a = 1; b = (x, y);}");
  EXPECT_TRUE(target->Merge(source));
  EXPECT_EQ(Print(target), "{a = 1;b = (x,y);c = 2;}");
  DataSet b = target.GetPath("b", 0, false);
  EXPECT_NE(b.Get(), source.GetPath("b", 0, false).Get());
  EXPECT_NE(b->array[0].Get(), source.GetPath("b.0", 0, false).Get());

  // A mismatched entry stays; a mismatched or null source changes nothing.
  DataSet other = DataSet::FromString("{c = (1); d = x;}");
  EXPECT_TRUE(target->Merge(other));
  EXPECT_EQ(Print(target), "{a = 1;b = (x,y);c = 2;d = x;}");
  DataSet array = DataSet::FromString("(1, 2)");
  EXPECT_FALSE(array->Merge(DataSet("s")));
  EXPECT_EQ(Print(array), "(1,2)");

  // Into itself: unchanged.
  EXPECT_TRUE(array->Merge(array));
  EXPECT_EQ(Print(array), "(1,2)");
}

// Clone makes a new top node whose elements are the same shared nodes: element edits show through,
// but appending to the clone does not, and the clone's defaults are reset to the prototype.
TEST(DataSet, CloneIsOneLevelDeep) {
  DataSet source = DataSet::FromString("(a, b)");
  DataSet clone = source.Clone();
  clone->array[0]->text = "changed";
  EXPECT_EQ(source->array[0]->text, "changed");
  clone->array.push_back(DataSet("c"));
  EXPECT_EQ(source->array.size(), 2u);
  EXPECT_EQ(clone->GetDefaults().Get(), DataSet::EmptyPrototype().Get());
}

TEST(DataSet, Equality) {
  struct EqualCase {
    const char* left;
    const char* right;
    bool equal;
  };
  // Dictionaries compare regardless of key order, arrays compare in order, and a string never
  // equals a data block with the same bytes.
  const EqualCase kCases[] = {
      {"{a = 1; b = (x, {c = d;});}", "{b = (x, {c = d;}); a = 1;}", true},
      {"{a = 1;}", "{a = 2;}", false},
      {"{a = 1;}", "{a = 1; b = 2;}", false},
      {"{a = 1;}", "{b = 1;}", false},
      {"(1, 2)", "(2, 1)", false},
      {"1", "[MQ==]", false},  // the string "1" is not the data block holding "1"
      {"[MQ==]", "[MQ==]", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DataSet::FromString(c.left)->Equals(*DataSet::FromString(c.right)), c.equal)
        << c.left << " / " << c.right;
    // Differs is checked to be the exact negation of Equals for every case.
    EXPECT_EQ(DataSet::FromString(c.left)->Differs(*DataSet::FromString(c.right)), !c.equal);
  }
  // Two default-constructed values compare equal.
  EXPECT_TRUE(DataSet()->Equals(*DataSet()));
}

}  // namespace
}  // namespace cgp
