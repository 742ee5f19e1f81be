// The DEFLATE decoder against streams made here by zlib and blocks written bit by bit: every
// block type, window flushes, long overlapping matches, and corrupt or cut-off input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "kel/exception.h"
#include "kel/unarchiver.h"

namespace {

// Collects everything decoded and the size of each flush.
class Collector : public kel::Unarchiver {
 public:
  Collector() : Unarchiver("") {}
  std::string output;
  std::vector<std::size_t> flushes;

 protected:
  // Appends the first n bytes of the decoder's window to output, and records n first so that a
  // flush of zero bytes still shows up in flushes.
  void FlushWindow(std::size_t n) override {
    flushes.push_back(n);
    output.append(reinterpret_cast<const char*>(Window()), n);
  }
};

// What one Inflate call gave: result is its return value (0 is success here), plus the output and
// flush sizes collected during that call.
struct Outcome {
  int result;
  std::string output;
  std::vector<std::size_t> flushes;
};

// One decoder serves every call: Inflate starts from a clean state each time.
Outcome Decode(const std::string& stream) {
  // The collector is built once and never freed, so every Decode reuses one decoder and each test
  // depends on Inflate resetting its own state; only the collected output and flush list are
  // cleared by hand.
  static Collector* const collector = new Collector();
  collector->output.clear();
  collector->flushes.clear();
  std::istringstream in(stream);
  Outcome o;
  o.result = collector->Inflate(in);
  o.output = collector->output;
  o.flushes = collector->flushes;
  return o;
}

// Makes a raw DEFLATE stream: window bits of -15 tell zlib to write no zlib header or trailer. The
// output buffer is deflateBound plus slack so that one Z_FINISH call must end the stream, and it
// is then cut to total_out.
std::string ZlibDeflate(const std::string& data, int level, int strategy) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text that compresses like mail: words, repeated phrases, line ends.
std::string MailText(std::size_t size, unsigned seed) {
  // The index is taken modulo 11, which must stay equal to the number of words here.
  static const char* const kWords[] = {"account", "offer", "please",  "review", "the",       "free",
                                       "<td>",    "</td>", "invoice", "\r\n",   "Received: "};
  std::string text;
  while (text.size() < size) {
    seed = seed * 1103515245 + 12345;
    text += kWords[(seed >> 16) % 11];
    text += ' ';
  }
  // Cuts the last word so that the text is exactly size bytes.
  text.resize(size);
  return text;
}

std::string Noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

// Writes a DEFLATE stream bit by bit, first bit lowest.
class BitWriter {
 public:
  // Writes count bits of value, lowest first, as DEFLATE packs header fields and extra bits.
  void Bits(unsigned value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  // A Huffman code goes out most significant bit first.
  void Code(unsigned code, unsigned length) {
    // Highest bit first: Code(6, 3) writes 1, 1, 0.
    for (unsigned i = length; i-- > 0;) Bit((code >> i) & 1);
  }
  void Align() {
    while (count_ % 8 != 0) Bit(0);
  }
  // Aligns first and advances count_ by 8 per byte, so that later bits start in a fresh byte after
  // the appended ones.
  void Bytes(const std::string& bytes) {
    Align();
    data_ += bytes;
    count_ += 8 * static_cast<unsigned>(bytes.size());
  }
  // The final-block flag, then the 2-bit block type: 0 stored, 1 fixed, 2 dynamic, 3 reserved.
  void BlockHeader(bool last, unsigned type) {
    Bits(last, 1);
    Bits(type, 2);
  }
  // LEN, then NLEN as its ones' complement; a nonzero check replaces NLEN so that the pair no
  // longer matches.
  void StoredBlock(const std::string& bytes, bool last, unsigned check = 0) {
    BlockHeader(last, 0);
    Align();
    const unsigned length = static_cast<unsigned>(bytes.size());
    Bits(length, 16);
    Bits(check != 0 ? check : (~length & 0xFFFF), 16);
    Bytes(bytes);
  }
  // Fixed-code symbols.
  void FixedLiteral(unsigned symbol) {
    // The fixed literal/length table: 0..143 take 8 bits from 0x30, 144..255 take 9 bits from
    // 0x190, 256..279 take 7 bits from 0, and 280..287 take 8 bits from 0xC0. For example, 'a'
    // (97) goes out as 0x91 in 8 bits.
    if (symbol < 144)
      Code(0x30 + symbol, 8);
    else if (symbol < 256)
      Code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
      Code(symbol - 256, 7);
    else
      Code(0xC0 + symbol - 280, 8);
  }
  // Fixed distance codes are the symbol itself in 5 bits; no extra bits are written, so only
  // symbols 0..3 give complete pairs.
  void FixedDistance(unsigned symbol) { Code(symbol, 5); }
  const std::string& Data() const { return data_; }

 private:
  // A new zero byte starts whenever count_ reaches a byte boundary, and each bit is ORed in at
  // position count_ % 8.
  void Bit(unsigned bit) {
    if (count_ % 8 == 0) data_.push_back('\0');
    data_.back() = static_cast<char>(data_.back() | (bit << (count_ % 8)));
    ++count_;
  }
  std::string data_;
  unsigned count_ = 0;
};

// Canonical codes (RFC 1951 3.2.2) for a set of code lengths.
std::vector<unsigned> CanonicalCodes(const std::vector<unsigned>& lengths) {
  // Counts the symbols of each length, clears the count of length 0 so that unused symbols shift
  // nothing, and gives each length its first code. Codes are then handed out in symbol order. For
  // lengths {2, 1, 0, 2}, next[1] is 0 and next[2] is 2, so the codes are 2, 0, unused and 3. Each
  // length must be below 16.
  unsigned counts[16] = {};
  for (unsigned l : lengths) ++counts[l];
  counts[0] = 0;
  unsigned next[16] = {};
  unsigned code = 0;
  for (unsigned bits = 1; bits < 16; ++bits) {
    code = (code + counts[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<unsigned> codes(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i)
    if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
  return codes;
}

// A dynamic block header whose code-length code gives every length 0..15 a 4-bit code.
struct DynamicBlock {
  std::vector<unsigned> literals;   // 257.. lengths
  std::vector<unsigned> distances;  // 1.. lengths

  // HLIT is the literal count minus 257 and HDIST the distance count minus 1, and all 19
  // code-length lengths are sent. Symbols 0..15 get 4 bits and 16..18 get none. Sixteen 4-bit
  // codes in symbol order make each canonical code equal its symbol, so Code(l, 4) writes length l
  // directly.
  void Header(BitWriter& out, bool last) const {
    out.BlockHeader(last, 2);
    out.Bits(static_cast<unsigned>(literals.size()) - 257, 5);
    out.Bits(static_cast<unsigned>(distances.size()) - 1, 5);
    out.Bits(19 - 4, 4);
    // The order in which RFC 1951 sends the code-length code lengths.
    static const unsigned kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                        11, 4,  12, 3, 13, 2, 14, 1, 15};
    for (unsigned symbol : kOrder) out.Bits(symbol < 16 ? 4 : 0, 3);
    for (unsigned l : literals) out.Code(l, 4);
    for (unsigned l : distances) out.Code(l, 4);
  }
  void Literal(BitWriter& out, unsigned symbol) const {
    // Recomputes the canonical codes from the lengths on every call; a symbol with length 0 has no
    // code.
    out.Code(CanonicalCodes(literals)[symbol], literals[symbol]);
  }
  void Distance(BitWriter& out, unsigned symbol) const {
    out.Code(CanonicalCodes(distances)[symbol], distances[symbol]);
  }
};

// A last fixed block: "a", one length/distance pair, the end of the block.
std::string FixedPair(unsigned lengthSymbol, unsigned distanceSymbol) {
  // Fixed length symbol 257 means length 3, and distance symbol 0 means distance 1.
  BitWriter out;
  out.BlockHeader(true, 1);
  out.FixedLiteral('a');
  out.FixedLiteral(lengthSymbol);
  out.FixedDistance(distanceSymbol);
  out.FixedLiteral(256);
  return out.Data();
}

std::vector<unsigned> Lengths(std::size_t count,
                              std::initializer_list<std::pair<unsigned, unsigned>> set) {
  std::vector<unsigned> lengths(count, 0);
  // Every symbol not named keeps length 0, that is, no code.
  for (const auto& [symbol, length] : set) lengths[symbol] = length;
  return lengths;
}

TEST(Inflate, ZlibStreamsDecodeByteForByte) {
  struct Case {
    const char* what;
    std::string data;
    int level;
    int strategy;
  };
  const Case cases[] = {
      {"empty", "", 6, Z_DEFAULT_STRATEGY},
      {"one byte", "x", 6, Z_DEFAULT_STRATEGY},
      {"stored only", MailText(70000, 1), 0, Z_DEFAULT_STRATEGY},
      {"fixed codes", MailText(20000, 2), 6, Z_FIXED},
      {"dynamic, fast", MailText(300000, 3), 1, Z_DEFAULT_STRATEGY},
      {"dynamic, best", MailText(300000, 4), 9, Z_DEFAULT_STRATEGY},
      {"huffman only", MailText(50000, 5), 6, Z_HUFFMAN_ONLY},
      {"runs", std::string(100000, 'a') + MailText(1000, 6) + std::string(40000, 'b'), 6, Z_RLE},
      {"noise", Noise(100000, 7), 6, Z_DEFAULT_STRATEGY},
      {"noise and text", Noise(40000, 8) + MailText(90000, 9) + Noise(3000, 10), 6, Z_FILTERED},
  };
  for (const Case& c : cases) {
    const Outcome o = Decode(ZlibDeflate(c.data, c.level, c.strategy));
    EXPECT_EQ(o.result, 0) << c.what;
    EXPECT_TRUE(o.output == c.data)
        << c.what << ": " << o.output.size() << " of " << c.data.size() << " bytes";
  }
}

TEST(Inflate, StoredFixedAndDynamicBlocksInOneStream) {
  const std::string text = MailText(20000, 11);
  const std::string dynamic = ZlibDeflate(text, 6, Z_DEFAULT_STRATEGY);
  // In the first byte, bit 0 is the final flag and bits 1..2 are the type; 2 is dynamic.
  ASSERT_EQ((static_cast<unsigned char>(dynamic[0]) >> 1) & 3, 2u) << "zlib made no dynamic block";

  BitWriter out;
  out.StoredBlock("stored;", false);
  // Fixed: "x", then length 258 at distance 1 (each copied byte repeats the one before it).
  out.BlockHeader(false, 1);
  out.FixedLiteral('x');
  // Symbol 285 is length 258 with no extra bits. At distance 1 it repeats the "x" 258 times,
  // giving 259 in all.
  out.FixedLiteral(285);
  out.FixedDistance(0);
  out.FixedLiteral(256);
  out.StoredBlock("", false);  // brings the next block to a byte boundary
  out.Bytes(dynamic);

  const Outcome o = Decode(out.Data());
  EXPECT_EQ(o.result, 0);
  EXPECT_TRUE(o.output == "stored;" + std::string(259, 'x') + text);
}

TEST(Inflate, FullWindowIsFlushedOnceAndNothingMoreAtTheEnd) {
  const std::string data = MailText(32768, 12);
  const Outcome o = Decode(ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY));
  EXPECT_EQ(o.result, 0);
  // 32768 bytes exactly fill the decoder's window, so it is flushed once full and then once more
  // with nothing left.
  EXPECT_EQ(o.flushes, (std::vector<std::size_t>{32768, 0}));
  EXPECT_TRUE(o.output == data);
}

TEST(Inflate, CorruptBlocksFail) {
  struct Case {
    const char* what;
    std::string stream;
  };
  std::vector<Case> cases;
  {
    BitWriter out;
    // 0x1234 is not the complement of length 3.
    out.StoredBlock("abc", true, 0x1234);
    cases.push_back({"stored length check", out.Data()});
  }
  {
    BitWriter out;
    out.BlockHeader(true, 3);
    out.Bits(0, 13);
    cases.push_back({"block type 3", out.Data()});
  }
  // Length symbols end at 285; 286 has a fixed code but no meaning.
  cases.push_back({"length symbol 286", FixedPair(286, 0)});
  cases.push_back({"distance symbol 30", FixedPair(257, 30)});
  // Distance symbol 3 is distance 4, but only the single "a" has been written.
  cases.push_back({"distance before the first byte", FixedPair(257, 3)});  // distance 4
  {
    BitWriter out;
    out.BlockHeader(true, 2);
    // 30 + 257 = 287 codes, more than the 286 that exist.
    out.Bits(30, 5);  // 287 literal/length codes
    // HDIST and HCLEN as zeros, followed by zero padding so that the failure is not only a lack of
    // input.
    out.Bits(0, 9);
    out.Bits(0, 32);
    cases.push_back({"too many length codes", out.Data()});
  }
  {
    BitWriter out;
    // Three 1-bit codes claim more code space than exists.
    DynamicBlock block{Lengths(257, {{'a', 1}, {'b', 1}, {256, 1}}), {1}};
    block.Header(out, true);
    out.Bits(0, 16);
    cases.push_back({"over-subscribed literal codes", out.Data()});
  }
  {
    BitWriter out;
    // The literal codes are complete (1/4 + 1/4 + 1/2), but the single distance length is 0, so
    // the length symbol 257 has no distance to read.
    DynamicBlock block{Lengths(258, {{'a', 2}, {256, 2}, {257, 1}}), {0}};
    block.Header(out, true);
    block.Literal(out, 'a');
    block.Literal(out, 257);
    out.Bits(0, 8);
    cases.push_back({"length code without distance codes", out.Data()});
  }
  // These faults come back as a nonzero result, while the incomplete code sets in the next test
  // throw.
  for (const Case& c : cases) EXPECT_NE(Decode(c.stream).result, 0) << c.what;
}

TEST(Inflate, IncompleteDynamicCodeSetsThrowTheirOwnMessages) {
  BitWriter literals;
  // Two 2-bit codes fill only half of the literal code space; the literal codes of the second
  // stream are complete, and its two 2-bit distance codes are not.
  DynamicBlock{Lengths(257, {{'a', 2}, {256, 2}}), {1}}.Header(literals, true);
  BitWriter distances;
  DynamicBlock{Lengths(257, {{'a', 1}, {256, 1}}), {2, 2}}.Header(distances, true);
  for (const auto& [stream, message] : {std::pair{literals.Data(), "Incomplete Literal Tree"},
                                        std::pair{distances.Data(), "Incomplete Distance Tree"}}) {
    try {
      Decode(stream);
      ADD_FAILURE() << "no exception for " << message;
    } catch (const kel::UnarchiverException& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }
}

// The code sets are told apart by reading the failed block's header again: it must be found
// after other blocks, at any bit offset, and across the 64 KiB steps in which input is read.
TEST(Inflate, CodeSetFaultsAreNamedWhereverTheBlockStarts) {
  struct Case {
    DynamicBlock block;
    std::string message;  // empty: plain corrupt data, no exception
  };
  const Case cases[] = {
      {{Lengths(257, {{'a', 2}, {256, 2}}), {1}}, "Incomplete Literal Tree"},
      {{Lengths(257, {{'a', 1}, {256, 1}}), {2, 2}}, "Incomplete Distance Tree"},
      {{Lengths(257, {{'a', 1}, {'b', 1}, {256, 1}}), {1}}, ""},
      {{Lengths(257, {{'a', 1}, {256, 1}}), {1, 1, 1}}, ""},
  };
  // The header begins before, across or after the first 64 KiB of input.
  for (std::size_t stored : {65000u, 65400u, 65480u, 65530u}) {
    const std::string filler = Noise(stored, 16);
    // Each 9-bit literal moves the next block by 9 bits, which is 1 bit modulo 8, so 0..7 literals
    // put the header at all eight bit offsets.
    for (unsigned literals = 0; literals < 8; ++literals) {
      for (const Case& c : cases) {
        BitWriter out;
        out.StoredBlock(filler, false);
        // A fixed block of 9-bit literals moves the next block's start to every bit offset.
        out.BlockHeader(false, 1);
        for (unsigned i = 0; i < literals; ++i) out.FixedLiteral(200);
        out.FixedLiteral(256);
        c.block.Header(out, true);
        // Input after the header, so that a decoder which reads ahead still finds bits there.
        out.Bits(0, 16);
        std::string message;
        // Stays 0 when an exception is thrown, which is why it is checked only for the cases with
        // no message.
        int result = 0;
        try {
          result = Decode(out.Data()).result;
        } catch (const kel::UnarchiverException& e) {
          message = e.Message();
        }
        const std::string where = std::to_string(stored) + " + " + std::to_string(literals);
        EXPECT_EQ(message, c.message) << where;
        if (c.message.empty()) {
          EXPECT_NE(result, 0) << where;
        }
      }
    }
  }
}

TEST(Inflate, SparseDistanceCodeSetsAreAccepted) {
  // One distance code of one bit: "a" then length 3 at distance 1.
  BitWriter single;
  // One 1-bit distance code leaves the code set incomplete but is accepted. The output is "a",
  // then 3 bytes copied from distance 1.
  DynamicBlock one{Lengths(258, {{'a', 2}, {256, 2}, {257, 1}}), {1}};
  one.Header(single, true);
  one.Literal(single, 'a');
  one.Literal(single, 257);
  one.Distance(single, 0);
  one.Literal(single, 256);
  EXPECT_EQ(Decode(single.Data()).output, "aaaa");

  // No distance code at all: fine while only literals are used.
  BitWriter none;
  // A single distance length of 0 means HDIST is 0 and no distance code exists.
  DynamicBlock literalsOnly{Lengths(257, {{'a', 1}, {256, 1}}), {0}};
  literalsOnly.Header(none, true);
  literalsOnly.Literal(none, 'a');
  literalsOnly.Literal(none, 'a');
  literalsOnly.Literal(none, 256);
  const Outcome o = Decode(none.Data());
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.output, "aa");
}

TEST(Inflate, EveryCutOffStreamFailsWithoutReadingPastItsEnd) {
  const std::string data = MailText(1200, 13) + Noise(100, 14);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    const std::string stream = ZlibDeflate(data, 6, strategy);
    // Every shorter prefix, including the empty one, must fail rather than be reported as a
    // success.
    for (std::size_t size = 0; size < stream.size(); ++size)
      EXPECT_NE(Decode(stream.substr(0, size)).result, 0) << size << " of " << stream.size();
  }
  BitWriter stored;
  stored.StoredBlock(MailText(300, 15), true);
  // The cuts fall inside the header, inside LEN/NLEN and inside the stored bytes.
  for (std::size_t size = 0; size < stored.Data().size(); ++size)
    EXPECT_NE(Decode(stored.Data().substr(0, size)).result, 0) << size;
}

}  // namespace
