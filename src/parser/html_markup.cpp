// The tag, style and reference handling of the HTML-to-text reader: which opening tags a line
// holds, the search for marked names ("display:none", "style=", "href=") and link starts, the
// directives blanked, the style sheets cut out, the character references decoded, and the word
// lists of tags and light colours.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "parser/html_reader_tables.h"
#include "parser/html_text_reader.h"
#include "parser/text.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace HtmlReading {

// Which of those the line holds (a "<" and the name in any case), found in one pass over its "<"
// bytes from the first, at first (npos: the line holds none), rather than one search per name;
// the byte after the "<" names the only tag that can stand there (the line's closing NUL begins
// none).
unsigned OpeningTags(const std::string& line, std::size_t first) {
  unsigned tags = 0;
  const char* const base = line.data();
  for (std::size_t at = first; at < line.size();) {
    const std::size_t i = at + 1;
    const unsigned char next = Parser::FoldAscii(static_cast<unsigned char>(base[i]));
    const TagAfter& candidate = kTagAfter[next];
    if (candidate.tag != 0 && Parser::StartsWithNoCase(line, candidate.name, i))
      tags |= candidate.tag;
    else if (next == '!' || (next == '/' && base[i + 1] == '!'))
      tags |= kDirectiveMark;
    const void* hit = std::memchr(base + i, '<', line.size() - i);
    if (hit == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
  }
  return tags;
}

// Start of the first name + mark + after at or after from (both in any case; the name, of two
// letters or more, ends in a lower-case letter). The first mark is found through memchr,
// which passes over a line without one quickly; from there on the marks with the name's last
// letter before them are picked out sixteen bytes at a time, so that the many marks of a
// tag-laden line cost no call and no branch each, and the marks of other names are looked at
// closer only where they end in the same letter ("type=" for "style=", seldom any for
// "display:").
std::size_t FindMarked(const std::string& line, std::string_view name, char mark,
                       std::string_view after, std::size_t from) {
  const char* const base = line.data();
  const std::size_t size = line.size();
  std::size_t i = from + name.size();
  if (i >= size) return std::string::npos;
  const void* first = std::memchr(base + i, mark, size - i);
  if (first == nullptr) return std::string::npos;
  i = static_cast<std::size_t>(static_cast<const char*>(first) - base);
  const auto last = static_cast<unsigned char>(name.back());
  auto foundAt = [&](std::size_t at) {
    return Parser::StartsWithNoCase(line, name, at - name.size()) &&
           Parser::StartsWithNoCase(line, after, at + 1);
  };
#ifdef __SSE2__
  constexpr std::size_t kBlock = 16;
  // The marks among the block at start whose byte before, lowered, is the name's last letter
  // (the name's other bytes are compared for the few found). A block is read from the byte
  // before it: start is at least the name's length.
  const __m128i marks = _mm_set1_epi8(mark);
  const __m128i lasts = _mm_set1_epi8(static_cast<char>(last));
  const __m128i lower = _mm_set1_epi8(0x20);
  auto candidates = [&](std::size_t start) {
    auto lowered = [&](std::size_t at) {
      return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at)), lower);
    };
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + start));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(here, marks), _mm_cmpeq_epi8(lowered(start - 1), lasts))));
  };
  // Two blocks a step, whose candidates are rare: a tag-laden line has some on every step.
  for (; i + 2 * kBlock <= size; i += 2 * kBlock) {
    for (std::uint32_t bits = candidates(i) | candidates(i + kBlock) << kBlock; bits != 0;
         bits &= bits - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(bits));
      if (foundAt(at)) return at - name.size();
    }
  }
  if (i + kBlock <= size) {
    for (unsigned bits = candidates(i); bits != 0; bits &= bits - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(bits));
      if (foundAt(at)) return at - name.size();
    }
    i += kBlock;
  }
  // The rest is looked at in the block that ends with the line, from i on (when the two bytes
  // before that block are the line's).
  if (i < size && size >= kBlock + 2) {
    const std::size_t start = size - kBlock;
    for (unsigned bits = candidates(start) & (~0U << (i - start)); bits != 0; bits &= bits - 1) {
      const std::size_t at = start + static_cast<std::size_t>(std::countr_zero(bits));
      if (foundAt(at)) return at - name.size();
    }
    return std::string::npos;
  }
#endif
  for (; i < size; ++i) {
    if (base[i] == mark && Parser::FoldAscii(static_cast<unsigned char>(base[i - 1])) == last &&
        foundAt(i))
      return i - name.size();
  }
  return std::string::npos;
}

