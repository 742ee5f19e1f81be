// The process-wide state that one test could leave behind for the next when a test binary runs
// whole (a shuffled run, a debugging session): the log's repeat memory, the main domain name read
// or asked once, the mail server's domain tables, the application object the code reaches through
// Tarnquill::Instance(). ResetProcessState forgets it; the tests' main (test_main.cpp) calls it
// before every test, so no fixture needs to. State a suite sets up for all its tests belongs in its
// SetUp instead.
#pragma once

namespace testsupport {

void ResetProcessState();

}  // namespace testsupport
