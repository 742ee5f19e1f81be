// What a page handler is given (admin_page.h): the parts of the application it reads
// (admin_application.h), the strings, the redirects, the helpers that store a posted field as a
// setting, and the few things of the Web server a page uses (its database connection, an upload
// name, a restart). The server holds one for its life and hands it to every handler, so pages
// never see the server class itself. References only; no lock of its own (the settings helpers
// run under SettingsMutex, held by the POST path).
#pragma once
#include <cstddef>
#include <string>

#include "httpd/admin_application.h"
#include "httpd/admin_page.h"
#include "httpd/httpd.h"

class TarnquillHttpd;
namespace sqlite3x {
class sqlite3_connection;
}

class PageContext {
 public:
  // server and application outlive this object.
  PageContext(TarnquillHttpd& server, const AdminApplication& application)
      : server_(server), application_(application) {}

  // ---- The application (admin_application.h) -------------------------------------------------
  Settings& GetSettings() const { return application_.GetSettings(); }
  ProcessState& State() const { return application_.State(); }
  const DataStores& Stores() const { return application_.Stores(); }
  const ApplicationActions& Actions() const { return application_.Actions(); }
  SharedCLI& CLI() const { return application_.CLI(); }
  SStatistics& GetStatistics() const { return application_.GetStatistics(); }
  Scanner& GetScanner() const { return application_.GetScanner(); }
  Trainer& GetTrainer() const { return application_.GetTrainer(); }
  DefinitionUpdater& GetDefinitionUpdater() const { return application_.GetDefinitionUpdater(); }
  std::string ApplicationDatabasePath() const { return application_.ApplicationDatabasePath(); }

  // ---- Strings, redirects and views (tarnquill_httpd.h says what each does) ------------------
  std::string GetString(const std::string& key, const std::string& section) const;
  static void RedirectTo(AdminRedirect& result, const AdminRequestData& data,
                         const std::string& target);
  void RedirectWithMessage(AdminRedirect& result, AdminRequestData& data, const std::string& target,
                           bool success, const std::string& key) const;
  kel::HTTP::Response& GuardRenderPage(const std::string& path, kel::HTTPd::Variables& variables,
                                       kel::HTTP::Response& response) const;
  kel::HTTP::Response& GuardView(int level, AdminPageView view, const std::string& path,
                                 kel::HTTPd::Variables& variables,
                                 kel::HTTP::Response& response) const;
  kel::HTTP::Response& WriteRefusal(const std::string& messageKey, kel::HTTPd::Variables& variables,
                                    kel::HTTP::Response& response) const;
  void SetLoginKeyVars(kel::HTTP::Response& response) const;

  // ---- Settings from posted fields (admin_helpers.cpp) ---------------------------------------
  void SetSettingFromField(const std::string& name, const kel::HTTPd::Variables& variables) const;
  bool SetSettingFromChoice(const std::string& name, const std::string& list,
                            const kel::HTTPd::Variables& variables) const;
  std::size_t ChoiceCount(const std::string& list) const;
  // The element at index of a choice list; false when there is none.
  bool Choice(const std::string& list, std::size_t index, std::string& value) const;
  void SetSettingFromCheckbox(const std::string& name,
                              const kel::HTTPd::Variables& variables) const;
  void SetListSettingFromField(const std::string& name,
                               const kel::HTTPd::Variables& variables) const;

  // ---- The Web server's own things -------------------------------------------------------------
  // The server's own database connection (null when it could not be opened).
  sqlite3x::sqlite3_connection* Database() const;
  // A new file name in the server's upload folder.
  std::string TempFileName() const;
  const std::string& TemplateFolder() const;
  std::string DataFolder() const;
  // A restart of the Web server (the general settings page): the flag, the stop, and what shows
  // that it listens again.
  void SetRestart(bool restart) const;
  void Stop(bool wait) const;
  unsigned ListenCount() const;
  int BoundPort() const;

 private:
  friend class TarnquillHttpd;  // its own pages (login, logout, ...) are handlers too
  TarnquillHttpd& server_;
  const AdminApplication& application_;
};
