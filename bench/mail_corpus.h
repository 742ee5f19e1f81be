// Generated mail for the benchmarks: message files that cost what held-back real mail costs,
// drawn to its distributions rather than to its means: message sizes about 1,600 bytes at the
// first decile, 3,300 in the middle, 8,000 at the ninth decile and 28,000 in the last hundredth;
// header blocks about 1,900 bytes in the middle and 2,800 at the ninth decile (6 Received lines
// in the middle, 8 at the ninth decile, up to 13 and more; signatures, list and filter headers in
// as many messages as real mail has them; a neighbour's mail with a few hops and nothing more in
// one message of eight); about 190 words of body in the middle, 700 at the ninth decile and 2,800
// in the last hundredth, wrapped at 20 to 76 columns, with greetings, signature blocks and quoted
// replies; HTML (tables and inline styles, a third of it in lines of up to 998 bytes) in a fifth
// of the messages, quoted-printable in about one in seven, base64 attachments in one in fifty.
// The same files in every run of a day (the mail is dated the day it is made, as a server's
// incoming mail is). Words come from a fixed list of common words unless the caller gives a
// source of its own.
#pragma once
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kel/codecs.h"

namespace mail_corpus {

const char* const kWords[] = {
    "the",          "of",          "and",         "to",
    "in",           "is",          "you",         "that",
    "it",           "for",         "was",         "on",
    "are",          "with",        "as",          "this",
    "be",           "at",          "have",        "from",
    "or",           "by",          "one",         "had",
    "not",          "but",         "what",        "all",
    "were",         "when",        "we",          "there",
    "can",          "an",          "your",        "which",
    "their",        "said",        "if",          "will",
    "each",         "about",       "how",         "up",
    "out",          "them",        "then",        "she",
    "many",         "some",        "so",          "these",
    "would",        "other",       "into",        "has",
    "more",         "her",         "two",         "like",
    "him",          "see",         "time",        "could",
    "no",           "make",        "than",        "first",
    "been",         "its",         "who",         "now",
    "people",       "my",          "made",        "over",
    "did",          "down",        "only",        "way",
    "find",         "use",         "may",         "water",
    "long",         "little",      "very",        "after",
    "words",        "called",      "just",        "where",
    "most",         "know",        "meeting",     "project",
    "schedule",     "report",      "invoice",     "payment",
    "account",      "password",    "security",    "update",
    "server",       "release",     "version",     "package",
    "kernel",       "patch",       "build",       "error",
    "warning",      "question",    "answer",      "thanks",
    "regards",      "please",      "attached",    "document",
    "review",       "comments",    "tomorrow",    "yesterday",
    "Monday",       "Friday",      "offer",       "free",
    "price",        "discount",    "limited",     "exclusive",
    "customers",    "order",       "shipping",    "guarantee",
    "investment",   "opportunity", "million",     "dollars",
    "click",        "here",        "unsubscribe", "newsletter",
    "subscription", "mortgage",    "credit",      "approved",
    "prescription", "pharmacy",    "viagra",      "weight",
    "loss",         "software",    "Microsoft",   "Linux",
    "Debian",       "mailing",     "list",        "archive",
    "discussion",   "problem",     "solution",    "configuration",
    "install",      "upgrade",     "database",    "network",
    "interface",    "performance", "memory",      "function",
    "variable",     "compile",     "library",
};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

// Where a generator's words come from when the fixed list above is not enough (a benchmark
// that needs the long tail of real vocabulary).
class WordSource {
 public:
  virtual ~WordSource() = default;
  virtual const char* Next(std::mt19937& random) = 0;
};

// Words by rank for text with real mail's vocabulary: the common words above first, then the
// words of a large real word list (Debian's wamerican, kWordListPath: about 100,000 words,
// capitals, possessives and accented words among them) in an order the seed chooses, drawn with
// probability 1 / rank^kZipfExponent, so that a message meets a long tail of words seen once or
// never before. Two sources with different seeds share the words but rank them differently, as
// two writers do. Without the word list, made-up words of two to four syllables take its place
// (and a line on standard error says that the mail is not the benchmarks' usual one).
constexpr int kZipfVocabulary = 40000;  // the made-up words' vocabulary, without the list
inline constexpr char kWordListPath[] = "/usr/share/dict/words";
constexpr double kZipfExponent = 1.0;

class ZipfWords : public WordSource {
 public:
  explicit ZipfWords(unsigned seed = 4242) {
    for (const char* w : kWords) words_.push_back(w);
    std::mt19937 random(seed);
    std::vector<std::string> list;
    std::ifstream file(kWordListPath);
    for (std::string w; std::getline(file, w);) {
      if (!w.empty()) list.push_back(w);
    }
    if (list.empty()) {
      std::fprintf(stderr,
                   "mail_corpus: no word list at %s (Debian's wamerican): made-up words "
                   "instead, figures not comparable\n",
                   kWordListPath);
      MadeUpWords(random);
    } else {
      std::shuffle(list.begin(), list.end(), random);
      for (std::string& w : list) words_.push_back(std::move(w));
    }
    double sum = 0;
    for (std::size_t r = 1; r <= words_.size(); ++r) {
      sum += 1.0 / std::pow(static_cast<double>(r), kZipfExponent);
      cumulative_.push_back(sum);
    }
    for (double& c : cumulative_) c /= sum;
  }
  const char* Next(std::mt19937& random) override {
    const double u = std::uniform_real_distribution<double>(0, 1)(random);
    const auto at = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
    const std::size_t rank = std::min<std::size_t>(at - cumulative_.begin(), words_.size() - 1);
    return words_[rank].c_str();
  }

