// The shipped Web files as data: the strings file parses and holds a text for every message key
// the pages use, its choice lists offer every built-in default of the settings they serve, and
// every template parses and keeps the session out of referrers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cgp/dataset.h"
#include "core/default_settings.h"
#include "httpd/wssp.h"

namespace {

namespace fs = std::filesystem;

// Every path in this file is built from this folder. TQ_SOURCE_DIR is supplied at compile time,
// and the trailing slash lets file names be appended directly.
const std::string kWebFolder = std::string(TQ_SOURCE_DIR) + "/http/";

// Parses the shipped strings file anew on every call. The tests that use it check the result for
// null and for a dictionary before reading it.
cgp::DataSet Strings() { return cgp::DataSet::FromFile(kWebFolder + "tarnquill.strings"); }

// Returns an empty string when the set is null, is not a dictionary, lacks the key or holds a null
// value there. An empty result therefore means "no text", and an entry whose text is itself empty
// looks the same.
std::string Text(const cgp::DataSet& dictionary, const std::string& key) {
  if (dictionary.IsNull() || dictionary->type != cgp::DataSet::DICTIONARY) return "";
  const auto found = dictionary->dictionary.find(key);
  return found == dictionary->dictionary.end() || found->second.IsNull() ? "" : found->second->text;
}

// Every key the administration's code and pages look up in section "errors".
const char* const kErrorKeys[] = {
    "AccessDenied",
    "InvalidRequest",
    "DataExpired",
    "InvalidUP",
    "UnknownError",
    "PerUserDisable",
    "UNotScanned",
    "NoWebAccess",
    "SystemNotConf",
    "CLIUnreachable",
    "LoginAdmin",
    "LoginDomain",
    "LoginUser",
    "Saved",
    "NotSaved",
    "ConfirmSure",
    "Error",
    "Warning",
    "StepSkipped",
    "InvSpecFlag",
    "InvMaxLines",
    "InvalidValue",
    "NoRedirect",
    ("tesseract tool not found at the specified path. Please specify the full path of the "
     "'tesseract' binary"),
    "InvAccount",
    "InvIP",
    "InvPort",
    "MBNoSelect",
    "NoConnect",
    "UnknownPrompt",
    "NonOK",
    "ConnReset",
    "BackCreated",
    "ErrRestore",
    "DBRestored",
    "BackToRestore",
    "BackDeleted",
    "BackToDelete",
    "GoodPurged",
    "SpamPurged",
    "ConfirmPurgeDB",
    "FileLoaded",
    "UnableToLoadDB",
    "Invalid Parameter",
    "Stats cleared",
    "StatErased",
    "UpdateReady",
    "VerCheckErr",
    "DownloadErr",
    "ErrDownMD5",
    "HTTPError",
    "SaveDownError",
    "FileCorrupt",
    "ErrExtract",
    "FileNotFound",
    "ErrReadFile",
    "UnknownDomain",
    "UnscannedUser",
    "UserCliErr",
    "CLIReport",
    "Rule created",
    "Rules and mailboxes created",
    "WizCreateCplx",
    "SecLevelCommon",
    "InvalidEntries",
    "TrainInProgres",
    "TrainHanded",
    "TrainAsSpam",
    "TrainAsGood",
    "TrainNothing",
};

TEST(StringsFile, HoldsATextForEveryMessageKey) {
  const cgp::DataSet strings = Strings();
  ASSERT_FALSE(strings.IsNull());
  ASSERT_EQ(strings->type, cgp::DataSet::DICTIONARY) << "tarnquill.strings does not parse";
  const cgp::DataSet errors = strings->dictionary.at("errors");
  // EXPECT rather than ASSERT lets one run report every missing text, each labelled with its key.
  for (const char* key : kErrorKeys) EXPECT_FALSE(Text(errors, key).empty()) << key;
  // "Saved" must also have a text in section "messages", apart from the same key under "errors".
  EXPECT_FALSE(Text(strings->dictionary.at("messages"), "Saved").empty());
}

// The settings whose forms offer a choice list, by list.
const struct {
  // Name of the array in the strings file that serves as the choice list for the keys below.
  const char* list;
  // Keys of the built-in default settings whose default must appear among that list's options.
  std::vector<const char*> keys;
} kChoiceSettings[] = {
    {"scores",
     {"spamlevel",
      "m_fromnomatchadd",
      "m_toccnomatchadd",
      "m_htmlcommentcountadd",
      "m_newwordsadd",
      "m_trustedsourcesub",
      "m_authenticatedsourcesub",
      "m_scannedsourcesub",
      "m_localsourcesub",
      "m_veryshortemailadd",
      "m_newwordinitialscore",
      "m_letterdigitmixedadd",
      "m_vowelsorconsonantsonlyadd",
      "m_verylongtokenadd",
      "m_newwordconfidenceonrare",
      "m_pgpsub",
      "m_longtokensequencesadd",
      "m_invisibilityadd",
      "m_inlinejisadd",
      "m_abusivelinkedimagesadd",
      "m_singlelettertokensadd",
      "m_singlelettersequenceadd",
      "m_attachmentspamadd",
      "m_messagedateadd",
      "m_headerpatternadd",
      "m_monitorspamlevel",
      "m_monitoraveragelevel"}},
    {"importances", {"m_goodimportance"}},
    {"interests", {"m_interestingthreshold"}},
    {"ratios", {"m_newwordsminratio"}},
    {"lowratios", {"m_singlelettertokensratio"}},
    {"learnrights", {"learn_db", "learn_gl", "learn_pl", "learn_fw"}},
};

// The page menus select an option by its text, or by its number for numbers ("0.5" selects
// "0.50"), so every default must find its own element that way.
TEST(StringsFile, ChoiceListsOfferEveryDefault) {
  const cgp::DataSet strings = Strings();
  cgp::DataSet defaults;
  // The defaults are filled into an empty set, and the test needs a dictionary so that Text can
  // look each key up.
  LoadDefaultSettings(defaults);
  ASSERT_EQ(defaults->type, cgp::DataSet::DICTIONARY);
  for (const auto& row : kChoiceSettings) {
    const cgp::DataSet list = strings->dictionary.at(row.list);
    // Stops at the first list that is not an array, because the indexing below would then read no
    // options.
    ASSERT_EQ(list->type, cgp::DataSet::ARRAY) << row.list;
    for (const char* key : row.keys) {
      const std::string value = Text(defaults, key);
      // A setting with no default fails at once, naming its key, instead of being matched as an
      // empty value.
      ASSERT_FALSE(value.empty()) << key;
      // IndexInArray picks the option the menus would select. It returns 0 when nothing matches,
      // as the other test shows with "y", so a default that is missing from the list would land on
      // the first option. The chosen text is therefore compared with the default instead of
      // trusting the index.
      const std::string chosen = list->array[WSSPPage::IndexInArray(value, list)]->text;
      // Only digits, dots and minus signs make a value numeric. So "0.5" is compared by number
      // against the list's "0.50", while any value with a letter must match the text exactly.
      const bool numeric = value.find_first_not_of("0123456789.-") == std::string::npos;
      // The 1e-9 tolerance absorbs formatting differences such as trailing zeros, not real
      // differences in value.
      if (numeric)
        EXPECT_LT(std::fabs(std::atof(chosen.c_str()) - std::atof(value.c_str())), 1e-9)
            << key << " = " << value << " in " << row.list;
      else
        EXPECT_EQ(chosen, value) << key << " in " << row.list;
    }
  }
  // The rule scores are the values a rule's score is stored as.
  const cgp::DataSet regexScores = strings->dictionary.at("regexscores");
  std::string texts;
  // A space follows each text, so the expected string ends in a space and pins both the order and
  // the count of the ten options.
  for (const cgp::DataSet& element : regexScores->array) texts += element->text + " ";
  EXPECT_EQ(texts, "-999 -1 -0.5 -0.25 -0.1 0.1 0.25 0.5 1 999 ");
}

TEST(Templates, ParseAndKeepTheSessionOutOfReferrers) {
  int pages = 0;
  // Only .page and .incl files are checked; every other file in the folder is skipped.
  for (const auto& entry : fs::directory_iterator(kWebFolder)) {
    const std::string name = entry.path().filename().string();
    const bool page = entry.path().extension() == ".page";
    if (!page && entry.path().extension() != ".incl") continue;
    // A null tree counts as a parse failure. A loaded tree is released with WSSPPage::Free and
    // then delete of its root.
    WSSPNode* tree = WSSPPage::Load(entry.path().string());
    EXPECT_NE(tree, nullptr) << name << " does not parse";
    if (tree != nullptr) {
      WSSPPage::Free(tree);
      delete tree;
    }
    // Include files only need to parse; the referrer rule below applies to whole pages alone.
    if (!page) continue;
    ++pages;
    std::ifstream in(entry.path());
    // Reads the whole page into one string; the braces give the default end-of-stream iterator.
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // A page passes if it includes i_defaulthead.incl or carries a same-origin referrer policy
    // itself. With that policy, other origins receive no referrer and so never see the session.
    EXPECT_TRUE(text.find("<!--%%INCLUDE \"i_defaulthead.incl\"") != std::string::npos ||
                text.find("<meta name=\"referrer\" content=\"same-origin\">") != std::string::npos)
        << name << " neither includes the frame nor carries the referrer policy";
  }
  // Guards against a wrong or empty folder, where the loop would check nothing and the test would
  // still pass.
  EXPECT_GE(pages, 1);
}

}  // namespace
