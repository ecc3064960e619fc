// GUID text forms, task memory and class objects registered in this process.
#include <gtest/gtest.h>

#include <thread>

#include "IFZantrel.h"
#include "com_test_support.h"

namespace {

// Pins down the COM runtime calls that need no second process. The first test turns a CLSID into
// text and back. The class object tests register a stack-built Factory, create through it and
// revoke it, so the reference counts kept by Factory and Counted show what the runtime holds at
// each step. A last test drives the process-wide server count down to zero and past it.
TEST(GuidText, StringFromClsidRoundTrips) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(CLSID_COMCls_ZantrelServer, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{14104231-BF9E-4005-8BE6-F897E995FC27}");
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(back == CLSID_COMCls_ZantrelServer);
    CoTaskMemFree(text);
    EXPECT_EQ(CLSIDFromString(OLESTR("{14104231-bf9e-4005-8be6-f897e995fc27}"), &back), S_OK);
    EXPECT_TRUE(back == CLSID_COMCls_ZantrelServer);
    // Four ways to be malformed: no braces, one hex digit short, a character that is not hex, and
    // no text at all.
    for (const char16_t* bad : {u"14104231-BF9E-4005-8BE6-F897E995FC27", u"{14104231-BF9E-4005-8BE6-F897E995FC2}",
                                u"{14104231-BF9E-4005-8BE6-F897E995FCZ7}", u""}) {
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING);
    }
    // The text form takes 38 characters and a terminator, so 39 are needed; a buffer one short
    // gets 0 instead of cut-off text.
    OLECHAR small[38];
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, small, 38), 0);
}

struct Counted final : public IUnknown {
    virtual ~Counted() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!(riid == IID_IUnknown)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Reaching 0 deletes nothing: the object is a member of Factory, which itself lives on the
    // test's stack, and the count stays readable afterwards.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 0;
};

struct Factory final : public IClassFactory {
    virtual ~Factory() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // No object is allocated: each successful call hands out the same embedded member with one
    // more reference, which lets the test compare addresses.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return object.QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    ULONG refs = 0;
    Counted object;
};

const CLSID kLocalClass = {0x0BADC0DE, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(ClassObjects, RegisteredInProcessServeDirectlyAndRevokeOnce) {
    comtest::Sandbox sandbox;
    Factory factory;
    DWORD cookie = 0;
    HRESULT outside = S_OK;
    // Apartment state belongs to a thread, and this new one has not called CoInitializeEx. The
    // join makes reading outside and cookie sound.
    std::thread([&] {
        outside = CoRegisterClassObject(kLocalClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    }).join();
    EXPECT_EQ(outside, CO_E_NOTINITIALIZED);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(CoRegisterClassObject(kLocalClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(factory.refs, 1u);  // the registration holds the class object
    IUnknown* object = nullptr;
    ASSERT_EQ(
        CoCreateInstance(kLocalClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
        S_OK);
    // The caller gets the object's own address, so no proxy stands between them in one process.
    EXPECT_EQ(object, &factory.object);
    object->Release();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.refs, 0u);
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    EXPECT_EQ(CoRevokeClassObject(0), E_INVALIDARG);
    EXPECT_EQ(
        CoCreateInstance(kLocalClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
        REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

TEST(ClassObjects, ServerProcessCountNeverGoesBelowZero) {
    // start already includes this call's reference, so it is at least 1 and start - 1 below cannot
    // wrap.
    const ULONG start = CoAddRefServerProcess();
    EXPECT_EQ(CoAddRefServerProcess(), start + 1);
    EXPECT_EQ(CoReleaseServerProcess(), start);
    EXPECT_EQ(CoReleaseServerProcess(), start - 1);
    // Drains whatever references are left, so that the next release is surely made at zero.
    while (CoReleaseServerProcess() != 0) {
    }
    EXPECT_EQ(CoReleaseServerProcess(), 0u);
    EXPECT_EQ(CoResumeClassObjects(), S_OK);
}

}  // namespace
