// Linux slice of the Win32 API: basic types, GUIDs and HRESULTs with their Windows widths
// (LONG, DWORD and HRESULT are 32 bits on both targets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Calling conventions and linkage words mean nothing on this target.
#define WINAPI
#define APIENTRY
#define CALLBACK
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define __stdcall
#define __cdecl

// BOOL is a plain int, so a true result may be any non-zero value: test it against zero or FALSE,
// not for equality with TRUE.
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
// Fixed-width types stand in for Windows' long here, because long is 64 bits on 64-bit Linux and
// would change structure layouts and the sign test on HRESULT.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef unsigned int UINT;
typedef int INT;
typedef short SHORT;
typedef unsigned short USHORT;
typedef char CHAR;
typedef float FLOAT;
typedef double DOUBLE;
// 16 bits, as on Windows. Linux's wchar_t is 32 bits, so L"..." literals and the wcs* functions do
// not fit these strings.
typedef char16_t WCHAR;
typedef WCHAR OLECHAR;
// These follow the pointer width, so a pointer cast to one of them and back survives; DWORD or
// LONG would cut it to 32 bits.
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef ULONG_PTR SIZE_T;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef LONG HRESULT;
typedef WORD LANGID;
typedef DWORD LCID;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
// Pastes the u prefix onto its argument, which must therefore be a string or character literal,
// not a variable.
#define OLESTR(str) u##str

// Handles are opaque pointers, as on Windows.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
// Never defined: each incomplete struct makes its handle a distinct pointer type, so passing an
// HWND where an HKEY is wanted does not compile. HANDLE is void*, so it still accepts any of them.
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HWND__;
typedef HWND__* HWND;
struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef void* HLOCAL;
// All bits set, so it differs from a null handle and a null check does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// The fields fill 4 + 2 + 2 + 8 = 16 bytes with no padding, which the bytewise comparison in
// IsEqualGUID relies on. Data1 to Data3 are integers in host byte order.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
#define IsEqualIID(a, b) IsEqualGUID((a), (b))
#define IsEqualCLSID(a, b) IsEqualGUID((a), (b))
// IID and CLSID are aliases of GUID, so these two operators serve them as well.
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// HRESULTs, with Windows' values.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// Only the sign bit decides, so S_FALSE (1) counts as success; callers that must tell it from S_OK
// compare the value itself.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
// The mask also drops the sign bits that the right shift copies in: 0x80070005 shifts to
// 0xFFFF8007 and masks to 7, FACILITY_WIN32.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
#define FACILITY_WIN32 7
#define FACILITY_ITF 4
// Zero stays S_OK, and a value that is already a failed HRESULT passes through unchanged, so
// converting twice does no harm. A positive code keeps its low 16 bits and gains the facility and
// failure bit: 5 becomes 0x80070005. The cast to 32 bits comes before the test because unsigned
// long may be 64 bits wide, where the sign bit would be missed.
inline constexpr HRESULT HRESULT_FROM_WIN32(unsigned long x) {
    return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                        : static_cast<HRESULT>((x & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}
// A literal such as 0x80004001 is unsigned; the cast makes it a negative HRESULT, so comparisons
// with returned values have matching types and FAILED works.
#define ZWIN_HR(v) (static_cast<HRESULT>(static_cast<uint32_t>(v)))
#define S_OK ZWIN_HR(0x00000000)
#define S_FALSE ZWIN_HR(0x00000001)
#define E_NOTIMPL ZWIN_HR(0x80004001)
#define E_NOINTERFACE ZWIN_HR(0x80004002)
#define E_POINTER ZWIN_HR(0x80004003)
#define E_ABORT ZWIN_HR(0x80004004)
#define E_FAIL ZWIN_HR(0x80004005)
#define E_UNEXPECTED ZWIN_HR(0x8000FFFF)
// The 0x8007 values equal converted Win32 codes: ERROR_ACCESS_DENIED (5) gives this one.
// E_OUTOFMEMORY matches ERROR_OUTOFMEMORY (14), not ERROR_NOT_ENOUGH_MEMORY (8), which converts to
// 0x80070008.
#define E_ACCESSDENIED ZWIN_HR(0x80070005)
#define E_HANDLE ZWIN_HR(0x80070006)
#define E_OUTOFMEMORY ZWIN_HR(0x8007000E)
#define E_INVALIDARG ZWIN_HR(0x80070057)
#define CLASS_E_NOAGGREGATION ZWIN_HR(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ZWIN_HR(0x80040111)
#define REGDB_E_CLASSNOTREG ZWIN_HR(0x80040154)
#define REGDB_E_READREGDB ZWIN_HR(0x80040150)
#define REGDB_E_WRITEREGDB ZWIN_HR(0x80040151)
#define CO_E_NOTINITIALIZED ZWIN_HR(0x800401F0)
#define CO_E_OBJNOTCONNECTED ZWIN_HR(0x800401FD)
#define CO_E_SERVER_EXEC_FAILURE ZWIN_HR(0x80080005)
#define RPC_E_CHANGED_MODE ZWIN_HR(0x80010106)
#define RPC_E_DISCONNECTED ZWIN_HR(0x80010108)
#define RPC_E_INVALID_DATA ZWIN_HR(0x8001000F)
#define RPC_E_INVALIDMETHOD ZWIN_HR(0x80010104)
#define RPC_E_ACCESS_DENIED ZWIN_HR(0x8001011B)
#define TYPE_E_CANTLOADLIBRARY ZWIN_HR(0x80029C4A)
#define TYPE_E_REGISTRYACCESS ZWIN_HR(0x8002801C)
#define TYPE_E_LIBNOTREGISTERED ZWIN_HR(0x8002801D)
#define TYPE_E_ELEMENTNOTFOUND ZWIN_HR(0x8002802B)
#define DISP_E_ARRAYISLOCKED ZWIN_HR(0x8002000D)
#define DISP_E_BADINDEX ZWIN_HR(0x8002000B)
#define DISP_E_TYPEMISMATCH ZWIN_HR(0x80020005)

// Win32 error codes used by the system.
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
// These codes are positive, so FAILED is false for them; pass them through HRESULT_FROM_WIN32
// before returning them as an HRESULT.
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_BADKEY 1010L
#define ERROR_KEY_DELETED 1018L
#define ERROR_CHILD_MUST_BE_VOLATILE 1021L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_DISK_FULL 112L
#define ERROR_INVALID_NAME 123L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_DIRECTORY 267L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
// RPC status codes are Win32 error codes, as on Windows; as HRESULTs they are
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) = 0x800706BA and
// HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) = 0x800706BE.
#define RPC_S_SERVER_UNAVAILABLE 1722L
#define RPC_S_CALL_FAILED 1726L
