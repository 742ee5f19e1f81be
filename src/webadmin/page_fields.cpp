// The settings pages' shared steps: storing a form, collecting warnings, restarting the server.
#include "webadmin/page_fields.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/settings.h"
#include "kel/clock.h"
#include "kel/log.h"

namespace {

// Between two looks at the listener while a restart is awaited.
constexpr auto kRestartPoll = std::chrono::milliseconds(5);

}  // namespace

SettingsReleased::SettingsReleased(bool held) {
  if (!held) return;
  try {
    SettingsMutex().Unlock();
    released_ = true;
  } catch (const std::system_error&) {
    // Not held by this thread after all: nothing to give up.
  }
}

SettingsReleased::~SettingsReleased() {
  if (!released_) return;
  try {
    SettingsMutex().Lock();
  } catch (const std::system_error& error) {
    kel::logline("Httpd") << "Settings lock not taken again: " << error.what();
  }
}

bool IsAcceptedValue(const std::string& value, ValueRule rule) {
  const auto digitsOnly = [&value] {
    return !value.empty() && value.size() <= kMaxNumberDigits &&
           value.find_first_not_of("0123456789") == std::string::npos;
  };
  switch (rule) {
    case ValueRule::kAnyValue:
      return true;
    case ValueRule::kPort:
      return digitsOnly() && std::stoll(value) >= 1 && std::stoll(value) <= 65535;
    case ValueRule::kPortOrZero:
      return digitsOnly() && std::stoll(value) <= 65535;
    case ValueRule::kCount:
      return digitsOnly() && std::stoll(value) <= kMaxCount;
    case ValueRule::kIndex:
      return digitsOnly();
    case ValueRule::kMethods:
      return value == "1" || value == "2" || value == "3";
    case ValueRule::kNamePrefix:
      return !value.empty() && value.size() <= kMaxNamePrefix &&
             std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
             });
    case ValueRule::kMailbox:
      return value.size() <= kMaxMailboxName && std::all_of(value.begin(), value.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') ||
                      std::string_view(" -_./+").find(c) != std::string_view::npos;
             });
  }
  return false;
}

std::vector<std::string> RefusedFields(std::span<const CheckedField> fields,
                                       const TarnquillHttpd::Variables& variables) {
  std::vector<std::string> refused;
  for (const CheckedField& field : fields) {
    if (!TarnquillHttpd::HasVar(field.key, variables)) continue;
    if (!IsAcceptedValue(TarnquillHttpd::GetVar(field.key, variables), field.rule))
      refused.push_back(field.key);
  }
  return refused;
}

std::vector<std::string> RefusedChoices(TarnquillHttpd& server, std::span<const PageField> fields,
                                        const TarnquillHttpd::Variables& variables) {
  std::vector<std::string> refused;
  for (const PageField& field : fields) {
    if (field.kind != FieldKind::kChoice || !TarnquillHttpd::HasVar(field.key, variables)) continue;
    const std::string& value = TarnquillHttpd::GetVar(field.key, variables);
    // An index past the list's end would leave the setting as it was while the page said
    // "saved": refused and named like any other value.
    if (!IsAcceptedValue(value, ValueRule::kIndex) ||
        std::stoull(value) >= server.ChoiceCount(field.list != nullptr ? field.list : ""))
      refused.push_back(field.key);
  }
  return refused;
}

std::string FieldLabel(TarnquillHttpd& server, const std::string& page, const std::string& key) {
  std::ifstream file(server.TemplateFolder() + page + ".page", std::ios::binary);
  std::string source(kMaxLabelSource, '\0');
  file.read(source.data(), static_cast<std::streamsize>(source.size()));
  source.resize(static_cast<std::size_t>(file.gcount()));
  const std::string opening = "<label for=\"" + key + "\">";
  if (const std::size_t start = source.find(opening); start != std::string::npos) {
    const std::size_t text = start + opening.size();
    const std::size_t end = source.find("</label>", text);
    if (end != std::string::npos && end > text) return source.substr(text, end - text);
  }
  // A field that stands inside a sentence of the page carries its label as aria-label.
  const std::size_t field = source.find("id=\"" + key + "\"");
  if (field == std::string::npos) return key;
  const std::size_t tagEnd = source.find('>', field);
  const std::string attribute = "aria-label=\"";
  const std::size_t aria = source.find(attribute, field);
  if (aria == std::string::npos || aria > tagEnd) return key;
  const std::size_t text = aria + attribute.size();
  const std::size_t end = source.find('"', text);
  if (end == std::string::npos || end == text) return key;
  return source.substr(text, end - text);
}

std::string RefusalLine(TarnquillHttpd& server, const std::string& page, const std::string& key,
                        const std::string& reason) {
  const std::string label = FieldLabel(server, page, key);
  std::string line = "<br><b>" + server.GetString("Error", "errors") +
                     "</b>: " + server.GetString(reason, "errors");
  if (reason == "InvalidValue") return line + " &quot;" + label + "&quot;";
  return line + " (&quot;" + label + "&quot;)";
}

std::string RefusedMessage(TarnquillHttpd& server, const std::string& page,
                           const std::vector<std::string>& keys) {
  std::string message = server.GetString("NotSaved", "errors");
  for (const std::string& key : keys) message += RefusalLine(server, page, key);
  return message;
}

void KeepAbsentFields(TarnquillHttpd& server, std::span<const CheckedField> fields,
                      TarnquillHttpd::Variables& variables) {
  Settings& settings = server.GetSettings();
  for (const CheckedField& field : fields) {
    // The key is the table's, known only at run time: read by name, as the setters write it.
    if (!TarnquillHttpd::HasVar(field.key, variables))
      TarnquillHttpd::AddVar(variables, field.key, settings.GetString(field.key));
  }
}

void StoreFields(TarnquillHttpd& server, std::span<const PageField> fields,
                 const TarnquillHttpd::Variables& variables) {
  for (const PageField& field : fields) {
    switch (field.kind) {
      case FieldKind::kText:
        server.SetSettingFromField(field.key, variables);
        break;
      case FieldKind::kCheckbox:
        server.SetSettingFromCheckbox(field.key, variables);
        break;
      case FieldKind::kChoice:
        server.SetSettingFromChoice(field.key, field.list, variables);
        break;
      case FieldKind::kList:
        server.SetListSettingFromField(field.key, variables);
        break;
      case FieldKind::kNoField:
      case FieldKind::kOwnField:
        break;  // the page stores these itself
    }
  }
}

void PageWarnings::Add(const std::string& text) {
  text_ += "<br><span class=errors><b>" + server_.GetString("Warning", "errors") + "</b>: " + text +
           "</span>";
}

bool RestartWebServer(TarnquillHttpd& server) {
  const unsigned before = server.ListenCount();
  server.SetRestart(true);
  server.Stop(false);
  SettingsReleased unlocked;
  const auto deadline = kel::SteadyClock::now() + std::chrono::milliseconds(kRestartWaitMs);
  while (server.ListenCount() == before) {
    if (kel::SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(kRestartPoll);
  }
  return true;
}

bool IsUploadedFile(const std::string& path, const std::string& own) {
  const std::filesystem::path file(path);
  if (file.parent_path() != std::filesystem::path(own).parent_path() ||
      file == std::filesystem::path(own))
    return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