 private:
  void MadeUpWords(std::mt19937& random) {
    static const char* const kSyllables[] = {
        "ba", "be", "bi", "bo", "ca", "co", "da", "de", "di", "do", "fa", "fe", "ga", "go", "ha",
        "he", "ka", "ke", "la", "le", "li", "lo", "ma", "me", "mi", "mo", "na", "ne", "no", "pa",
        "pe", "po", "ra", "re", "ri", "ro", "sa", "se", "si", "so", "ta", "te", "ti", "to", "va",
        "ve", "wa", "we", "za", "ze", "st", "tr", "pr", "ch", "sh", "th", "nd", "ng", "rk", "ll"};
    constexpr int kSyllableCount = sizeof kSyllables / sizeof kSyllables[0];
    while (static_cast<int>(words_.size()) < kZipfVocabulary) {
      std::string w;
      const int n = 2 + static_cast<int>(random() % 3);
      for (int i = 0; i < n; ++i) w += kSyllables[random() % kSyllableCount];
      const unsigned shape = random() % 100;
      if (shape < 10) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      if (shape >= 95) w += std::to_string(random() % 1000);
      words_.push_back(w);
    }
  }

  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

// Deterministic input: the same files in every run, so figures compare across runs.
class Generator {
 public:
  explicit Generator(unsigned seed, WordSource* words = nullptr) : random_(seed), words_(words) {}

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  const char* Word() {
    return words_ != nullptr ? words_->Next(random_) : kWords[Uniform(0, kWordCount - 1)];
  }

  // Sentences of ordinary words, with capitals, commas, numbers and now and then a link.
  std::string Sentence() {
    std::string s;
    const int n = Uniform(6, 18);
    for (int i = 0; i < n; ++i) {
      std::string w = Word();
      if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      if (Chance(0.03)) w = std::to_string(Uniform(2, 99999));
      if (Chance(0.01)) w = "http://www." + std::string(Word()) + ".example.com/" + Word();
      // With real vocabulary, the other words of mail too: amounts, dates, times and phone
      // numbers, addresses, links with paths and queries, order numbers and codes, most of them
      // seen once.
      if (words_ != nullptr && Chance(kMailTokenShare)) w = MailToken();
      s += w;
      s += (i + 1 == n) ? (Chance(0.2) ? "?" : ".") : (Chance(0.08) ? ", " : " ");
    }
    return s;
  }

  // The share of a sentence's words that MailToken makes, with a source of real vocabulary.
  static constexpr double kMailTokenShare = 0.06;

