// ZantrelInit and ZantrelShutdown: activating the compatibility server, the camera SDK and
// its I2C access, the instrument files (restored from the EEPROM when missing), the engine's
// initialisation and the temperature calibration record; and undoing one initialisation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "apartment_tracker.h"
#include "calibration/backup.h"
#include "calibration/instrument_files.h"
#include "calibration/temperature_calibration.h"
#include "camera/i2c.h"
#include "camera/sdk_control.h"
#include "log.h"
#include "operations.h"
#include "platform/module.h"
#include "platform/path.h"
#include "platform/win32.h"
#include "server_client.h"
#include "session.h"
#include "state.h"
#include "vkzantrel.h"

namespace zantrel::ops {
namespace {

using log::kDebug;
using log::kInfo;

constexpr char kCameraLibraryName[] = "VKMCD64D.DLL";
constexpr char kCaption[] = "vkzantrel";

// Controllers of earlier initialisations.  The one that initialised the camera SDK lives
// until the process ends (destroying it would shut the SDK down under the controllers that
// found it initialised); the others are destroyed once nothing uses their interfaces (the
// EEPROM wrapper of a file set that an Init kept), so that at most two are kept however
// often the library is initialised.
std::vector<camera::TSDKControl*>& RetiredControllers() {
    static std::vector<camera::TSDKControl*>* controllers = new std::vector<camera::TSDKControl*>();
    return *controllers;
}

void DestroyUnneededControllers() {
    std::vector<camera::TSDKControl*>& retired = RetiredControllers();
    const camera::TI2CInterface* wrapped = state::i2cWrapper != nullptr ? state::i2cWrapper->Wrapped() : nullptr;
    for (auto it = retired.begin(); it != retired.end();) {
        if ((*it)->InitialisedHere() || (wrapped != nullptr && (*it)->GetI2CInterface(0) == wrapped)) {
            ++it;
            continue;
        }
        delete *it;
        it = retired.erase(it);
    }
}

// The camera SDK's folder named by the environment variable ZANTREL_CAMERA_SDK_DIR, for
// programs that do not live beside the camera SDK (an interpreter, a driver installed
// elsewhere).  Only a full path counts: a relative one would name another folder from
// every working directory.  Empty when not set or not usable.
std::string CameraFolderFromEnvironment() {
    const char* folder = std::getenv("ZANTREL_CAMERA_SDK_DIR");
    if (folder == nullptr || folder[0] == '\0') return {};
    if (!platform::IsAbsolutePath(folder)) {
        ZLOG(kInfo, "ZantrelInit") << "ZANTREL_CAMERA_SDK_DIR is not a full path and is ignored: " << folder;
        return {};
    }
    std::string path = folder;
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// The file "VKMCD64D.DLL" in the folder that ZANTREL_CAMERA_SDK_DIR names, else in the folder
// of the process's executable (not of this library).
std::string CameraLibraryPath() {
    const std::string configured = CameraFolderFromEnvironment();
    if (!configured.empty()) return configured + platform::kPathSeparatorText + kCameraLibraryName;
    return platform::BesideExecutable(kCameraLibraryName);
}

// The system's text for a failed activation, shown to the user and written to the log.
void ReportActivationFailure(HRESULT hr) {
    char* system_text = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPSTR>(&system_text), 0, nullptr);
    std::string text;
    if (length != 0 && system_text != nullptr) {
        text = system_text;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    } else {
        char fallback[96];
        std::snprintf(fallback, sizeof fallback, "The Zantrel compatibility server cannot be started (error 0x%08X)",
                      static_cast<unsigned>(hr));
        text = fallback;
    }
    MessageBoxA(nullptr, text.c_str(), kCaption, MB_OK);
    ZLOG(kDebug, "ZantrelInit") << text;
    if (system_text != nullptr) LocalFree(system_text);
}

void FreeInstrumentObjects() {
    delete state::instrumentFiles;
    state::instrumentFiles = nullptr;
    delete state::i2cWrapper;
    state::i2cWrapper = nullptr;
}

void ReleaseServer() {
    if (state::server != nullptr) state::server->Release();
    state::server = nullptr;
}

// Steps 4 to 18 of the sequence, inside the caller's apartment entry.
InitOutcome RunInitialisation(int width, int height, const char* path, int* count) {
    // A reference that an earlier, failed initialisation kept is released, not leaked.
    ReleaseServer();
    state::serverLost = false;
    HRESULT hr = CoCreateInstance(CLSID_COMCls_ZantrelServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer,
                                  reinterpret_cast<void**>(&state::server));
    if (FAILED(hr)) {
        state::server = nullptr;
        ReportActivationFailure(hr);
        CoInitializeThread::RemoveThread();
    }

    delete state::temperatureCalibration;
    state::temperatureCalibration = nullptr;
    state::compensationEnabled = false;

    const std::string camera_path = CameraLibraryPath();
    if (state::sdkControl != nullptr) RetiredControllers().push_back(state::sdkControl);
    state::sdkControl = new camera::TSDKControl("", camera_path.c_str());
    DestroyUnneededControllers();

    state::cameraLibrary = LoadLibraryA(camera_path.c_str());
    if (state::cameraLibrary == nullptr) state::cameraLibrary = LoadLibraryA(kCameraLibraryName);
    if (state::cameraLibrary == nullptr) return {ZANTREL_CAMERA_LIBRARY_NOT_FOUND, {kDebug, true}};

    state::elementCount = 0;
    state::initialised = false;
    state::compensationEnabled = true;
    state::padImage = static_cast<int32_t>(static_cast<uint32_t>(width) * static_cast<uint32_t>(height)) !=
                      zclient::kServerImagePixels;

    // The file set of an earlier call uses the wrapper that is replaced here; with both
    // gone, no interface of an earlier controller is in use.
    FreeInstrumentObjects();
    DestroyUnneededControllers();
    state::i2cWrapper = new camera::TMCDI2CInterfaceWrapper(state::sdkControl->GetI2CInterface(0));

    // Without a server nothing below produces a result: the activation failure is the answer.
    LONG result = ZANTREL_ERROR;
    if (state::server != nullptr) {
        state::instrumentFiles = new calibration::TInstrumentFiles(path, state::i2cWrapper);
        if (!state::instrumentFiles->FilesPresent &&
            !calibration::RestoreFromEeprom(*state::instrumentFiles, calibration::kRestoreAtInitialisation)) {
            ReleaseServer();
            return {0, {kDebug}};
        }

        const zclient::OwnedString configuration(zclient::AnsiToBstr(path));
        if (configuration.get() != nullptr) {
            hr = state::server->Init(ZANTREL_SERVER_IMAGE_WIDTH, ZANTREL_SERVER_IMAGE_HEIGHT, configuration.get(),
                                     reinterpret_cast<LONG*>(count), &result);
            if (zclient::CallFailed(hr)) {
                NoteServerCallFailure("ZantrelInit", hr);
                result = ZANTREL_ERROR;
            }
        }

        if (result == ZANTREL_SUCCESS) {
            state::elementCount = *count;
            state::initialised = true;
            auto record = std::make_unique<calibration::TTemperatureCalibration>();
            char record_path[512];
            record->Valid = calibration::TemperatureCalibrationPathFor(path, record_path, sizeof record_path) ? 1 : 0;
            state::savedCalibrationTemperature = ZANTREL_UNKNOWN_TEMPERATURE;
            record->FilePath = record_path;
            record->Width = width;
            record->Height = height;
            record->TemperatureSensorBus = state::sdkControl->GetI2CInterface(0);
            if (record->Valid && calibration::LoadTemperatureCalibration(*record)) {
                state::savedCalibrationTemperature = record->CalibratedTemperature;
            } else {
                record->Valid = 0;
            }
            const bool valid = record->Valid != 0;
            state::temperatureCalibration = record.release();
            if (!valid) {
                state::compensationEnabled = false;
                result = ZANTREL_NO_TEMPERATURE_CALIBRATION;
            }
        } else {
            ReleaseServer();
        }
    }

    return {result, {kInfo}};
}

}  // namespace

InitOutcome InitSession(int width, int height, const char* path, int* count) {
    if (path == nullptr || count == nullptr) return {ZANTREL_ERROR, {kDebug}};
    CoInitializeThread apartment;
    try {
        return RunInitialisation(width, height, path, count);
    } catch (const std::bad_alloc&) {
        // Out of memory part way: a failure code, never an exception across the boundary.
        return {ZANTREL_ERROR, {kInfo}};
    }
}

std::size_t RetainedControllers() { return RetiredControllers().size() + (state::sdkControl != nullptr ? 1 : 0); }

int ShutdownSession() {
    LONG result = ZANTREL_ERROR;
    // A server that is gone is not asked: the call would only fail.
    if (state::server != nullptr && !state::serverLost) {
        const HRESULT hr = state::server->Shutdown(&result);
        if (zclient::CallFailed(hr)) {
            NoteServerCallFailure("ZantrelShutdown", hr);
            result = ZANTREL_ERROR;
        }
    }
    ReleaseServer();
    // The entry ZantrelInit left goes; the thread stays in the apartment.
    CoInitializeThread::RemoveThread();
    state::initialised = false;
    state::serverLost = false;
    delete state::temperatureCalibration;
    state::temperatureCalibration = nullptr;
    FreeInstrumentObjects();
    return result;
}

}  // namespace zantrel::ops
