// The administration's page registry: page name to its row, and the one place where a post is
// judged against that row (who may post to it). Rows are never removed, so a pointer to one
// stays good after the lock is released; the registry may grow at "/flush" (the template
// folder's files) while other requests look pages up. Page is the server's row type, with its
// name, viewLevel, postLevel, apply and action (field, level).
#pragma once
#include <map>
#include <string>

#include "httpd/http_variables.h"
#include "httpd/request_judge.h"
#include "kel/mutex.h"

// Access levels of a session of the administration.
enum AccessLevel : int {
  kLevelNone = 0,    // not logged in
  kLevelUser = 1,    // a mail account of the server
  kLevelDomain = 2,  // a domain administrator (rights "Domain" and "BasicSettings")
  kLevelServer = 3,  // a server administrator (right "Master")
};

// What a post of a session of some level to a judged path may do.
enum class AdminPostAccess {
  kRefused,  // 403: the level may not post there
  kMissing,  // 404: the path names no page (only a server administrator's post gets this far)
  kShow,     // the page takes no form: its view, without the posted fields
  kDenied,   // the session sees the page's form but may not use it: "AccessDenied"
  kApply,    // the page's apply
  kAction,   // the page's action (the posted form holds its field)
};

template <class Page>
class AdminPageRouter {
 public:
  // The first row of a name stays.
  void AddPage(const std::string& name, const Page& page) {
    kel::MutexLock lock(pagesMutex_);
    registry_.emplace(name, page);
  }

  // The row of the page that a judged path names (its exact name), or null.
  const Page* FindAdminPage(const std::string& name) const {
    kel::MutexLock lock(pagesMutex_);
    const auto found = registry_.find(name);
    return found == registry_.end() ? nullptr : &found->second;
  }
  const Page* FindAdminPage(const AdminPath& target) const { return FindAdminPage(target.name); }

  // What a post of a session of that level to a judged path may do; page gets the row it names.
  // The login and the logout take every post; a page takes the posts of its postLevel, and
  // answers those of a session that sees its form (viewLevel) with "AccessDenied"; a path that
  // names no page takes only the server administrator's (it meets 404). A form that holds the
  // field of the page's action is judged by the action's level instead (below it, as a post
  // below postLevel). form is null for the head of a post, whose fields are not read yet: a
  // level that may use the action may send a form.
  AdminPostAccess JudgePost(int level, const Judgement& judged, const Page** page,
                            const kel::HTTP::Variables* form) const {
    using PostAccess = AdminPostAccess;
    const Page* row = FindAdminPage(judged.target);
    if (page != nullptr) *page = row;
    const bool anyone = judged.kind == RequestKind::kLogin || judged.kind == RequestKind::kLogout;
    const auto* action = row != nullptr && row->action.field != nullptr ? &row->action : nullptr;
    // The head has no form yet: there, the action is one more thing the level may post.
    const bool asked =
        action != nullptr && (form == nullptr || kel::HTTP::HasVar(action->field, *form));
    const bool allowed =
        anyone || (row == nullptr ? level >= kLevelServer
                                  : level >= row->postLevel ||
                                        (row->apply != nullptr && level >= row->viewLevel) ||
                                        (asked && level >= action->level));
    if (!allowed) return PostAccess::kRefused;
    if (row == nullptr) return PostAccess::kMissing;
    if (asked && form != nullptr) {
      if (level >= action->level) return PostAccess::kAction;
      return level >= row->viewLevel ? PostAccess::kDenied : PostAccess::kRefused;
    }
    if (row->apply == nullptr) return PostAccess::kShow;
    return level >= row->postLevel ? PostAccess::kApply : PostAccess::kDenied;
  }

 private:
  mutable kel::MutexInterface pagesMutex_;  // guards registry_ (a leaf)
  std::map<std::string, Page> registry_;
};