const WordList kKnownTags(
    {"a",        "abbr",     "acronym",  "address",    "applet",   "area",     "b",      "base",
     "basefont", "bdo",      "big",      "blockquote", "body",     "br",       "button", "caption",
     "center",   "cite",     "code",     "col",        "colgroup", "dd",       "del",    "dfn",
     "dir",      "div",      "dl",       "dt",         "em",       "fieldset", "font",   "form",
     "frame",    "frameset", "h1",       "h2",         "h3",       "h4",       "h5",     "h6",
     "head",     "hr",       "html",     "i",          "iframe",   "img",      "input",  "ins",
     "isindex",  "kbd",      "label",    "legend",     "li",       "link",     "map",    "menu",
     "meta",     "noframes", "noscript", "object",     "ol",       "optgroup", "option", "p",
     "param",    "pre",      "q",        "s",          "samp",     "script",   "select", "small",
     "span",     "strike",   "strong",   "style",      "sub",      "sup",      "table",  "tbody",
     "td",       "textarea", "tfoot",    "th",         "thead",    "title",    "tr",     "tt",
     "u",        "ul",       "var",      "o",          "st1"});

}  // namespace HtmlReading

using namespace HtmlReading;

namespace {

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One numeric reference pass: each introducer starts a reference whose digits run up to the
// first ";" after it (or `window` bytes after its start). The reference ends at its digits: a
// ";" right after them belongs to it, any other byte stays as text ("&#x41 more" is "A more").
// One without digits is not a reference and stays as written. The search resumes at the
// reference's start, so a reference produced by decoding is decoded too. The search begins at
// from, where the line's first "&" stands.
void DecodeNumeric(std::string& line, std::string_view introducer, std::size_t window, int base,
                   std::size_t from) {
  std::size_t start = from;
  while ((start = Parser::FindNoCase(line, introducer, start)) != std::string::npos) {
    std::size_t end = line.find(';', start + 1);
    if (end == std::string::npos) end = start + window;
    if (end >= line.size()) return;
    unsigned value = 0;
    std::size_t i = start + introducer.size();
    for (; i < end; ++i) {
      const int d = base == 16
                        ? HexDigit(static_cast<unsigned char>(line[i]))
                        : (IsDigit(static_cast<unsigned char>(line[i])) ? line[i] - '0' : -1);
      if (d < 0) break;
      value = (value * base + static_cast<unsigned>(d)) & 0xFF;
    }
    if (i == start + introducer.size()) {
      ++start;
      continue;
    }
    const std::size_t stop = line[i] == ';' ? i + 1 : i;
    if (value == 0)
      line.erase(start, stop - start);
    else
      line.replace(start, stop - start, 1, static_cast<char>(value));
  }
}

struct Entity {
  std::string_view name;
  char byte;
  bool operator<(const Entity& other) const { return name < other.name; }
};

// The named references of HTML 4 for ISO 8859-1, sorted for bisection (names are case-sensitive).
const std::array<Entity, 100> kEntities = [] {
  static const char* const kLatin1[] = {
      "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
      "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
      "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
      "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
      "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
      "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
      "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
      "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
      "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
      "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
      "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
  std::array<Entity, 100> t{};
  t[0] = {"quot", '"'};
  t[1] = {"amp", '&'};
  t[2] = {"lt", '<'};
  t[3] = {"gt", '>'};
  for (int i = 0; i < 96; ++i) t[4 + i] = {kLatin1[i], static_cast<char>(160 + i)};
  t[4].byte = ' ';  // "nbsp" is a plain blank, so that it separates words
  std::sort(t.begin(), t.end());
  return t;
}();

// For each first byte, where the names that begin with it stand in kEntities (a few at most).
const std::array<std::pair<std::uint8_t, std::uint8_t>, 256> kEntityRanges = [] {
  std::array<std::pair<std::uint8_t, std::uint8_t>, 256> t{};
  for (std::size_t i = kEntities.size(); i-- > 0;) {
    auto& range = t[static_cast<unsigned char>(kEntities[i].name[0])];
    if (range.second == 0) range.second = static_cast<std::uint8_t>(i + 1);
    range.first = static_cast<std::uint8_t>(i);
  }
  return t;
}();

// The byte of a named reference; false for a name this reader does not know. Only the names
// with its first byte are compared, byte by byte after their lengths.
bool FindEntity(std::string_view name, char& byte) {
  if (name.empty()) return false;
  const auto [first, last] = kEntityRanges[static_cast<unsigned char>(name[0])];
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view known = kEntities[i].name;
    if (known.size() != name.size()) continue;
    std::size_t k = 1;
    while (k < name.size() && known[k] == name[k]) ++k;
    if (k == name.size()) {
      byte = kEntities[i].byte;
      return true;
    }
  }
  return false;
}

// Decodes the named references from the "&" at amp (npos: none) on. The "&" after each one,
// looked for to see whether it stands inside the name, is where the next search begins.
void DecodeNamed(std::string& line, std::size_t amp) {
  while (amp != std::string::npos) {
    std::size_t end = line.find(';', amp + 1);
    if (end == std::string::npos) end = amp + 2;
    if (end >= line.size()) return;
    std::size_t next = line.find('&', amp + 1);
    char byte;
    // Not a reference this reader knows ("AT&T" and "Tom & Jerry;"), or one with another "&"
    // before its end: it stays as written.
    if ((next == std::string::npos || next >= end) &&
        FindEntity(std::string_view(line).substr(amp + 1, end - amp - 1), byte)) {
      line.replace(amp, end - amp + 1, 1, byte);
      // What followed the reference moved back to just after its byte.
      if (next != std::string::npos)
        next = next > end ? next - (end - amp) : line.find('&', amp + 1);
    }
    amp = next;
  }
}

}  // namespace

