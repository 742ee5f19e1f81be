// The log's repeat memory (kel/log.h counts a message that repeats its module's previous one
// instead of printing it), for whoever must start it afresh.
#pragma once

namespace kel {

// Forgets every module's last message and its unprinted repeats, so the next message of any
// module is printed as the first of the process would be. The program never needs it; tests
// call it so that one test's log lines are not counted as repeats of another's.
void ResetLogRepeats();

}  // namespace kel
