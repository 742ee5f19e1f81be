// The template folder's caches: the parsed templates, the static files, the global dictionary
// with the language strings, and the built-in pages.
#include "httpd/template_cache.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "bigint/md5.h"
#include "httpd/web_sessions.h"
#include "httpd/wssp.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

namespace fs = std::filesystem;

// Written first by every built-in page through BuiltInHead, so all of them declare the same
// document type.
constexpr char kDocumentType[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">\r\n";

// Where the templates-missing page sends the administrator.
constexpr char kDownloadPage[] = "https://www.dorvalune.example/tarnquill/download";
constexpr char kContactAddress[] = "mailto:support@dorvalune.example";

// Head of a built-in page up to its body. The session is in the path, so no page may hand
// it on in a Referer.
std::ostream& BuiltInHead(std::ostream& out, const char* title) {
  // Returns out so the caller can chain the body onto the head.
  return out << kDocumentType << "<html><head><title>" << title
             << "</title><meta http-equiv=\"Content-Type\" content=\"text/html; "
                "charset=ISO-8859-1\"><meta name=\"referrer\" content=\"same-origin\"></head>";
}

std::int64_t ModificationTime(const std::string& path) {
  // A failed stat gives 0, which ServeFile then keeps as the file's time; the braces zero the
  // struct so no field is read uninitialised.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_mtime) : 0;
}

std::string Md5Hex(const std::string& content) {
  // Hashes the whole content at once; ServeFile uses the hex digest as the ETag, so equal content
  // gives an equal tag whatever the file's time.
  MD5 digest;
  digest.UpdateString(content);
  return MD5ToHex(digest.Finalize());
}

void FreeTemplate(WSSPNode* node) {
  // Takes null so a map slot just made by operator[] can be freed; Free releases what the node
  // holds, delete the node itself.
  if (node == nullptr) return;
  WSSPPage::Free(node);
  delete node;
}

}  // namespace

TemplateCache::TemplateCache(std::string folder)
    : folder_(std::move(folder)), globals_(cgp::DataSet::DICTIONARY) {
  // Find becomes the resolver for includes, so an included template is taken from templates_ under
  // cacheMutex_.
  WSSPPage::SetIncludeHandler(this, &TemplateCache::Find);
}

TemplateCache::~TemplateCache() {
  // The handler is withdrawn before Clear frees the nodes that Find would hand out.
  WSSPPage::SetIncludeHandler(nullptr);
  Clear();
}

void TemplateCache::Clear() {
  // templates_ holds raw pointers, so each node is freed before the map is emptied; files_ holds
  // shared pointers, so a response still writing a file keeps its copy.
  kel::MutexLock lock(cacheMutex_);
  for (auto& [name, node] : templates_) FreeTemplate(node);
  templates_.clear();
  files_.clear();
}

void TemplateCache::Reload(cgp::DataSet values, const IsPage& isPage, const AddFile& addFile) {
  // Held across the whole reload so no render sees the templates half replaced; Load takes the
  // same mutex again, re-entered as during a render's includes.
  kel::MutexLock lock(cacheMutex_);
  files_.clear();
  // The caller's values get the strings file merged in before they become the globals, so a page
  // sees both in one dictionary.
  values->Merge(cgp::DataSet::FromFile(folder_ + "tarnquill.strings"));
  globals_ = values;
  for (auto& [name, node] : templates_) FreeTemplate(node);
  templates_.clear();
  // The empty sub-folder makes Load scan the template folder itself.
  Load("", isPage, addFile);
}

void TemplateCache::Load(const std::string& subFolder, const IsPage& isPage,
                         const AddFile& addFile) {
  kel::MutexLock lock(cacheMutex_);
  const std::string folder = folder_ + subFolder;
  std::error_code error;
  // An unreadable folder or a failed step ends the loop quietly, keeping what was loaded until
  // then.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    const std::string path = folder + name;
    if (kel::EndsWith(name, ".page")) {
      // A page is keyed without ".page": "status.page" gives "status" (five characters cut);
      // isPage is asked about the name with subFolder in front, while the key has none.
      const std::string base = name.substr(0, name.size() - 5);
      if (!isPage(subFolder + base)) continue;  // not a page of this server
      if (WSSPNode* page = WSSPPage::Load(path)) {
        // An entry of the same name is freed only once the new parse has succeeded; a failed parse
        // leaves the old one in place.
        FreeTemplate(templates_[base]);
        templates_[base] = page;
      }
    } else if (kel::EndsWith(name, ".incl")) {
      // Include files keep their full name, ".incl" included, as their key.
      if (WSSPNode* page = WSSPPage::Load(path)) {
        FreeTemplate(templates_[name]);
        templates_[name] = page;
      }
    } else {
      std::error_code ignored;
      // Any other regular file is reported to addFile by its path relative to the template folder;
      // directories are not descended into.
      if (it->is_regular_file(ignored)) addFile(subFolder + name);
    }
  }
}

