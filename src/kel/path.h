// The case-insensitive path layer: the rest of the system names files as if case did not matter
// (it lower-cases many path texts), so every path goes through ResolvePath before the operating
// system sees it. Never throws for a missing or unreadable directory; it then keeps the text.
#pragma once
#include <string>

namespace kel {

// Resolves each component of the path in turn: a component that exists with the exact spelling
// is used as it is; otherwise the first entry of its directory, in byte order, that equals it
// ignoring case; components that do not exist are kept as written (so new files and folders get
// the spelling the caller gave). Backslashes count as separators. A relative path is resolved
// against the current directory and stays relative.
std::string ResolvePath(const std::string& path);

}  // namespace kel
