// Formats of substitutions, time pictures and the menu directives.
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "cgp/cgparser_scanner.h"
#include "cgp/dataset.h"
#include "httpd/wssp.h"
#include "kel/clock.h"
#include "kel/datetime.h"
#include "kel/json_text.h"
#include "kel/strings.h"

namespace {

using cgp::DataSet;
using cgp::TextOf;

// Times this close to now show only the time of day.
constexpr long long kShortFormWindowSeconds = 72000;
// Two numbers closer than this count as the same menu choice.
constexpr double kNumericMatch = 0.0001;

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kHalfDays[] = {"AM", "PM"};

std::string Pad2(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

bool IsDictionary(const DataSet& value) {
  return !value.IsNull() && value->type == DataSet::DICTIONARY;
}

struct Option {
  std::string value;
  std::string label;
  bool isDefault = false;
};

}  // namespace

// Each of the five characters that can open markup or close an attribute value becomes its entity.
// Every other byte is copied unchanged, so "a<b & 'c'" becomes "a&lt;b &amp; &#39;c&#39;".
std::string WSSPPage::EscapeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Replaces text with the dictionary's entry for it and returns true. When the dictionary is null,
// is not a dictionary, or lacks the key, it returns false and text stays as it was.
bool WSSPPage::Translate(std::string& text, const cgp::DataSet& dictionary) {
  if (!IsDictionary(dictionary)) return false;
  auto found = dictionary->dictionary.find(text);
  if (found == dictionary->dictionary.end()) return false;
  text = TextOf(found->second);
  return true;
}

// Translation that leaves the caller's string alone. An untranslated word comes back as it was
// given.
std::string WSSPPage::TranslateCopy(const std::string& text, const cgp::DataSet& dictionary) {
  std::string copy = text;
  Translate(copy, dictionary);
  return copy;
}

// Returns the position of the first element that matches text, or 0 when the array is null, is not
// an array, or has no match. A miss therefore cannot be told apart from a match on the first
// element.
int WSSPPage::IndexInArray(const std::string& text, const cgp::DataSet& array) {
  if (array.IsNull() || array->type != DataSet::ARRAY) return 0;
  // Text made only of digits, '-' and '.' is also compared as a number, so "3.0" finds the element
  // "3". An element with no leading number reads as 0 under atof, so the text "0" also matches
  // such an element.
  const bool numeric = !text.empty() && text.find_first_not_of("0123456789-.") == std::string::npos;
  const double number = numeric ? std::atof(text.c_str()) : 0;
  for (std::size_t i = 0; i < array->array.size(); ++i) {
    const std::string& element = TextOf(array->array[i]);
    if (element == text) return static_cast<int>(i);
    if (numeric && std::fabs(std::atof(element.c_str()) - number) < kNumericMatch)
      return static_cast<int>(i);
  }
  return 0;
}

// Fills a picture by replacing each ^-code with a field of the broken-down time. The time is local
// when local is set and UTC otherwise; characters that are not codes are kept.
std::string WSSPPage::FormatTime(unsigned int seconds, const std::string& picture, bool local) {
  const std::time_t time = seconds;
  std::tm fields{};
  if (local)
    localtime_r(&time, &fields);
  else
    gmtime_r(&time, &fields);
  std::string out = picture;
  // The 12-hour clock has no hour 0: tm_hour 0 gives 12, 12 gives 12 and 13 gives 1.
  const int hour12 = fields.tm_hour % 12 == 0 ? 12 : fields.tm_hour % 12;
  std::string year = std::to_string(fields.tm_year + 1900);
  // Years below 1000 get leading zeros up to four digits; for example, year 50 becomes "0050".
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  // In this order; ^Y is the two-digit year and ^y the full one.
  const std::pair<const char*, std::string> codes[] = {
      {"^D", Pad2(fields.tm_mday)},
      {"^d", std::to_string(fields.tm_mday)},
      {"^M", kMonths[fields.tm_mon % 12]},
      {"^N", Pad2(fields.tm_mon + 1)},
      {"^n", std::to_string(fields.tm_mon + 1)},
      {"^Y", Pad2((fields.tm_year + 1900) % 100)},
      {"^y", year},
      {"^s", Pad2(fields.tm_sec)},
      {"^m", Pad2(fields.tm_min)},
      {"^H", Pad2(fields.tm_hour)},
      {"^h", std::to_string(hour12)},
      {"^t", kHalfDays[fields.tm_hour < 12 ? 0 : 1]},
      {"^W", kWeekdays[fields.tm_wday % 7]},
  };
  // Each code in the table is replaced in table order, over the whole picture.
  for (const auto& [code, value] : codes) kel::ReplaceAll(out, code, value);
  return out;
}

// Rewrites value->text in place according to the format operator. Most formats also pass the
// result through EscapeHTML at the end.
void WSSPPage::ApplyFormat(const WSSPNode* format, const WSSPNode* substitution,
                           cgp::DataSet& value, Context& context) {
  using namespace cgparser;
  if (value.IsNull()) value = DataSet();
  std::string& text = value->text;
  // The value's text is read as a count of seconds for the date formats.
  const unsigned int time = kel::FromString<unsigned int>(text);
  const long long now = static_cast<long long>(kel::SystemTime());
  auto dateTime = [&](bool local) {
    // The default picture is used when the format has no parameter, or when a named picture is not
    // found.
    std::string picture = "^h:^m:^s ^W ^D-^M-^Y";
    if (!format->children.empty()) {
      const WSSPNode* parameter = format->children[0];
      // A literal parameter is the picture itself. Any other parameter is a name looked up in the
      // locals' "DatePictures" dictionary.
      if (parameter->kind == WSSPNode::Text) {
        picture = parameter->text;
      } else {
        auto found = context.locals->dictionary.find("DatePictures");
        if (found != context.locals->dictionary.end()) {
          std::string named = parameter->text;
          if (Translate(named, found->second)) picture = named;
        }
      }
    }
    return FormatTime(time, picture, local);
  };
  switch (format->argument) {
    // Returns early so that the escaped text is not escaped a second time by the final EscapeHTML.
    case S_HTML:
      text = EscapeHTML(text);
      return;
    case S_JAVASCRIPT:
      text = kel::EscapeJson(text, kel::JsonForm::kScript);
      return;
    case S_DATETIMESHORT:
    case S_LOCALDATETIMESHORT: {
      // The window works on both sides of now, since llabs is used. A time 3600 seconds away gets
      // "^H:^m:^s", while one 100000 seconds away gets "^Y/^N/^D".
      const bool near = std::llabs(static_cast<long long>(time) - now) < kShortFormWindowSeconds;
      text = FormatTime(time, near ? "^H:^m:^s" : "^Y/^N/^D",
                        format->argument == S_LOCALDATETIMESHORT);
      break;
    }
    case S_DATETIME:
    case S_LOCALDATETIME:
      text = dateTime(format->argument == S_LOCALDATETIME);
      break;
    case S_DATE:
    case S_LOCALDATE:
      text = FormatTime(time, "^Y/^N/^D", format->argument == S_LOCALDATE);
      break;
    case S_DATEWEEK:
      // Always UTC, unlike the other date formats, which have a local variant.
      text = FormatTime(time, "^W, ^Y/^N/^D", false);
      break;
    case S_INDEX:
    case S_INDEX1: {
      value->SetTypeIfEmpty(DataSet::STRING);
      // Child 1 of a substitution is its expression; child 0 is the format. The expression's text
      // names the loop whose index is shown.
      const WSSPNode* expression =
          substitution->children.size() > 1 ? substitution->children[1] : nullptr;
      if (expression != nullptr) {
        auto found = context.locals->dictionary.find(expression->text + "[index]");
        if (found != context.locals->dictionary.end()) {
          text = TextOf(found->second);
          // INDEX1 counts from one, so stored index "0" shows as "1".
          if (format->argument == S_INDEX1)
            text = std::to_string(kel::FromString<unsigned long long>(text) + 1);
        }
      }
      break;
    }
    default:
      // The formats that write their value unchanged: the template asked for raw text.
      return;
  }
  // Only the date and index formats reach this line.
  text = EscapeHTML(text);
}

// Writes a sequence of <option> elements for a menu directive. The children are the selection, the
// list, the default and the display dictionary, and the display dictionary translates each label.
void WSSPPage::RenderMenu(const WSSPNode* node, std::ostream& out, Context& context) {
  using namespace cgparser;
  auto operand = [&](std::size_t index) {
    return index < node->children.size() ? Evaluate(node->children[index], context) : DataSet();
  };
  // A default absent from the source is held as an Empty node, because the builder fills gaps that
  // way. Such a node counts as no default at all.
  const bool hasDefault = node->children.size() > 2 && node->children[2]->kind != WSSPNode::Empty;
  const DataSet selection = operand(0), byDefault = operand(2), display = operand(3);
  const bool mark = MarkMenuDefaults;

  std::vector<Option> options;
  std::size_t selected = 0;
  switch (node->argument) {
    case D_NUMERICMENU: {
      // The numeric menu's choices are the Number nodes written in the page, not an evaluated
      // list. A later choice equal to the selection overrides an earlier one.
      const int chosen = kel::FromString<int>(TextOf(selection));
      const int defaultNumber = hasDefault ? kel::FromString<int>(TextOf(byDefault)) : 0;
      const WSSPNode* list = node->children.size() > 1 ? node->children[1] : nullptr;
      if (list != nullptr) {
        for (const WSSPNode* choice : list->children) {
          if (choice->kind != WSSPNode::Number) continue;
          const std::string number = std::to_string(choice->argument);
          // When nothing matches, selected stays 0 and the first option is shown as selected.
          if (choice->argument == chosen) selected = options.size();
          options.push_back({number, TranslateCopy(number, display),
                             hasDefault && choice->argument == defaultNumber});
        }
      }
      break;
    }
    case D_ENUMMENU:
    case D_STRINGMENU: {
      const DataSet list = operand(1);
      if (list.IsNull() || list->type != DataSet::ARRAY) break;
      // IndexInArray returns 0 on a miss, so a default that is absent from the list marks the
      // first element.
      const int defaultIndex = hasDefault ? IndexInArray(TextOf(byDefault), list) : -1;
      for (std::size_t i = 0; i < list->array.size(); ++i) {
        const std::string& element = TextOf(list->array[i]);
        // An enum menu posts each element's position, while a string menu posts the element's own
        // text.
        options.push_back({node->argument == D_ENUMMENU ? std::to_string(i) : element,
                           TranslateCopy(element, display), static_cast<int>(i) == defaultIndex});
      }
      selected = static_cast<std::size_t>(IndexInArray(TextOf(selection), list));
      break;
    }
    case D_BOOLMENU: {
      const bool defaultValue = hasDefault && !byDefault.IsNull() && byDefault->GetBool();
      // The labels are the words NO and YES, each passed through the display dictionary. The
      // posted values are "0" and "1".
      options.push_back({"0", TranslateCopy("NO", display), hasDefault && !defaultValue});
      options.push_back({"1", TranslateCopy("YES", display), hasDefault && defaultValue});
      selected = !selection.IsNull() && selection->GetBool() ? 1 : 0;
      break;
    }
    default:
      out << "NOT IMPLEMENTED";
      return;
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    const Option& option = options[i];
    // Both value and label are escaped. The " *" default marker appears only while
    // MarkMenuDefaults is set.
    out << "<option value=\"" << EscapeHTML(option.value) << '"'
        << (i == selected ? " selected=\"selected\"" : "") << '>' << EscapeHTML(option.label)
        << (mark && option.isDefault ? " *" : "") << "</option>";
  }
}
