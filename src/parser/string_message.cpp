/*
 * Replays the held lines in order, one per call, and gives the reader a Date header stamped when
 * constructed.
 */
#include "parser/string_message.h"

#include "kel/datetime.h"

StringMessage::StringMessage(const std::vector<std::string>& lines)
    : lines_(lines), position_(lines_.begin()) {
  MutableHeaders()["date"].push_back(kel::DateTime::Now(false).ToRFC1123());
}

bool StringMessage::GetLine(std::string& line) {
  if (position_ == lines_.end()) return false;
  line = *position_++;
  return true;
}
