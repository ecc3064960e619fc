// The echelle engine's six entry points as one table, looked up in a loaded "IFZantrel.dll"
// by the server, zantrel_check and the engine's tests.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"
#include "zantrel_engine_abi.h"

namespace zantrel::engine {

struct TEngineFunctions {
    ZantrelInitFn init = nullptr;
    ZantrelCalibrateFn calibrate = nullptr;
    ZantrelExtractOrdersFn extract = nullptr;
    ZantrelShutdownFn shutdown = nullptr;
    ZantrelSaveCalibrationFn save = nullptr;
    ZantrelGenerateSpectrumFn generate = nullptr;
};
inline constexpr int kEngineFunctionCount = 6;

// Looks the six functions up by name in module, in the order ZantrelInit, ZantrelCalibrate,
// ZantrelExtractOrders, ZantrelShutdown, ZantrelSaveCalibration, ZantrelGenerateSpectrum; a
// missing one is left null and its name appended to missing (when given).  True when all six
// were found; a null module has none of them.
bool LookUpEngineFunctions(HMODULE module, TEngineFunctions* table, std::vector<std::string>* missing = nullptr);

}  // namespace zantrel::engine
