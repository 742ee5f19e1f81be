// The page "testmessage": a message explained (see test_message_page.h).
#include "webadmin/test_message_page.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "cgp/dataset.h"
#include "core/score.h"
#include "httpd/admin_application.h"
#include "httpd/page_answers.h"
#include "httpd/page_context.h"
#include "httpd/web_server_files.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "scan/explanation.h"
#include "scan/scanner.h"
#include "webadmin/page_fields.h"

using kel::HTTP::GetVar;

namespace {

using Variables = kel::HTTP::Variables;
using Redirect = AdminRedirect;

constexpr char kHeldLabel[] = "Held within 0 ... 1";

void Set(const cgp::DataSet& dictionary, const std::string& key, const std::string& value) {
  dictionary->dictionary[key] = cgp::DataSet(value);
}

// A place on the bar's room, which spans the scores 0 to 1.
std::string Percent(double score) {
  return kel::Double(std::clamp(score, 0.0, 1.0) * 100.0, 1).Str() + "%";
}

cgp::DataSet Bar(const std::string& label, const std::string& amount, double from, double to,
                 const char* kind, bool part = false) {
  cgp::DataSet row(cgp::DataSet::DICTIONARY);
  Set(row, "label", label);
  Set(row, "amount", amount);
  const double low = std::clamp(std::min(from, to), 0.0, 1.0);
  const double high = std::clamp(std::max(from, to), 0.0, 1.0);
  Set(row, "left", Percent(low));
  Set(row, "width", Percent(high - low));
  Set(row, "kind", kind);
  Set(row, "part", part ? "YES" : "NO");
  Set(row, "noeffect", "");
  return row;
}

// The room a check that changed nothing is drawn in, at the bound the score is held at.
constexpr double kNoEffectMark = 0.02;

// One amount added to the running sum, as a bar from the sum before to the sum after. An amount
// that leaves the sum at the bound it already reads as (1.00 or 0.00) changes nothing the score
// shows: it is drawn as a mark at that bound and says so, where an empty bar would read as a
// check that did nothing at all.
void AddStep(const cgp::DataSet& bars, const ScoreAddition& addition, double& total, bool part) {
  const double next = total + addition.amount;
  const std::string shown = ShownFigure(std::clamp(total, 0.0, 1.0));
  const bool at_top = shown == ShownFigure(1.0);
  const bool held = addition.amount != 0 && (at_top || shown == ShownFigure(0.0)) &&
                    ShownFigure(std::clamp(next, 0.0, 1.0)) == shown;
  cgp::DataSet row =
      held ? Bar(addition.check, ShownAmount(addition.amount), at_top ? 1 - kNoEffectMark : 0,
                 at_top ? 1 : kNoEffectMark, "none", part)
           : Bar(addition.check, ShownAmount(addition.amount), total, next,
                 addition.amount < 0 ? "down" : "up", part);
  if (held) Set(row, "noeffect", "no effect: already at " + shown);
  bars->array.push_back(row);
  total = next;
}

// The message of the post: the uploaded file when one was chosen, else the pasted text. False
// with the reason when neither can be used.
bool PostedMessage(PageContext& context, Variables& variables, std::string& text,
                   std::string& reason) {
  const std::string& field = GetVar("messagefile", variables);
  const std::string upload = field.substr(0, field.find('\n'));
  if (!upload.empty()) {
    const std::string own = context.Files().TempFileName();
    const bool uploaded = !own.empty() && IsUploadedFile(upload, own);
    if (!own.empty()) ::unlink(own.c_str());
    if (!uploaded) {
      kel::logline("Httpd") << "A message to test was not uploaded with the request: refused";
      reason = "The chosen file was not received.";
      return false;
    }
    std::ifstream in(upload, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    text = GetVar("message", variables);
  }

  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    reason = "Paste a message or choose its file.";
    return false;
  }
  return true;
}

std::string DecidedBy(const ScanExplanation& e) { return kel::Join(" ", e.decided_by); }

void FillPage(const ScanExplanation& e, const cgp::DataSet& page) {
  cgp::DataSet explanation(cgp::DataSet::DICTIONARY);
  page->dictionary["explanation"] = explanation;
  Set(explanation, "scored", e.scored ? "YES" : "NO");
  Set(explanation, "note", e.note);
  Set(explanation, "sender", e.sender.empty() ? "<>" : e.sender);
  Set(explanation, "recipients", kel::Join(", ", e.recipients));
  Set(explanation, "spamlevel", FormatScore(e.spam_level).text);
  Set(explanation, "spamlevelleft", Percent(e.spam_level));
  Set(explanation, "noheaders", e.no_headers ? "YES" : "NO");
  Set(explanation, "ownenvelope", e.own_envelope ? "YES" : "NO");
  if (!e.scored) return;
  Set(explanation, "score", FormatScore(e.score).text);
  Set(explanation, "spam", e.spam ? "YES" : "NO");
  // Texts such as "0.42" or "-0.30" read as false in a template's IF: each has its flag.
  Set(explanation, "hasnote", e.note.empty() ? "NO" : "YES");
  Set(explanation, "decided", e.decided_by.empty() ? "NO" : "YES");
  Set(explanation, "decidedby", DecidedBy(e));
  Set(explanation, "haslistentry", e.list_match.entry.empty() ? "NO" : "YES");
  Set(explanation, "listentry", ListMatchText(e.list_match));
  Set(explanation, "isclamped", e.clamped && HeldValueShows(e.unclamped, e.score) ? "YES" : "NO");
  if (e.clamped)
    Set(explanation, "clamped", ShownFigure(e.unclamped) + " held at " + ShownFigure(e.score));
  Set(explanation, "tokenscored", e.token_scored ? "YES" : "NO");
  if (e.token_scored) {
    Set(explanation, "tokenscore", ShownFigure(e.token_score));
    Set(explanation, "combined", ShownFigure(e.tokens.combined));
    Set(explanation, "combinedentries", std::to_string(e.tokens.combined_entries));
    Set(explanation, "istokenclamped",
        e.tokens.clamped && HeldValueShows(e.tokens.unclamped, e.token_score) ? "YES" : "NO");
    if (e.tokens.clamped) {
      Set(explanation, "tokenclamped",
          ShownFigure(e.tokens.unclamped) + " held at " + ShownFigure(e.token_score));
    }
  }
  // Where figures cut one by one do not add up to their sum's, the page says so as the command
  // line does.
  const std::string token_note = TokenPartsNote(e);
  const std::string note = PartsNote(e);
  Set(explanation, "hastokenpartsnote", token_note.empty() ? "NO" : "YES");
  Set(explanation, "tokenpartsnote", token_note);
  Set(explanation, "haspartsnote", note.empty() ? "NO" : "YES");
  Set(explanation, "partsnote", note);
  Set(explanation, "hasregexrules", e.regex_rules.empty() ? "NO" : "YES");
  Set(explanation, "regexrules", kel::Join(", ", e.regex_rules));
  page->dictionary["bars"] = ExplanationBars(e);
  cgp::DataSet tokens(cgp::DataSet::ARRAY);
  for (const ExplainedToken& token : e.tokens.tokens) {
    cgp::DataSet row(cgp::DataSet::DICTIONARY);
    Set(row, "token", token.token);
    Set(row, "probability", kel::Double(token.probability, 3).Str());
    Set(row, "good", std::to_string(token.good));
    Set(row, "spam", std::to_string(token.spam));
    Set(row, "twice", token.twice ? "YES" : "NO");
    Set(row, "unknown", token.unknown ? "YES" : "NO");
    tokens->array.push_back(row);
  }
  page->dictionary["tokens"] = tokens;
}

}  // namespace

