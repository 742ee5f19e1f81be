// The message-identifier history (see messageid_history.h).
#include "store/messageid_history.h"

#include <bit>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kel/datetime.h"
#include "kel/hash.h"
#include "kel/strings.h"
#include "store/sqlite3x.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// The bytes between the identifiers of a References or In-Reply-To value.
bool IsIdSeparator(char c) { return c == ',' || c == ' '; }

// Position of the first separator at or after from; the size when none. An identifier is some
// dozens of bytes long, so its end is looked for sixteen bytes at a time.
std::size_t IdPieceEnd(std::string_view text, std::size_t from) {
  std::size_t i = from;
#ifdef __SSE2__
  constexpr std::size_t kBlock = 16;
  for (; i + kBlock <= text.size(); i += kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))));
    if (bits != 0) return i + static_cast<std::size_t>(std::countr_zero(bits));
  }
#endif
  while (i < text.size() && !IsIdSeparator(text[i])) ++i;
  return i;
}

// Referenced identifiers are stored and compared as the unsigned decimal text of their hash.
std::string HashText(std::uint64_t hash) { return std::to_string(hash); }

// "?001,?002,...": the placeholders of one group of identifiers.
std::string Placeholders() {
  std::string list;
  for (std::size_t i = 1; i <= kIdsPerStatement; ++i) {
    list += (i == 1 ? "?" : ",?") + std::string(i < 10 ? "00" : "0") + std::to_string(i);
  }
  return list;
}

// Binds a group to the first parameters; the rest are NULL, which matches no identifier.
void BindGroup(sqlite3x::sqlite3_command& command, const std::vector<std::string>& group) {
  for (std::size_t i = 0; i < kIdsPerStatement; ++i) {
    if (i < group.size()) {
      command.bind(static_cast<int>(i + 1), group[i]);
    } else {
      command.bind(static_cast<int>(i + 1));
    }
  }
}

}  // namespace

std::uint16_t DayNumber(std::int64_t time) {
  const std::tm local = kel::DateTime::LocalTime(static_cast<std::time_t>(time));
  const unsigned year = static_cast<unsigned>(local.tm_year + 1900);
  return static_cast<std::uint16_t>((year - 2004u) * 366u + static_cast<unsigned>(local.tm_yday));
}

bool NormalizeMessageId(std::string& text) {
  const std::size_t open = text.find('<');
  if (open == std::string::npos) return false;
  text.erase(0, open + 1);
  const std::size_t close = text.find('>');
  if (close == std::string::npos) return false;
  text.resize(close);
  kel::ToLower(text);
  return true;
}

std::set<std::uint64_t> ReferencedIds(const HeaderValues& headers) {
  std::set<std::uint64_t> ids;
  ReferencedIds(headers, ids);
  return ids;
}

void ReferencedIds(const HeaderValues& headers, std::set<std::uint64_t>& ids) {
  const auto values = [&headers](const char* name) -> const std::vector<std::string>* {
    const auto found = headers.find(name);
    return found == headers.end() ? nullptr : &found->second;
  };
  ReferencedIds(values("references"), values("in-reply-to"), ids);
}

void ReferencedIds(const std::vector<std::string>* references,
                   const std::vector<std::string>* in_reply_to, std::set<std::uint64_t>& ids) {
  // The entries of the hashes before take the new ones: a message names about as many
  // identifiers as the one before, and a kept entry spares the heap two requests.
  std::set<std::uint64_t> spare;
  spare.swap(ids);
  // The pieces between runs of commas and blanks, each looked at in place; the identifier of a
  // piece is lower-cased in one buffer kept for the next (and the next message's).
  thread_local std::string lowered;
  for (const std::vector<std::string>* values : {references, in_reply_to}) {
    if (values == nullptr) continue;
    for (const std::string& value : *values) {
      const std::string_view text(value);
      std::size_t start = 0;
      while (true) {
        while (start < text.size() && IsIdSeparator(text[start])) ++start;
        if (start == text.size()) break;
        const std::size_t end = IdPieceEnd(text, start);
        const std::string_view piece = text.substr(start, end - start);
        start = end;
        const std::size_t open = piece.find('<');
        if (open == std::string_view::npos) continue;
        const std::size_t close = piece.find('>', open + 1);
        if (close == std::string_view::npos) continue;
        lowered.assign(piece.substr(open + 1, close - open - 1));
        const std::uint64_t hash = kel::Hash40(kel::ToLower(lowered));
        if (spare.empty()) {
          ids.insert(hash);
          continue;
        }
        std::set<std::uint64_t>::node_type node = spare.extract(spare.begin());
        node.value() = hash;
        // A hash named before leaves the node in the answer, which frees it.
        ids.insert(std::move(node));
      }
    }
  }
}

