// Transfer decoders for MIME part bodies: each reads the raw lines of one part straight from the
// reader's input, stops at the part's delimiter (or a mailbox separator) and hands out decoded
// lines. They never throw; every problem is counted and reported as a note of the owning reader.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "kel/mutex.h"
#include "parser/abstract_mailbox.h"
#include "parser/byte_search.h"
#include "parser/line_input.h"

namespace Decoder::MIME {

class Interface : private kel::noncopyable {
 public:
  Interface(Parser::LineInput& input, Parser::AbstractMailbox& owner);
  virtual ~Interface() = default;

  virtual std::string Name() const = 0;
  virtual int ErrorCount() const { return errorCount_; }
  // The line that ended the part; before the end, "--" + boundary. Lent, not copied: the reader
  // writes it over its line, whose room then serves the next line as well.
  virtual const std::string& Boundary() const { return sentinel_; }
  virtual bool AtEnd() const { return atEnd_; }
  virtual bool ReadLine(std::string& line);

  // Prepares the decoder for a part delimited by "--" + boundary.
  void SetBoundary(const std::string& boundary);

 protected:
  virtual bool NextChar(char& c) = 0;
  // Reads the next raw line of the part into buffer_; false once the part has ended.
  bool FillBuffer();
  // FillBuffer's usual case without a call: in a file of one message only a line that begins
  // with a dash can end the part (its delimiter does), so any other line found in the input's
  // buffer is the next one.
  [[gnu::always_inline]] bool NextRawLine() {
    if (!quickLines_ || input_.AtEnd() || !input_.ReadView(buffer_))
      return FillBuffer();  // which finds the same end again
    lineTerminated_ = !input_.AtEnd();
    if (buffer_.starts_with('-')) return TakeReadLine();
    position_ = 0;
    return true;
  }
  // The raw line just read into buffer_ (not a mailbox separator): false, ending the part, when
  // it is the part's delimiter, else true with the line to be decoded.
  bool TakeReadLine();
  // Per-part state of a subclass, cleared by SetBoundary.
  virtual void Restart() {}
  void Problem(const std::string& note);
  // The generic line assembly over NextChar. A decoder calls it with its own (final) type, so
  // that taking each byte is not a virtual call.
  template <class Self>
  static bool AssembleLine(Self& self, std::string& line) {
    line.clear();
    bool cut = false;
    for (;;) {
      if (self.TakePlainRun(line, cut)) return true;
      char c;
      if (self.hasPushback_) {
        c = self.pushback_;
        self.hasPushback_ = false;
      } else if (!self.NextChar(c)) {
        return !line.empty();
      }
      if (c == '\r' || c == '\n') {
        const char partner = c == '\r' ? '\n' : '\r';
        char d;
        if (self.NextChar(d) && d != partner) {
          self.pushback_ = d;
          self.hasPushback_ = true;
        }
        return true;
      }
      if (line.size() < Parser::kMaxLineLength)
        line += c;
      else
        self.Keep(line, cut, std::string_view(&c, 1));
    }
  }
  // Appends decoded bytes to the line under way. A decoded line is bounded like a raw one: the
  // rest up to its end is read and dropped.
  void Keep(std::string& line, bool& cut, std::string_view bytes) {
    // Nearly every line is far below the bound: its bytes are appended here, without a call.
    if (line.size() + bytes.size() <= Parser::kMaxLineLength)
      line.append(bytes.data(), bytes.size());
    else
      KeepUpToBound(line, cut, bytes);
  }
  void KeepUpToBound(std::string& line, bool& cut, std::string_view bytes);
  // A decoder whose bytes can stand for themselves takes a run of them here in one go; true when
  // that run also ended the line.
  bool TakePlainRun(std::string&, bool&) { return false; }

  Parser::LineInput& input_;
  Parser::AbstractMailbox& owner_;
  std::string boundary_;
  bool ended_ = false;
  bool atEnd_ = false;
  int errorCount_ = 0;
  // The current raw line, lent by the input: valid until the input is read again, which only
  // FillBuffer does while a part is read.
  std::string_view buffer_;
  std::string sentinel_ = "--";
  std::size_t position_ = 0;
  char pushback_ = 0;
  bool hasPushback_ = false;
  // False when the raw line in buffer_ ended at the end of the input instead of at an LF.
  bool lineTerminated_ = true;
  // Whether the owner reads a mailbox file, taken when a part begins: it holds for the whole
  // part, and every raw line asks.
  bool mailboxFile_ = false;
  // Neither ended_ nor mailboxFile_: NextRawLine may take the next line itself. One flag for
  // the two, as every raw line of a part asks.
  bool quickLines_ = true;
  // Ends the part: FillBuffer finds the same end again.
  void MarkEnded() {
    ended_ = true;
    quickLines_ = false;
  }
};

// Swallows a part; keeps only its first raw line (for the encrypted-ZIP test).
class Sink : public Interface {
 public:
  using Interface::Interface;
  std::string Name() const override { return "Sk"; }
  const std::string& FirstLine() const { return firstLine_; }

