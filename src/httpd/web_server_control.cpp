// The running server's restart and listener, and the login key of the forms.
#include "httpd/web_server_control.h"

#include <string>

#include "httpd/httpd.h"
#include "httpd/login_state.h"
#include "httpd/page_request.h"

void WebServerControl::Stop(bool wait) const { http_.Stop(wait); }

unsigned WebServerControl::ListenCount() const { return http_.ListenCount(); }

int WebServerControl::BoundPort() const { return http_.BoundPort(); }

void WebServerControl::SetLoginKeyVars(kel::HTTP::Response& response) const {
  // Without request data a challenge is still issued, for an empty address, but nothing is
  // written; an empty challenge likewise leaves all four variables unset.
  AdminRequestData* data = AdminRequestData::Of(response);
  const AdminLoginState::Challenge issued =
      login_.Issue(data == nullptr ? std::string() : data->clientAddress);
  if (data == nullptr || issued.challenge.empty()) return;
  auto& variables = data->pageVariables->dictionary;
  variables["pk_data"] = cgp::DataSet(issued.challenge);
  variables["pk_key"] = cgp::DataSet(issued.exponentHex);
  variables["pk_mod"] = cgp::DataSet(issued.modulusHex);
  // The key time goes in as decimal text, like the other values.
  variables["pk_time"] = cgp::DataSet(std::to_string(issued.keyTime));
}
