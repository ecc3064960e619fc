// The parts of host.h that are the same on every system: the guard pages' bookkeeping over
// the system's page calls (host_pages.h), and the helpers written in the Win32 slice.
#include <atomic>
#include <climits>
#include <cstring>

#include "host.h"
#include "host_pages.h"
#include "platform/module.h"

namespace zcheck {
namespace {

// The guard pages the fault handler knows.  Slots are claimed with a compare-exchange, so
// buffers may be made and freed on several threads; the handler only reads.
constexpr int kSlots = 1024;  // every buffer of 64 threads at once, with room to spare
struct GuardSlot {
    std::atomic<uintptr_t> page{0};  // start of the guard page, 0 when free
    std::atomic<size_t> first{SIZE_MAX};
    std::atomic<bool> hit{false};
};
GuardSlot g_slots[kSlots];

}  // namespace

bool pages::TakeGuardFault(uintptr_t address) {
    const size_t page = PageSize();
    for (GuardSlot& slot : g_slots) {
        const uintptr_t start = slot.page.load(std::memory_order_acquire);
        if (start != 0 && address >= start && address < start + page) {
            // The access goes on into the now accessible guard page and is reported later.
            Protect(reinterpret_cast<unsigned char*>(start), page, true);
            size_t expected = SIZE_MAX;
            slot.first.compare_exchange_strong(expected, address - start);
            slot.hit.store(true, std::memory_order_release);
            return true;
        }
    }
    return false;
}

GuardedBuffer::GuardedBuffer(size_t size, unsigned char fill) : size_(size) {
    const size_t page = pages::PageSize();
    const size_t dataPages = (size + page - 1) / page;
    mapped_ = (dataPages + 1) * page;
    base_ = pages::Map(mapped_);
    if (base_ == nullptr) return;
    unsigned char* guard = base_ + dataPages * page;
    if (!pages::Protect(guard, page, false)) {
        pages::Unmap(base_, mapped_);
        base_ = nullptr;
        return;
    }
    for (int i = 0; i < kSlots; ++i) {
        uintptr_t expected = 0;
        if (g_slots[i].page.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(guard))) {
            g_slots[i].first.store(SIZE_MAX);
            g_slots[i].hit.store(false);
            slot_ = i;
            break;
        }
    }
    data_ = guard - size;
    std::memset(data_, fill, size);
}

GuardedBuffer::~GuardedBuffer() {
    if (slot_ >= 0) g_slots[slot_].page.store(0, std::memory_order_release);
    if (base_ != nullptr) pages::Unmap(base_, mapped_);
}

bool GuardedBuffer::Overrun() const { return slot_ >= 0 && g_slots[slot_].hit.load(std::memory_order_acquire); }

size_t GuardedBuffer::FirstOverrun() const { return slot_ >= 0 ? g_slots[slot_].first.load() : 0; }

void GuardedBuffer::Rearm() {
    if (base_ == nullptr) return;
    pages::Protect(data_ + size_, pages::PageSize(), false);
    if (slot_ >= 0) {
        g_slots[slot_].first.store(SIZE_MAX);
        g_slots[slot_].hit.store(false);
    }
}

std::string ProgramFolder() {
    const std::string path = platform::ExecutablePath();
    return path.empty() ? "." : FolderOf(path);
}

int OwnBitness() { return static_cast<int>(sizeof(void*) * 8); }

std::string TemporaryFolder() {
    char path[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof path, path);
    if (n == 0 || n > sizeof path) return std::string();
    return path;
}

}  // namespace zcheck
