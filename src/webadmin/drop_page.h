// The page "drop": training through the Drop mailboxes. The apply stores the thirteen "drop_"
// keys and, while "drop_enabled" is on, proves them before saving: the address and port must be
// written in digits, and the filter's own account ("cgaccount", "cgpassword") must log in to the
// IMAP service and select every mailbox the settings name. Any failure lists its problems after
// "NotSaved" (a refused field by the label the page shows) and leaves the settings as they were,
// in memory and in the file.
//
// The check runs without the settings lock, which the POST path holds around every apply: a
// slow or dead IMAP host must not stall scanning or the other pages. Every connect and every
// wait for the server is bounded (kDropConnectTimeout, kDropReadTimeout). Nothing throws to the
// caller.
#pragma once
#include <chrono>
#include <string>

#include "httpd/page_context.h"
#include "httpd/page_request.h"

class ImapSession;

// How long the check waits for the IMAP service to accept the connection, and then for each of
// its answers (an IMAP server delays a refused login by a few seconds on purpose).
inline constexpr std::chrono::milliseconds kDropConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kDropReadTimeout{20000};
// Replaces both bounds (tests); zero or negative values restore the constants above.
void SetDropCheckTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read);

// On plain HTTP the page carries the login's key variables ("pk_key", "pk_mod", "pk_time",
// "pk_data"), as the login page does; over HTTPS it does not.
kel::HTTP::Response& ViewDrop(PageContext& context, const std::string& path,
                              kel::HTTP::Variables& variables, kel::HTTP::Response& response);

AdminRedirect ApplyDrop(PageContext& context, const std::string& path,
                        kel::HTTP::Variables& variables, AdminRequestData& data);

// "" when the session selects the mailbox; for a mailbox the server refuses, a line naming it
// with the server's answer. Other failures of the session pass to the caller.
std::string CheckDropMailbox(PageContext& context, ImapSession& session,
                             const std::string& mailbox);
