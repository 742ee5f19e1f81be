// Feeds arbitrary bytes as one message file to the tokeniser and scores its tokens against a
// small pair of token sets. The first byte picks the settings that change the paths taken (case
// kept, contextual tags, variant look-ups, the rare-token blend, good weight 0, selection by
// distance, the line limit, PGP). Checks that the score is a number from 0 to 1, that every token
// probability is a number and that every token of the map occurs at least once, once in the map,
// with the count and byte flags the map finds for it; and that the HTML-to-text reader's walk by
// blocks hands out what its walk byte by byte does (words, marks, line tags, counters, notes).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scanner_options.h"
#include "core/settings.h"
#include "parser/html_text_reader.h"
#include "parser/mailbox.h"
#include "support/temp_folder.h"
#include "tokens/token_bytes.h"
#include "tokens/token_database.h"
#include "tokens/token_map.h"
#include "tokens/token_scoring.h"
#include "tokens/tokenizer.h"

namespace {

// The scanner options of the built-in defaults, as a fresh installation scans with them.
ScannerOptions Defaults() {
  const Settings defaults;
  return ReadScannerOptions(SettingValuesReader(defaults.Values()->custom));
}

// A pair of sets that knows a few words in a few forms, in a folder removed at exit.
struct Sets {
  testsupport::TempFolder folder{"tq-fuzz-tokenizer"};  // removed after the sets close
  std::string base = folder.Path() + "/";
  std::unique_ptr<TokenDatabase> database = std::make_unique<TokenDatabase>();
  Sets() {
    database->Open(base);
    using Tokens = std::vector<std::pair<std::string, std::int32_t>>;
    database->AddTokens(true, Tokens{{"free", 9}, {"viagra", 5}, {"SUBJ*offer", 3}, {"Click", 2}},
                        10);
    database->AddTokens(false, Tokens{{"meeting", 7}, {"free", 1}, {"TOCC*bob", 4}}, 12);
  }
};

// What one pass of the HTML-to-text reader over the message hands out, and what it counts.
struct WalkReport {
  std::vector<std::string> words;
  std::vector<int> marks;
  std::vector<std::string> tags;
  std::vector<std::uint32_t> counters;
  std::set<std::string> notes;
  bool operator==(const WalkReport&) const = default;
};

WalkReport Walk(const std::string& path, HtmlTextReader::Walking walking) {
  WalkReport report;
  Parser::Mailbox mailbox;
  if (!mailbox.Open(path)) return report;
  mailbox.SetLineLimit(3000);
  HtmlTextReader reader(mailbox, walking);
  std::span<const HtmlTextReader::LentWord> words;
  while (reader.GetLineWords(words)) {
    for (const HtmlTextReader::LentWord& word : words) {
      report.words.emplace_back(word.bytes, word.size);
      report.marks.push_back(word.marks);
      report.tags.push_back(reader.LineTag());
    }
  }
  report.counters = {
      reader.HtmlComments(),    reader.HiddenWords(),         reader.LongestUnpunctuatedRun(),
      reader.OneLetterWords(),  reader.LongestOneLetterRun(), reader.BodyWords(),
      reader.Images(),          reader.LinkedImages(),        reader.TagOpeningsInsideTag(),
      reader.SuspiciousTitle(), reader.InvisibleStyle(),      reader.WhiteBackground(),
      reader.PgpBeginSeen(),    reader.PgpEndSeen(),          reader.LongLineDropped()};
  report.notes = mailbox.GetNotes();
  return report;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 18)) return 0;  // larger inputs add nothing but time
  static Sets sets;
  const unsigned options = data[0];
  const std::string path = sets.base + "message.eml";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));

  static const ScannerOptions defaults = Defaults();
  auto scanner = std::make_shared<ScannerOptions>(defaults);
  scanner->m_keeptokencase = (options & 1) == 0;
  scanner->m_contextualtokentagsenabled = (options & 2) == 0;
  scanner->m_polymorphictokensenabled = (options & 4) == 0;
  scanner->m_confidenceonrareenabled = (options & 8) == 0;
  if (options & 16) scanner->m_goodimportance = 0;
  scanner->m_interestingthresholdenabled = (options & 32) != 0;

  TokenizerSettings tokenizer;
  tokenizer.scanner = scanner;
  tokenizer.learn_prefix = "tarnquill";
  Parser::Mailbox reader;
  if (!reader.Open(path)) return 0;
  reader.SetLineLimit(3000);
  TokenMap tokens;
  TextStats stats;
  int messages = 0;
  TokenizeMessage(tokenizer, 0, reader, tokens, messages, &stats);

  std::set<std::string_view> distinct;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenCount& t = tokens[i];
    if (t.count <= 0) {
      std::fprintf(stderr, "token with count %d\n", t.count);
      std::abort();
    }
    // The map's short paths (the texts compared, copied and judged as numbers) agree with the
    // plain ones: each text once, found with its count, its byte flags those of its bytes.
    if (!distinct.insert(t.token).second || tokens.Count(t.token) != t.count ||
        tokens.BytesAt(i) != TokenBytes(t.token)) {
      std::fprintf(stderr, "token map entry %zu disagrees\n", i);
      std::abort();
    }
    const double p = sets.database->GetTokenScore(t.token, *scanner, nullptr, false, false);
    if (!std::isfinite(p)) {
      std::fprintf(stderr, "token probability %f\n", p);
      std::abort();
    }
  }

  if (Walk(path, HtmlTextReader::Walking::kBlocks) !=
      Walk(path, HtmlTextReader::Walking::kByteByByte)) {
    std::fprintf(stderr, "the walk by blocks and the walk byte by byte disagree\n");
    std::abort();
  }

  ScoringSettings scoring;
  scoring.scanner = scanner;
  scoring.logs = std::make_shared<LogFlags>();
  scoring.max_lines = (options & 64) ? 10 : 3000;
  ScoringInput input;
  input.tokens = &tokens;
  input.line_count = static_cast<std::uint64_t>(reader.GetLineCount());
  input.attachment_types = &reader.GetAttachments();
  input.date = MessageDate(reader);
  input.pgp_found = stats.pgpFound || (options & 128) != 0;
  input.invisible_text = stats.invisibleTextFound;
  std::string log;
  const double score = ScoreTokenMap(*sets.database, scoring, input, log);
  if (!(score >= 0.0 && score <= 1.0)) {
    std::fprintf(stderr, "score %f\n", score);
    std::abort();
  }
  return 0;
}
