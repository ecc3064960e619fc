/*
 * Follows the type library from its file through loading, registration and look-up to its refusal.
 * Loading with REGKIND_REGISTER writes the keys that later look-ups of records and interfaces go
 * by, and UnRegisterTypeLib takes them away again. The fixture gives each test a registry of its
 * own, so a test registers what it needs first. Bad libraries are written as text: some are broken
 * in themselves, others no longer match the interface compiled into the program, and both kinds
 * must be refused without leaving keys.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "IFZantrel.h"
#include "com_test_support.h"
#include "oleauto/typelib.h"

// Declared outside the unnamed namespace, because inside it the name would mean another function,
// local to this file.
std::string IFZantrelLib_CheckDeclaration();

namespace {

const std::string kTlb = std::string(ZANTREL_TEST_BIN_DIR) + "/IFZantrel.tlb";
const std::string kLib = "TypeLib\\" + comtest::GuidText(LIBID_IFZantrelLib);
const std::string kItf = "Interface\\" + comtest::GuidText(IID_IZantrelServer);
// The subkey that holds the library's path is named for the pointer size of this build; the
// SYSKIND passed to UnRegisterTypeLib has to agree with it.
const char* const kPlatform = sizeof(void*) == 8 ? "win64" : "win32";

class TypeLibrary : public ::testing::Test {
protected:
    comtest::Sandbox sandbox;
};

// IFZantrel.h, the GUID definitions and the IDL agree: vtable slots, sizes, identifiers.
TEST(Contract, DeclarationMatchesIdl) { EXPECT_EQ(IFZantrelLib_CheckDeclaration(), ""); }

TEST_F(TypeLibrary, RegisterWritesKeysAndUnregisterRemovesExactlyThem) {
    ITypeLib* tlb = nullptr;
    ASSERT_EQ(LoadTypeLibEx(comtest::Wide(kTlb).c_str(), REGKIND_REGISTER, &tlb), S_OK);
    ASSERT_NE(tlb, nullptr);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(tlb->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == LIBID_IFZantrelLib);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    // The attributes come from the library, so they are handed back through it before it is
    // released.
    tlb->ReleaseTLibAttr(attr);
    tlb->Release();

    EXPECT_EQ(comtest::DefaultValue(kLib + "\\1.0"), "Zantrel compatibility server type library");
    EXPECT_EQ(comtest::DefaultValue(kLib + "\\1.0\\FLAGS"), "0");
    EXPECT_EQ(comtest::DefaultValue(kLib + "\\1.0\\0\\" + kPlatform), kTlb);
    EXPECT_TRUE(comtest::KeyExists(kLib + "\\1.0\\HELPDIR"));
    EXPECT_EQ(comtest::DefaultValue(kItf), "IZantrelServer");
    EXPECT_EQ(comtest::DefaultValue(kItf + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(comtest::DefaultValue(kItf + "\\TypeLib"), comtest::GuidText(LIBID_IFZantrelLib));
    EXPECT_EQ(comtest::DefaultValue(kItf + "\\TypeLib", "Version"), "1.0");

    // Another registration of the same library under another version stays.
    RegCloseKey([] {
        HKEY k;
        RegCreateKeyExA(HKEY_CLASSES_ROOT, (kLib + "\\2.0\\0\\win32").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &k, nullptr);
        return k;
    }());
    const SYSKIND kind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
    // A refused call must remove nothing: this one asks for version 0.1, the next for the platform
    // this build is not, and the exact call after them still finds the registration.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_IFZantrelLib, 0, 1, 0, kind), E_INVALIDARG);  // not that version
    EXPECT_EQ(UnRegisterTypeLib(LIBID_IFZantrelLib, 1, 0, 0, sizeof(void*) == 8 ? SYS_WIN32 : SYS_WIN64),
              E_INVALIDARG);  // not that platform
    EXPECT_EQ(UnRegisterTypeLib(LIBID_IFZantrelLib, 1, 0, 0, kind), S_OK);
    EXPECT_FALSE(comtest::KeyExists(kLib + "\\1.0"));
    EXPECT_FALSE(comtest::KeyExists(kItf));
    EXPECT_TRUE(comtest::KeyExists(kLib + "\\2.0\\0\\win32"));
    EXPECT_EQ(UnRegisterTypeLib(LIBID_IFZantrelLib, 1, 0, 0, kind), E_INVALIDARG);
}

TEST_F(TypeLibrary, RecordInfoFromRegisteredLibrary) {
    IRecordInfo* info = nullptr;
    // This failure must not be remembered, since the same record is found below once the library
    // is registered.
    EXPECT_EQ(GetRecordInfoFromGuids(LIBID_IFZantrelLib, 1, 0, 1033, GUID_SpectrumEntry, &info),
              TYPE_E_LIBNOTREGISTERED);
    ITypeLib* tlb = nullptr;
    ASSERT_EQ(LoadTypeLibEx(comtest::Wide(kTlb).c_str(), REGKIND_REGISTER, &tlb), S_OK);
    tlb->Release();
    struct Case {
        const GUID* guid;
        ULONG size;
        const char16_t* name;
    } cases[] = {{&GUID_CalibrationEntry, 56, u"CalibrationEntry"}, {&GUID_SpectrumEntry, 12, u"SpectrumEntry"}};
    for (const Case& c : cases) {
        ASSERT_EQ(GetRecordInfoFromGuids(LIBID_IFZantrelLib, 1, 0, 1033, *c.guid, &info), S_OK);
        ULONG size = 0;
        EXPECT_EQ(info->GetSize(&size), S_OK);
        EXPECT_EQ(size, c.size);
        BSTR name = nullptr;
        EXPECT_EQ(info->GetName(&name), S_OK);
        EXPECT_EQ(std::u16string(name), c.name);
        SysFreeString(name);
        // The array keeps its own reference: the record information may be released at once.
        SAFEARRAY* sa = SafeArrayCreateVectorEx(VT_RECORD, 0, 20, info);
        info->Release();
        ASSERT_NE(sa, nullptr);
        EXPECT_EQ(sa->cbElements, c.size);
        EXPECT_TRUE(sa->fFeatures & FADF_RECORD);
        std::vector<LONG> record(c.size / 4, 7);
        LONG i = 19;
        EXPECT_EQ(SafeArrayPutElement(sa, &i, record.data()), S_OK);
        // Element 19 is the last of 20 and starts at LONG 266 for the 56-byte record (19 * 56 / 4)
        // and at 57 for the 12-byte one.
        EXPECT_EQ(static_cast<LONG*>(sa->pvData)[19 * c.size / 4], 7);
        EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    }
    // The interface's GUID is in the library but names no record, so the answer differs from that
    // for version 2.0, which is not registered at all.
    EXPECT_EQ(GetRecordInfoFromGuids(LIBID_IFZantrelLib, 1, 0, 1033, IID_IZantrelServer, &info),
              TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(GetRecordInfoFromGuids(LIBID_IFZantrelLib, 2, 0, 1033, GUID_SpectrumEntry, &info),
              TYPE_E_LIBNOTREGISTERED);
}

// Record information is kept in memory after its first look-up and served from there while
// the registry stays as it was (even with the registry's files out of reach); a change made
// through the registry, by this process or by another, is seen at the next look-up.
TEST_F(TypeLibrary, RecordInfoIsKeptUntilTheRegistryChanges) {
    auto lookUp = [] {
        IRecordInfo* info = nullptr;
        const HRESULT hr = GetRecordInfoFromGuids(LIBID_IFZantrelLib, 1, 0, 1033, GUID_SpectrumEntry, &info);
        ULONG size = 0;
        if (info != nullptr) {
            info->GetSize(&size);
            // With this reference dropped, what survives between look-ups is kept by the layer and
            // not by the test.
            info->Release();
        }
        return SUCCEEDED(hr) && size == 12 ? S_OK : hr;
    };
    const SYSKIND kind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
    // A failed ASSERT leaves only this lambda, not the test, so the look-up after each call has to
    // show that the registration took hold.
    auto registerLibrary = [] {
        ITypeLib* tlb = nullptr;
        ASSERT_EQ(LoadTypeLibEx(comtest::Wide(kTlb).c_str(), REGKIND_REGISTER, &tlb), S_OK);
        tlb->Release();
    };
    registerLibrary();
    ASSERT_EQ(lookUp(), S_OK);

    const std::string keys = sandbox.Path("reg/HKEY_CLASSES_ROOT/TypeLib");
    const std::string aside = sandbox.Path("reg/TypeLib.aside");
    ASSERT_EQ(std::rename(keys.c_str(), aside.c_str()), 0);
    EXPECT_EQ(lookUp(), S_OK);  // from memory: the files are not read
    // The keys have to be back before the library is unregistered, which works on them.
    ASSERT_EQ(std::rename(aside.c_str(), keys.c_str()), 0);

    ASSERT_EQ(UnRegisterTypeLib(LIBID_IFZantrelLib, 1, 0, 0, kind), S_OK);
    EXPECT_EQ(lookUp(), TYPE_E_LIBNOTREGISTERED);
    registerLibrary();
    EXPECT_EQ(lookUp(), S_OK);

    // Another process takes the registration away.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without the exit handlers and test reporting it inherited. Its exit
    // code carries the result, and the parent waits for it so that the change is complete before
    // the look-up.
    if (child == 0) ::_exit(UnRegisterTypeLib(LIBID_IFZantrelLib, 1, 0, 0, kind) == S_OK ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(lookUp(), TYPE_E_LIBNOTREGISTERED);
}

TEST_F(TypeLibrary, FilesThatAreNotLibrariesAreRefused) {
    // Starts as a pointer that is not null, to show that a failed load sets it to null.
    ITypeLib* tlb = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(LoadTypeLibEx(comtest::Wide(sandbox.Path("missing.tlb")).c_str(), REGKIND_REGISTER, &tlb),
              TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(tlb, nullptr);
    // The first text lacks the header line of the others and, taken as a C string, ends at its NUL
    // after 5 bytes. Further on, one i4 field makes 4 bytes where the record claims 8, an out
    // parameter is not a pointer, and the last interface announces 4000000000 methods but lists
    // none.
    const std::string bad[] = {
        "MSFT\x02\x00",
        "zwin-typelib 1\nlibrary {B5409656-221B-4C5E-B171-1BA388183122} 1.0 0 X \"\"\n",  // no end
        "zwin-typelib 1\nlibrary {B5409656-221B-4C5E-B171-1BA388183122} 1.0 0 X \"\"\n"
        "record {65F7C1A0-756C-4D27-A1D5-CB04F4482E3B} R 8 1\nfield a i4\nend\n",  // size mismatch
        "zwin-typelib 1\nlibrary {B5409656-221B-4C5E-B171-1BA388183122} 1.0 0 X \"\"\n"
        "interface {C08B1FC8-1F2E-4E56-949F-B4D09526DF32} I IUnknown oleautomation 1 \"\"\n"
        "method 3 M 1\nparam out i4 notapointer\nend\n",
        "zwin-typelib 1\nlibrary {B5409656-221B-4C5E-B171-1BA388183122} 1.0 0 X \"\"\n"
        "interface {C08B1FC8-1F2E-4E56-949F-B4D09526DF32} I IUnknown oleautomation 4000000000 \"\"\nend\n",
    };
    for (const std::string& text : bad) {
        const std::string path = sandbox.Path("bad.tlb");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is loaded.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(LoadTypeLibEx(comtest::Wide(path).c_str(), REGKIND_NONE, &tlb), TYPE_E_CANTLOADLIBRARY) << text;
    }
    EXPECT_FALSE(comtest::KeyExists(kLib));
}

// The type library with one line replaced: an edit that changes what the marshaler would
// hand to the adapters compiled for IZantrelServer.
std::string Tampered(const std::string& from, const std::string& to) {
    std::string text = test_support::ReadFile(kTlb);
    const size_t at = text.find(from);
    // ASSERT cannot be used in a function that returns a value, hence the second check below. A
    // failure here means that the library's text has changed and the edit no longer applies.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct Tampering {
    const char* name;
    std::string from, to;
};

std::vector<Tampering> Tamperings() {
    // The shrunk record stays consistent in itself, with 8 bytes for two i4 fields, so its size
    // alone does not give it away; it has to be compared with the compiled interface.
    return {
        {"an array passed as a number", "param in sa(i4) image", "param in i4 image"},
        {"an out-parameter made an in-parameter", "param out i4* count", "param in i4* count"},
        {"a record shrunk", "SpectrumEntry 12 3\nfield Word0 i4\nfield Word1 i4\nfield Word2 i4\n",
         "SpectrumEntry 8 2\nfield Word0 i4\nfield Word1 i4\n"},
        {"a double array made a number array", "param inout sa(r8)* doubleValues", "param inout sa(i4)* doubleValues"},
        {"a method renamed", "method 4 Shutdown 1", "method 4 Stop 1"},
    };
}

// A library that describes IZantrelServer otherwise than the adapters of this program were
// generated for is refused at load, and so never registered or marshaled by.
TEST_F(TypeLibrary, LibraryThatNoLongerMatchesTheCompiledInterfaceIsRefused) {
    for (const Tampering& t : Tamperings()) {
        SCOPED_TRACE(t.name);
        const std::string path = sandbox.Path("tampered.tlb");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << Tampered(t.from, t.to);
        ITypeLib* tlb = reinterpret_cast<ITypeLib*>(1);
        EXPECT_EQ(LoadTypeLibEx(comtest::Wide(path).c_str(), REGKIND_REGISTER, &tlb), TYPE_E_CANTLOADLIBRARY);
        EXPECT_EQ(tlb, nullptr);
        EXPECT_FALSE(comtest::KeyExists(kItf));
    }
    // The untouched library loads.
    ITypeLib* tlb = nullptr;
    ASSERT_EQ(LoadTypeLibEx(comtest::Wide(kTlb).c_str(), REGKIND_NONE, &tlb), S_OK);
    tlb->Release();
}

// A registered library whose file is changed afterwards: the next look-up reads the new
// file and refuses it, so the interface is no longer marshaled.
TEST_F(TypeLibrary, RegisteredLibraryChangedLaterIsRefused) {
    const std::string path = sandbox.Path("IFZantrel.tlb");
    // A copy is registered, since the file is edited afterwards and the other tests load the
    // original.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << test_support::ReadFile(kTlb);
    ITypeLib* tlb = nullptr;
    ASSERT_EQ(LoadTypeLibEx(comtest::Wide(path).c_str(), REGKIND_REGISTER, &tlb), S_OK);
    tlb->Release();
    std::shared_ptr<const zwin::oleauto::Library> library;
    const zwin::oleauto::InterfaceDesc* desc = nullptr;
    // This look-up has to succeed first, otherwise the refusal below would not show that the
    // changed file was read.
    ASSERT_EQ(zwin::oleauto::FindInterfaceDescription(IID_IZantrelServer, &library, &desc), S_OK);
    const Tampering t = Tamperings()[0];
    // The edit takes away 4 characters and the added line brings 9, so the file ends up 5 bytes
    // longer.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << Tampered(t.from, t.to) << "# edited\n";
    EXPECT_EQ(zwin::oleauto::FindInterfaceDescription(IID_IZantrelServer, &library, &desc), E_NOINTERFACE);
}

}  // namespace
