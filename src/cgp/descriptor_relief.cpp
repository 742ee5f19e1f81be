// The installed descriptor relief. Its functions run outside the hooks' lock: a release waits for
// the Web server's loop.
#include "cgp/descriptor_relief.h"

#include <exception>
#include <utility>

#include "cgp/installed_hooks.h"

namespace cgp {
namespace {

InstalledHooks<DescriptorRelief>& Relief() {
  static InstalledHooks<DescriptorRelief> relief;
  return relief;
}

}  // namespace

void SetDescriptorRelief(DescriptorRelief relief) { Relief().Install(std::move(relief)); }

DescriptorReliefScope::DescriptorReliefScope() {
  const DescriptorRelief relief = Relief().Snapshot();
  if (!relief.release) return;
  try {
    freed_ = relief.release();
    resume_ = relief.resume;
  } catch (const std::exception&) {
    // Short of memory, the release may fail itself: the retry goes ahead without it.
    if (relief.resume) relief.resume();
  }
}

DescriptorReliefScope::~DescriptorReliefScope() {
  if (!resume_) return;
  try {
    resume_();
  } catch (const std::exception&) {
    // No exception leaves a destructor; an unended hold is ended by the Web server's own stop.
  }
}

}  // namespace cgp
