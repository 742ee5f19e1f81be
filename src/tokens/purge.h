// The purge mode: after a confirmation typed at the console it cleans the Spam set through the
// list of learned token texts, empties the Good set and saves both, preparing the sets to be
// handed on. Answers the program's exit code; never throws for a declined or refused run.
#pragma once
#include <iosfwd>

class TokenDatabase;

// Exit codes of the purge mode.
inline constexpr int kPurgeDone = 0;
inline constexpr int kPurgeDeclined = 2;
// Another filter holds the database lock of the same data: nothing is done, and the run still
// counts as a normal end (the log line says why), unlike a second filter started on the data.
inline constexpr int kPurgeNotOwner = 0;

// Asks on output, reads the answer (its first character) from input; the progress of the
// clean-up goes to output as well, the log lines to the log.
int PurgeDatabase(TokenDatabase& database, bool database_owner, std::istream& input,
                  std::ostream& output);
