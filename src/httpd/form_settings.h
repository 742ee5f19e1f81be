// Settings stored from posted fields (a part of the page context, page_context.h): a field as
// text, as an element of a choice list of the strings file, as a ticked box, or as a list. Used by
// the pages' generic field step (webadmin/page_fields.h) and the few fields a page stores itself.
// The callers hold SettingsMutex (the POST path takes it); nothing here throws for bad input.
#pragma once
#include <cstddef>
#include <string>

#include "httpd/http_variables.h"

class TarnquillHttpd;

class FormSettings {
 public:
  // server outlives this object.
  explicit FormSettings(TarnquillHttpd& server) : server_(server) {}

  // The setting = the field of the same name (its first value; "" when absent).
  void SetSettingFromField(const std::string& name, const kel::HTTP::Variables& variables) const;
  // The setting = the element of the strings' choice list at the index posted in the field.
  // An index outside the list (or a list that does not exist) changes nothing: false.
  bool SetSettingFromChoice(const std::string& name, const std::string& list,
                            const kel::HTTP::Variables& variables) const;
  // The length of the strings' choice list (0 for none): a page checks a posted index with it.
  std::size_t ChoiceCount(const std::string& list) const;
  // The element at index of a choice list; false when there is none.
  bool Choice(const std::string& list, std::size_t index, std::string& value) const;
  // "YES" when the field reads as a non-zero number, else "NO" (an unticked box is not posted).
  void SetSettingFromCheckbox(const std::string& name, const kel::HTTP::Variables& variables) const;
  // Every value of the field, lower-cased, without empty ones, sorted, once each, as an array.
  void SetListSettingFromField(const std::string& name,
                               const kel::HTTP::Variables& variables) const;

 private:
  TarnquillHttpd& server_;
};
