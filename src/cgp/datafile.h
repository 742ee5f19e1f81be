// Text form of data values in both directions: the printer (one-line or multi-line) and the
// loaders from texts and files (DataSet::FromString..., declared in dataset.h). Printing never
// fails; loading never throws and gives an empty value for a missing or bad input; ToFile reports
// a failed write as false.
#pragma once
#include <ostream>
#include <string>

#include "cgp/dataset.h"
#include "kel/log.h"

namespace cgp {

// Writes one value in the data syntax: `compact` for the one-line form, else the multi-line
// form indented two blanks per `depth` level.
class Level : public kel::ostream_func {
 public:
  Level(int depth, const DataSet& value, bool compact)
      : depth_(depth), value_(value), compact_(compact) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  int depth_;
  DataSet value_;
  bool compact_;
};

// A line end and the indentation of `depth` in the multi-line form; nothing when compact.
class ChangeLine : public kel::ostream_func {
 public:
  ChangeLine(int depth, bool compact) : depth_(depth), compact_(compact) {}
  std::ostream& operator()(std::ostream& out) const override;

 private:
  int depth_;
  bool compact_;
};

// The built-in defaults that a settings file is read over: true when they form a dictionary;
// otherwise logs, under "Settings", that the build is broken and cannot go on.
bool BuiltInDefaultsUsable(const DataSet& defaults);

}  // namespace cgp
