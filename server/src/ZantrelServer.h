// CZantrelServer: the served object.  It implements IZantrelServer by calling the six
// functions of the legacy echelle engine "IFZantrel.dll", which it loads from the
// executable's folder.  The engine state (module, entry points, element count) is shared
// by every object in the process.
#pragma once

#include "COMFramework.h"
#include "IFZantrel.h"
#include "platform/win32.h"

namespace zantrel_server {

// The result a method writes, instead of calling the engine, when an array the client
// passed cannot be used: too small for what the method would copy into it or what the
// engine reads from it (the image: width x height values of the last Init), missing, or
// not lockable.  It is the SDK's general failure code.
inline constexpr LONG kResultUnusableArray = 20001;

// What the engine's buffers hold, in bytes and values.
inline constexpr ULONG kEntriesBytes = 20 * 14 * 4;  // 20 CalibrationEntry records
inline constexpr ULONG kSpectrumEntryBytes = 3 * 4;  // one SpectrumEntry record
inline constexpr ULONG kDoubleValuesWritten = 4;     // doubles the engine writes

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // see COMFramework.h
class CZantrelServer final : public ICOMObjectType, public IZantrelServer {
public:
    CZantrelServer();
    ~CZantrelServer() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ICOMObjectType::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return ICOMObjectType::Release(); }

    HRESULT STDMETHODCALLTYPE Init(LONG width, LONG height, BSTR path, LONG* count, LONG* result) override;
    HRESULT STDMETHODCALLTYPE Shutdown(LONG* result) override;
    HRESULT STDMETHODCALLTYPE SaveCalibration(LONG* result) override;
    HRESULT STDMETHODCALLTYPE Calibrate(BSTR text, LONG value, SAFEARRAY* image, SAFEARRAY** entries,
                                        LONG* calibrationValue, LONG* result) override;
    HRESULT STDMETHODCALLTYPE ExtractOrders(SAFEARRAY* image, SAFEARRAY** orders, LONG* extractionValue,
                                            LONG* result) override;
    HRESULT STDMETHODCALLTYPE GenerateSpectrum(LONG extractionValue, SAFEARRAY* orders, SAFEARRAY** spectrum,
                                               LONG* spectrumValue, SAFEARRAY** doubleValues, LONG flag,
                                               LONG* result) override;

    // The interface pointers QueryInterface hands out.
    IZantrelServer* ZantrelServerInterface() { return static_cast<IZantrelServer*>(this); }
    IExternalConnection* ExternalConnectionInterface() { return static_cast<ICOMObjectType*>(this); }

    // Whether the engine was loaded with all six functions, and the count of the last Init.
    static bool EngineLoaded();
    static LONG ElementCount();
};
#pragma GCC diagnostic pop

}  // namespace zantrel_server