  // A word of mail that no word list holds.
  std::string MailToken() {
    const auto digits = [this](int n) {
      std::string d;
      for (int i = 0; i < n; ++i) d += static_cast<char>('0' + Uniform(0, 9));
      return d;
    };
    const auto lower = [](std::string w) {
      for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return w;
    };
    switch (Uniform(0, 9)) {
      case 0:
        return "$" + std::to_string(Uniform(1, 2999)) + "." + digits(2);
      case 1:
        return std::to_string(Uniform(2020, 2027)) + "-" + digits(2) + "-" + digits(2);
      case 2:
        return std::to_string(Uniform(0, 23)) + ":" + digits(2);
      case 3:
        return "+1-" + digits(3) + "-" + digits(3) + "-" + digits(4);
      case 4:
        return lower(Word()) + "." + lower(Word()) + "@" + lower(Word()) + ".example.com";
      case 5:
        return "https://" + lower(Word()) + ".example.net/" + lower(Word()) + "/" + Id(8) +
               "?ref=" + lower(Word()) + "&id=" + digits(6);
      case 6:
        return "#" + digits(Uniform(4, 7));
      case 7:
        return Id(3) + "-" + digits(4) + "-" + digits(5);
      default:
        return Id(Uniform(6, 16));
    }
  }

  // Text of about the given size, wrapped at 20 to 76 columns (as its writer's program wraps),
  // in paragraphs.
  std::string Text(std::size_t size, bool latin1 = false) {
    std::string text, line;
    const std::size_t width = static_cast<std::size_t>(Uniform(20, 76));
    while (text.size() < size) {
      std::string sentence = Sentence();
      if (latin1 && Chance(0.3)) sentence += " Caf\xE9 cr\xE8me \xE0 la fa\xE7on.";
      for (std::size_t at = 0; at < sentence.size();) {
        std::size_t end = sentence.find(' ', at);
        if (end == std::string::npos) end = sentence.size();
        if (!line.empty() && line.size() + (end - at) >= width) {
          text += line + "\n";
          line.clear();
        }
        if (!line.empty()) line += ' ';
        line.append(sentence, at, end - at);
        at = end + 1;
      }
      if (Chance(0.55)) {
        text += line + "\n\n";
        line.clear();
      }
    }
    if (!line.empty()) text += line + "\n";
    return text;
  }

  // Half of the HTML is written as bulk mailers write it: the body's tags run on in lines of up
  // to kMaxMailLine bytes rather than one tag a line (every line of the body begins with a tag, so
  // no two words are joined).
  static constexpr std::size_t kMaxMailLine = 998;
  std::string Html(std::size_t textSize) {
    const bool longLines = Chance(0.3);
    std::string h =
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
        "<title>" +
        Sentence() +
        "</title>\n<style type=\"text/css\">\n"
        "body { margin: 0; padding: 0; -webkit-text-size-adjust: 100%; }\n"
        "table td { border-collapse: collapse; }\n"
        ".footer { font-size: 11px; color: #999999; line-height: 16px; }\n"
        "a { color: #1a0dab; text-decoration: none; }\n</style>\n</head>\n"
        "<body style=\"margin:0; padding:0; background-color:#f4f4f4;\">\n"
        "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
        "style=\"background-color:#f4f4f4;\">\n<tr>\n<td align=\"center\" "
        "style=\"padding:20px 0 20px 0;\">\n"
        "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
        "style=\"background-color:#ffffff; border:1px solid #dddddd;\">\n";
    std::size_t written = 0;
    while (written < textSize) {
      std::string para = Sentence() + " " + Sentence();
      written += para.size();
      h += "<tr>\n<td style=\"padding:10px 20px 10px 20px; font-family:Arial, Helvetica, "
           "sans-serif; font-size:14px; line-height:20px; color:#333333;\">\n"
           "<p style=\"margin:0 0 12px 0;\">" +
           para;
      if (Chance(0.5))
        h += " <a href=\"http://click.example.com/track?id=" + std::to_string(Uniform(1, 1 << 30)) +
             "&amp;u=" + std::to_string(Uniform(1, 99999)) +
             "\" style=\"color:#1a0dab; text-decoration:underline;\">" + Word() + " " + Word() +
             "</a>";
      if (Chance(0.2))
        h += " <img src=\"http://img.example.com/" + std::string(Word()) +
             ".png\" width=\"120\" height=\"40\" alt=\"\" style=\"display:block; border:0;\" />";
      h += "&nbsp;</p>\n</td>\n</tr>\n";
    }
    h += "<tr>\n<td class=\"footer\" style=\"padding:20px; font-family:Arial, sans-serif; "
         "font-size:11px; color:#999999;\">\n<font face=\"Arial\" size=\"1\">" +
         Sentence() +
         " &copy; 2024 &mdash; <a href=\"http://www.example.com/unsubscribe\">unsubscribe</a>"
         "</font>\n</td>\n</tr>\n</table>\n</td>\n</tr>\n</table>\n</body>\n</html>\n";
    return longLines ? RunOn(h, h.find("<body")) : h;
  }

