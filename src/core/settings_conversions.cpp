// Repairs and conversions of keys of older versions, made on a new value of the settings.
#include "core/settings_conversions.h"

#include <cstddef>
#include <set>
#include <string>

#include "cgp/serverfiles.h"
#include "core/settings_values.h"
#include "kel/log.h"
#include "kel/strings.h"

namespace {

// The subject prefix is put into the Subject line of a message in place; longer ones are cut.
constexpr std::size_t kMaxSubjectPrefix = 16;

// The text that stands for "use the default".
constexpr const char* kUseDefault = "-1";

// Changes made to one value: each replaces or removes an entry, and names its key.
class ValueChanges {
 public:
  explicit ValueChanges(cgp::DataSet& value) : value_(value) {}

  SettingValuesReader Read() const { return SettingValuesReader(value_); }

  // Stores a text: "-1" or the default's exact text removes the entry, a text its row refuses
  // leaves the default; otherwise a new entry. Unchanged texts change nothing.
  void SetText(const std::string& key, const std::string& text) {
    const cgp::DataSet* now = Read().Find(key);
    const cgp::DataSet* fallback = Read().FindDefault(key);
    if (text == kUseDefault || (fallback != nullptr && (*fallback)->text == text) ||
        !SettingRowAccepts(key, cgp::DataSet(text))) {
      Remove(key);
      return;
    }
    if (now != nullptr && (*now)->type == cgp::DataSet::STRING && (*now)->text == text && Has(key))
      return;
    value_->dictionary[key] = cgp::DataSet(text);
    changed_.insert(key);
  }
  // An array or a dictionary is always stored.
  void SetValue(const std::string& key, const cgp::DataSet& value) {
    value_->dictionary[key] = value;
    changed_.insert(key);
  }
  void Remove(const std::string& key) {
    if (value_->dictionary.erase(key) != 0) changed_.insert(key);
  }
  bool Has(const std::string& key) const { return value_->dictionary.count(key) != 0; }
  // The entry of key as it stands, or null.
  const cgp::DataSet* Entry(const std::string& key) const {
    const auto found = value_->dictionary.find(key);
    return found != value_->dictionary.end() ? &found->second : nullptr;
  }

  std::set<std::string> Changed() && { return std::move(changed_); }

