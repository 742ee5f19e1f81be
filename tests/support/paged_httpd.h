// A bare server for tests, fuzz targets and benchmarks of the HTTP layer: pages registered by
// name as functions, looked up by the page-name rule of FindPage, a post applied
// and then answered with a redirect or the page shown again in place.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "httpd/httpd.h"

namespace testsupport {

class PagedHTTPd : public kel::HTTPd {
 public:
  using ViewHandler =
      std::function<kel::HTTP::Response&(const std::string&, Variables&, kel::HTTP::Response&)>;
  using ApplyHandler = std::function<std::pair<std::string, std::string>(
      const std::string&, Variables&, kel::ptr<kel::HTTP::UserData>&)>;

  struct PageEntry {
    ViewHandler view;
    ApplyHandler apply;  // empty for a page that takes no posts
  };

  explicit PagedHTTPd(const std::string& serverName) : kel::HTTPd(serverName) {}

  // The first registration of a name stays. Pages are registered before Listen.
  void RegisterPage(const std::string& name, ViewHandler view, ApplyHandler apply = nullptr) {
    pages_.emplace(name, PageEntry{std::move(view), std::move(apply)});
  }

  // The page for a path: "/" dropped, then the name, then the name cut at its last "."
  // (index.page finds index). An empty entry when there is none.
  const PageEntry& FindPage(std::string path) const {
    static const PageEntry* const empty = new PageEntry();
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    auto found = pages_.find(path);
    if (found != pages_.end()) return found->second;
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot != std::string::npos &&
        (slash == std::string::npos || path.back() == '/' || slash < dot)) {
      found = pages_.find(path.substr(0, dot));
      if (found != pages_.end()) return found->second;
    }
    return *empty;
  }

  kel::HTTP::Response& HandleGet(const std::string& path, Variables& variables,
                                 kel::HTTP::Response& response) override {
    const PageEntry& page = FindPage(path);
    if (!page.view) {
      response << Code(404);
      return response;
    }
    MarkFileType(path, response);
    return page.view(path, variables, response);
  }

  kel::HTTP::Response& HandlePost(const std::string& path, Variables& variables,
                                  kel::HTTP::Response& response) override {
    const PageEntry& page = FindPage(path);
    if (!page.view) {
      response << Code(404);
      return response;
    }
    if (!page.apply) return page.view(path, EmptyVariables(), response);
    auto [prefix, target] = page.apply(path, variables, response.userData);
    bool redirect = response.userData.IsNull() ? false : response.userData->RedirectAfterPost();
    if (!redirect && target == path) {
      // The view shows the page again, without the posted fields.
      Variables kept = WithoutPostedFields(variables);
      return page.view(path, kept, response);
    }
    response << Code(303) << prefix << target;
    return response;
  }

 private:
  std::map<std::string, PageEntry> pages_;
};

}  // namespace testsupport