 protected:
  bool NextChar(char& c) override;
  void Restart() override { firstLine_.clear(); }

 private:
  std::string firstLine_;
};

// Plain text: each raw line as read (a CR before the LF stays).
class Identity : public Interface {
 public:
  using Interface::Interface;
  std::string Name() const override { return "ID"; }
  // Defined here, so that the reader, which knows when this decoder is the current one, reads
  // each plain-text line without a call.
  bool ReadLine(std::string& line) override {
    if (position_ >= buffer_.size() && !NextRawLine()) return false;
    // The raw line is the decoded one.
    line.clear();
    line.append(buffer_.data() + position_, buffer_.size() - position_);
    position_ = buffer_.size();
    return true;
  }

 protected:
  bool NextChar(char& c) override;
};

class Base64 final : public Interface {
 public:
  using Interface::Interface;
  std::string Name() const override { return "64"; }
  bool ReadLine(std::string& line) override;

 protected:
  friend class Interface;
  bool NextChar(char& c) override;
  void Restart() override {
    queued_ = 0;
    next_ = 0;
  }
  // Whole quartets of alphabet characters decode without NextChar's checks. This and the steps
  // below are inlined in ReadLine, which takes them for every line.
  [[gnu::always_inline]] bool TakePlainRun(std::string& line, bool& cut);
  // Hands out queued bytes up to a line end; false when one is next.
  [[gnu::always_inline]] bool TakeQueued(std::string& line, bool& cut);
  // Takes a queued line end when the byte after it is queued too, as the generic line assembly
  // would (its partner with it); false, taking nothing, otherwise.
  [[gnu::always_inline]] bool EndAtQueuedLineEnd();
  // Decodes the whole groups of the raw line into run (held bytes, kept when it fills; room for
  // kRun + 1, a group being stored as four bytes); true when a line end was decoded: the bytes
  // before it are kept and the rest of the run, from the line end on, queued.
  static constexpr std::size_t kRun = 255;  // a multiple of 3
  [[gnu::always_inline]] bool DecodeGroups(std::string& line, bool& cut, char* run,
                                           std::size_t& held);

 private:
  // The decoded bytes of TakePlainRun, with room for a group stored as four bytes and for the
  // line-end search's reach after them (parser/byte_search.h).
  std::array<char, kRun + 1 + Parser::kByteSearchReach> run_{};
  // Decoded bytes not yet handed out: a group that NextChar decoded, or the rest of a run from
  // the group that holds a line end on, so that the next line takes those bytes from here
  // instead of decoding their groups again. Room for a run, and for the line-end search's reach
  // after it.
  std::array<unsigned char, kRun + 1 + Parser::kByteSearchReach> queue_{};
  int queued_ = 0;
  int next_ = 0;
};

class QuotedPrintable final : public Interface {
 public:
  using Interface::Interface;
  std::string Name() const override { return "QP"; }
  bool ReadLine(std::string& line) override;
  // Whether an escape sequence of the part so far decoded to an escape byte (0x1B): until then
  // a decoded line holds one only where the raw input does.
  bool DecodedEscape() const { return decodedEscape_; }

 protected:
  friend class Interface;
  bool NextChar(char& c) override;
  void Restart() override {
    lineDone_ = true;
    decodedEscape_ = false;
  }

 private:
  // The raw bytes of each line followed by one LF.
  bool RawByte(char& c);
  // Bytes other than "=" and CR decode to themselves. The end of a raw line that ends the
  // decoded line there is taken here too. Inlined in ReadLine, with EndAtLineEnd.
  [[gnu::always_inline]] bool TakePlainRun(std::string& line, bool& cut);
  // The line end after a run that reached the end of a raw line with its LF.
  [[gnu::always_inline]] bool EndAtLineEnd();
  bool lineDone_ = true;
  bool decodedEscape_ = false;
};

// Whole-text decoders for header words and attachment tests.
std::string DecodeBase64Text(const std::string& text);
std::string DecodeQuotedPrintableText(const std::string& text);

}  // namespace Decoder::MIME