bool IsKnownHtmlTag(const std::string& word) { return kKnownTags.ContainsCopy(word); }

bool IsLightColour(const std::string& code) {
  static const std::set<std::string, std::less<>> kColours = [] {
    std::set<std::string, std::less<>> s;
    const char* const kDigits = "0123456789abcde";
    for (int i = 0; i < 15; ++i) {
      const char d = kDigits[i];
      if (i <= 12) s.insert(std::string("#fffff") + d);  // #fffff0 .. #fffffc
      s.insert(std::string("#f") + d + "ffff");          // #f0ffff .. #feffff
      s.insert(std::string("#fff") + d + "ff");          // #fff0ff .. #fffeff
    }
    for (const char* c : {"#fffffe", "#ffffef", "#fefefe", "#effdef", "#efeeff"}) s.insert(c);
    return s;
  }();
  return kColours.count(code) != 0;
}

std::size_t FindLinkStart(const std::string& line, std::size_t from) {
  if (from > line.size()) return std::string::npos;
  // The first two forms both end in a ":", so one walk over the ":" bytes after from looks for
  // both: the first "://" wins wherever it stands, else the first "mailto:".
  const char* const base = line.data();
  const std::size_t size = line.size();
  std::size_t mailto = std::string::npos;
  // Whether the ':' at i begins "://"; else the first "mailto:" is noted.
  auto slashesAt = [&](std::size_t i) {
    if (Parser::StartsWith(line, "//", i + 1)) return true;
    if (mailto == std::string::npos && i >= from + 6 &&
        Parser::FoldAscii(static_cast<unsigned char>(base[i - 1])) == 'o' &&
        Parser::StartsWithNoCase(line, "mailto", i - 6))
      mailto = i - 6;
    return false;
  };
  std::size_t i = from;
#ifdef __SSE2__
  // Sixteen places at a time, the ':' bytes picked out only where "//" follows or an 'o' in
  // either case stands before (as "mailto:" has it): a line of style sheets holds many a ':'
  // and no link, and its ':' bytes cost no branch each. The same blocks pick out the '=' bytes
  // after an 'f' in either case, so that the first "href=\"", the last form, is known by the
  // time the walk ends without "://" or "mailto:" and the line is not searched again for it. A
  // block is read from the byte before it to two bytes after it, all of them the line's (its
  // closing NUL counted).
  constexpr std::size_t kBlock = 16;
  constexpr std::size_t kHrefMark = 4;  // "href" before the '='
  std::size_t href = std::string::npos;
  auto load = [&](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
  };
  auto candidates = [&](std::size_t start) {
    const __m128i here = load(start);
    const __m128i colons = _mm_cmpeq_epi8(here, _mm_set1_epi8(':'));
    const __m128i slashes = _mm_and_si128(_mm_cmpeq_epi8(load(start + 1), _mm_set1_epi8('/')),
                                          _mm_cmpeq_epi8(load(start + 2), _mm_set1_epi8('/')));
    const __m128i before = _mm_or_si128(load(start - 1), _mm_set1_epi8(0x20));
    const __m128i afterO = _mm_cmpeq_epi8(before, _mm_set1_epi8('o'));
    const __m128i hrefs = _mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8('=')),
                                        _mm_cmpeq_epi8(before, _mm_set1_epi8('f')));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_and_si128(colons, _mm_or_si128(slashes, afterO)), hrefs)));
  };
  auto visit = [&](std::size_t start, unsigned bits) __attribute__((always_inline)) {
    for (; bits != 0; bits &= bits - 1) {
      const std::size_t at = start + static_cast<std::size_t>(std::countr_zero(bits));
      if (base[at] == ':') {
        if (slashesAt(at)) return at;
      } else if (href == std::string::npos && at >= from + kHrefMark &&
                 Parser::StartsWithNoCase(line, "href", at - kHrefMark) && base[at + 1] == '"') {
        href = at - kHrefMark;
      }
    }
    return std::string::npos;
  };
  if (size >= kBlock + 2) {
    // The line's first byte has none before it.
    if (i == 0 && base[0] == ':' && slashesAt(0)) return 3;
    i = std::max<std::size_t>(i, 1);
    for (; i + kBlock + 1 <= size; i += kBlock) {
      // Most blocks hold neither a ':' nor a '=': one look at the block's own bytes tells, before
      // those around them are read and compared.
      const __m128i here = load(i);
      if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8(':')),
                                         _mm_cmpeq_epi8(here, _mm_set1_epi8('=')))) == 0)
        continue;
      const std::size_t at = visit(i, candidates(i));
      if (at != std::string::npos) return at + 3;
    }
    // The rest but the last byte in the last block that may be read, from i on; the last byte
    // (after which neither "//" nor the quote after "href=" can stand) on its own.
    const std::size_t start = size - kBlock - 1;
    if (i < size - 1) {
      const std::size_t at = visit(start, candidates(start) & (~0U << (i - start)));
      if (at != std::string::npos) return at + 3;
    }
    i = std::max(i, size - 1);
    if (i < size && base[i] == ':' && slashesAt(i)) return i + 3;
    if (mailto != std::string::npos) return mailto + 7;
    return href == std::string::npos ? href : href + 6;
  }
