// What the settings pages share: a form's fields written, in order, into the settings of the same
// names by their kind, the warnings appended to a page's message, and the restart of the Web
// server that follows a change of its port, protocols or certificate.
// Nothing here throws for bad input: a refused choice index leaves its setting as it was.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/settings_schema.h"
#include "httpd/tarnquill_httpd.h"

struct PageField {
  const char* key;
  FieldKind kind;
  const char* list = nullptr;  // the choice list of a kChoice field
};

// FieldKind and ValueRule: the settings schema's (core/settings_schema.h).
struct CheckedField {
  const char* key;
  ValueRule rule;
};

// A page's field and the check of its value as the settings schema gives them; the page's table
// says only which keys its form holds, and in which order they are checked and written. A key
// without a row that a page posts does not compile.
consteval PageField SchemaField(const char* key) {
  const std::size_t at = FindSettingIndex(key);
  if (at == kNoSettingRow || kSettingsSchema[at].form.kind == FieldKind::kNoField)
    throw "not a field of a page";
  const SettingRow& row = kSettingsSchema[at];
  return {row.key, row.form.kind, row.form.choices};
}
consteval CheckedField SchemaCheck(const char* key) {
  const std::size_t at = FindSettingIndex(key);
  if (at == kNoSettingRow || kSettingsSchema[at].form.rule == ValueRule::kAnyValue)
    throw "no check of its value";
  return {kSettingsSchema[at].key, kSettingsSchema[at].form.rule};
}

// Largest count accepted: it still fits the settings' int.
inline constexpr long long kMaxCount = 999999999;
// Longest number text read (kMaxCount has as many digits), learning prefix and mailbox name.
inline constexpr std::size_t kMaxNumberDigits = 9;
inline constexpr std::size_t kMaxNamePrefix = 64;
inline constexpr std::size_t kMaxMailboxName = 255;

bool IsAcceptedValue(const std::string& value, ValueRule rule);
// The keys of the posted fields that their rules refuse, in order. A field that is not posted is
// not checked (KeepAbsentFields leaves its setting as it is).
std::vector<std::string> RefusedFields(std::span<const CheckedField> fields,
                                       const TarnquillHttpd::Variables& variables);
// The keys of the posted choice fields whose value is no index of their choice list: not written
// as one (ValueRule::kIndex), or past the list's end. In order; a field not posted is not checked.
std::vector<std::string> RefusedChoices(TarnquillHttpd& server, std::span<const PageField> fields,
                                        const TarnquillHttpd::Variables& variables);

// Longest page template read for its labels; ours are a few KiB.
inline constexpr std::size_t kMaxLabelSource = 1 << 20;
// The label the page shows for a field: the text of its <label for="key"> in the page's template
// (http/<page>.page), else the aria-label of its input, else the key itself. The text is the
// template's own HTML.
std::string FieldLabel(TarnquillHttpd& server, const std::string& page, const std::string& key);
// One refused field: "<br><b>" + errors("Error") + "</b>: " + errors(reason) and the field's
// label, quoted ("InvalidValue" ends in "for the field"; any other reason gets it in brackets).
std::string RefusalLine(TarnquillHttpd& server, const std::string& page, const std::string& key,
                        const std::string& reason = "InvalidValue");
// "NotSaved" and one RefusalLine for each key, in order.
std::string RefusedMessage(TarnquillHttpd& server, const std::string& page,
                           const std::vector<std::string>& keys);
// Posts the current value for each checked field that is not posted, so that storing the form
// leaves it as it is instead of storing an empty text the filter would read as 0.
void KeepAbsentFields(TarnquillHttpd& server, std::span<const CheckedField> fields,
                      TarnquillHttpd::Variables& variables);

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

// Lets go of SettingsMutex, which a post holds once around its apply, for as long as it lives,
// and takes it again at its end: for the slow steps of a page (a download, a database look-up, a
// wait) that need no settings, so that other pages and the filter's settings reads go on. Nothing
// is released when held is false or this thread does not hold the lock.
class SettingsReleased {
 public:
  explicit SettingsReleased(bool held = true);
  ~SettingsReleased();
  SettingsReleased(const SettingsReleased&) = delete;
  SettingsReleased& operator=(const SettingsReleased&) = delete;

 private:
  bool released_ = false;
};

// True when path is a file the HTTP server stored for an upload: a plain file directly inside
// its private upload folder (where own, a name from TarnquillHttpd::TempFileName, was made). A
// posted text that names any other file, as a forged field could, is no upload.
bool IsUploadedFile(const std::string& path, const std::string& own);

// Longest a page waits for the restarted Web server to listen again before it answers: the
// browser follows the answer to the new address at once, so the answer must not come before it.
inline constexpr int kRestartWaitMs = 10000;

// Makes the Web server listen again with the settings as they are now, and waits (at most
// kRestartWaitMs) until it does. Called from a post, which holds SettingsMutex once; the lock is
// let go while waiting, since the listening loop reads the new settings under it. True when the
// server listens again.
bool RestartWebServer(TarnquillHttpd& server);
