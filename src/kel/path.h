// The case-insensitive path layer: the rest of the system names files as if case did not matter
// (it lower-cases many path texts), so every path goes through ResolvePath before the operating
// system sees it. Never throws for a missing or unreadable directory; it then keeps the text.
#pragma once
#include <string>

struct stat;

namespace kel {

// Resolves each component of the path in turn: a component that exists with the exact spelling
// is used as it is; otherwise the first entry of its directory, in byte order, that equals it
// ignoring case; components that do not exist are kept as written (so new files and folders get
// the spelling the caller gave). Backslashes count as separators. A relative path is resolved
// against the current directory and stays relative.
std::string ResolvePath(const std::string& path);

// ResolvePath, telling also whether the path exists as spelled (the common case, which the
// resolution learns with an lstat): then spelled is true and st holds that lstat's result, which
// a caller may use in place of a stat of its own when it is no symbolic link.
std::string ResolvePath(const std::string& path, struct stat& st, bool& spelled);

}  // namespace kel
