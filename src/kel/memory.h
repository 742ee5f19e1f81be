// Memory about to be written whole: its pages mapped in one call. Never fails: where the kernel
// cannot, the pages are mapped as they are first written, as without the call.
#pragma once
#include <cstddef>

namespace kel {

// Asks the kernel to map the pages of [data, data + bytes) that are not mapped yet, as writing
// them would, without touching what they hold. One call in place of one page fault for every
// 4 KB page the writes reach first, which costs many times more in a virtual machine. Only
// whole pages inside the range are asked for; a range under a page asks for nothing.
void PrefaultForWriting(void* data, std::size_t bytes);

}  // namespace kel
