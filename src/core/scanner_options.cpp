// Filling the scanner's records from the settings, field by field as the schema binds them.
#include "core/scanner_options.h"

#include <set>
#include <string>
#include <utility>

#include "core/settings_store.h"
#include "kel/strings.h"

ScannerOptions ReadScannerOptions(const SettingsStore& s) {
  ScannerOptions o = s.ReadUnlocked<ScannerOptions>();
  o.dailyreportignoredsourceips.erase("");
  // Compared with the lower-cased type of an attachment.
  std::set<std::string> very_short;
  very_short.swap(o.m_veryshortemailspamext);
  for (std::string extension : very_short) {
    if (extension.empty()) continue;
    kel::ToLower(extension);
    o.m_veryshortemailspamext.insert(std::move(extension));
  }
  return o;
}

LogFlags ReadLogFlags(const SettingsStore& s) { return s.ReadUnlocked<LogFlags>(); }

SpecialFlags DecodeSpecialFlags(int specialflags) {
  SpecialFlags f;
  f.no_scanned_with_header = (specialflags & (1 << 12)) != 0;
  f.no_score_header = (specialflags & (1 << 13)) != 0;
  f.debug = (specialflags & 1) != 0 && (specialflags & (1 << 15)) != 0;
  return f;
}
