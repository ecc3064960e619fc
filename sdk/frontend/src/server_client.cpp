/*
 * Builds, reads back and frees the strings and arrays passed to the server; failures come back
 * only as null or false, which callers must test.
 */
#include "server_client.h"

#include <cstring>

namespace zantrel::client {

BSTR AnsiToBstr(const char* text) {
    if (text == nullptr) return nullptr;
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    // Empty text gives length 1 and so an empty, non-null BSTR; 0 means the conversion failed.
    if (length <= 0) return nullptr;
    // length counts the terminator, which SysAllocStringLen adds itself.
    BSTR converted = SysAllocStringLen(nullptr, static_cast<UINT>(length - 1));
    if (converted == nullptr) return nullptr;
    // For "abc", length is 4: three characters were allocated plus the terminator, so all 4
    // written fit.
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, converted, length) != length) {
        SysFreeString(converted);
        return nullptr;
    }
    return converted;
}

SAFEARRAY* CreateRecordArray(REFGUID recordType, ULONG count) {
    IRecordInfo* info = nullptr;
    if (FAILED(GetRecordInfoFromGuids(LIBID_IFZantrelLib, kIFZantrelLibMajor, kIFZantrelLibMinor, kIFZantrelLibLocale,
                                      recordType, &info)) ||
        info == nullptr) {
        return nullptr;
    }
    SAFEARRAY* array = SafeArrayCreateVectorEx(VT_RECORD, 0, count, info);
    info->Release();
    return array;
}

bool CopyArrayData(SAFEARRAY* array, void* target, size_t bytes) {
    // rgsabound[0] gives the whole element count only for a single dimension.
    if (array == nullptr || array->cDims != 1) return false;
    const size_t available = static_cast<size_t>(array->rgsabound[0].cElements) * array->cbElements;
    if (available < bytes) return false;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data)) || data == nullptr) return false;
    std::memcpy(target, data, bytes);
    // SafeArrayDestroy refuses an array that is still locked, so the access must end here.
    SafeArrayUnaccessData(array);
    return true;
}

void DestroyArray(SAFEARRAY* array) {
    if (array != nullptr) SafeArrayDestroy(array);
}

}  // namespace zantrel::client
