// Filling the scanner's records from the settings, field by field as the schema binds them.
#include "core/scanner_options.h"

#include "core/settings.h"
#include "core/settings_schema.h"

ScannerOptions ReadScannerOptions(const Settings& s) {
  ScannerOptions o;
  FillFromSchema(s, o);
  // One number made of four switches, as the lists database stores a user's flags.
  DefaultUserFlagOptions flags;
  FillFromSchema(s, flags);
  o.default_user_flags = (flags.user_whitelistdrop ? 1 : 0) + (flags.user_whitelistsent ? 2 : 0) +
                         (flags.user_blacklistdrop ? 16 : 0) + (flags.user_ruledisabled ? 256 : 0);
  return o;
}

LogFlags ReadLogFlags(const Settings& s) {
  LogFlags f;
  FillFromSchema(s, f);
  return f;
}

SpecialFlags DecodeSpecialFlags(int specialflags) {
  SpecialFlags f;
  f.no_scanned_with_header = (specialflags & (1 << 12)) != 0;
  f.no_score_header = (specialflags & (1 << 13)) != 0;
  f.debug = (specialflags & 1) != 0 && (specialflags & (1 << 15)) != 0;
  return f;
}
