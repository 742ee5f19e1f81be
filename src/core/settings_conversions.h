// What a load and a commit finish a new value of the settings with before they install it: a few
// values repaired (the learn prefix lower-cased, a subject prefix cut to 16 characters, a rule of
// the administrator's that carries the name the downloaded rules are known by) and the keys of
// older versions converted to the keys that replaced them. It works on a whole value, never on
// the live one, and every change replaces an entry: a value that shares its entries with another
// (the published values a commit starts from) leaves that other as it was. Never throws.
#pragma once
#include <set>
#include <string>

#include "cgp/dataset.h"

// Finishes value, a dictionary with the built-in defaults attached (anything else is left as it
// is); returns the keys it changed or removed.
std::set<std::string> FinishSettingsValue(cgp::DataSet& value);
