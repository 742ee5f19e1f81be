// Reads a generated mailbox file (a realistic mix of plain, HTML, base64 and quoted-printable
// messages) through the message reader, alone and with the HTML-to-text reader on top; reports
// bytes and messages per second and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kel/codecs.h"
#include "parser/html_text_reader.h"
#include "parser/mailbox.h"

namespace {

constexpr int kMessages = 4000;

std::string Paragraph(int seed) {
  static const char* const kWords[] = {"offer",   "meeting", "invoice",  "tomorrow", "free",
                                       "project", "report",  "the",      "and",      "price",
                                       "click",   "here",    "schedule", "team"};
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += kWords[(seed * 7 + i * 13) % 14];
    text += (i % 12 == 11) ? ".\n" : " ";
  }
  return text;
}

std::string QuotedPrintable(const std::string& text) {
  std::string out;
  int column = 0;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += '\n';
      column = 0;
      continue;
    }
    if (column > 70) {
      out += "=\n";
      column = 0;
    }
    if (c == '=' || c >= 0x80) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", c);
      out += hex;
      column += 3;
    } else {
      out += static_cast<char>(c);
      ++column;
    }
  }
  return out;
}

std::string Base64Lines(const std::string& bytes) {
  const std::string encoded = kel::Base64Encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\n";
  return out;
}

std::string Message(int n) {
  std::string m = "From sender" + std::to_string(n) + "@example.com Mon Jan  1 00:00:00 2024\n";
  m += "Received: from mx.example.net ([192.0.2." + std::to_string(n % 250) +
       "]) by mail.example.com\n";
  m += "From: =?utf-8?B?" + kel::Base64Encode("Sénder " + std::to_string(n)) +
       "?= <s@example.com>\n";
  m += "To: user@example.com\nSubject: Message number " + std::to_string(n) + "\n";
  const std::string text = Paragraph(n);
  switch (n % 4) {
    case 0:
      m += "Content-Type: text/plain; charset=us-ascii\n\n" + text;
      break;
    case 1:
      m += "Content-Type: multipart/alternative; boundary=\"alt" + std::to_string(n) + "\"\n\n";
      m += "--alt" + std::to_string(n) +
           "\nContent-Type: text/plain; charset=iso-8859-1\n"
           "Content-Transfer-Encoding: quoted-printable\n\n" +
           QuotedPrintable(text + "caf\xE9 = fine\n");
      m += "--alt" + std::to_string(n) +
           "\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: base64\n\n";
      m += Base64Lines("<html><head><title>t</title></head><body><p>" + text +
                       "</p><!-- c --></body></html>\n");
      m += "--alt" + std::to_string(n) + "--\n";
      break;
    case 2:
      m += "Content-Type: text/html\n\n<html><body bgcolor=white><a href=\"http://x.example/\">" +
           text + "</a>&nbsp;&amp;</body></html>\n";
      break;
    default:
      m += "Content-Type: multipart/mixed; boundary=mix\n\n--mix\nContent-Type: text/plain\n\n" +
           text;
      m += "--mix\nContent-Type: application/pdf; name=\"doc.pdf\"\nContent-Transfer-Encoding: "
           "base64\n\n";
      m += Base64Lines(std::string(3000, '\x25')) + "--mix--\n";
      break;
  }
  return m + "\n";
}

struct Mailbox {
  std::string path;
  std::size_t bytes = 0;
  Mailbox() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tq_mailbox_bench_" +
           std::to_string(getpid()) + ".mbox";
    std::ofstream out(path, std::ios::binary);
    for (int n = 0; n < kMessages; ++n) {
      const std::string m = Message(n);
      bytes += m.size();
      out << m;
    }
  }
  ~Mailbox() { std::remove(path.c_str()); }
};

const Mailbox& Generated() {
  static const Mailbox box;
  return box;
}

void Report(benchmark::State& state, int messages) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Generated().bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * messages);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ReadLines(benchmark::State& state) {
  Parser::Mailbox reader;
  int messages = 0;
  for (auto _ : state) {
    reader.Open(Generated().path);
    std::string line;
    while (reader.GetLine(line)) benchmark::DoNotOptimize(line.data());
    messages = reader.GetMessageCount();
  }
  Report(state, messages);
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond);

void BM_ReadWords(benchmark::State& state) {
  Parser::Mailbox reader;
  int messages = 0;
  for (auto _ : state) {
    reader.Open(Generated().path);
    HtmlTextReader words(reader);
    std::string word;
    while (words.GetLine(word)) benchmark::DoNotOptimize(word.data());
    messages = reader.GetMessageCount();
  }
  Report(state, messages);
}
BENCHMARK(BM_ReadWords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
