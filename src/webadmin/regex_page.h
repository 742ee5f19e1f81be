// The page "regex": the administrator's regular-expression rules ("userregex") edited as rows of
// a form, the downloaded rules ("serverregex") switched off one by one, the two switches
// "m_useregex" and "m_logregex", and the rules' match counters with a way to clear them.
// The apply replaces "userregex" as a whole; a row whose score is too small refuses the whole
// post ("Invalid Parameter"); patterns that do not compile are named with the position of the
// fault and the file is not written ("NotSaved"). Nothing throws to the caller.
#pragma once
#include "httpd/page_context.h"
#include "httpd/page_request.h"

// Page variables beside the settings: "regexusage" (rule name -> match count), and the rows to
// show, "userrules" and "serverrules": copies of the stored rules, each with "matches" added.
kel::HTTP::Response& ViewRegex(PageContext& context, const std::string& path,
                               kel::HTTP::Variables& variables, kel::HTTP::Response& response);

AdminRedirect ApplyRegex(PageContext& context, const std::string& path,
                         kel::HTTP::Variables& variables, AdminRequestData& data);
