// The server's side of the page context's parts: each call is the server's own, so the parts
// are defined with the server, and the context's header knows nothing of it.
#include "httpd/form_settings.h"
#include "httpd/page_answers.h"
#include "httpd/tarnquill_httpd.h"
#include "httpd/web_server_control.h"
#include "httpd/web_server_files.h"

std::string PageAnswers::GetString(const std::string& key, const std::string& section) const {
  return server_.GetString(key, section);
}

void PageAnswers::RedirectTo(AdminRedirect& result, const AdminRequestData& data,
                             const std::string& target) {
  TarnquillHttpd::RedirectTo(result, data, target);
}

void PageAnswers::RedirectWithMessage(AdminRedirect& result, AdminRequestData& data,
                                      const std::string& target, bool success,
                                      const std::string& key) const {
  server_.RedirectWithMessage(result, data, target, success, key);
}

kel::HTTP::Response& PageAnswers::GuardRenderPage(const std::string& path,
                                                  kel::HTTP::Variables& variables,
                                                  kel::HTTP::Response& response) const {
  return server_.GuardRenderPage(path, variables, response);
}

kel::HTTP::Response& PageAnswers::GuardView(int level, AdminPageView view, const std::string& path,
                                            kel::HTTP::Variables& variables,
                                            kel::HTTP::Response& response) const {
  return server_.GuardView(level, view, path, variables, response);
}

kel::HTTP::Response& PageAnswers::WriteRefusal(const std::string& messageKey,
                                               kel::HTTP::Variables& variables,
                                               kel::HTTP::Response& response) const {
  return server_.WriteRefusal(messageKey, variables, response);
}

void FormSettings::SetSettingFromField(const std::string& name,
                                       const kel::HTTP::Variables& variables) const {
  server_.SetSettingFromField(name, variables);
}

bool FormSettings::SetSettingFromChoice(const std::string& name, const std::string& list,
                                        const kel::HTTP::Variables& variables) const {
  return server_.SetSettingFromChoice(name, list, variables);
}

std::size_t FormSettings::ChoiceCount(const std::string& list) const {
  return server_.ChoiceCount(list);
}

bool FormSettings::Choice(const std::string& list, std::size_t index, std::string& value) const {
  return server_.Choice(list, index, value);
}

void FormSettings::SetSettingFromCheckbox(const std::string& name,
                                          const kel::HTTP::Variables& variables) const {
  server_.SetSettingFromCheckbox(name, variables);
}

void FormSettings::SetListSettingFromField(const std::string& name,
                                           const kel::HTTP::Variables& variables) const {
  server_.SetListSettingFromField(name, variables);
}

sqlite3x::sqlite3_connection* WebServerFiles::Database() const { return server_.Database(); }

std::string WebServerFiles::TempFileName() const { return server_.TempFileName(); }

const std::string& WebServerFiles::TemplateFolder() const { return server_.TemplateFolder(); }

std::string WebServerFiles::DataFolder() const { return server_.DataFolder(); }

void WebServerControl::SetRestart(bool restart) const { server_.SetRestart(restart); }

void WebServerControl::Stop(bool wait) const { server_.Stop(wait); }

unsigned WebServerControl::ListenCount() const { return server_.ListenCount(); }

int WebServerControl::BoundPort() const { return server_.BoundPort(); }

void WebServerControl::SetLoginKeyVars(kel::HTTP::Response& response) const {
  server_.SetLoginKeyVars(response);
}
