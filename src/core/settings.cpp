// The settings object: the store opened, then loaded and applied; edits committed.
#include "core/settings.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cgp/core_values.h"
#include "core/setting_checks.h"
#include "core/settings_conversions.h"
#include "kel/log.h"

namespace {

// Where a page's values come from, in the log line of a refused check.
constexpr std::string_view kFromPage = kFromSettingsPage;

// The entry of key in values, or null.
const cgp::DataSet* EntryOf(const cgp::DataSet& values, const std::string& key) {
  const cgp::data_set* node = values.Get();
  if (node == nullptr || node->type != cgp::DataSet::DICTIONARY) return nullptr;
  const auto found = node->dictionary.find(key);
  return found != node->dictionary.end() ? &found->second : nullptr;
}

// The keys whose entry differs between two dictionaries (absent on one side, or another value).
std::set<std::string> DifferingKeys(const cgp::DataSet& a, const cgp::DataSet& b) {
  std::set<std::string> keys;
  const cgp::data_set* left = a.Get();
  const cgp::data_set* right = b.Get();
  const auto entries = [](const cgp::data_set* node) {
    return node != nullptr && node->type == cgp::DataSet::DICTIONARY ? &node->dictionary : nullptr;
  };
  const auto* l = entries(left);
  const auto* r = entries(right);
  const auto same = [](const cgp::DataSet& x, const cgp::DataSet& y) {
    if (x.Get() == y.Get()) return true;
    return x.Get() != nullptr && y.Get() != nullptr && x->Equals(*y.Get());
  };
  if (l != nullptr) {
    for (const auto& [key, value] : *l) {
      const auto found = r != nullptr ? r->find(key) : l->end();
      if (r == nullptr || found == r->end() || !same(value, found->second)) keys.insert(key);
    }
  }
  if (r != nullptr) {
    for (const auto& [key, value] : *r)
      if (l == nullptr || l->count(key) == 0) keys.insert(key);
  }
  return keys;
}

}  // namespace

// A new value of the settings, made whole from values and an edit.
struct Settings::Made {
  cgp::DataSet custom;
  // The keys the edit changed.
  std::set<std::string> changed;
  // Every check across fields passed; the lines of those that refused.
  bool passed = true;
  std::vector<std::string> lines;
  // The values a row refused (each read as its default instead), for their log lines.
  std::vector<std::pair<std::string, cgp::DataSet>> outOfBounds;
};

Settings::Settings() : SettingsApplier(*this, *this), SettingsFilteredLists(*this, *this) {}

Settings::~Settings() = default;

bool Settings::Open(const std::string& base_directory) {
  {
    std::lock_guard<std::mutex> lock(WriterLock());
    OpenFiles(base_directory);
  }
  return Load();
}

Settings::LoadResult Settings::Load(const LoadOptions& options) {
  // Waits for the lock, or takes it only when it is free.
  const auto take = [&options](std::unique_lock<std::mutex>& lock) {
    if (!options.wait) return lock.try_lock();
    lock.lock();
    return true;
  };
  std::unique_lock<std::mutex> asking(ControllerLock(), std::defer_lock);
  if (ClientMode) {
    // A client of a cluster takes its settings from the controller; the file is not read then.
    // The controller sends its values as it holds them in memory: in plain text. It is asked
    // without the writer lock, which what it sends takes to be installed (TakeControllerValues),
    // as does the rebuild of the lists when it sends its domains; this load then applies them.
    if (!take(asking)) return LoadResult::kBusy;
    {
      std::unique_lock<std::mutex> lock(WriterLock(), std::defer_lock);
      if (!take(lock)) return LoadResult::kBusy;
      if (!Loadable()) return LoadResult::kUnchanged;
    }
    AskController(*this);
  }
  std::unique_lock<std::mutex> lock(WriterLock(), std::defer_lock);
  if (!take(lock)) return LoadResult::kBusy;
  return LoadHeld();
}

Settings::LoadResult Settings::LoadHeld() {
  if (!Loadable()) return LoadResult::kUnchanged;
  if (!ClientMode) {
    if (std::optional<cgp::DataSet> read = ReadChangedFile()) {
      // A file read applies what a commit left to apply as well.
      Write(*read, {.then = Then::kApply});
      return LoadResult::kLoaded;
    }
  }
  // What a commit, or the controller's values taken, left to the next load.
  if (!TakeApplyPending()) return LoadResult::kUnchanged;
  Apply();
  return LoadResult::kLoaded;
}

bool Settings::TakeControllerValues(const cgp::DataSet& values) {
  std::lock_guard<std::mutex> lock(WriterLock());
  std::optional<cgp::DataSet> value = ControllerValue(values);
  if (!value) return false;
  Write(*value, {.then = Then::kApplyLater});
  return true;
}

bool Settings::Write(cgp::DataSet value, const Writing& writing) {
  // Whole as a load makes it: what is left to repair or convert is done before the write.
  GiveUpRefusedTexts(FinishSettingsValue(value));
  if (writing.changed != nullptr) GiveUpRefusedTexts(*writing.changed, value);
  const bool written = !writing.writeFile || WriteFile(value);
  Install(value);
  // A failed write leaves the values in memory unapplied.
  if (!written) return false;
  if (writing.then == Then::kApplyLater) SetApplyPending();
  if (writing.then == Then::kApply) {
    TakeApplyPending();
    Apply();
  }
  return true;
}

