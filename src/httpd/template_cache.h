// The template folder of the administration ("http/" beside the program) as the pages use it:
// the parsed page templates and include files, the static files served as they are (read once,
// with their time and tag), the global dictionary of the templates (the values the server gives
// and the language strings file "tarnquill.strings"), and the built-in pages shown when the
// folder cannot serve (a file or the templates missing, the reload done). One object, owned by
// the administration server, which renders through it.
//
// Failures: a file or template that cannot be read is left out of the cache; its page answers
// with a built-in page. Nothing here throws for a missing or unreadable file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>

#include "cgp/dataset.h"
#include "httpd/httpd.h"
#include "kel/mutex.h"

class WSSPNode;
struct WebSession;

class TemplateCache {
 public:
  // folder ends in "/". Registers itself as the include handler of the templates, and takes
  // that back when it goes.
  explicit TemplateCache(std::string folder);
  ~TemplateCache();
  // Frees the parsed templates and empties both caches (the destructor does too). The server
  // calls it once its workers have ended.
  void Clear();

  // The template folder.
  const std::string& Folder() const { return folder_; }

  // Empties both caches, makes the global dictionary of values with the strings file merged
  // into it, and loads the templates of the folder again (Load("")).
  using IsPage = std::function<bool(const std::string& name)>;
  using AddFile = std::function<void(const std::string& name)>;
  void Reload(cgp::DataSet values, const IsPage& isPage, const AddFile& addFile);
  // Parses the ".page" files whose names isPage takes and every ".incl" file of the sub-folder,
  // and hands every other file's name to addFile (a page served as it is).
  void Load(const std::string& subFolder, const IsPage& isPage, const AddFile& addFile);
  // The parsed page or include file of that name, or null (the include handler).
  WSSPNode* Find(const std::string& name);
  // Renders the template of that name with the variables that make() returns (called only when
  // there is one), or writes the templates-missing page. The variables are the caller's own:
  // nothing that another thread changes (the settings are copied first), so no settings lock.
  void Render(const std::string& name, std::ostream& out,
              const std::function<cgp::DataSet()>& make);
  // A static file of the folder (name relative to it) with its time and tag, read and kept on
  // first use; the file-not-found page for a name that climbs out of the folder, or a file that
  // is missing, unreadable or larger than kMaxStaticFileBytes.
  void ServeFile(const std::string& name, kel::HTTP::Response& response);
  // The folder holds style sheets, scripts and small images; anything bigger is not something
  // the pages serve.
  static constexpr std::uintmax_t kMaxStaticFileBytes = 8u << 20;

  // The global dictionary merged into a request's page variables.
  void MergeGlobals(cgp::DataSet& into);
  // The text of key in the section of the strings file, or key itself.
  std::string Text(const std::string& key, const std::string& section);
  // The number of elements of the strings' choice list (0 for a list that does not exist), and
  // the element at index (false, value untouched, when the list or the element does not exist).
  std::size_t ChoiceCount(const std::string& list);
  bool Choice(const std::string& list, std::size_t index, std::string& value);
  // The element that a menu of the list drawn from value shows selected (the one that matches
  // it, else the first); false for a list that does not exist or is empty.
  bool ShownChoice(const std::string& list, const std::string& value, std::string& element);

  // ---- Built-in pages ----------------------------------------------------------------------
  // The frame of the built-in pages: a framed box in the given text and border colours.
  class WSSPBODYBEG : public kel::ostream_func {
   public:
    WSSPBODYBEG(std::string textColour, std::string borderColour)
        : textColour_(std::move(textColour)), borderColour_(std::move(borderColour)) {}
    std::ostream& operator()(std::ostream& out) const override;

   private:
    std::string textColour_, borderColour_;
  };
  class WriteFileNotFoundPage : public kel::ostream_func {
   public:
    std::ostream& operator()(std::ostream& out) const override;
  };
  class WriteTemplatesUncachedPage : public kel::ostream_func {
   public:
    std::ostream& operator()(std::ostream& out) const override;
  };
  // A server administrator's GET of "/flush": the page whose button posts it (the reload
  // changes what every page shows, so a link or an image of another site must not do it).
  class WriteFlushForm : public kel::ostream_func {
   public:
    explicit WriteFlushForm(const WebSession& session) : session_(session) {}
    std::ostream& operator()(std::ostream& out) const override;

   private:
    const WebSession& session_;
  };
  class WriteTemplatesMissingPage : public kel::ostream_func {
   public:
    std::ostream& operator()(std::ostream& out) const override;
  };

 private:
  struct CachedFile {
    std::string content;
    std::int64_t time = 0;  // modification time, seconds since 1970
    std::string etag;       // MD5 of content, lower-case hexadecimal
  };

  const std::string folder_;
  // Lock order: the settings' writer lock, then cacheMutex_, then the registry's lock (addFile,
  // isPage) and the data-value lock; the sessions' lock is never taken under it. It guards
  // globals_, templates_ and files_, and is held across a render (whose includes take it again).
  mutable kel::MutexInterface cacheMutex_;
  cgp::DataSet globals_;
  std::unordered_map<std::string, WSSPNode*> templates_;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files_;
};
