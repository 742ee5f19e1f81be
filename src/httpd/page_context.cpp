/*
 * Every method forwards its arguments unchanged to the same-named member of server_ and hands back
 * whatever that returns, so a handler reaches the server's strings, redirects, guards, settings
 * fields, database, folders and run control through this object alone. RedirectTo is the one
 * exception: it is static, holds no server, and calls TarnquillHttpd's static RedirectTo. No
 * method keeps state, locks, or checks the server's answer.
 */
#include "httpd/page_context.h"

#include "httpd/tarnquill_httpd.h"

std::string PageContext::GetString(const std::string& key, const std::string& section) const {
  return server_.GetString(key, section);
}

// Static, so it can be called without a context, and it reaches the server class through its
// static member rather than through server_.
void PageContext::RedirectTo(AdminRedirect& result, const AdminRequestData& data,
                             const std::string& target) {
  TarnquillHttpd::RedirectTo(result, data, target);
}

// The method is const, yet data is passed by reference and the server may write its message and
// success flag.
void PageContext::RedirectWithMessage(AdminRedirect& result, AdminRequestData& data,
                                      const std::string& target, bool success,
                                      const std::string& key) const {
  server_.RedirectWithMessage(result, data, target, success, key);
}

// The response returned is the server's, whether the page or a refusal, and it is handed back
// unchanged.
kel::HTTP::Response& PageContext::GuardRenderPage(const std::string& path,
                                                  kel::HTTPd::Variables& variables,
                                                  kel::HTTP::Response& response) const {
  return server_.GuardRenderPage(path, variables, response);
}

kel::HTTP::Response& PageContext::GuardView(int level, AdminPageView view, const std::string& path,
                                            kel::HTTPd::Variables& variables,
                                            kel::HTTP::Response& response) const {
  return server_.GuardView(level, view, path, variables, response);
}

kel::HTTP::Response& PageContext::WriteRefusal(const std::string& messageKey,
                                               kel::HTTPd::Variables& variables,
                                               kel::HTTP::Response& response) const {
  return server_.WriteRefusal(messageKey, variables, response);
}

void PageContext::SetLoginKeyVars(kel::HTTP::Response& response) const {
  server_.SetLoginKeyVars(response);
}

void PageContext::SetSettingFromField(const std::string& name,
                                      const kel::HTTPd::Variables& variables) const {
  server_.SetSettingFromField(name, variables);
}

bool PageContext::SetSettingFromChoice(const std::string& name, const std::string& list,
                                       const kel::HTTPd::Variables& variables) const {
  return server_.SetSettingFromChoice(name, list, variables);
}

std::size_t PageContext::ChoiceCount(const std::string& list) const {
  return server_.ChoiceCount(list);
}

bool PageContext::Choice(const std::string& list, std::size_t index, std::string& value) const {
  return server_.Choice(list, index, value);
}

void PageContext::SetSettingFromCheckbox(const std::string& name,
                                         const kel::HTTPd::Variables& variables) const {
  server_.SetSettingFromCheckbox(name, variables);
}

void PageContext::SetListSettingFromField(const std::string& name,
                                          const kel::HTTPd::Variables& variables) const {
  server_.SetListSettingFromField(name, variables);
}

// The connection comes straight from the server; this object neither opens nor owns it.
sqlite3x::sqlite3_connection* PageContext::Database() const { return server_.Database(); }

std::string PageContext::TempFileName() const { return server_.TempFileName(); }

const std::string& PageContext::TemplateFolder() const { return server_.TemplateFolder(); }

std::string PageContext::DataFolder() const { return server_.DataFolder(); }

// Const even though it changes the running server, because only the reference server_ is held and
// that reference is never reseated.
void PageContext::SetRestart(bool restart) const { server_.SetRestart(restart); }

void PageContext::Stop(bool wait) const { server_.Stop(wait); }

unsigned PageContext::ListenCount() const { return server_.ListenCount(); }

int PageContext::BoundPort() const { return server_.BoundPort(); }
