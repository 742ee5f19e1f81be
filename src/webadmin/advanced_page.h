// The page "advanced": the scanner's scoring parameters (header checks, token weights and
// heuristics, source-trust subtractions, attachment, date and header-pattern rules, the
// outbound-spam monitor). Its view is the generic renderer; the apply is the generic step over
// the rows of the page (webadmin/page_fields.h): it refuses the form when a number field holds no
// count or a choice no index of its list (naming the fields, storing nothing), else stores every
// field, starts the outbound monitor afresh and saves with reapplication. Nothing throws to the
// caller; a settings file that cannot be written answers "NotSaved".
#pragma once
#include <string>

#include "httpd/page_context.h"
#include "httpd/page_request.h"

AdminRedirect ApplyAdvanced(PageContext& context, const std::string& path,
                            kel::HTTP::Variables& variables, AdminRequestData& data);
