// Small readers of data values that the page renderer and its formats share.
#pragma once
#include <string>

#include "cgp/dataset.h"

namespace wssp {

// The text of a string node; the empty text for a null handle.
inline const std::string& TextOf(const cgp::DataSet& value) {
  static const std::string* const none = new std::string();
  return value.IsNull() ? *none : value->text;
}

}  // namespace wssp
