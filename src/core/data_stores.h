// The stores that the run function opens: the SQLite connection, the reply history and the lists
// database kept on it, the Good and Spam token sets, and the cipher of the "X-Orig-Recipients"
// header. The application object holds one; a part that reads a store is given this object, not
// the application, and takes the store's pointer when it uses it, because the run function opens
// the stores after the parts are built (and a client keeps no SQLite database at all).
//
// A pointer is null until its store is set. Setting a store replaces the object; the old one is
// let go when its last user does. Set only by the run function before any thread starts, and by
// tests. Never throws.
#pragma once
#include <memory>
#include <utility>

class DESCipher;
class ListDatabase;
class MessageIdHistory;
class TokenDatabase;
namespace sqlite3x {
class sqlite3_connection;
}  // namespace sqlite3x

class DataStores {
 public:
  // The connection to the SQLite database, shared by the lists and the history.
  sqlite3x::sqlite3_connection* GetDatabase() const { return database_.get(); }
  void SetDatabase(std::shared_ptr<sqlite3x::sqlite3_connection> database) {
    database_ = std::move(database);
  }
  MessageIdHistory* GetMessageIdHistory() const { return messageIdHistory_.get(); }
  void SetMessageIdHistory(std::shared_ptr<MessageIdHistory> history) {
    messageIdHistory_ = std::move(history);
  }
  ListDatabase* GetListDatabase() const { return listDatabase_.get(); }
  void SetListDatabase(std::shared_ptr<ListDatabase> lists) { listDatabase_ = std::move(lists); }
  // The Good and Spam token sets.
  TokenDatabase* GetTokenDatabase() const { return tokenDatabase_.get(); }
  void SetTokenDatabase(std::shared_ptr<TokenDatabase> tokens) {
    tokenDatabase_ = std::move(tokens);
  }
  // The cipher of the "X-Orig-Recipients" header; null until filter mode makes it.
  const DESCipher* GetRecipientCipher() const { return recipientCipher_.get(); }
  void SetRecipientCipher(std::shared_ptr<const DESCipher> cipher) {
    recipientCipher_ = std::move(cipher);
  }

 private:
  // Let go in the reverse order: the lists and the history before the connection they use.
  std::shared_ptr<sqlite3x::sqlite3_connection> database_;
  std::shared_ptr<MessageIdHistory> messageIdHistory_;
  std::shared_ptr<TokenDatabase> tokenDatabase_;
  std::shared_ptr<const DESCipher> recipientCipher_;
  std::shared_ptr<ListDatabase> listDatabase_;
};