WSSPNode* TemplateCache::Find(const std::string& name) {
  // The pointer stays owned by the cache and is freed by the next Reload, Clear or Load of the
  // same name.
  kel::MutexLock lock(cacheMutex_);
  auto found = templates_.find(name);
  return found == templates_.end() ? nullptr : found->second;
}

void TemplateCache::Render(const std::string& name, std::ostream& out,
                           const std::function<cgp::DataSet()>& make) {
  // The lock stays held through the render, so a Reload waits until the page is written and frees
  // no node in use.
  kel::MutexLock lock(cacheMutex_);
  auto found = templates_.find(name);
  // make() runs only when a template will really be rendered, so no variables are built for the
  // missing page.
  if (found == templates_.end() || found->second == nullptr) {
    out << WriteTemplatesMissingPage();
    return;
  }
  WSSPPage::Render(found->second, out, make());
}

void TemplateCache::ServeFile(const std::string& name, kel::HTTP::Response& response) {
  // Names come from registered pages, but a name that could climb out of the folder is refused
  // all the same.
  if (name.find("..") != std::string::npos || name.find('\\') != std::string::npos) {
    response << WriteFileNotFoundPage();
    return;
  }
  // The shared pointer is copied under the lock and the content written after it is released, so a
  // Clear meanwhile does not free what is being sent.
  std::shared_ptr<const CachedFile> file;
  {
    kel::MutexLock lock(cacheMutex_);
    auto found = files_.find(name);
    if (found != files_.end()) {
      file = found->second;
    } else {
      const std::string filePath = folder_ + name;
      std::error_code error;
      // file_size runs only for a regular file; a size that cannot be read sets error and fails
      // through !error. The limit is 8 << 20 = 8388608 bytes.
      const bool usable = fs::is_regular_file(filePath, error) &&
                          fs::file_size(filePath, error) <= kMaxStaticFileBytes && !error;
      std::ifstream in(filePath, std::ios::binary);
      if (!usable || !in) {
        response << WriteFileNotFoundPage();
        return;
      }
      auto cached = std::make_shared<CachedFile>();
      // Read whole once; later requests never reread the disk, so a changed file shows only after
      // Reload or Clear empties files_.
      cached->content.assign(std::istreambuf_iterator<char>(in), {});
      cached->time = ModificationTime(filePath);
      cached->etag = Md5Hex(cached->content);
      file = cached;
      files_[name] = file;
    }
  }
  // The time and tag headers go before the body, and the content is written raw, binary bytes
  // included.
  response << kel::HTTPd::LastModified(file->time) << kel::HTTPd::Etag(file->etag);
  response.write(file->content.data(), static_cast<std::streamsize>(file->content.size()));
}

void TemplateCache::MergeGlobals(cgp::DataSet& into) {
  // Under the lock, since a Reload may be replacing globals_ at the same moment.
  kel::MutexLock lock(cacheMutex_);
  into->Merge(globals_);
}

// Any missing or mistyped step returns the key itself: Text("Save", "Buttons") gives "Save" when
// that section is absent or its entry is not a string.
std::string TemplateCache::Text(const std::string& key, const std::string& section) {
  kel::MutexLock lock(cacheMutex_);
  const auto found = globals_->dictionary.find(section);
  if (found == globals_->dictionary.end() || found->second.IsNull() ||
      found->second->type != cgp::DataSet::DICTIONARY)
    return key;
  const auto text = found->second->dictionary.find(key);
  if (text == found->second->dictionary.end() || text->second.IsNull() ||
      text->second->type != cgp::DataSet::STRING)
    return key;
  return text->second->text;
}

