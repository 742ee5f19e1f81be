// Feeds arbitrary bytes to the message reader as one message or mailbox file (read through the
// HTML-to-text reader as the tokeniser does), and to the header word decoder, one transfer decoder
// and the charset interpreters. The first byte picks the reader's options (a line limit, a line
// hook and the shortest line it sees, or the one text it looks for) and the transfer decoder.
// Checks that the boundary stack never grows past its cap, that a reused reader reads the input
// exactly as a fresh one does (nothing of one message reaches the next), and that reading through
// a descriptor the caller holds, or from a source that hands the input out in pieces, reads it as
// opening the path does.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kel/ptr.h"
#include "parser/html_text_reader.h"
#include "parser/mailbox.h"
#include "parser/text.h"
#include "support/piece_source.h"
#include "support/temp_folder.h"

namespace {

// How many piece sizes the input's first bytes give, and the largest piece.
constexpr std::size_t kPieceSizes = 8;
constexpr std::size_t kLargestPiece = 97;

std::string TempPath(bool mailbox) {
  static const testsupport::TempFolder folder("tq-fuzz-mailbox");  // removed at exit
  return folder / (mailbox ? "input.mbox" : "input.eml");
}

void CheckDepth(const Parser::Mailbox& reader) {
  if (reader.BoundaryDepth() > Parser::kMaxBoundaryDepth) {
    std::fprintf(stderr, "boundary stack deeper than %zu\n", Parser::kMaxBoundaryDepth);
    std::abort();
  }
}

void SeeHookLine(void* context, const std::string& line, const kel::ptr<Parser::UserData>&) {
  *static_cast<std::string*>(context) += "hook |" + line + "|\n";
}

// The one text a hook that tells the reader of it looks for.
constexpr std::string_view kHookText = "*T*";

// A hook that can make something only of a line holding kHookText, as it tells the reader.
void SeeHookTextLine(void* context, const std::string& line, const kel::ptr<Parser::UserData>&) {
  if (line.find(kHookText) != std::string::npos)
    *static_cast<std::string*>(context) += "hook |" + line + "|\n";
}

// Everything a caller sees of one reading: the header table, lines (or words) with their tags,
// the lines the hook sees, notes, attachment types, the line count, the escape flags and the
// message count. held reads the file through a descriptor, as the scan does (size bytes of it).
std::string ReadAll(Parser::Mailbox& reader, const std::string& path, unsigned options,
                    bool held = false, std::size_t size = 0,
                    testsupport::PieceSource* pieces = nullptr) {
  std::string seen;
  if (pieces != nullptr) {
    if (!reader.OpenSource(path, *pieces, size)) return seen;
  } else if (held) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool opened = fd >= 0 && reader.OpenHeld(path, fd, size);
    if (fd >= 0) ::close(fd);
    if (!opened) return seen;
  } else if (!reader.Open(path)) {
    return seen;
  }
  const std::map<std::string, std::vector<std::string>> headers(reader.GetHeaders().begin(),
                                                                reader.GetHeaders().end());
  for (const auto& [name, values] : headers) {
    for (const std::string& value : values) seen += "header " + name + ": " + value + '\n';
  }
  if (options & 4) reader.SeekAttachedMessage();
  // The highest shortest line stands for a hook of kHookText, which sees every line holding it.
  if ((options & 16) && (options >> 6) == 3)
    reader.SetLineHook(&seen, &SeeHookTextLine, kel::ptr<Parser::UserData>(new Parser::UserData),
                       (options & 32) != 0, 0, kHookText);
  else if (options & 16)
    reader.SetLineHook(&seen, &SeeHookLine, kel::ptr<Parser::UserData>(new Parser::UserData),
                       (options & 32) != 0, (options >> 6) * 24);
  std::string line;
  if (options & 8) {
    HtmlTextReader words(reader);
    while (words.GetLine(line)) {
      CheckDepth(reader);
      seen += line + '\n';
    }
  } else {
    while (reader.GetLine(line)) {
      CheckDepth(reader);
      seen += reader.GetLineTag() + '|' + line + '\n';
    }
  }
  seen += "lines " + std::to_string(reader.GetLineCount()) + (reader.SawEscape() ? " escape" : "") +
          (reader.HookSawEscape() && (options & 16) ? " hook escape\n" : "\n");
  reader.ClearLineHook();
  for (const std::string& note : reader.GetNotes()) seen += "note " + note + '\n';
  for (const std::string& type : reader.GetAttachments()) seen += "type " + type + '\n';
  return seen + std::to_string(reader.GetMessageCount());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;  // larger inputs add nothing but time
  const unsigned options = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string path = TempPath(options & 1);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  {
    Parser::Mailbox reader;
    if (options & 2) reader.SetLineLimit(50);
    const std::string first = ReadAll(reader, path, options);
    if (ReadAll(reader, path, options) != first) {
      std::fprintf(stderr, "a reused reader read the input differently\n");
      std::abort();
    }
    if (ReadAll(reader, path, options, true, bytes.size()) != first) {
      std::fprintf(stderr, "reading through the descriptor read the input differently\n");
      std::abort();
    }
    // In pieces whose sizes the input's first bytes give.
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), kPieceSizes); ++i)
      sizes.push_back(1 + static_cast<unsigned char>(bytes[i]) % kLargestPiece);
    if (sizes.empty()) sizes.push_back(1);
    testsupport::PieceSource pieces(bytes, sizes);
    if (ReadAll(reader, path, options, false, bytes.size(), &pieces) != first) {
      std::fprintf(stderr, "reading the input in pieces read it differently\n");
      std::abort();
    }
    std::string text = bytes;
    reader.DecodeEncodedWords(text);
    Parser::GetAttachmentExtension(bytes);
    std::string out;
    Parser::GetHeaderParameter("boundary=", bytes, out);
    // The one walk over a Content-Type line's '=' bytes finds what a search for each name finds.
    const Parser::ContentTypeParameters found = Parser::FindContentTypeParameters(bytes);
    const auto searched = [&](std::string_view name) {
      const std::size_t at = Parser::FindNoCase(bytes, name);
      return at == std::string::npos ? at : at + name.size();
    };
    if (found.charset != searched("charset=") || found.name != searched("name=") ||
        found.boundary != searched("boundary=")) {
      std::fprintf(stderr, "the parameter walk and the searches differ\n");
      std::abort();
    }

    // Each transfer decoder straight over the bytes, as the body of one part.
    Parser::LineInput part;
    part.OpenText(bytes);
    Decoder::MIME::Sink sink(part, reader);
    Decoder::MIME::Identity identity(part, reader);
    Decoder::MIME::Base64 base64(part, reader);
    Decoder::MIME::QuotedPrintable qp(part, reader);
    Decoder::MIME::Interface* decoders[] = {&sink, &identity, &base64, &qp};
    Decoder::MIME::Interface& decoder = *decoders[(options >> 4) & 3];
    decoder.SetBoundary("b");
    std::string decodedLine;
    while (decoder.ReadLine(decodedLine)) {
    }

    Decoder::MBCS::EUC euc(reader);
    Decoder::MBCS::Big5 big5(reader);
    Decoder::MBCS::UTF8 utf8(reader);
    Decoder::MBCS::UTF16 utf16(reader);
    Decoder::MBCS::SJis sjis(reader);
    Interpreter::MBCS::GB2312(euc).InterpretAll(bytes);
    Interpreter::MBCS::Big5(big5).InterpretAll(bytes);
    Interpreter::MBCS::Unicode(utf8).InterpretAll(bytes);
    Interpreter::MBCS::Unicode(utf16).InterpretAll(bytes);
    Interpreter::MBCS::SJis(sjis).InterpretAll(bytes);
  }
  std::remove(path.c_str());
  return 0;
}
