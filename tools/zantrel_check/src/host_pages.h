// The operating system's half of the guarded buffers, for host_common.cpp: page-sized
// mappings and their protection (host_posix.cpp and host_windows.cpp implement it), and what
// a fault handler calls with the faulting address (host_common.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zcheck::pages {

size_t PageSize();
// size bytes (a whole number of pages), readable and writable; null when there is no memory.
unsigned char* Map(size_t size);
void Unmap(unsigned char* base, size_t size);
// Makes the pages [start, start + size) inaccessible, or readable and writable again.
bool Protect(unsigned char* start, size_t size, bool accessible);

// For the fault handler: true when address lies on a guard page of a live buffer, which is
// then made accessible again (the faulting access goes on) and the overrun recorded.
bool TakeGuardFault(uintptr_t address);

}  // namespace zcheck::pages