Settings::Made Settings::MakeWhole(const cgp::DataSet& from, const SettingsEdit& edit) const {
  Made made;
  const cgp::data_set* values = from.Get();
  made.custom = cgp::DataSet(cgp::DataSet::DICTIONARY);
  if (values != nullptr && values->type == cgp::DataSet::DICTIONARY) {
    // The entries are shared: a change replaces an entry, never a node in place.
    made.custom->dictionary = values->dictionary;
    made.custom.SetDefaults(values->defaults);
  }
  // Only what the edit changed: a field a page posts as it showed it leaves the value that
  // another save or the file brought meanwhile.
  made.changed = edit.ChangedKeys();
  for (const std::string& key : made.changed) {
    if (const cgp::DataSet* value = EntryOf(edit.custom_, key))
      made.custom->dictionary[key] = *value;
    else
      made.custom->dictionary.erase(key);
  }
  for (const SettingsEdit::Change& change : edit.changes_) {
    const cgp::DataSet value = change.text ? cgp::DataSet(*change.text) : change.value;
    if (!SettingRowAccepts(change.key, value)) made.outOfBounds.emplace_back(change.key, value);
  }
  made.passed =
      KeepCheckedFieldsOf(made.custom, CheckedFieldValuesOf(from), kFromPage, made.lines, nullptr);
  return made;
}

bool Settings::Commit(const SettingsEdit& edit, CommitMode mode) {
  return CommitEdit(edit, mode, false);
}

bool Settings::Save() { return CommitEdit(Edit(), CommitMode::kReload, true); }

bool Settings::CommitEdit(const SettingsEdit& edit, CommitMode mode, bool save) {
  // Made and checked over the values as published, without the lock: the checks (a certificate
  // read with its key) are the slow part, and nothing waits for them.
  const std::shared_ptr<const SettingsValues> base = Values();
  Made made = MakeWhole(base->custom, edit);
  if (commitHook_) commitHook_();

  bool written = true;
  {
    std::lock_guard<std::mutex> lock(WriterLock());
    bool remade = Values() != base;
    if (mode != CommitMode::kStore && Loadable() && !ClientMode && FileChangedSinceRead()) {
      // Changed by other means since it was read: what it holds now is read first, and the
      // edit's changes go over it.
      if (save) {
        kel::logline("Settings") << "The settings file changed since it was last read; it is "
                                    "read again before it is saved";
      }
      // The read puts a new value in place; this handle keeps the one before.
      const cgp::DataSet kept = LiveValues();
      if (std::optional<cgp::DataSet> read = ReadChangedFile()) {
        Write(*read, {.then = Then::kApplyLater});
        remade = true;
        std::string both;
        for (const std::string& key : DifferingKeys(kept, LiveValues()))
          if (made.changed.count(key) != 0) both += (both.empty() ? "" : ", ") + key;
        if (!save) {
          kel::logline line("Settings");
          line << "The settings file changed since it was last read; a page's values are saved "
                  "over what it holds now";
          if (!both.empty())
            line << ". Changed in the file and by the page, the page's kept: " << both;
        }
      }
    }
    // A file that does not parse is being mended by hand: a page's values wait until it is.
    if (mode != CommitMode::kStore && RefusesSave()) return false;
    // Values installed since (another commit, a load): the edit goes over them instead.
    if (remade) made = MakeWhole(LiveValues(), edit);
    for (const std::string& text : made.lines) kel::logline("Settings") << text;
    std::set<std::string> refused;
    for (const auto& [key, value] : made.outOfBounds) {
      LogRefusedValue(key, value);
      refused.insert(key);
    }
    // Changed to a value in bounds: a refusal of the key that comes back is logged again.
    for (const std::string& key : made.changed)
      if (refused.count(key) == 0) ForgetLoggedRefusal(key);
    const Then then = mode == CommitMode::kApply    ? Then::kApply
                      : mode == CommitMode::kReload ? Then::kApplyLater
                                                    : Then::kNothing;
    written =
        Write(made.custom,
              {.changed = &made.changed, .writeFile = mode != CommitMode::kStore, .then = then});
  }
  if (written && mode == CommitMode::kApply && appliedFollowUp_) appliedFollowUp_();
  return written && made.passed;
}

void Settings::RebuildFilteredLists() {
  std::lock_guard<std::mutex> lock(WriterLock());
  RebuildLists();
}

bool Settings::TryRebuildFilteredLists() {
  std::unique_lock<std::mutex> lock(WriterLock(), std::try_to_lock);
  if (!lock.owns_lock()) return false;
  RebuildLists();
  return true;
}

void Settings::WaitForWriter() { std::lock_guard<std::mutex> lock(WriterLock()); }

bool Settings::WaitForWriter(std::chrono::milliseconds most) {
  // Looks again every millisecond: the lock is a plain mutex, and a caller that bounds its wait
  // (a check that the writer is free while something else runs) does not wait long.
  const auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    if (std::unique_lock<std::mutex> lock(WriterLock(), std::try_to_lock); lock.owns_lock())
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