  // The lines of html from the one at from on joined while the line stays within kMaxMailLine.
  static std::string RunOn(const std::string& html, std::size_t from) {
    std::string out = html.substr(0, from);
    std::size_t lineStart = out.size();
    for (std::size_t at = from; at < html.size();) {
      const std::size_t end = html.find('\n', at);
      const std::string_view piece(html.data() + at, end - at);
      if (out.size() > lineStart && out.size() - lineStart + piece.size() > kMaxMailLine) {
        out += '\n';
        lineStart = out.size();
      }
      out += piece;
      at = end + 1;
    }
    return out + "\n";
  }

  std::string Received(int hop) {
    // A hop inside the receiving site writes one short line.
    if (Chance(0.35))
      return "Received: by mx" + std::to_string(hop) + ".example.org (Postfix, from userid " +
             std::to_string(Uniform(0, 999)) + ") id " + Id(10) + "; " + DayOfTheRun(0) +
             " 11:" + std::to_string(Uniform(10, 59)) + ":00 +0000\n";
    const std::string host = std::string(Word()) + std::to_string(hop) + ".example.net";
    const std::string tls = Chance(0.2) ? "\n\t(version=TLS1_3 cipher=TLS_AES_256_GCM_SHA384)" : "";
    return "Received: from " + host + " (" + host + " [192.0.2." + std::to_string(Uniform(1, 254)) +
           "])\n\tby mx" + std::to_string(hop) + ".example.org with ESMTPS id " + Id(10) + tls +
           "; " + DayOfTheRun(Uniform(1, 28)) + " 1" + std::to_string(Uniform(0, 9)) + ":" +
           std::to_string(Uniform(10, 59)) + ":" + std::to_string(Uniform(10, 59)) + " +0000\n";
  }

  // The day the mail is made, as a Date header writes it ("Tue, 15 Dec 2026"). A fixed day
  // grows old: once its year is two behind, the filter logs a wrong date for every message,
  // which a server's incoming mail does not make it do. The number a random draw once gave for
  // the day is taken and not used, so that the rest of the mail stays as it was.
  static std::string DayOfTheRun(int /*unused_draw*/) {
    static const std::string day = [] {
      const std::time_t now = std::time(nullptr);
      std::tm utc{};
      gmtime_r(&now, &utc);
      char text[32];
      return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y", &utc));
    }();
    return day;
  }

  std::string Id(int length) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string id;
    for (int i = 0; i < length; ++i) id += kChars[Uniform(0, 35)];
    return id;
  }

  // A draw of a log-normal law: the median and the spread of the logarithm.
  double LogNormal(double median, double sigma) {
    return median * std::exp(sigma * std::normal_distribution<double>(0, 1)(random_));
  }

  // Received lines as held-back real mail has them: 6 in the middle, 8 at the ninth decile, up
  // to 13 and more in the last hundredth (forwarders, mailing lists).
  int ReceivedCount() {
    if (Chance(0.03)) return Uniform(9, 15);
    return std::clamp(static_cast<int>(std::lround(LogNormal(6, 0.22))), 2, 12);
  }

  std::string Signature(const char* name, int length) {
    std::string text = name + std::string(": ") + Id(length);
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 72) out += (i ? "\n\t" : "") + text.substr(i, 72);
    return out + "\n";
  }

