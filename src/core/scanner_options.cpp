// Decoding the special flags of the scanner's records.
#include "core/scanner_options.h"

SpecialFlags DecodeSpecialFlags(int specialflags) {
  SpecialFlags f;
  f.no_scanned_with_header = (specialflags & (1 << 12)) != 0;
  f.no_score_header = (specialflags & (1 << 13)) != 0;
  f.debug = (specialflags & 1) != 0 && (specialflags & (1 << 15)) != 0;
  return f;
}
