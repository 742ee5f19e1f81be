// What the External Filter asks of the parts above it when a message file cannot be opened for
// want of descriptors or memory: to let go of what they hold idle (the Web server's connections
// that are still sending their heads) and to take no new descriptors until the request is
// answered. The application installs it at start; without it nothing is freed and the file is
// simply tried again. Never throws.
#pragma once
#include <cstddef>
#include <functional>

namespace cgp {

struct DescriptorRelief {
  // Frees what is held idle and holds off taking more; returns how many descriptors it freed.
  std::function<std::size_t()> release;
  // Ends the hold of one release.
  std::function<void()> resume;
};

// Installs (or, with empty functions, removes) the relief. Safe from any thread.
void SetDescriptorRelief(DescriptorRelief relief);

// Calls the installed release at construction and its resume at the end of the object.
class DescriptorReliefScope {
 public:
  DescriptorReliefScope();
  ~DescriptorReliefScope();
  DescriptorReliefScope(const DescriptorReliefScope&) = delete;
  DescriptorReliefScope& operator=(const DescriptorReliefScope&) = delete;

  // What the release freed (0 without an installed relief).
  std::size_t Freed() const { return freed_; }

 private:
  std::function<void()> resume_;
  std::size_t freed_ = 0;
};

}  // namespace cgp
