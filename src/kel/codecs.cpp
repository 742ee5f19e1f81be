// Text codecs (see codecs.h).
#include "kel/codecs.h"

#include <array>
#include <sstream>

namespace kel {
namespace {

// Decoding tables are built from this alphabet; the IMAP alphabet differs from it only in the last
// digit.
constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kImapAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
// Marks '=' in the decode table; at 127 it lies above every digit value 0..63 and below kInvalid,
// so one lookup tells digit, pad and invalid bytes apart.
constexpr unsigned char kPad = 127;
constexpr unsigned char kInvalid = 0xFF;

// One table decodes both alphabets ("/" and "," are both 63).
constexpr std::array<unsigned char, 256> MakeDecodeTable() {
  std::array<unsigned char, 256> t{};
  // Every byte starts invalid; only the 64 digits, ',' and '=' are given other values below.
  for (auto& v : t) v = kInvalid;
  for (unsigned i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStandardAlphabet[i])] = i;
  t[static_cast<unsigned char>(',')] = 63;
  t[static_cast<unsigned char>('=')] = kPad;
  return t;
}
constexpr std::array<unsigned char, 256> kDecode = MakeDecodeTable();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void WriteUtf8Unit(char16_t u, std::ostream& out) {
  if (u < 0x80) {
    out.put(static_cast<char>(u));
  } else if (u < 0x800) {
    out.put(static_cast<char>(0xC0 | (u >> 6)));
    out.put(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    // Surrogates are written one by one, as the mailbox names were stored.
    out.put(static_cast<char>(0xE0 | (u >> 12)));
    out.put(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.put(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

template <typename Writer>
std::string Collect(Writer write) {
  std::ostringstream out;
  write(out);
  return std::move(out).str();
}

}  // namespace

int Base64DigitValue(unsigned char c) {
  // The table maps ',' and '=' too, so both are refused here by name; only the 64 standard digits
  // give 0..63.
  return c == ',' || c == '=' || kDecode[c] == kInvalid ? -1 : kDecode[c];
}

std::string Base64Encode(const std::string& bytes, bool imap) {
  std::string text;
  Base64EncodeInto(bytes, text, imap);
  return text;
}

void Base64EncodeInto(const std::string& bytes, std::string& text, bool imap) {
  // Written straight into a text of its final size: a stream costs more to set up than a short
  // value (a recipients' header) costs to encode.
  const char* alphabet = imap ? kImapAlphabet : kStandardAlphabet;
  const std::size_t n = bytes.size();
  const std::size_t tail = n % 3;
  // The standard form pads a cut-off group to 4 characters; the IMAP form keeps only the tail + 1
  // digits it needs. For 5 bytes, tail is 2: standard text is 8 characters, IMAP text is 7.
  const std::size_t padded = imap ? (tail == 0 ? 0 : tail + 1) : (tail == 0 ? 0 : 4);
  // Filling with '=' supplies the standard padding: the tail code below writes only the digits, so
  // the unwritten places stay '='.
  text.assign(n / 3 * 4 + padded, '=');
  char* out = text.data();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= n; i += 3, out += 4) {
    // Three bytes make one 24-bit value, read off as four 6-bit digits from the top.
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out[0] = alphabet[v >> 18];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = alphabet[(v >> 6) & 63];
    out[3] = alphabet[v & 63];
  }
  if (tail == 1) {
    out[0] = alphabet[at(i) >> 2];
    // With one byte left, its low 2 bits become the top of the second digit, whose low 4 bits are
    // zero.
    out[1] = alphabet[(at(i) & 3) << 4];
  } else if (tail == 2) {
    out[0] = alphabet[at(i) >> 2];
    out[1] = alphabet[(at(i) & 3) << 4 | at(i + 1) >> 4];
    out[2] = alphabet[(at(i + 1) & 15) << 2];
  }
}

void Base64EncodeTo(const std::string& bytes, std::ostream& out, bool imap) {
  const std::string text = Base64Encode(bytes, imap);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool Base64DecodeTo(const std::string& text, std::ostream& out) {
  // Text is read in groups of four characters; a short last group is completed with padding.
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned char v[4];
    for (std::size_t k = 0; k < 4; ++k) {
      // Positions past the end read as padding, so padding is optional.
      v[k] = i + k < text.size() ? kDecode[static_cast<unsigned char>(text[i + k])] : kPad;
      if (v[k] == kInvalid) return false;
    }
    // A group that begins with padding writes nothing.
    if (v[0] == kPad) continue;
    // Example: "TWE" gives 19, 22, 4 and a pad; this writes 19<<2 | 22>>4 = 77 ('M'), then the
    // next put writes 0x61 ('a') from the low 8 bits of 22<<4 | 4>>2, and the pad stops the group.
    out.put(static_cast<char>(v[0] << 2 | v[1] >> 4));
    if (v[1] == kPad || v[2] == kPad) continue;
    out.put(static_cast<char>(v[1] << 4 | v[2] >> 2));
    if (v[3] == kPad) continue;
    out.put(static_cast<char>(v[2] << 6 | v[3]));
  }
  return true;
}

// Bytes decoded before an invalid character stay in the result; failed tells whether the whole
// text decoded.
std::string Base64DecodeChecked(const std::string& text, bool& failed) {
  return Collect([&](std::ostream& out) { failed = !Base64DecodeTo(text, out); });
}

// The failure flag is dropped: a bad text gives its decoded prefix.
std::string Base64Decode(const std::string& text) {
  bool failed = false;
  return Base64DecodeChecked(text, failed);
}

bool DecodeQuotedPrintableTo(const std::string& text, std::ostream& out) {
  // kEquals follows "=", kFirstDigit holds one hex digit in first, kSoftBreak skips blanks after
  // "=" until the line break, and kAfterCR swallows the "\n" of a "\r\n".
  enum class State { kNormal, kEquals, kFirstDigit, kSoftBreak, kAfterCR };
  State state = State::kNormal;
  int first = 0;
  for (char c : text) {
    switch (state) {
      case State::kAfterCR:
        state = State::kNormal;
        // A "\n" right after the "\r" of a soft break is consumed; any other byte is handled as
        // ordinary text.
        if (c == '\n') break;
        [[fallthrough]];
      case State::kNormal:
        if (c == '=') {
          state = State::kEquals;
        } else {
          out.put(c);
        }
        break;
      case State::kEquals:
        // Example: "=41" stores 4 here and writes 0x41 ('A') on the next digit; hex digits may be
        // either case.
        if ((first = HexValue(c)) >= 0) {
          state = State::kFirstDigit;
        } else if (c == ' ' || c == '\t') {
          state = State::kSoftBreak;
        } else if (c == '\r') {
          state = State::kAfterCR;
        } else if (c == '\n') {
          state = State::kNormal;
        } else {
          return false;
        }
        break;
      case State::kFirstDigit: {
        const int second = HexValue(c);
        if (second < 0) return false;
        out.put(static_cast<char>(first << 4 | second));
        state = State::kNormal;
        break;
      }
      case State::kSoftBreak:
        if (c == '\r') {
          state = State::kAfterCR;
        } else if (c == '\n') {
          state = State::kNormal;
        } else if (c != ' ' && c != '\t') {
          return false;
        }
        break;
    }
  }
  // An escape cut off by the end of the text is dropped.
  return true;
}

std::string DecodeQuotedPrintableChecked(const std::string& text, bool& failed) {
  return Collect([&](std::ostream& out) { failed = !DecodeQuotedPrintableTo(text, out); });
}

std::string DecodeQuotedPrintable(const std::string& text) {
  bool failed = false;
  return DecodeQuotedPrintableChecked(text, failed);
}

std::u16string Utf8ToUtf16(const std::string& utf8) {
  std::u16string units;
  units.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char b = static_cast<unsigned char>(utf8[i++]);
    if (b < 0x80) {
      units.push_back(b);
      continue;
    }
    // The count of leading one bits is the sequence length: 0xC3 gives 2 and keeps its low 5 bits,
    // 0x03.
    int n = 0;
    while (n < 8 && (b & (0x80 >> n))) ++n;
    std::uint32_t value = b & (0xFF >> (n + 1));
    // Following bytes are taken without checking that they continue the sequence; a sequence
    // cut off by the end yields what was read so far.
    for (int k = 1; k < n && i < utf8.size(); ++k) {
      // Each following byte adds 6 bits: 0x03 then 0xA9 gives 0x03 << 6 | 0x29 = 0xE9.
      value = value << 6 | (static_cast<unsigned char>(utf8[i++]) & 0x3F);
    }
    // Only the low 16 bits are kept, one unit per sequence.
    units.push_back(static_cast<char16_t>(value & 0xFFFF));
  }
  return units;
}

std::string Utf16ToBigEndian(const std::u16string& units) {
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    // High byte first, the order the IMAP form encodes.
    bytes.push_back(static_cast<char>(u >> 8));
    bytes.push_back(static_cast<char>(u & 0xFF));
  }
  return bytes;
}

void WriteImapUtf7(const std::string& name, std::ostream& out) {
  const std::u16string units = Utf8ToUtf16(name);
  // Units 0x20..0x7E are written as they are; any other unit joins a Base64 run.
  auto printable = [](char16_t u) { return u >= 0x20 && u <= 0x7E; };
  std::size_t i = 0;
  while (i < units.size()) {
    const char16_t u = units[i];
    if (u == '&') {
      // A literal "&" is written as "&-" so the reader does not take it for the start of a run.
      out << "&-";
      ++i;
    } else if (printable(u)) {
      out.put(static_cast<char>(u));
      ++i;
    } else {
      std::size_t end = i;
      while (end < units.size() && !printable(units[end])) ++end;
      out.put('&');
      // Example: "é" is the unit 0x00E9, bytes 00 E9, IMAP Base64 "AOk", written as "&AOk-".
      Base64EncodeTo(Utf16ToBigEndian(units.substr(i, end - i)), out, true);
      out.put('-');
      i = end;
    }
  }
}

std::string Utf8ToImapUtf7(const std::string& name) {
  return Collect([&](std::ostream& out) { WriteImapUtf7(name, out); });
}

void WriteUtf8FromImapUtf7(const std::string& text, std::ostream& out) {
  bool after_amp = false;
  bool in_run = false;
  std::string run;
  for (char c : text) {
    if (c == '&') {
      // A "&" starts a new run and drops any digits gathered since an earlier "&".
      run.clear();
      after_amp = in_run = true;
    } else if (c == '-') {
      // "-" right after "&" is the escaped "&" itself.
      if (after_amp) {
        out.put('&');
      } else if (!in_run) {
        out.put('-');
      } else {
        while (run.size() % 4 != 0) run.push_back('=');
        const std::string bytes = Base64Decode(run);
        for (std::size_t k = 0; k < bytes.size(); k += 2) {
          const unsigned hi = static_cast<unsigned char>(bytes[k]);
          // An odd byte count pairs the last byte with 0 as the low half.
          const unsigned lo = k + 1 < bytes.size() ? static_cast<unsigned char>(bytes[k + 1]) : 0;
          WriteUtf8Unit(static_cast<char16_t>(hi << 8 | lo), out);
        }
      }
      after_amp = in_run = false;
    } else {
      if (in_run) {
        // Digits are held until "-" closes the run; a run still open at the end writes nothing.
        run.push_back(c);
      } else {
        out.put(c);
      }
      after_amp = false;
    }
  }
}

std::string ImapUtf7ToUtf8(const std::string& text) {
  return Collect([&](std::ostream& out) { WriteUtf8FromImapUtf7(text, out); });
}

namespace {
template <typename T>
void PutBE(T value, unsigned char* bytes, int count) {
  // Bytes are filled from the last one back, so the lowest byte of value lands at the highest
  // address; bits above count bytes are dropped. Example: 0x010203 with count 3 gives 01 02 03.
  for (int k = count - 1; k >= 0; --k) {
    bytes[k] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}
template <typename T>
T GetBE(const unsigned char* bytes, int count) {
  T value = 0;
  // Each byte shifts the value left by 8, so the first byte ends up the most significant.
  for (int k = 0; k < count; ++k) value = static_cast<T>(value << 8 | bytes[k]);
  return value;
}
}  // namespace

void PutUInt64BE(const std::uint64_t* value, unsigned char* bytes) { PutBE(*value, bytes, 8); }
void PutUInt48BE(const std::uint64_t* value, unsigned char* bytes) { PutBE(*value, bytes, 6); }
void PutUInt32BE(const std::uint32_t* value, unsigned char* bytes) { PutBE(*value, bytes, 4); }
void PutUInt24BE(const std::uint32_t* value, unsigned char* bytes) { PutBE(*value, bytes, 3); }
void GetUInt48BE(std::uint64_t* value, const unsigned char* bytes) {
  *value = GetBE<std::uint64_t>(bytes, 6);
}
void GetUInt32BE(std::uint32_t* value, const unsigned char* bytes) {
  *value = GetBE<std::uint32_t>(bytes, 4);
}
void GetUInt24BE(std::uint32_t* value, const unsigned char* bytes) {
  *value = GetBE<std::uint32_t>(bytes, 3);
}

}  // namespace kel
