// The page "whiteblacklists": the server administrator's view of the white and black lists.
// The options that decide how lists take part in scanning, the server's own lists (the owner
// whose "listowner" is empty) with their clearing and editing, and an address tester that tells
// for a set of addresses or domains whether they are local, where the server routes them and
// which lists name them. With the field "json" the tester answers the bare result text.
//
// Failures: the apply always ends in a redirect with a message; database errors of the tester
// are not reported (the lines found before them are shown).
#pragma once
#include <string>

#include "httpd/page_context.h"
#include "httpd/page_request.h"

struct SettingsSnapshot;
class SettingsView;

// Answer of the tester when no entry gave a line.
inline constexpr char kTesterNothingFound[] = "These entries were not found";
// Entries looked up by one statement of the tester.
inline constexpr std::size_t kTesterBatch = 200;

// The tester's result for the posted text (one entry per line): the local, routed and invalid
// entries from the server's domains and router, the scanned addresses as the settings name them
// (as last published and applied), the list entries found in the database file, sorted and
// joined by "\n".
std::string TestListedAddresses(const SettingsView& published, const SettingsSnapshot& applied,
                                const std::string& text, const std::string& databaseFile);

kel::HTTP::Response& ViewWhiteBlackLists(PageContext& context, const std::string& path,
                                         kel::HTTP::Variables& variables,
                                         kel::HTTP::Response& response);
AdminRedirect ApplyWhiteBlackLists(PageContext& context, const std::string& path,
                                   kel::HTTP::Variables& variables, AdminRequestData& data);