  // The header block: the server's lines, the sender's and a list's, each kind in about as many
  // messages as in real mail, so that the blocks are about 2,000 bytes in the middle and about
  // 2,900 at the ninth decile.
  std::string Headers(int n, const std::string& subject) {
    std::string h =
        "Return-Path: <" + std::string(Word()) + std::to_string(n) + "@lists.example.com>\n";
    // Mail from a neighbour: a few hops, nothing signed, no list.
    lean_ = Chance(0.13);
    if (lean_) {
      for (int hop = 0; hop < Uniform(2, 4); ++hop) h += Received(hop);
      return h + "Message-ID: <" + Id(16) + "." + std::to_string(n) +
             "@mail.example.com>\nDate: " + DayOfTheRun(0) + " 09:30:00 +0100\nFrom: \"" + Word() +
             "\" <sender" + std::to_string(n) +
             "@example.com>\nTo: user@example.org\nSubject: " + subject + "\nMIME-Version: 1.0\n";
    }
    if (Chance(0.5)) h += "Delivered-To: user@example.org\n";
    const int received = ReceivedCount();
    for (int hop = 0; hop < received; ++hop) h += Received(hop);
    if (Chance(0.45))
      h += "Received-SPF: pass (mx0.example.org: domain of example.com designates 192.0.2." +
           std::to_string(Uniform(1, 254)) + " as permitted sender)\n";
    if (Chance(0.12)) {
      h += "ARC-Seal: i=1; a=rsa-sha256; t=" + std::to_string(Uniform(1 << 20, 1 << 30)) +
           "; cv=none; d=example.net; s=arc-2024;\n\t" + Signature("b", 340).substr(3);
      h += "ARC-Message-Signature: i=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net;\n"
           "\ts=arc-2024; h=from:to:subject:date:message-id:mime-version;\n\tbh=" +
           Id(43) + "=;\n\t" + Signature("b", 340).substr(3);
      h += "ARC-Authentication-Results: i=1; mx.example.net; dkim=pass header.i=@example.com;\n"
           "\tspf=pass smtp.mailfrom=example.com; dmarc=pass header.from=example.com\n";
    }
    const int dkim = Chance(0.55) ? (Chance(0.2) ? 2 : 1) : 0;
    for (int i = 0; i < dkim; ++i)
      h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=mail" +
           std::to_string(i) + ";\n\th=from:to:subject:date:message-id:mime-version; bh=" + Id(43) +
           "=;\n\t" + Signature("b", Chance(0.7) ? 172 : 344).substr(3);
    if (Chance(0.6))
      h += "Authentication-Results: mx0.example.org; dkim=pass header.d=example.com;\n"
           "\tspf=pass smtp.mailfrom=example.com; dmarc=pass (p=none) header.from=example.com\n";
    h += "Message-ID: <" + Id(16) + "." + std::to_string(n) + "@mail.example.com>\n";
    h += "Date: " + DayOfTheRun(0) + " 12:" + std::to_string(Uniform(10, 59)) + ":00 +0100\n";
    if (Chance(0.3))
      h += "From: =?utf-8?B?" + kel::Base64Encode("J\xC3\xB6rg " + std::string(Word())) +
           "?= <sender" + std::to_string(n) + "@example.com>\n";
    else
      h += "From: \"" + std::string(Word()) + " " + Word() + "\" <sender" + std::to_string(n) +
           "@example.com>\n";
    h += "To: user@example.org\n";
    if (Chance(0.25)) h += "Cc: " + std::string(Word()) + "@example.net, team@example.org\n";
    h += "Subject: " + subject + "\n";
    if (Chance(0.35))
      h += "In-Reply-To: <" + Id(20) + "@mail.example.com>\nReferences: <" + Id(20) +
           "@mail.example.com>\n\t<" + Id(20) + "@mail.example.com>\n";
    if (Chance(0.4)) h += "X-Mailer: Example Mail Client 4.2\n";
    if (Chance(0.3)) h += "X-Original-To: user@example.org\nX-Priority: 3\n";
    if (Chance(0.1)) h += "Thread-Topic: " + subject + "\nThread-Index: " + Id(28) + "==\n";
    if (Chance(0.35))
      h += "Sender: list-bounces@lists.example.com\n"
           "Precedence: bulk\nList-Id: Example discussion <example.lists.example.com>\n"
           "List-Unsubscribe: <http://lists.example.com/mailman/options/example>,\n"
           "\t<mailto:example-request@lists.example.com?subject=unsubscribe>\n"
           "List-Archive: <http://lists.example.com/pipermail/example/>\n"
           "List-Post: <mailto:example@lists.example.com>\n"
           "List-Help: <mailto:example-request@lists.example.com?subject=help>\n";
    if (Chance(0.2))
      h += "X-Spam-Checker-Version: Example 3.4 on mx0.example.org\nX-Spam-Level: \n"
           "X-Spam-Status: No, score=-" +
           std::to_string(Uniform(0, 9)) + "." + std::to_string(Uniform(0, 9)) +
           " required=5.0 tests=DKIM_SIGNED,DKIM_VALID,\n"
           "\tDKIM_VALID_AU,HTML_MESSAGE,SPF_HELO_NONE,SPF_PASS autolearn=ham\n";
    h += "MIME-Version: 1.0\n";
    return h;
  }

