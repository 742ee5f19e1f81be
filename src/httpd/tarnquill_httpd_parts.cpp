// The server's side of the page context's parts: the calls that are the server's own (its views
// and refusal, its files, its listener), defined with the server so that the context's header
// knows nothing of it.
#include "httpd/page_answers.h"
#include "httpd/tarnquill_httpd.h"
#include "httpd/web_server_control.h"
#include "httpd/web_server_files.h"

// Hands path, variables and response to server_ unchanged and returns the response reference the
// server gives back, so the caller can go on writing into it.
kel::HTTP::Response& PageAnswers::GuardRenderPage(const std::string& path,
                                                  kel::HTTP::Variables& variables,
                                                  kel::HTTP::Response& response) const {
  return server_.GuardRenderPage(path, variables, response);
}

// The level and view go through as they are; whether the page is shown or refused is decided by
// server_.
kel::HTTP::Response& PageAnswers::GuardView(int level, AdminPageView view, const std::string& path,
                                            kel::HTTP::Variables& variables,
                                            kel::HTTP::Response& response) const {
  return server_.GuardView(level, view, path, variables, response);
}

// messageKey is passed on untouched, and the caller gets back the same response the server wrote
// the refusal into.
kel::HTTP::Response& PageAnswers::WriteRefusal(const std::string& messageKey,
                                               kel::HTTP::Variables& variables,
                                               kel::HTTP::Response& response) const {
  return server_.WriteRefusal(messageKey, variables, response);
}

// The file accessors below forward to server_ and keep nothing here, so each call reads the
// server's current values.
sqlite3x::sqlite3_connection* WebServerFiles::Database() const { return server_.Database(); }

std::string WebServerFiles::TempFileName() const { return server_.TempFileName(); }

const std::string& WebServerFiles::TemplateFolder() const { return server_.TemplateFolder(); }

std::string WebServerFiles::DataFolder() const { return server_.DataFolder(); }

// The control calls forward to server_; SetRestart is meant to come before Stop so that the stop
// it causes is taken as a restart.
void WebServerControl::SetRestart(bool restart) const { server_.SetRestart(restart); }

void WebServerControl::Stop(bool wait) const { server_.Stop(wait); }

unsigned WebServerControl::ListenCount() const { return server_.ListenCount(); }

int WebServerControl::BoundPort() const { return server_.BoundPort(); }

// The server writes the login variables into the very response the caller passes in.
void WebServerControl::SetLoginKeyVars(kel::HTTP::Response& response) const {
  server_.SetLoginKeyVars(response);
}
