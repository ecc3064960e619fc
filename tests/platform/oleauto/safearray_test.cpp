/*
 * Exercises SAFEARRAY creation, element access, locking, records and the release of memory. Tests
 * create an array, use it and check the result of destroying it, since a locked array refuses to
 * go. Ownership is the common thread: an array copies the strings put into it, holds its own
 * reference to its record information and frees its own data but not static memory.
 * CountingRecordInfo plays record information from elsewhere, so that the calls made on it can be
 * counted.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IFZantrel.h"
#include "com_test_support.h"
#include "oleauto/typelib.h"

namespace {

TEST(SafeArray, VectorOfLongKeepsWindowsDescriptor) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, 1048576);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->cDims, 1);
    EXPECT_EQ(sa->cbElements, 4u);
    EXPECT_EQ(sa->rgsabound[0].cElements, 1048576u);
    EXPECT_TRUE(sa->fFeatures & FADF_HAVEVARTYPE);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
    EXPECT_EQ(vt, VT_I4);
    // The stride of 4099 samples the whole 4 MiB block without writing every element; the
    // read-back below picks index 28693, a multiple of the stride, so it holds 86079.
    for (LONG i = 0; i < 1048576; i += 4099) {
        LONG v = i * 3;
        ASSERT_EQ(SafeArrayPutElement(sa, &i, &v), S_OK);
    }
    LONG i = 4099 * 7, v = 0;
    EXPECT_EQ(SafeArrayGetElement(sa, &i, &v), S_OK);
    EXPECT_EQ(v, 4099 * 7 * 3);
    LONG ub = 0, lb = -1;
    EXPECT_EQ(SafeArrayGetUBound(sa, 1, &ub), S_OK);
    EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lb), S_OK);
    EXPECT_EQ(ub, 1048575);
    EXPECT_EQ(lb, 0);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

TEST(SafeArray, IndexAndLockRules) {
    SAFEARRAYBOUND bound{4, 10};
    SAFEARRAY* sa = SafeArrayCreate(VT_R8, 1, &bound);
    ASSERT_NE(sa, nullptr);
    double d = 2.5;
    // The bound above means 4 elements from 10, so 10 to 13 are valid and both sides of each end
    // are tried. The last index is the smallest LONG: subtracting the lower bound from it would
    // overflow, and it must still be refused.
    struct Case {
        LONG index;
        HRESULT expected;
    } cases[] = {
        {9, DISP_E_BADINDEX}, {10, S_OK}, {13, S_OK}, {14, DISP_E_BADINDEX}, {-2147483647 - 1, DISP_E_BADINDEX}};
    for (const Case& c : cases) {
        LONG index = c.index;
        EXPECT_EQ(SafeArrayPutElement(sa, &index, &d), c.expected) << c.index;
        EXPECT_EQ(SafeArrayGetElement(sa, &index, &d), c.expected) << c.index;
    }
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
    EXPECT_EQ(static_cast<double*>(data)[3], 2.5);
    // SafeArrayAccessData took a lock, so destruction is refused and the array stays usable. The
    // matching unaccess brings the count to zero, which makes one more unlock an error and lets
    // the destroy below succeed.
    EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
    EXPECT_EQ(SafeArrayUnlock(sa), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(nullptr, 1, &bound.lLbound), E_INVALIDARG);
}

TEST(SafeArray, BstrElementsAreCopiedAndFreed) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(sa, nullptr);
    BSTR text = SysAllocString(OLESTR("spectrum"));
    LONG i = 1;
    // For a BSTR the put takes the string itself, not its address, while the get below takes the
    // address of a BSTR. The array stores a copy, so the caller frees both its original and the
    // one handed back.
    ASSERT_EQ(SafeArrayPutElement(sa, &i, text), S_OK);
    SysFreeString(text);
    BSTR back = nullptr;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &back), S_OK);
    EXPECT_EQ(std::u16string(back), u"spectrum");
    SysFreeString(back);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);  // ASan checks the element is freed
}

TEST(SafeArray, RefusesWhatItCannotHold) {
    EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_RECORD, 0, 1), nullptr);  // records need SafeArrayCreateVectorEx
    EXPECT_EQ(SafeArrayCreateVectorEx(VT_RECORD, 0, 1, nullptr), nullptr);
    // 65536 times 65536 is 2^32 elements, a count that wraps to 0 in 32 bits; creation must fail
    // instead of returning an array with too little memory.
    SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_R8, 2, huge), nullptr);
}

TEST(SafeArray, TwoDimensionsAddressRightmostIndexFirst) {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};  // leftmost: 2 elements from 0; rightmost: 3 from 1
    SAFEARRAY* sa = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(sa, nullptr);
    LONG ub = 0;
    EXPECT_EQ(SafeArrayGetUBound(sa, 1, &ub), S_OK);
    EXPECT_EQ(ub, 1);
    EXPECT_EQ(SafeArrayGetUBound(sa, 2, &ub), S_OK);
    EXPECT_EQ(ub, 3);
    // Both indexes are the upper bounds of their dimensions. Read in the opposite order, 3 would
    // lie outside the leftmost dimension, while the bad pair below would be valid, so the two
    // checks together fix the order.
    LONG index[2] = {3, 1};  // rgIndices[0] is the rightmost dimension
    LONG v = 42;
    EXPECT_EQ(SafeArrayPutElement(sa, index, &v), S_OK);
    LONG bad[2] = {0, 1};
    EXPECT_EQ(SafeArrayPutElement(sa, bad, &v), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

// Record information of another origin than the layer's own: counts the records it clears.
class CountingRecordInfo final : public IRecordInfo {
public:
    virtual ~CountingRecordInfo() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = (riid == IID_IUnknown || riid == IID_IRecordInfo) ? static_cast<IRecordInfo*>(this) : nullptr;
        return *ppv != nullptr ? S_OK : E_NOINTERFACE;
    }
    // The count never deletes the object, which lives on the test's stack; it only shows whether
    // references are balanced.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE RecordInit(PVOID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RecordClear(PVOID) override {
        ++cleared;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RecordCopy(PVOID, PVOID) override { return S_OK; }
    // This GUID and the size of 12 are also those of the library's own SpectrumEntry, so neither
    // can be what marks this record information as foreign.
    HRESULT STDMETHODCALLTYPE GetGuid(GUID* g) override {
        *g = GUID_SpectrumEntry;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSize(ULONG* size) override {
        *size = 12;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetField(PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFieldNoCopy(PVOID, LPCOLESTR, VARIANT*, PVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutField(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutFieldNoCopy(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFieldNames(ULONG*, BSTR*) override { return E_NOTIMPL; }
    BOOL STDMETHODCALLTYPE IsMatchingType(IRecordInfo*) override { return FALSE; }
    PVOID STDMETHODCALLTYPE RecordCreate() override { return nullptr; }
    HRESULT STDMETHODCALLTYPE RecordCreateCopy(PVOID, PVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RecordDestroy(PVOID) override { return S_OK; }

    ULONG refs = 1;
    int cleared = 0;
};

TEST(SafeArray, RecordsAreClearedOneByOneUnlessTheyAreTheLayersOwn) {
    CountingRecordInfo foreign;
    SAFEARRAY* sa = SafeArrayCreateVectorEx(VT_RECORD, 0, 5, &foreign);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    EXPECT_EQ(foreign.cleared, 5);
    // Only the test's own first reference is left, so the array gave back whatever it took.
    EXPECT_EQ(foreign.refs, 1u);
    EXPECT_FALSE(zwin::oleauto::RecordsHoldOnlyNumbers(&foreign));

    std::shared_ptr<const zwin::oleauto::Library> lib;
    ASSERT_EQ(zwin::oleauto::LoadLibraryFile(std::string(ZANTREL_TEST_BIN_DIR) + "/IFZantrel.tlb", &lib), S_OK);
    IRecordInfo* own = zwin::oleauto::NewRecordInfo(lib, lib->Record(GUID_SpectrumEntry));
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(zwin::oleauto::RecordsHoldOnlyNumbers(own));
    sa = SafeArrayCreateVectorEx(VT_RECORD, 0, 20480, own);
    // From here on the array's own reference has to keep the record information alive.
    own->Release();
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);  // ASan checks the record information goes with it
}

// Memory the array does not own is cleared by SafeArrayDestroyData and stays where it is;
// the array's own memory is freed (ASan checks both).
TEST(SafeArray, DestroyDataZeroesStaticMemoryAndFreesOwnMemory) {
    LONG storage[6] = {1, 2, 3, 4, 5, 6};
    SAFEARRAY* sa = nullptr;
    // Only a descriptor is made here, so bounds, data pointer and FADF_STATIC are filled in by
    // hand. The flag must be set before SafeArrayDestroyData, which would otherwise take the stack
    // memory for the array's own.
    ASSERT_EQ(SafeArrayAllocDescriptorEx(VT_I4, 1, &sa), S_OK);
    sa->rgsabound[0] = SAFEARRAYBOUND{6, 0};
    sa->pvData = storage;
    sa->fFeatures |= FADF_STATIC;
    EXPECT_EQ(SafeArrayDestroyData(sa), S_OK);
    for (LONG v : storage) EXPECT_EQ(v, 0);
    EXPECT_EQ(SafeArrayDestroyDescriptor(sa), S_OK);

    sa = SafeArrayCreateVector(VT_I4, 0, 6);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(SafeArrayDestroyData(sa), S_OK);
    EXPECT_EQ(sa->pvData, nullptr);
    EXPECT_EQ(SafeArrayDestroyDescriptor(sa), S_OK);
}

}  // namespace

// The memory of large arrays is kept for the next array of its size: a new array still
// starts zeroed, and memory that the caller put into an array (its own allocation, of the
// same size) is freed as before, never kept (ASan checks the frees).
TEST(SafeArray, LargeArrayMemoryIsReusedAndStartsZeroed) {
    constexpr ULONG kValues = 1u << 19;  // 2 MiB
    for (int round = 0; round < 3; ++round) {
        SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, kValues);
        ASSERT_NE(sa, nullptr);
        auto* values = static_cast<LONG*>(sa->pvData);
        // From the second round on the block may be one filled with 0x5A below. One value in each
        // 16 KiB is looked at, and the very last separately, because the loop ends at index
        // 520192.
        for (ULONG i = 0; i < kValues; i += 4096) ASSERT_EQ(values[i], 0) << round << " " << i;
        ASSERT_EQ(values[kValues - 1], 0);
        std::memset(values, 0x5A, kValues * sizeof(LONG));
        EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    }
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, kValues);
    ASSERT_NE(sa, nullptr);
    // The array's own block is given up and one from calloc takes its place; the descriptor
    // survives this and is destroyed with the new block.
    ASSERT_EQ(SafeArrayDestroyData(sa), S_OK);
    sa->pvData = std::calloc(kValues, sizeof(LONG));
    ASSERT_NE(sa->pvData, nullptr);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    sa = SafeArrayCreateVector(VT_I4, 0, kValues);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(static_cast<LONG*>(sa->pvData)[kValues / 2], 0);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}
