// What the settings pages share: a form's fields written, in order, into the settings of the same
// names by their kind, the warnings appended to a page's message, and the restart of the Web
// server that follows a change of its port, protocols or certificate.
// Nothing here throws for bad input: a refused choice index leaves its setting as it was.
#pragma once
#include <span>
#include <string>

#include "httpd/tarnquill_httpd.h"

// How a posted field becomes a setting (see the setters of TarnquillHttpd).
enum class FieldKind {
  kText,      // the posted text ("" when absent)
  kCheckbox,  // "YES" for a non-zero number, else "NO"
  kChoice,    // the element of a choice list of the strings at the posted index
  kList,      // every posted value, lower-cased, sorted, once each
};

struct PageField {
  const char* key;
  FieldKind kind;
  const char* list = nullptr;  // the choice list of a kChoice field
};

// Writes the fields in the given order. SettingsMutex is held by the post.
void StoreFields(TarnquillHttpd& server, std::span<const PageField> fields,
                 const TarnquillHttpd::Variables& variables);

// The warnings of a page, each "<br><span class=errors><b>" + errors("Warning") + "</b>: " + its
// text + "</span>". The caller escapes any posted text it puts into a warning.
class PageWarnings {
 public:
  explicit PageWarnings(TarnquillHttpd& server) : server_(server) {}
  void Add(const std::string& text);
  const std::string& Text() const { return text_; }

 private:
  TarnquillHttpd& server_;
  std::string text_;
};

// Longest a page waits for the restarted Web server to listen again before it answers: the
// browser follows the answer to the new address at once, so the answer must not come before it.
inline constexpr int kRestartWaitMs = 10000;

// Makes the Web server listen again with the settings as they are now, and waits (at most
// kRestartWaitMs) until it does. Called from a post, which holds SettingsMutex once; the lock is
// let go while waiting, since the listening loop reads the new settings under it. True when the
// server listens again.
bool RestartWebServer(TarnquillHttpd& server);
