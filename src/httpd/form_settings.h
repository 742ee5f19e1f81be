// Settings set from posted fields into a page's settings edit (a part of the page context,
// page_context.h): a field as text, as an element of a choice list of the strings file, as a
// ticked box, or as a list. Used by the pages' generic field step (webadmin/page_fields.h) and
// the few fields a page sets itself; the page commits the edit (core/settings.h). Reads the
// choice lists of the template cache, under its lock; nothing here throws for bad input.
//
// A field changes its setting only when it is posted otherwise than the form showed it
// (core/settings_edit.h): each page is drawn from one version of the published settings, which
// is kept here under a name of its own that the form carries (kVersionField), so that its post
// is compared with what it showed, whatever changed meanwhile. Versions are kept while a form
// may still be posted, bounded in number and age; the lock is a leaf.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "httpd/http_variables.h"
#include "kel/clock.h"

class SettingsEdit;
class TemplateCache;
struct SettingsValues;

// The versions of the settings kept for the forms drawn from them, the last drawn ones kept...
inline constexpr std::size_t kMaxShownVersions = 64;
// ... and for this long after a form was last drawn from one (a page left open overnight).
inline constexpr std::chrono::hours kShownVersionLife{36};

class FormSettings {
 public:
  // The hidden field of a settings form that names the version it was drawn from, and the page
  // variable that gives it to the template.
  static constexpr char kVersionField[] = "settingsversion";

  // cache outlives this object.
  explicit FormSettings(TemplateCache& cache);

  // ---- Versions --------------------------------------------------------------------------------
  // The name of values, which a page is being drawn from: kept from now on (the name is the same
  // while the values are). Names differ between runs of the program.
  std::string KeepShown(std::shared_ptr<const SettingsValues> values) const;
  // What a post's form was drawn from, by the version it names: kNone when it names none or an
  // empty one (a post not made from a page, compared with the values now), kGone when that
  // version is no longer kept (the program restarted, or it is older than the bounds above): the
  // post must not be taken, since what it showed is unknown.
  enum class Shown { kNone, kFound, kGone };
  Shown ShownValues(const kel::HTTP::Variables& variables,
                    std::shared_ptr<const SettingsValues>& values) const;
  // The clock of the versions' age; tests give their own.
  void SetClock(std::function<kel::SteadyClock::time_point()> clock) { clock_ = std::move(clock); }

  // The setting = the field of the same name (its first value; "" when absent).
  void SetSettingFromField(SettingsEdit& edit, const std::string& name,
                           const kel::HTTP::Variables& variables) const;
  // The setting = the element of the strings' choice list at the index posted in the field.
  // An index outside the list (or a list that does not exist) changes nothing: false.
  bool SetSettingFromChoice(SettingsEdit& edit, const std::string& name, const std::string& list,
                            const kel::HTTP::Variables& variables) const;
  // The element of the choice list that a select drawn from value shows selected: the one whose
  // text (or number) is value's, else the first. False when the list is empty or missing.
  bool ShownChoice(const std::string& list, const std::string& value, std::string& element) const;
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
  // The versions kept, by name, with when a form was last drawn from each; under the leaf lock.
  struct Kept {
    std::shared_ptr<const SettingsValues> values;
    kel::SteadyClock::time_point drawn;
  };
  mutable std::mutex versionsMutex_;
  mutable std::map<std::string, Kept> versions_;
  mutable std::uint64_t nextVersion_ = 0;
  // A random part of every name, so that a form of an earlier run names no version of this one.
  std::string run_;
  std::function<kel::SteadyClock::time_point()> clock_;
};
