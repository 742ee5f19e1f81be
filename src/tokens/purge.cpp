// The purge mode (see purge.h).
#include "tokens/purge.h"

#include <istream>
#include <ostream>

#include "kel/log.h"
#include "kel/strings.h"
#include "tokens/token_database.h"

// Returns one of the purge exit codes, and only a typed y or Y goes on to change the sets.
int PurgeDatabase(TokenDatabase& database, bool database_owner, std::istream& input,
                  std::ostream& output) {
  // A database this process does not own is left untouched, before any prompt is shown or any
  // input is read.
  if (!database_owner) {
    kel::logline("Database") << "Database is Read Only, unable to use this feature. Quitting";
    return kPurgeNotOwner;
  }
  kel::logline()
      << "WARNING: This will definitively empty the Good Tokens database and perform\n"
      << "         basic filtering on the Spam Tokens database. Admin use only, used to\n"
      << "         prepare the software ad the database to be distributed. Use this\n"
      << "         function at your own risks.";
  output << "* Do you want to continue (y/n) ? [n] " << std::flush;
  // Only the first character is read, so "yes" counts as y, while end of input, a bare newline or
  // "n" all decline.
  const int answer = input.get();
  if (answer == std::char_traits<char>::eof() ||
      kel::ToLowerChar(static_cast<char>(answer)) != 'y') {
    return kPurgeDeclined;
  }
  // The clean-up comes before the save, so the saved sets are the purged ones; its progress goes
  // to output.
  database.CleanSpamSet(output);
  kel::logline() << "Good Tokens database emptied.";
  database.SaveLocked();
  kel::logline() << "Purge completed. Have a nice day.";
  return kPurgeDone;
}
