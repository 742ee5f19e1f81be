// The fields of one Web request as its handler reads them: the query, the posted form and the
// server's own entries (the client's address, the method, the headers), each name with its values
// in the order they came. The HTTP server (httpd.h) fills them; a page reads them through this
// header alone. Nothing here throws.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "kel/keyed_hash.h"

namespace kel::HTTP {

// Request variables: name to its values in the order added. Any visitor names them: placed by a
// keyed hash.
using Variables = std::unordered_map<std::string, std::vector<std::string>, kel::TextHash>;

// The first value of a variable, or an empty text.
const std::string& GetVar(const std::string& name, const Variables& variables);
bool HasVar(const std::string& name, const Variables& variables);

}  // namespace kel::HTTP
