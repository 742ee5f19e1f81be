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
void WriteNumber(const cgp::DataSet& dictionary, const std::string& key, std::uint64_t value);
// The dictionary under key, made anew when it is missing or not a dictionary.
cgp::DataSet& Dictionary(const cgp::DataSet& dictionary, const std::string& key);

}  // namespace counters
