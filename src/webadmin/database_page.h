// The page "database": the figures of the two token sets and of the SQLite database, the list of
// token set backups, the token look-up with scores (domain and server administrators) and the
// maintenance actions of a server administrator: VACUUM, making, restoring and deleting backups,
// emptying a set, and loading an uploaded set file.
//
// Failures never leave the page: each ends as a message shown with the page. Backups are named
// only by the names the page's own listing shows, and an uploaded file is checked as a whole set
// before it replaces or joins anything.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "httpd/page_context.h"
#include "httpd/page_request.h"

// The largest token set file the page takes as an upload: the whole request may not be larger
// (kel::kMaxRequestBytes), and a set of about 1.8 million tokens fits.
inline constexpr std::int64_t kMaxUploadedSetBytes = 16 << 20;
// Tokens one look-up scores; the rest of a longer list is left out with a message.
inline constexpr std::size_t kMaxQueryTokens = 1000;
// Separators of the look-up's token list (the byte 0xA6 included).
inline constexpr char kQuerySeparators[] = " \n\r|.,'\"/@%?&:|\xA6()";

// The backups of the two sets in the data folder (with its trailing "/"): names beginning with
// "g.db72" or "s.db72" and longer than 6 characters, not empty, sorted by name.
struct TokenBackups {
  std::vector<std::string> good;
  std::vector<std::string> spam;
};
TokenBackups ListTokenBackups(const std::string& dataFolder);

kel::HTTP::Response& ViewDatabase(PageContext& context, const std::string& path,
                                  kel::HTTP::Variables& variables, kel::HTTP::Response& response);
AdminRedirect ApplyDatabase(PageContext& context, const std::string& path,
                            kel::HTTP::Variables& variables, AdminRequestData& data);
