#include "support/process_state.h"

#include "cgp/serverfiles.h"
#include "core/tarnquill.h"
#include "kel/log_repeats.h"
#include "kel/mutex.h"

namespace testsupport {

void ResetProcessState() {
  kel::ResetLogRepeats();
  // Read from the test's own base directory (or asked of its controller) when it first wants it.
  cgp::ForgetMainDomainName();
  // The domain tables, with the peer domains a cluster test merged in (the program only adds).
  {
    kel::MutexLock lock(cgp::AccountsMutex());
    cgp::Tables() = cgp::DomainTables{};
  }
  cgp::DomainTablesTime = 0;
  // A test that failed before its tear-down may have left its own object, since destroyed.
  Tarnquill::SetInstance(nullptr);
}

}  // namespace testsupport
