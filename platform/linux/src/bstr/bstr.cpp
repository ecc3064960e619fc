/*
 * Allocates length-prefixed 16-bit strings. The SysAlloc functions build their block through
 * Allocate, which returns a pointer just past the byte count; SysFreeString and ByteCount step
 * back over it, so a non-null argument must come from here. Lengths are read from the count, not
 * searched for, so embedded NULs survive.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zwin/bstr.h"

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

// The block: [byte count][bytes][two NUL bytes], the prefix aligned as malloc aligns.
BSTR Allocate(const void* data, size_t bytes) {
    // Keeps the byte count within its 32-bit prefix.
    if (bytes > std::numeric_limits<uint32_t>::max() - kPrefix - sizeof(OLECHAR)) return nullptr;
    char* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR) + 1));
    if (block == nullptr) return nullptr;
    const uint32_t count = static_cast<uint32_t>(bytes);
    std::memcpy(block, &count, kPrefix);
    char* text = block + kPrefix;
    // Without source data the text is zeroed, so a caller can reserve a string and fill it later.
    if (data != nullptr) {
        std::memcpy(text, data, bytes);
    } else {
        std::memset(text, 0, bytes);
    }
    // Two NULs after the bytes, and one more so that an odd byte length still ends in a
    // whole 16-bit NUL.
    std::memset(text + bytes, 0, sizeof(OLECHAR) + 1);
    return reinterpret_cast<BSTR>(text);
}

uint32_t ByteCount(BSTR bstr) {
    uint32_t count;
    // Copied bytewise, as a BSTR of bytes promises no type for the prefix.
    std::memcpy(&count, reinterpret_cast<const char*>(bstr) - kPrefix, kPrefix);
    return count;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    size_t n = 0;
    while (psz[n] != 0) ++n;
    return Allocate(psz, n * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (ui > std::numeric_limits<uint32_t>::max() / sizeof(OLECHAR)) return nullptr;
    return Allocate(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return Allocate(psz, len); }

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (pbstr == nullptr) return FALSE;
    BSTR fresh = SysAllocString(psz);
    if (fresh == nullptr && psz != nullptr) return FALSE;
    // Freed only after the copy is made: psz may point into the old string, and a failed
    // allocation leaves that string intact.
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstrString) {
    if (bstrString == nullptr) return;
    std::free(reinterpret_cast<char*>(bstrString) - kPrefix);
}

// An odd byte count rounds down: 5 bytes give length 2.
UINT SysStringLen(BSTR pbstr) { return pbstr == nullptr ? 0 : ByteCount(pbstr) / sizeof(OLECHAR); }

UINT SysStringByteLen(BSTR bstr) { return bstr == nullptr ? 0 : ByteCount(bstr); }
