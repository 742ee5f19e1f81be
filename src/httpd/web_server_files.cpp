// The Web server's own files: its database connection with the account cache and its upload
// folder.
#include "httpd/web_server_files.h"

#include <exception>

#include "httpd/httpd.h"
#include "kel/log.h"
#include "store/sqlite3x.h"

namespace {

// Statements that make the server's own cache of accounts on its database connection.
constexpr const char* kAccountCacheStatements[] = {
    "CREATE TEMPORARY TABLE IF NOT EXISTS 'accountcache' ('account' TEXT NOT NULL, 'domain' "
    "text NOT NULL );",
    "CREATE INDEX IF NOT EXISTS 'accountcache_domain'  ON 'accountcache' ('domain' ASC);",
    "CREATE INDEX IF NOT EXISTS 'accountcache_account' ON 'accountcache' ('account' ASC);",
    "CREATE UNIQUE INDEX IF NOT EXISTS 'accountcache_unique' ON 'accountcache' ('account' ASC, "
    "'domain' ASC);",
};

}  // namespace

WebServerFiles::WebServerFiles(kel::HTTPd& http, const std::string& baseDirectory,
                               const std::string& databasePath)
    : http_(http), templateFolder_(baseDirectory + "http/"), dataFolder_(baseDirectory + "data/") {
  try {
    database_ = std::make_unique<sqlite3x::sqlite3_connection>(databasePath);
    for (const char* statement : kAccountCacheStatements) database_->execute(statement);
  } catch (const std::exception& error) {
    // The pages that need the account cache report their own failure; the others work.
    kel::logline("Httpd") << "Unable to open the database for the Web pages: " << error.what();
    database_.reset();
  }
}

WebServerFiles::~WebServerFiles() = default;

std::string WebServerFiles::TempFileName() const { return http_.TempFileName(); }
