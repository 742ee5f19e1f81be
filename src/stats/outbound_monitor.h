// The outbound monitor's change of an account on the mail server: its outgoing-mail limit
// ("MailOutFlow") set to zero over a CLI session of its own, so that a hung shared session (or a
// hung server) never holds the scan longer than the time-out.
#pragma once
#include <chrono>
#include <string>

// The warning appended to a report when the change may not have been made.
inline constexpr char kMailOutFlowWarning[] =
    "\n\n*********************************\n"
    "A CLI error occurred when trying to change the MailOutFlow setting, the account may not have "
    "been disabled\n"
    "*********************************";

// Sets the account's "MailOutFlow" to ("0", "30s") through a new CLI session made from the
// configured CLI values. False when its first element is already exactly "0" (nothing is
// changed, nobody needs telling); true when the limit was written. A CLI failure, or no answer
// within the time-out, appends kMailOutFlowWarning to the report and gives true: the postmaster
// is told either way. Never throws. The session runs on a thread of its own, which finishes the
// change by itself (bounded by its read time-out) when the wait gives up.
bool SetAccountMailOutFlowZero(const std::string& address, std::string& report,
                               std::chrono::milliseconds timeout);
