// Settings set from posted fields into a page's settings edit (a part of the page context,
// page_context.h): a field as text, as an element of a choice list of the strings file, as a
// ticked box, or as a list. Used by the pages' generic field step (webadmin/page_fields.h) and
// the few fields a page sets itself; the page commits the edit (core/settings.h). Reads the
// choice lists of the template cache, under its lock; nothing here throws for bad input.
#pragma once
#include <cstddef>
#include <string>

#include "httpd/http_variables.h"

class SettingsEdit;
class TemplateCache;

class FormSettings {
 public:
  // cache outlives this object.
  explicit FormSettings(TemplateCache& cache) : cache_(cache) {}

  // The setting = the field of the same name (its first value; "" when absent).
  void SetSettingFromField(SettingsEdit& edit, const std::string& name,
                           const kel::HTTP::Variables& variables) const;
  // The setting = the element of the strings' choice list at the index posted in the field.
  // An index outside the list (or a list that does not exist) changes nothing: false.
  bool SetSettingFromChoice(SettingsEdit& edit, const std::string& name, const std::string& list,
                            const kel::HTTP::Variables& variables) const;
  // The length of the strings' choice list (0 for none): a page checks a posted index with it.
  std::size_t ChoiceCount(const std::string& list) const;
  // The element at index of a choice list; false when there is none.
  bool Choice(const std::string& list, std::size_t index, std::string& value) const;
  // "YES" when the field reads as a non-zero number, else "NO" (an unticked box is not posted).
  void SetSettingFromCheckbox(SettingsEdit& edit, const std::string& name,
                              const kel::HTTP::Variables& variables) const;
  // Every value of the field, lower-cased, without empty ones, sorted, once each, as an array.
  void SetListSettingFromField(SettingsEdit& edit, const std::string& name,
                               const kel::HTTP::Variables& variables) const;

 private:
  TemplateCache& cache_;
};
