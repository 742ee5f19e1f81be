// The history of the Message-IDs of mail that scanned local users send, kept in the SQLite
// table messageids, so that an answer to such a mail is recognised as a direct reply. Entries
// older than the history's number of days are purged, at most once per 12 hours, from a
// recording. Database errors never leave this unit: a failed recording is lost, a failed test
// answers false and a failed purge is tried again at the next recording.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kel/clock.h"
#include "kel/mutex.h"
#include "parser/header_address.h"

struct sqlite3;

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_command;
}  // namespace sqlite3x

// Default of the setting "m_historydays".
inline constexpr int kDefaultHistoryDays = 122;
// Seconds between two purges.
inline constexpr std::int64_t kHistoryPurgeInterval = 43200;
// Referenced identifiers looked up by one statement; a deeper thread takes several.
inline constexpr std::size_t kIdsPerStatement = 16;

// (year - 2004) * 366 + day of the year counted from 0, of the local date of the time (seconds
// since 1970), in 16-bit unsigned arithmetic. Every year takes 366 numbers.
std::uint16_t DayNumber(std::int64_t time);

// Cuts the text in place to the part between the first "<" and the next ">" and lower-cases it;
// false, leaving what was cut so far, when "<" or ">" is missing.
bool NormalizeMessageId(std::string& text);

// The hashes of the identifiers named in the "references" and "in-reply-to" values of a header
// table (the message reader's table: lower-case names, every value of each).
std::set<std::uint64_t> ReferencedIds(const HeaderValues& headers);
// The same, written over ids (whose entries serve the new hashes).
void ReferencedIds(const HeaderValues& headers, std::set<std::uint64_t>& ids);
// The same, of the values of the two headers as the reader found them (null for one it has not).
void ReferencedIds(const std::vector<std::string>* references,
                   const std::vector<std::string>* in_reply_to, std::set<std::uint64_t>& ids);

class MessageIdHistory : private kel::noncopyable {
 public:
  // The connection is not owned and must outlive the history; it may still be closed now and
  // be opened later. The clock is the wall clock unless a test gives its own.
  explicit MessageIdHistory(sqlite3x::sqlite3_connection* connection,
                            int history_days = kDefaultHistoryDays, kel::Clock clock = {});
  ~MessageIdHistory();

  // Records the identifier of a message being sent; one already present keeps its first day.
  void Record(std::string message_id);
  // True when one of the hashes is recorded; the matching entries are then seen today, unless
  // touch is false (a look that changes nothing).
  bool IsDirectReply(const std::set<std::uint64_t>& referenced, bool touch = true);
  // Recomputes, stores and returns today's day number.
  std::uint16_t UpdateDay();

  // The setting "m_historydays": age in day numbers after which entries are purged.
  void SetHistoryDays(int days) { historyDays_ = days; }

 private:
  void Purge();
  void Prepare();

  // Lock order: this history's lock before the connection's lock. It keeps the prepared
  // statements and the two day fields to one thread at a time, without holding the connection's
  // lock through a statement's busy pauses.
  kel::MutexInterface mutex_;
  sqlite3x::sqlite3_connection* connection_;
  std::atomic<int> historyDays_;
  kel::Clock clock_;
  std::int64_t lastPurge_ = 0;
  std::uint16_t today_;
  // The statements are prepared once per opened database: kept commands make the reply test a
  // bind and a step. They keep SQLite's object of a closed database alive, so a reopened
  // database never gets the same handle and they are prepared anew.
  ::sqlite3* preparedFor_ = nullptr;
  std::unique_ptr<sqlite3x::sqlite3_command> insert_, count_, touch_, purge_, any_;
  // Whether the history held no entry when the database file's change counter had this value:
  // while the counter stays, an empty history needs no statement.
  std::optional<std::uint32_t> checkedAt_;
  bool empty_ = false;
};