  // A text part's transfer encoding and its body encoded so.
  void Encode(const std::string& text, std::string& encoding, std::string& body) {
    const int pick = Uniform(0, 999);
    if (pick < 600) {
      encoding = "7bit";
      body = text;
    } else if (pick < 790) {
      encoding = "8bit";
      body = text;
    } else if (pick < 995) {
      encoding = "quoted-printable";
      body = QuotedPrintable(text);
    } else {
      encoding = "base64";
      body = Base64Lines(text);
    }
  }

  static std::string QuotedPrintable(const std::string& text) {
    std::string out;
    int column = 0;
    for (unsigned char c : text) {
      if (c == '\n') {
        out += '\n';
        column = 0;
        continue;
      }
      if (column >= 73) {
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

  static std::string Base64Lines(const std::string& bytes) {
    const std::string encoded = kel::Base64Encode(bytes, false);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\n";
    return out;
  }

  std::string TextPart(const std::string& type, const std::string& text) {
    std::string encoding, body;
    Encode(text, encoding, body);
    const char* charset = Chance(0.5) ? "utf-8" : (Chance(0.5) ? "iso-8859-1" : "us-ascii");
    return "Content-Type: " + type + "; charset=\"" + charset +
           "\"\nContent-Transfer-Encoding: " + encoding + "\n\n" + body;
  }

  // A message as held-back real mail is made: the body's words drawn by a log-normal law (172 in
  // the middle, about 700 at the ninth decile, about 3,000 in the last hundredth), HTML in a
  // fifth of the messages, quoted-printable in about one in seven, base64 (attachments) in one in
  // fifty.
  std::string Message(int n) {
    std::string subject = Sentence();
    if (subject.size() > 60) subject.resize(60);
    std::string m = Headers(n, subject);
    // A few long ones besides: newsletters, digests, long threads.
    const double words = std::clamp(lean_           ? LogNormal(30, 0.8)
                                    : Chance(0.035) ? LogNormal(1300, 0.7)
                                                    : LogNormal(86, 1.15),
                                    8.0, 40000.0);
    // Real vocabulary's words are longer than the common ones: the text is sized so that it
    // holds as many words.
    const auto size = static_cast<std::size_t>(words * (words_ != nullptr ? 7.0 : 6.2));
    const int kind = Uniform(0, 999);
    const std::string b = "=_" + Id(12) + "_";
    if (kind < 775) {
      // Plain text: a greeting, a signature block, and now and then a reply's quotes.
      std::string text = Text(size, Chance(0.2));
      if (Chance(0.75)) {
        text =
            "Hi " + std::string(Word()) + ",\n\n" + text + "\n--\n" + Word() + " " + Word() + "\n";
        for (int i = Uniform(1, 4); i > 0; --i)
          text += std::string(Word()) + " " + Word() + " | +1 555 " +
                  std::to_string(Uniform(1000, 9999)) + "\n";
      }
      if (Chance(0.3)) {
        // A reply: the message it answers quoted below it, line by line.
        std::string quoted;
        const std::string earlier = Text(size / 2 + 200);
        for (std::size_t at = 0; at < earlier.size();) {
          const std::size_t end = earlier.find('\n', at);
          quoted += "> " + earlier.substr(at, end - at + 1);
          at = end + 1;
        }
        text += "-- \n" + std::string(Word()) + " " + Word() + "\n\nOn Monday, someone wrote:\n" +
                quoted;
      }
      if (Chance(0.5)) {
        m += "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n" +
             text;
      } else {
        const std::string part = TextPart("text/plain", text);
        m += part;
      }
    } else if (kind < 985) {
      // HTML, usually beside a plain-text alternative.
      if (Chance(0.3)) {
        m += TextPart("text/html", Html(size * 3 / 2));
      } else {
        m += "Content-Type: multipart/alternative; boundary=\"" + b + "\"\n\n";
        m += "This is a multi-part message in MIME format.\n\n--" + b + "\n" +
             TextPart("text/plain", Text(size / 2)) + "\n--" + b + "\n" +
             TextPart("text/html", Html(size * 3 / 4)) + "\n--" + b + "--\n";
      }
    } else {
      // A short text with an attachment.
      static const char* const kFiles[] = {"report.pdf", "photo.jpg", "notes.docx", "data.zip"};
      static const char* const kTypes[] = {"application/pdf", "image/jpeg",
                                           "application/octet-stream", "application/zip"};
      const int file = Uniform(0, 3);
      std::string blob;
      const int blobSize = Uniform(2000, 32000);
      for (int i = 0; i < blobSize; ++i) blob += static_cast<char>(Uniform(0, 255));
      m += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\n--" + b + "\n" +
           TextPart("text/plain", Text(size / 3)) + "\n--" + b + "\nContent-Type: " + kTypes[file] +
           "; name=\"" + kFiles[file] +
           "\"\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; "
           "filename=\"" +
           kFiles[file] + "\"\n\n" + Base64Lines(blob) + "\n--" + b + "--\n";
    }
    return m;
  }

 private:
  std::mt19937 random_;
  WordSource* words_;
  // Whether the last header block was a neighbour's (Headers), whose message is short.
  bool lean_ = false;
};

struct Corpus {
  std::string dir;
  std::vector<std::string> files;
  std::size_t bytes = 0;
  std::size_t headerBytes = 0;
  std::size_t headerLines = 0;
  int html = 0, attachments = 0, quotedPrintable = 0, base64Text = 0;
  // count message files in a fresh folder named by prefix and the process id.
  Corpus(const std::string& prefix, int count, unsigned seed, WordSource* words = nullptr) {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    Generator generator(seed, words);
    for (int n = 0; n < count; ++n) {
      const std::string m = generator.Message(n);
      const std::size_t headerEnd = m.find("\n\n") + 1;
      headerBytes += headerEnd;
      for (std::size_t i = 0; i < headerEnd; ++i) headerLines += m[i] == '\n';
      bytes += m.size();
      html += m.find("Content-Type: text/html") != std::string::npos;
      attachments += m.find("Content-Disposition: attachment") != std::string::npos;
      quotedPrintable += m.find("Encoding: quoted-printable") != std::string::npos;
      base64Text +=
          m.find("charset=\"utf-8\"\nContent-Transfer-Encoding: base64") != std::string::npos ||
          m.find("charset=\"iso-8859-1\"\nContent-Transfer-Encoding: base64") !=
              std::string::npos ||
          m.find("charset=\"us-ascii\"\nContent-Transfer-Encoding: base64") != std::string::npos;
      files.push_back(dir + "/" + std::to_string(n) + ".msg");
      std::ofstream(files.back(), std::ios::binary) << m;
    }
  }
  ~Corpus() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Bytes and messages of the corpus per second for the run, and the peak resident memory.
inline void Report(benchmark::State& state, const Corpus& corpus) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.files.size()));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Keeps each benchmark's rate of one counter ("bytes_per_second", "items_per_second"): the median
// of its repetitions, or its one run, so that ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // A second counter, when named, is kept the same way in others.
  explicit RatioReporter(std::string counter, std::string second = "")
      : counter_(std::move(counter)), second_(std::move(second)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median") continue;
      auto rate = run.counters.find(counter_);
      if (rate != run.counters.end()) rates[run.run_name.function_name] = rate->second.value;
      auto other = second_.empty() ? run.counters.end() : run.counters.find(second_);
      if (other != run.counters.end()) others[run.run_name.function_name] = other->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> others;

 private:
  std::string counter_;
  std::string second_;
};

// Five runs of each, reported as mean, median and spread: on a shared machine one run can fall
// into a busy moment, and the ratios use the medians.
inline void Repeated(benchmark::internal::Benchmark* b) {
  b->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace mail_corpus