MessageIdHistory::MessageIdHistory(sqlite3x::sqlite3_connection* connection, int history_days,
                                   kel::Clock clock)
    : connection_(connection),
      historyDays_(history_days),
      clock_(clock ? std::move(clock) : kel::Clock(kel::SystemTime)),
      today_(DayNumber(clock_())) {}

MessageIdHistory::~MessageIdHistory() = default;

void MessageIdHistory::Prepare() {
  if (preparedFor_ != nullptr && preparedFor_ == connection_->handle()) return;
  insert_.reset();
  count_.reset();
  touch_.reset();
  purge_.reset();
  any_.reset();
  preparedFor_ = nullptr;
  insert_ = std::make_unique<sqlite3x::sqlite3_command>(
      *connection_, "INSERT OR IGNORE into messageids VALUES(?, ?)");
  count_ = std::make_unique<sqlite3x::sqlite3_command>(
      *connection_, "SELECT COUNT(*) FROM messageids WHERE id IN (" + Placeholders() + ")");
  touch_ = std::make_unique<sqlite3x::sqlite3_command>(
      *connection_, "UPDATE messageids SET seen=?0" + std::to_string(kIdsPerStatement + 1) +
                        " WHERE id IN (" + Placeholders() + ")");
  purge_ = std::make_unique<sqlite3x::sqlite3_command>(*connection_,
                                                       "DELETE FROM messageids WHERE seen < ?001");
  any_ = std::make_unique<sqlite3x::sqlite3_command>(*connection_,
                                                     "SELECT EXISTS(SELECT 1 FROM messageids)");
  checkedAt_.reset();
  preparedFor_ = connection_->handle();
}

void MessageIdHistory::Record(std::string message_id) {
  // Its answer is not looked at: an identifier without "<" is hashed as it came, one without
  // ">" as the text after "<".
  NormalizeMessageId(message_id);
  kel::MutexLock lock(mutex_);
  try {
    Prepare();
    insert_->bind(1, HashText(kel::Hash40(message_id)));
    insert_->bind(2, static_cast<int>(today_));
    connection_->runaside(*insert_);
  } catch (const sqlite3x::database_error&) {
    // A recording that meets a locked or broken database is lost, without a message.
  }
  if (clock_() - lastPurge_ > kHistoryPurgeInterval) Purge();
}

bool MessageIdHistory::IsDirectReply(const std::set<std::uint64_t>& referenced, bool touch) {
  if (referenced.empty()) return false;
  kel::MutexLock lock(mutex_);
  try {
    Prepare();
    // The counter is read before the statement, so the record never claims a newer state of the
    // file than the one the statement saw.
    if (const std::optional<std::uint32_t> counter = connection_->changecounter()) {
      if (counter != checkedAt_) {
        checkedAt_.reset();
        empty_ = any_->getint() == 0;
        checkedAt_ = counter;
      }
      if (empty_) return false;
    }
    // The identifiers go in groups through the kept statements: one statement per message for
    // the usual thread depth, since each statement costs a round of file locking.
    std::vector<std::vector<std::string>> found;
    auto hash = referenced.begin();
    while (hash != referenced.end()) {
      std::vector<std::string> group;
      for (; hash != referenced.end() && group.size() < kIdsPerStatement; ++hash) {
        group.push_back(HashText(*hash));
      }
      BindGroup(*count_, group);
      if (count_->getint() > 0) found.push_back(std::move(group));
    }
    if (found.empty()) return false;
    if (!touch) return true;
    touch_->bind(static_cast<int>(kIdsPerStatement) + 1, static_cast<int>(today_));
    for (const auto& group : found) {
      BindGroup(*touch_, group);
      connection_->runaside(*touch_);
    }
    return true;
  } catch (const sqlite3x::database_error&) {
    return false;
  }
}

std::uint16_t MessageIdHistory::UpdateDay() {
  kel::MutexLock lock(mutex_);
  today_ = DayNumber(clock_());
  return today_;
}

void MessageIdHistory::Purge() {
  const std::int32_t oldest = static_cast<std::int32_t>(UpdateDay()) - historyDays_.load();
  try {
    Prepare();
    purge_->bind(1, static_cast<int>(oldest));
    connection_->runaside(*purge_);
    lastPurge_ = clock_();
  } catch (const sqlite3x::database_error&) {
    // The purge is tried again at the next recording.
  }
}
