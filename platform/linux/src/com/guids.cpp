// Standard identifiers, with Windows' values.
#include "zwin/com.h"

namespace {
// Defines the GUID constants that COM code identifies interfaces by; all but the null one share a
// fixed tail and differ only in their first 32 bits, so Ole(0x00020400) gives
// {00020400-0000-0000-C000-000000000046}.
constexpr GUID Ole(uint32_t data1) { return GUID{data1, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}; }
}  // namespace

// Without extern, a const at namespace scope has internal linkage in C++.
extern "C" const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
extern "C" const IID IID_IUnknown = Ole(0x00000000);
extern "C" const IID IID_IClassFactory = Ole(0x00000001);
extern "C" const IID IID_IMarshal = Ole(0x00000003);
extern "C" const IID IID_IStdMarshalInfo = Ole(0x00000018);
extern "C" const IID IID_IExternalConnection = Ole(0x00000019);
extern "C" const IID IID_IMarshal2 = Ole(0x000001CF);
extern "C" const IID IID_IRecordInfo = Ole(0x0000002F);
extern "C" const IID IID_IDispatch = Ole(0x00020400);
extern "C" const IID IID_ITypeInfo = Ole(0x00020401);
extern "C" const IID IID_ITypeLib = Ole(0x00020402);
extern "C" const CLSID CLSID_PSOAInterface = Ole(0x00020424);