cgp::DataSet ExplanationBars(const ScanExplanation& e) {
  cgp::DataSet bars(cgp::DataSet::ARRAY);
  double total = 0;
  if (e.token_scored) {
    const TokenScoreExplanation& t = e.tokens;
    total = e.token_score;
    bars->array.push_back(Bar("Token score", ShownFigure(total), 0, total, "base"));
    // Under it, what made it, in the order of the command line's explanation: the tokens
    // combined, the token score's own additions, and its hold within 0 ... 1.
    double part = t.combined;
    bars->array.push_back(Bar(std::to_string(t.combined_entries) + " token entries combined",
                              ShownFigure(part), 0, part, "part", true));
    for (const ScoreAddition& addition : t.additions) AddStep(bars, addition, part, true);
    if (t.clamped && HeldValueShows(t.unclamped, e.token_score)) {
      bars->array.push_back(Bar(kHeldLabel,
                                ShownFigure(t.unclamped) + " -> " + ShownFigure(e.token_score), 0,
                                e.token_score, "held", true));
    }
  } else if (e.additions.empty()) {
    total = e.score;
    bars->array.push_back(Bar("Decided: " + DecidedBy(e), ShownFigure(total), 0, total, "base"));
  }
  for (const ScoreAddition& addition : e.additions) AddStep(bars, addition, total, false);
  if (e.clamped && HeldValueShows(e.unclamped, e.score)) {
    bars->array.push_back(Bar(kHeldLabel, ShownFigure(e.unclamped) + " -> " + ShownFigure(e.score),
                              0, e.score, "held"));
  }
  bars->array.push_back(Bar("Score", FormatScore(e.score).text, 0, e.score, "total"));
  return bars;
}

Redirect ApplyTestMessage(PageContext& context, const std::string& path, Variables& variables,
                          AdminRequestData& data) {
  Redirect result;
  data.redirect = false;  // the page shows the explanation in place
  ExplainRequest request;
  request.sender = GetVar("sender", variables);
  request.recipient = GetVar("recipient", variables);
  kel::Trim(request.sender, " \t\r\n");
  kel::Trim(request.recipient, " \t\r\n");
  data.pageVariables->dictionary["sender"] = cgp::DataSet(request.sender);
  data.pageVariables->dictionary["recipient"] = cgp::DataSet(request.recipient);

  // The pasted text stays in the form, so that the same message can be tested again after a
  // setting was changed (a chosen file is chosen again).
  data.pageVariables->dictionary["message"] = cgp::DataSet(GetVar("message", variables));

  std::string text;
  std::string reason;
  if (PostedMessage(context, variables, text, reason)) {
    try {
      ScanExplanation explanation;
      explanation = context.Application().GetScanner().ExplainMessage(text, request);
      FillPage(explanation, data.pageVariables);
    } catch (const kel::Exception& error) {
      reason = error.Message();
    }
  }
  if (!reason.empty()) {
    data.message = reason;
    data.success = false;
  }
  PageAnswers::RedirectTo(result, data, path);
  return result;
}
