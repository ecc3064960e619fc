// CZantrelServer: the served object.  It implements IZantrelServer by calling the six
// functions of the legacy echelle engine "IFZantrel.dll", which it loads from the
// executable's folder.  The engine state (module, entry points, the engine's element count
// and configuration, the objects that use it) is shared by every object in the process;
// each object keeps the element count that its own Init reported.
//
// One engine, several clients: the engine holds one configuration at a time.  An object
// whose Init succeeded uses the engine; while other objects use it, an Init with the same
// configuration (width, height, path) joins them without calling the engine (its state,
// calibration included, stays as it is), and an Init with another configuration fails with
// kResultEngineInUse.  Shutdown shuts the engine down only for its last user.  An object
// that does not use the engine while others do gets kResultEngineInUse from every method.
#pragma once

#include <atomic>
#include <cstdint>

#include "COMFramework.h"
#include "IFZantrel.h"
#include "platform/win32.h"

namespace zantrel_server {

// The result a method writes, instead of calling the engine, when an array the client
// passed cannot be used: too small for what the method would copy into it or what the
// engine reads from it (the image: width x height values of the last Init), missing, or
// not lockable.  It is the SDK's general failure code.
inline constexpr LONG kResultUnusableArray = 20001;

// The result of a method that would disturb the engine while other objects use it: an Init
// with another configuration, or any call of an object that does not use the engine.
inline constexpr LONG kResultEngineInUse = 23001;

// What the engine's buffers hold, in bytes and values.
inline constexpr ULONG kEntriesBytes = 20 * 14 * 4;  // 20 CalibrationEntry records
inline constexpr ULONG kSpectrumEntryBytes = 3 * 4;  // one SpectrumEntry record
inline constexpr ULONG kDoubleValuesWritten = 4;     // doubles the engine writes

// What an Init asks the engine for (ZantrelServer.cpp).
struct Configuration;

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

    // Whether the engine was loaded with all six functions, and the count of the engine's
    // last Init (what the engine writes into order and spectrum buffers).
    static bool EngineLoaded();
    static LONG ElementCount();
    // The objects whose Init made them users of the engine's current configuration.
    static int EngineUsers();

private:
    // Under the engine's users mutex: stops using the engine.  True when this object was
    // its last user.
    bool Leave();
    // Under the engine's users mutex, for an Init while other objects use the engine: joins
    // them (same configuration) or is refused (another one), writing the outputs; false when
    // nobody else uses the engine.
    bool JoinedOrRefused(const Configuration& wanted, LONG* count, LONG* result);

    // The element count this object's Init reported: the records it copies into the
    // caller's arrays (0 until its Init).
    std::atomic<LONG> count_{0};
    // Whether this object uses the engine (its Init succeeded, no Shutdown since).
    std::atomic<bool> user_{false};
    // The engine's calibration state this object's calls rely on: the one of its Init or
    // of its own last Calibrate.
    std::atomic<uint64_t> calibration_{0};
};
#pragma GCC diagnostic pop

}  // namespace zantrel_server
