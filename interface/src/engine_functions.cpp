#include "engine_functions.h"

#include <type_traits>

namespace zantrel::engine {

bool LookUpEngineFunctions(HMODULE module, TEngineFunctions* table, std::vector<std::string>* missing) {
    TEngineFunctions& t = *table;
    t = TEngineFunctions();
    bool all = true;
    auto need = [&](const char* name, auto& slot) {
        const FARPROC proc = module != nullptr ? GetProcAddress(module, name) : nullptr;
        // GetProcAddress answers a generic function pointer; the detour through void (*)()
        // keeps the conversion to the real type free of cast warnings.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(reinterpret_cast<void (*)()>(proc));
        if (slot != nullptr) return;
        all = false;
        if (missing != nullptr) missing->push_back(name);
    };
    need(ZANTREL_INIT_NAME, t.init);
    need(ZANTREL_CALIBRATE_NAME, t.calibrate);
    need(ZANTREL_EXTRACT_ORDERS_NAME, t.extract);
    need(ZANTREL_SHUTDOWN_NAME, t.shutdown);
    need(ZANTREL_SAVE_CALIBRATION_NAME, t.save);
    need(ZANTREL_GENERATE_SPECTRUM_NAME, t.generate);
    return all;
}

}  // namespace zantrel::engine
