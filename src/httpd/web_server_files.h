// The Web server's own files that some pages use (a part of the page context, page_context.h):
// its database connection (the account cache), a name in its upload folder, its template folder
// and the filter's data folder. The connection is this part's own, opened when it is made; no
// lock of its own; never throws.
#pragma once
#include <memory>
#include <string>

namespace kel {
class HTTPd;
}
namespace sqlite3x {
class sqlite3_connection;
}

class WebServerFiles {
 public:
  // Opens the connection to the database at databasePath and makes the account cache on it (a
  // failure is logged; the pages that need it report their own). http, whose upload folder
  // this names files in, outlives this object; baseDirectory ends in "/".
  WebServerFiles(kel::HTTPd& http, const std::string& baseDirectory,
                 const std::string& databasePath);
  ~WebServerFiles();
  WebServerFiles(const WebServerFiles&) = delete;
  WebServerFiles& operator=(const WebServerFiles&) = delete;

  // The server's own database connection (null when it could not be opened).
  sqlite3x::sqlite3_connection* Database() const { return database_.get(); }
  // A new file name in the server's upload folder.
  std::string TempFileName() const;
  // The template folder (base directory + "http/").
  const std::string& TemplateFolder() const { return templateFolder_; }
  // The filter's data folder (base directory + "data/"): the token sets and their backups.
  const std::string& DataFolder() const { return dataFolder_; }

 private:
  kel::HTTPd& http_;
  const std::string templateFolder_;
  const std::string dataFolder_;
  std::unique_ptr<sqlite3x::sqlite3_connection> database_;
};
