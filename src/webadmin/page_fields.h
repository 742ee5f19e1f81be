// What the settings pages share: the generic step that checks and stores every field of a page's
// form from the schema's rows that name the page, a form's fields written, in order, into the
// settings of the same names by their kind, the warnings appended to a page's message, and the
// restart of the Web server that follows a change of its port, protocols or certificate.
// Nothing here throws for bad input: a refused choice index leaves its setting as it was.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_edit.h"
#include "core/settings_schema.h"
#include "core/value_rules.h"
#include "httpd/page_context.h"
#include "httpd/page_request.h"

// ---- The generic step ----------------------------------------------------------------------
// A page's form is what the rows whose form.page names it say: each field is checked by its
// row (a choice's index, the value rule) and stored by its kind. Page code is left only for the
// fields a page makes itself (FieldKind::kOwnField) and for checks across several fields.

// The rows the generic step reads: the schema's, unless a test extended them (UsePageRows).
std::span<const SettingRow> PageRows();
// Makes the generic step read rows instead of the schema's: for a test that adds a row to a page
// without any code. Called before any page runs; an empty span goes back to the schema.
void UsePageRows(std::span<const SettingRow> rows);

// Whether row is a field that page's form posts (its page, or the wizard's step that posts it
// again) and that by may set there (the row's SetBy): every kind but kNoField and kOwnField.
bool IsFormRow(const SettingRow& row, std::string_view page, SetBy by = SetBy::kServerAdmin);

// A posted field that its row refuses, with the "errors" text that names it.
struct FieldRefusal {
  std::string key;
  std::string reason;
};
// The posted fields of page that their rows refuse: a choice whose value is no index of its list
// (written otherwise, or past the list's end), a text that its value rule refuses (with the
// row's refusal text). A field that is not posted is not checked (StorePageFields leaves it
// alone), nor are the keys the page checks itself. Named in the order of ValueRule (a choice is
// a kIndex), each in the order of the page's template.
std::vector<FieldRefusal> RefusedPageFields(PageContext& context, const std::string& page,
                                            const kel::HTTP::Variables& variables,
                                            std::initializer_list<std::string_view> ownChecks = {},
                                            SetBy by = SetBy::kServerAdmin);
// One RefusalLine for each refusal, in order.
std::string RefusalLines(PageContext& context, const std::string& page,
                         const std::vector<FieldRefusal>& refusals);
// "NotSaved" and the RefusalLines.
std::string RefusedMessage(PageContext& context, const std::string& page,
                           const std::vector<FieldRefusal>& refusals);
// The posted fields of page as the settings would hold them once stored (a checkbox YES or NO, a
// choice its list's element, a list its lower-cased values), for the form shown again after a
// refused post: a text as typed, also a refused one; a choice whose index is no element's is left
// out, and so are secrets. Put under AdminRequestData::kPostedSettings, the page shows them.
cgp::DataSet PostedPageValues(PageContext& context, const std::string& page,
                              const kel::HTTP::Variables& variables,
                              SetBy by = SetBy::kServerAdmin);
// The form shown again in place after a refused post: the posted values, the refused fields'
// names (the page variable "refusedfields", which the form marks) and the message.
void ShowRefusedForm(PageContext& context, AdminRequestData& data, const std::string& page,
                     const kel::HTTP::Variables& variables,
                     const std::vector<std::string>& refused);
// The edit of a posted settings form: over the values as published, with the values the form
// was drawn from as its shown ones (the version it names), so that a field posted as it was
// shown changes nothing. A post naming a version no longer kept never reaches a page (the
// server refuses it); one naming none is compared with the values as published.
SettingsEdit FormEdit(PageContext& context, const kel::HTTP::Variables& variables);
// Sets every field of page into the page's edit by its kind (a text with a value rule only when
// posted), or only those of its rows that which accepts. The page commits the edit.
using RowFilter = bool (*)(const SettingRow& row);
void StorePageFields(PageContext& context, SettingsEdit& edit, const std::string& page,
                     const kel::HTTP::Variables& variables, RowFilter which = nullptr,
                     SetBy by = SetBy::kServerAdmin);

// A field as a row gives it: its key, kind and choice list.
struct PageField {
  const char* key;
  FieldKind kind;
  const char* list = nullptr;  // the choice list of a kChoice field
};

// Longest page template read for its labels; ours are a few KiB.
inline constexpr std::size_t kMaxLabelSource = 1 << 20;
// The label the page shows for a field: the text of its <label for="key"> in the page's template
// (http/<page>.page), else the aria-label of its input, else the key itself. The text is the
// template's own HTML.
std::string FieldLabel(PageContext& context, const std::string& page, const std::string& key);
// One refused field: "<br><b>" + errors("Error") + "</b>: " + errors(reason) and the field's
// label, quoted ("InvalidValue" ends in "for the field"; any other reason gets it in brackets),
// with the values its row's rule allows when it is a number's: "... &quot;Port&quot; (allowed:
// whole numbers from 0 to 65535)", "Invalid port. (&quot;Port&quot;; allowed: ...)".
std::string RefusalLine(PageContext& context, const std::string& page, const std::string& key,
                        const std::string& reason = "InvalidValue");
// "NotSaved" and one RefusalLine for each key, in order.
std::string RefusedMessage(PageContext& context, const std::string& page,
                           const std::vector<std::string>& keys);

// The warnings of a page, each "<br><span class=errors><b>" + errors("Warning") + "</b>: " + its
// text + "</span>". The caller escapes any posted text it puts into a warning.
class PageWarnings {
 public:
  explicit PageWarnings(PageContext& context) : context_(context) {}
  void Add(const std::string& text);
  const std::string& Text() const { return text_; }

 private:
  PageContext& context_;
  std::string text_;
};

// True when path is a file the HTTP server stored for an upload: a plain file directly inside
// its private upload folder (where own, a name from WebServerFiles::TempFileName, was made). A
// posted text that names any other file, as a forged field could, is no upload.
bool IsUploadedFile(const std::string& path, const std::string& own);

// Longest a page waits for the restarted Web server to listen again before it answers: the
// browser follows the answer to the new address at once, so the answer must not come before it.
inline constexpr int kRestartWaitMs = 10000;

// Makes the Web server listen again with the settings as they are now, and waits (at most
// kRestartWaitMs) until it does. Called from a post once its edit is committed. True when the
// server listens again.
bool RestartWebServer(PageContext& context);