// A missing list and an empty one both give 0.
std::size_t TemplateCache::ChoiceCount(const std::string& list) {
  kel::MutexLock lock(cacheMutex_);
  const auto found = globals_->dictionary.find(list);
  if (found == globals_->dictionary.end() || found->second.IsNull() ||
      found->second->type != cgp::DataSet::ARRAY)
    return 0;
  return found->second->array.size();
}

// choices is a raw pointer used only inside the lock; the element's text is taken without checking
// its type.
bool TemplateCache::Choice(const std::string& list, std::size_t index, std::string& value) {
  kel::MutexLock lock(cacheMutex_);
  const auto found = globals_->dictionary.find(list);
  const cgp::data_set* choices =
      found == globals_->dictionary.end() ? nullptr : found->second.Get();
  if (choices == nullptr || choices->type != cgp::DataSet::ARRAY ||
      index >= choices->array.size() || choices->array[index].IsNull())
    return false;
  value = choices->array[index]->text;
  return true;
}

bool TemplateCache::ShownChoice(const std::string& list, const std::string& value,
                                std::string& element) {
  kel::MutexLock lock(cacheMutex_);
  const auto found = globals_->dictionary.find(list);
  if (found == globals_->dictionary.end() || found->second.IsNull() ||
      found->second->type != cgp::DataSet::ARRAY || found->second->array.empty())
    return false;
  // The menus' own choice of the selected element.
  const int index = WSSPPage::IndexInArray(value, found->second);
  const cgp::DataSet& chosen = found->second->array[static_cast<std::size_t>(index)];
  // A null element still counts as shown: element becomes empty and the result is true.
  element = chosen.IsNull() ? std::string() : chosen->text;
  return true;
}

// Opens only the body and the framed div; every page closes both with "</div></body></html>".
std::ostream& TemplateCache::WSSPBODYBEG::operator()(std::ostream& out) const {
  return out << "<body bgcolor=\"#fcfcfc\" alink=red link=red vlink=red style=\"margin:12pt\">"
                "<div style=\"font-size:12pt; color:"
             << textColour_ << "; border:8px solid " << borderColour_
             << "; width:250px; padding:15px; "
                "font-family:Gill Sans,Verdana,Arial,helvetica,sans-serif;\">";
}

// Dark red text in a bright red frame, the error colours the templates-missing page uses too.
std::ostream& TemplateCache::WriteFileNotFoundPage::operator()(std::ostream& out) const {
  BuiltInHead(out, "Internal Error");
  return out << WSSPBODYBEG("#800000", "#FF0000") << "Internal Error: File Not Found."
             << "</div></body></html>";
}

std::ostream& TemplateCache::WriteTemplatesUncachedPage::operator()(std::ostream& out) const {
  BuiltInHead(out, "Templates uncached");
  // The script closes the window when another page opened it, so a reload started from a pop-up
  // ends there.
  return out << "<script type=\"text/javascript\">if (window.opener) window.close();</script>"
             << WSSPBODYBEG("#000080", "#000080") << "Templates uncached."
             << "</div></body></html>";
}

std::ostream& TemplateCache::WriteFlushForm::operator()(std::ostream& out) const {
  // The id and the token are made of letters, digits, ".", "-" and "_" (IsSessionId,
  // MakeFormToken): nothing in them needs escaping.
  BuiltInHead(out, "Templates");
  // The session id goes into the action path and the form token into a hidden field, so the post
  // carries both.
  return out << WSSPBODYBEG("#000080", "#000080") << "<form method=\"post\" action=\"/Session/"
             << session_.id << "/flush\"><input type=\"hidden\" name=\"formtoken\" value=\""
             << session_.formToken
             << "\"><input type=\"submit\" value=\"Reload the templates\"></form>"
             << "</div></body></html>";
}

std::ostream& TemplateCache::WriteTemplatesMissingPage::operator()(std::ostream& out) const {
  BuiltInHead(out, "Error");
  // Written directly rather than from a template, as it is what Render shows when the templates
  // themselves are absent.
  return out << WSSPBODYBEG("#800000", "#FF0000")
             << "Tarnquill WebAdmin pages templates can't be found.<br><br>Please reinstall "
                "Tarnquill from <a href=\""
             << kDownloadPage << "\" target=_blank>the original package</a> or <a href=\""
             << kContactAddress << "\">contact Dorvalune</a></div></body></html>";
}
