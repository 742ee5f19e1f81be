// Reads a generated folder of message files that look like real mail (one file per message,
// drawn to real mail's distributions: 3.3 KB in the middle, six Received lines in the middle,
// HTML with tables and inline styles in a fifth of the messages, quoted-printable and base64
// parts, a few attachments) three ways on the same files: the message reader alone (line path),
// the message reader with the HTML-to-text reader on top (word path, what every scan does), and
// GMime 3 parsing each message and decoding every leaf part. Reports bytes and messages per
// second and the peak resident memory, and at the end the ratio of each of our paths to GMime.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "mail_corpus.h"
#include "parser/html_text_reader.h"
#include "parser/mailbox.h"

namespace {

constexpr int kMessages = 3000;

using mail_corpus::Corpus;

const Corpus& Files() {
  static const Corpus corpus("tq_mailbox_bench_", kMessages, 20240101);
  return corpus;
}

void Report(benchmark::State& state) { mail_corpus::Report(state, Files()); }
using mail_corpus::Repeated;

void BM_ReadLines(benchmark::State& state) {
  Parser::Mailbox reader;
  std::string line;
  for (auto _ : state) {
    for (const std::string& path : Files().files) {
      reader.Open(path);
      while (reader.GetLine(line)) benchmark::DoNotOptimize(line.data());
    }
  }
  Report(state);
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond)->Apply(Repeated);

void BM_ReadWords(benchmark::State& state) {
  Parser::Mailbox reader;
  std::string word;
  for (auto _ : state) {
    for (const std::string& path : Files().files) {
      reader.Open(path);
      HtmlTextReader words(reader);
      while (words.GetLine(word)) benchmark::DoNotOptimize(word.data());
    }
  }
  Report(state);
}
BENCHMARK(BM_ReadWords)->Unit(benchmark::kMillisecond)->Apply(Repeated);

// GMime: parse the message and decode every leaf part's content (transfer encoding undone),
// descending into attached messages.
void DecodeLeaves(GMimeObject* object, GMimeStream* sink) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) DecodeLeaves(g_mime_multipart_get_part(multipart, i), sink);
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (message != nullptr && message->mime_part != nullptr) DecodeLeaves(message->mime_part, sink);
  } else if (GMIME_IS_PART(object)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content != nullptr) g_mime_data_wrapper_write_to_stream(content, sink);
  }
}

void BM_GMimeParseDecode(benchmark::State& state) {
  g_mime_init();
  GMimeStream* sink = g_mime_stream_null_new();
  for (auto _ : state) {
    for (const std::string& path : Files().files) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      GMimeStream* stream = g_mime_stream_fs_new(fd);
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      if (message != nullptr) {
        if (message->mime_part != nullptr) DecodeLeaves(message->mime_part, sink);
        g_object_unref(message);
      }
      g_object_unref(parser);
      g_object_unref(stream);
    }
  }
  g_object_unref(sink);
  Report(state);
}
BENCHMARK(BM_GMimeParseDecode)->Unit(benchmark::kMillisecond)->Apply(Repeated);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Corpus& corpus = Files();
  const double files = static_cast<double>(corpus.files.size());
  std::printf(
      "corpus: %zu files, %.1f MB, mean %.2f KB, %.1f header lines (%.0f%% of bytes); "
      "HTML in %.0f%%, quoted-printable in %.0f%%, base64 text in %.0f%%, attachments in %.0f%%\n",
      corpus.files.size(), static_cast<double>(corpus.bytes) / 1e6,
      static_cast<double>(corpus.bytes) / files / 1e3,
      static_cast<double>(corpus.headerLines) / files,
      100.0 * static_cast<double>(corpus.headerBytes) / static_cast<double>(corpus.bytes),
      100.0 * corpus.html / files, 100.0 * corpus.quotedPrintable / files,
      100.0 * corpus.base64Text / files, 100.0 * corpus.attachments / files);
  mail_corpus::RatioReporter reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double reference = 0;
  for (const auto& [name, rate] : reporter.rates)
    if (name.starts_with("BM_GMimeParseDecode")) reference = rate;
  if (reference > 0) {
    for (const auto& [name, rate] : reporter.rates) {
      if (name.starts_with("BM_GMimeParseDecode")) continue;
      std::printf("%-24s %7.1f MB/s  %.2fx GMime (%.1f MB/s)\n", name.c_str(), rate / 1e6,
                  rate / reference, reference / 1e6);
    }
  }
  benchmark::Shutdown();
  return 0;
}
