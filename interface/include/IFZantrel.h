// The IZantrelServer contract shared by the SDK library (client) and the compatibility
// server: the interface, its two record types and the identifiers.  The method table is
// defined once, in interface/IFZantrel.idl; this declaration is checked against it when the
// interface library is built (the generated call-frame adapters implement every method with
// `override`, and a test compares the vtable slots with the type library's).
//
// Every method returns S_OK; the engine's result code comes back in `result`.  The client
// creates and frees every BSTR and SAFEARRAY; an array passed as SAFEARRAY** is created by
// the client with its final size and filled in by the server.
#pragma once

#include "platform/win32.h"

// Fourteen 32-bit words; 20 of them make the entries array of Calibrate (1,120 bytes).
struct CalibrationEntry {
    LONG Word0;
    LONG Word1;
    LONG Word2;
    LONG Word3;
    LONG Word4;
    LONG Word5;
    LONG Word6;
    LONG Word7;
    LONG Word8;
    LONG Word9;
    LONG Word10;
    LONG Word11;
    LONG Word12;
    LONG Word13;
};
static_assert(sizeof(CalibrationEntry) == 56, "CalibrationEntry is fourteen 32-bit words");

// Three 32-bit words; one element of an order or spectrum array.
struct SpectrumEntry {
    LONG Word0;
    LONG Word1;
    LONG Word2;
};
static_assert(sizeof(SpectrumEntry) == 12, "SpectrumEntry is three 32-bit words");

// {14104231-BF9E-4005-8BE6-F897E995FC27}
extern "C" const CLSID CLSID_COMCls_ZantrelServer;
// {C08B1FC8-1F2E-4E56-949F-B4D09526DF32}
extern "C" const IID IID_IZantrelServer;
// {B5409656-221B-4C5E-B171-1BA388183122}, version 1.0
extern "C" const GUID LIBID_IFZantrelLib;
// {65F7C1A0-756C-4D27-A1D5-CB04F4482E3B}
extern "C" const GUID GUID_CalibrationEntry;
// {8AFE5AFC-5149-4346-A078-72DC7CED662A}
extern "C" const GUID GUID_SpectrumEntry;

// Version and locale under which the type library is registered and its records are found.
inline constexpr unsigned short kIFZantrelLibMajor = 1;
inline constexpr unsigned short kIFZantrelLibMinor = 0;
inline constexpr unsigned long kIFZantrelLibLocale = 1033;

// Windows' IUnknown has a public non-virtual destructor, as every COM interface does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct IZantrelServer : public IUnknown {
    // Slot 3.
    virtual HRESULT STDMETHODCALLTYPE Init(LONG width, LONG height, BSTR path, LONG* count, LONG* result) = 0;
    // Slot 4.
    virtual HRESULT STDMETHODCALLTYPE Shutdown(LONG* result) = 0;
    // Slot 5.
    virtual HRESULT STDMETHODCALLTYPE SaveCalibration(LONG* result) = 0;
    // Slot 6.  image: VT_I4; entries: VT_RECORD of CalibrationEntry, 20 elements.
    virtual HRESULT STDMETHODCALLTYPE Calibrate(BSTR text, LONG value, SAFEARRAY* image, SAFEARRAY** entries,
                                                LONG* calibrationValue, LONG* result) = 0;
    // Slot 7.  image: VT_I4; orders: VT_RECORD of SpectrumEntry.
    virtual HRESULT STDMETHODCALLTYPE ExtractOrders(SAFEARRAY* image, SAFEARRAY** orders, LONG* extractionValue,
                                                    LONG* result) = 0;
    // Slot 8.  orders, spectrum: VT_RECORD of SpectrumEntry; doubleValues: VT_R8.
    virtual HRESULT STDMETHODCALLTYPE GenerateSpectrum(LONG extractionValue, SAFEARRAY* orders, SAFEARRAY** spectrum,
                                                       LONG* spectrumValue, SAFEARRAY** doubleValues, LONG flag,
                                                       LONG* result) = 0;

protected:
    ~IZantrelServer() = default;
};
#pragma GCC diagnostic pop
