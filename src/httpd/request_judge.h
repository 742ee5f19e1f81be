// How the administration reads a request's path, and what it makes of the request: one reading
// and one decision, from the method and the path alone. The head check on the reading loop, the
// pacing of logins and the dispatch on a worker all judge a request here and nowhere else, so that
// no spelling of a path (a session prefix, upper case, ".page", an extension) is one thing to one
// of them and another thing to the next. Never throws.
#pragma once
#include <string>

// A path as the administration reads it.
struct AdminPath {
  // A "/Session/<id>/" prefix (the word in any case) was there; id is as written (it may be empty
  // or hold characters that no session id has: the caller checks it).
  bool hasSession = false;
  std::string sessionId;
  // What follows the prefix, from its "/": lower-cased, a final ".page" dropped; for a GET, ""
  // and "/" read as "/index".
  std::string path;
  // The registry name that the path reaches: path without its leading "/". Only this exact name
  // reaches a page: a name is never cut at a "." to find another one.
  std::string name;
  // The last part of the path holds a "." (after ".page" is dropped): it names a file of the
  // template folder (or a built-in one such as "point.gif"), never a page with a form.
  bool file = false;
};

AdminPath ReadAdminPath(const std::string& received, bool get);

// What a request is.
enum class RequestKind {
  kView,    // a GET of a page or a file
  kPost,    // a post to a page's form
  kLogin,   // a post that checks a password: the login form, paced per client address
  kLogout,  // the post that ends a session
  kFlush,   // the reload of the templates and strings (a server administrator's)
};

struct Judgement {
  AdminPath target;
  RequestKind kind = RequestKind::kView;
  // Served without a session: the login page, the version and the style sheets, scripts and
  // images of the template folder.
  bool isPublic = false;
};

// The /24 network of an IPv4 client address ("a.b.c"), by which many addresses of one place share
// what one address would get; any other text as it is.
std::string NetworkOf(const std::string& address);

// The one judgement of a request: get tells a GET from a POST, received is the path as the
// request line gave it (without its query).
Judgement JudgeRequest(const std::string& received, bool get);
