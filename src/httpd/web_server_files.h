// The Web server's own files that some pages use (a part of the page context, page_context.h):
// its database connection (the account cache), a name in its upload folder, its template folder
// and the filter's data folder. No lock of its own; never throws.
#pragma once
#include <string>

class TarnquillHttpd;
namespace sqlite3x {
class sqlite3_connection;
}

class WebServerFiles {
 public:
  // server outlives this object.
  explicit WebServerFiles(TarnquillHttpd& server) : server_(server) {}

  // The server's own database connection (null when it could not be opened).
  sqlite3x::sqlite3_connection* Database() const;
  // A new file name in the server's upload folder.
  std::string TempFileName() const;
  // The template folder (base directory + "http/").
  const std::string& TemplateFolder() const;
  // The filter's data folder (base directory + "data/").
  std::string DataFolder() const;

 private:
  TarnquillHttpd& server_;
};
