// libFuzzer entry point for the COM message decoder: the input is a method slot byte
// followed by a request body for IZantrelServer, then the same bytes as a reply.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "IFZantrel.h"
#include "com/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<const zwin::oleauto::Library> lib = [] {
        std::shared_ptr<const zwin::oleauto::Library> l;
        const char* tlb = std::getenv("ZANTREL_FUZZ_TLB");
        zwin::oleauto::LoadLibraryFile(tlb != nullptr ? tlb : "IFZantrel.tlb", &l);
        if (!l) std::abort();
        return l;
    }();
    if (size < 1) return 0;
    const auto* itf = lib->Interface(IID_IZantrelServer);
    const auto* method = itf->Method(3 + data[0] % 6);
    zwin::com::wire::StubFrame frame(*method, lib);
    zwin::com::wire::Reader r(data + 1, size - 1);
    frame.DecodeInputs(r);
    return 0;
}