 private:
  cgp::DataSet& value_;
  std::set<std::string> changed_;
};

const char* LearnChoiceText(bool condition, const char* yes, const char* no) {
  return condition ? yes : no;
}

void RepairPrefixes(ValueChanges& changes) {
  std::string learn_prefix = changes.Read().GetStringUnlocked("learn_prefix");
  kel::ToLower(learn_prefix);
  changes.SetText("learn_prefix", learn_prefix);

  const std::string subject_prefix = changes.Read().GetStringUnlocked("subjectprefix");
  if (subject_prefix.size() > kMaxSubjectPrefix) {
    const std::string cut = subject_prefix.substr(0, kMaxSubjectPrefix);
    changes.SetText("subjectprefix", cut);
    kel::logline("Settings") << "WARNING, SubjectPrefix Setting is longer than 16 characters, it "
                                "will be trucated to '"
                             << kel::PeerTextForLog(cut) << "'";
  }
}

void ConvertOldFilterKeys(ValueChanges& changes) {
  // "filter_ignore" listed the local domains that were not scanned; the list now names the
  // scanned ones. It has no default, so any custom value is one an older version wrote.
  if (changes.Read().IsDefault("filter_ignore")) return;
  if (changes.Read().GetBoolUnlocked("filter_scanalllocaldomains")) {
    std::set<std::string> local;
    cgp::GetLocalDomains(local);
    // At start-up the server's domains are read only at the mail server's first request.
    if (local.empty()) {
      cgp::LoadDomains();
      cgp::GetLocalDomains(local);
    }
    // Without the server's domains the new list would scan nothing: the old keys stay until a
    // later load can convert them.
    if (local.empty()) return;
    changes.SetText("filter_scanalllocaldomains", "NO");
    std::set<std::string> ignored;
    changes.Read().GetStringSetUnlocked("filter_ignore", ignored);
    cgp::DataSet scan(cgp::DataSet::ARRAY);
    for (const std::string& domain : local) {
      if (ignored.count(domain) == 0) scan->array.emplace_back(domain);
    }
    if (!changes.Read().IsDefault("filter_scan")) {
      std::set<std::string> entries;
      changes.Read().GetStringSetUnlocked("filter_scan", entries);
      for (const std::string& entry : entries) {
        if (entry.find('@') != std::string::npos) scan->array.emplace_back(entry);
      }
    }
    changes.SetValue("filter_scan", scan);
  }
  changes.Remove("filter_ignore");
}

void ConvertOldLearnKeys(ValueChanges& changes) {
  // Keys of older versions, without defaults; each stands for its old default while unset.
  const auto old = [&changes](const char* key, bool unset) {
    return changes.Read().IsDefault(key) ? unset : changes.Read().GetBoolUnlocked(key);
  };
  const SettingValuesReader read = changes.Read();
  if (read.IsDefault("learn_usefiltersettings") && read.IsDefault("learn_refusedcanwhitelist") &&
      read.IsDefault("allowusertrain") && read.IsDefault("m_addtoglobalwhitelist"))
    return;
  const bool train = old("allowusertrain", true);
  const bool global = old("m_addtoglobalwhitelist", false);
  const bool refused = old("learn_refusedcanwhitelist", false);
  const bool usefilter = old("learn_usefiltersettings", true);
  if (usefilter) {
    changes.SetText("learn_db", LearnChoiceText(train, "all", "nobody"));
    changes.SetText("learn_gl", LearnChoiceText(global, "all", "nobody"));
    changes.SetText("learn_pl", "all");
    changes.SetText("learn_fw", LearnChoiceText(train, "all", "nobody"));
  } else {
    changes.SetText("learn_db", LearnChoiceText(train, "selected", "nobody"));
    changes.SetText("learn_gl", global ? LearnChoiceText(refused, "all", "selected") : "nobody");
    changes.SetText("learn_pl", LearnChoiceText(refused, "all", "selected"));
    changes.SetText("learn_fw", LearnChoiceText(train, "selected", "nobody"));
  }
  for (const char* key : {"learn_usefiltersettings", "learn_refusedcanwhitelist", "allowusertrain",
                          "m_addtoglobalwhitelist"})
    changes.Remove(key);
}

void ConvertOldScanKeys(ValueChanges& changes) {
  for (const char* key : {"scaninternal", "scanfromlocalscanned"}) {
    const cgp::DataSet* entry = changes.Entry(key);
    if (entry == nullptr) continue;
    const std::string text = entry->Get() != nullptr ? (*entry)->text : std::string();
    changes.SetText("scanfromlocal", text);
    changes.Remove(key);
  }
}

// "DVLN" names the downloaded rules; an administrator's rule never carries it. The rule is
// renamed in a new array, so that the next save writes the name.
void RenameOwnRules(ValueChanges& changes) {
  const cgp::DataSet* rules = changes.Entry("userregex");
  if (rules == nullptr || rules->Get() == nullptr || (*rules)->type != cgp::DataSet::ARRAY) return;
  const auto carries = [](const cgp::DataSet& element) {
    const cgp::data_set* node = element.Get();
    if (node == nullptr || node->type != cgp::DataSet::DICTIONARY) return false;
    const auto name = node->dictionary.find("name");
    return name != node->dictionary.end() && name->second.Get() != nullptr &&
           name->second->text.compare(0, 4, "DVLN") == 0;
  };
  bool any = false;
  for (const cgp::DataSet& element : (*rules)->array) any = any || carries(element);
  if (!any) return;
  cgp::DataSet renamed = DeepCopy(*rules);
  for (cgp::DataSet& element : renamed->array) {
    if (!carries(element)) continue;
    cgp::DataSet& name = element->dictionary["name"];
    name = cgp::DataSet("X" + name->text);
  }
  changes.SetValue("userregex", renamed);
}

}  // namespace

std::set<std::string> FinishSettingsValue(cgp::DataSet& value) {
  cgp::data_set* node = value.Get();
  if (node == nullptr || node->type != cgp::DataSet::DICTIONARY || node->defaults.Get() == nullptr)
    return {};
  ValueChanges changes(value);
  RepairPrefixes(changes);
  ConvertOldFilterKeys(changes);
  ConvertOldLearnKeys(changes);
  RenameOwnRules(changes);
  for (const char* key : {"username", "password", "imapaccount", "imappassword"})
    changes.Remove(key);
  ConvertOldScanKeys(changes);
  return std::move(changes).Changed();
}