#endif
  for (; i < size; ++i)
    if (base[i] == ':' && slashesAt(i)) return i + 3;
  if (mailto != std::string::npos) return mailto + 7;
  const std::size_t at = FindMarked(line, "href", '=', "\"", from);
  if (at != std::string::npos) return at + 6;
  return std::string::npos;
}

void BlankDirective(std::string& line) {
  // Both directives hold "<" and "!"; most lines lack one of them.
  if (!HasByte(line, '!') || !HasByte(line, '<')) return;
  for (std::string_view directive :
       {std::string_view("<!doctype"), std::string_view("</!doctype")}) {
    std::size_t at = 0;
    while ((at = Parser::FindNoCase(line, directive, at)) != std::string::npos) {
      const std::size_t close = line.find('>', at);
      if (close == std::string::npos) break;
      std::fill(line.begin() + static_cast<std::ptrdiff_t>(at),
                line.begin() + static_cast<std::ptrdiff_t>(close) + 1, ' ');
      at = close + 1;
    }
  }
}

void DecodeCharacterReferences(std::string& line) {
  const void* amp = std::memchr(line.data(), '&', line.size());
  if (amp == nullptr) return;
  // Nothing before the first "&" ever changes: every pass begins there.
  const std::size_t first = static_cast<std::size_t>(static_cast<const char*>(amp) - line.data());
  // Both numeric forms begin with "&#": a line without one ("&nbsp;", "&amp;") needs neither pass.
  if (line.find("&#", first) != std::string::npos) {
    DecodeNumeric(line, "&#x", 6, 16, first);
    DecodeNumeric(line, "&#", 5, 10, first);
    DecodeNamed(line, line.find('&', first));
  } else {
    DecodeNamed(line, first);
  }
}

unsigned HtmlTextReader::CutStyleSheets() {
  std::size_t open = Parser::FindNoCase(line_, "<style");
  std::string kept = line_.substr(0, open) + " ";
  std::string current = line_;
  std::size_t from = open;
  for (;;) {
    std::size_t close = Parser::FindNoCase(current, "</style", from);
    while (close == std::string::npos && !endOfMessage_) {
      ReadLine();
      current = line_;
      if (Contains(current, "</html")) insideHtml_ = false;
      close = Parser::FindNoCase(current, "</style");
    }
    if (close == std::string::npos) break;  // the message ended inside the style block
    const std::size_t gt = current.find('>', close);
    const std::string rest = gt == std::string::npos ? std::string() : current.substr(gt + 1);
    const std::size_t next = Parser::FindNoCase(rest, "<style");
    if (next == std::string::npos) {
      kept += rest + " ";
      break;
    }
    kept += rest.substr(0, next) + " ";
    current = rest;
    from = next;
  }
  line_ = kept;
  return OpeningTags(line_, line_.find('<'));
}
