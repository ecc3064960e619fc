// Reference counting for the layer's own COM objects (type libraries, record information,
// proxy managers): an atomic count that starts with the creator's reference, and AddRef
// and Release over it.  The last Release deletes the object.
#pragma once

#include <atomic>

#include "zwin/com.h"

namespace zwin {

template <typename Interface>
class RefCounted : public Interface {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = DropReference();
        if (n == 0) delete this;
        return n;
    }

protected:
    explicit RefCounted(ULONG initial = 1) : refs_(initial) {}
    virtual ~RefCounted() = default;

    // Takes one reference away and gives the count left, for an object whose Release has
    // more to do than delete it.
    ULONG DropReference() { return --refs_; }

private:
    std::atomic<ULONG> refs_;
};

}  // namespace zwin
