// Reading and writing the counters of a counter set (a cgp::DataSet dictionary of decimal texts),
// shared by the statistics units. The caller holds the statistics lock. Nothing throws for bad
// stored data: a missing key or a text that holds no number reads as 0.
#pragma once
#include <cstdint>
#include <string>

#include "cgp/dataset.h"

namespace counters {

bool IsDictionary(const cgp::DataSet& value);
// The entry of a dictionary without creating it; null when missing or not a dictionary.
const cgp::DataSet* Find(const cgp::DataSet& dictionary, const std::string& key);
// The counter as an unsigned 64-bit number.
std::uint64_t Read(const cgp::DataSet& dictionary, const std::string& key);
void Write(const cgp::DataSet& dictionary, const std::string& key, const cgp::DataSet& value);
// Sets the counter to the number's decimal text.
void WriteNumber(const cgp::DataSet& dictionary, const std::string& key, std::uint64_t value);
// Adds n to the counter: Read, then WriteNumber of the sum, with one search of the dictionary.
void AddNumber(const cgp::DataSet& dictionary, const std::string& key, std::uint64_t n);
// Gives the entry a new decimal text when nothing can tell that from replacing it by a new text
// node: the handle is the node's only one, and the node is a plain text node as a new one would
// be. False, and nothing changed, otherwise; the caller then replaces the entry.
bool SetTextInPlace(cgp::DataSet& entry, long long value);
bool SetTextInPlace(cgp::DataSet& entry, unsigned long long value);
// The dictionary under key, made anew when it is missing or not a dictionary.
cgp::DataSet& Dictionary(const cgp::DataSet& dictionary, const std::string& key);

}  // namespace counters
