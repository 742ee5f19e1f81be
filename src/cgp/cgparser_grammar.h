// Grammar of the mail server's data syntax and the two parse entry points. Texts and files in
// the data syntax build DataSet nodes in the build pool; router-table files are handed to the
// router rules registered with cgparser::SetRouterRules; page templates are built through the
// builder installed with cgparser::SetPageBuilder (cgp/page_grammar.h).
// Every parse runs under cgp::ParserMutex. The entry points return false on any failure and
// never throw for bad input; a file parse writes one "* while parsing ..." line on a syntax
// error.
#pragma once
#include <cstddef>
#include <deque>
#include <string>

#include "cgp/dataset.h"
#include "kel/mutex.h"

namespace cgp {

// Deepest nesting of arrays and dictionaries a data text may have; deeper input fails with
// "memory exhausted" instead of exhausting the stack of the thread that parses it.
inline constexpr int kMaxNesting = 1000;

// The kind argument of ParseFile.
enum ParseSyntax : int { PARSE_PAGE = 0, PARSE_ROUTER = 1, PARSE_DATA = 2 };

// Held for the whole of every parse: the scanner and parser state is process-wide. Nothing run
// under it may take a lock that comes before it (the order is in serverfiles.h).
kel::MutexInterface& ParserMutex();

// Parses a data-syntax text. True when the text was accepted; its value is then
// BuildPool()[ParsedRoot()] (an array of the top-level elements). An empty text is accepted
// and builds nothing (ParsedRoot() stays -1). With maxNodes (0: no bound) a text that needs
// more nodes fails ("memory exhausted") as soon as the count is passed, and ParseTooLarge()
// then says so: a node costs far more than the bytes that make it, so a text from a peer is
// bounded by what it builds, not only by its length.
bool ParseString(const std::string& text, std::size_t maxNodes = 0);
// True when the last parse failed because it needed more nodes than it was allowed.
bool ParseTooLarge();
// Parses a file of the given kind (ParseSyntax); false at once for an unknown kind or a file
// that cannot be opened.
bool ParseFile(const std::string& path, int kind);

// Pool index of the value of the last accepted data parse, -1 when it built none.
int ParsedRoot();

// Nodes built by the data grammar; the values of the grammar are indexes into it. The loader
// empties it before and after each parse (under DataSet::LoadMutex). A deque: growing it copies
// no handle (each copy of a handle takes the handles' one lock).
std::deque<DataSet>& BuildPool();

// The data builders; each returns the index of the node it made or was given.
int NewString(const std::string& escaped_text);
int NewArray();
int ArrayAppend(int array, int value);
int NewArrayWith(int value);
int NewDictionary();
int DictionarySet(int dictionary, int key, int value);
int NewDictionaryWith(int key, int value);
int NewDataBlock(const std::string& text);  // lenient Base64 of the token text
int AppendText(int index, const std::string& text);

// Decodes a data-block token: line feeds dropped, unknown bytes skipped, "=" counted as a zero
// member of its group, an incomplete last group ignored.
std::string DecodeDataBlock(const std::string& text);

}  // namespace cgp

namespace cgparser {

// The router-table rules. Called by ParseFile(path, cgp::PARSE_ROUTER) with the scanner in
// router mode and ParserMutex held; pulls tokens with cgparser::GrammarLex() and their texts
// with cgparser::Text(), collects each entry for its caller (cgp::ParseRouterTable), and on a
// token it cannot take calls cgparser::ReportError("syntax error") and returns false. Returns
// true when the whole input was accepted.
using RouterRules = bool (*)();

// Registers the router rules; until then router-table files are refused as a syntax error.
void SetRouterRules(RouterRules rules);

}  // namespace cgparser
