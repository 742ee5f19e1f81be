// What a page handler is given (admin_page.h), in parts, so that a page includes the header of
// each part it calls and no other: what it reads of the application (admin_application.h), how it
// answers (page_answers.h: strings, redirects, views), the settings it stores from posted fields
// (form_settings.h), the Web server's own files (web_server_files.h) and the running server
// (web_server_control.h: its restart, the login key). What a page is given of the request itself
// is in page_request.h. The server holds one context and its parts for its life and hands the
// context to every handler, so pages never see the server class itself. References only; no lock
// of its own.
#pragma once

class AdminApplication;
class FormSettings;
class PageAnswers;
class TarnquillHttpd;
class WebServerControl;
class WebServerFiles;

class PageContext {
 public:
  // server, application and the parts outlive this object.
  PageContext(TarnquillHttpd& server, const AdminApplication& application,
              const PageAnswers& answers, const FormSettings& form, const WebServerFiles& files,
              const WebServerControl& control)
      : server_(server),
        application_(application),
        answers_(answers),
        form_(form),
        files_(files),
        control_(control) {}

  const AdminApplication& Application() const { return application_; }
  const PageAnswers& Answers() const { return answers_; }
  const FormSettings& Form() const { return form_; }
  const WebServerFiles& Files() const { return files_; }
  const WebServerControl& Control() const { return control_; }

 private:
  friend class TarnquillHttpd;  // its own pages (login, logout, ...) are handlers too
  TarnquillHttpd& server_;
  const AdminApplication& application_;
  const PageAnswers& answers_;
  const FormSettings& form_;
  const WebServerFiles& files_;
  const WebServerControl& control_;
};
