// ZantrelInit and ZantrelShutdown.
#include "apartment_tracker.h"
#include "log.h"
#include "operations.h"
#include "session.h"
#include "state.h"
#include "vkzantrel.h"

using namespace zantrel;
using log::kDebug;
using log::kInfo;

int ZantrelInit(int width, int height, const char* path, int* count) {
    static constexpr char kName[] = "ZantrelInit";
    ZLOG(kInfo, kName) << "Enter";
    if (state::initialised) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_SUCCESS;
    }
    // The sequence writes the exit record itself: its severity and text depend on the path.
    return ops::InitSession(width, height, path, count);
}

int ZantrelShutdown() {
    static constexpr char kName[] = "ZantrelShutdown";
    ZLOG(kInfo, kName) << "Enter";
    if (!state::initialised) {
        ZLOG(kInfo, kName) << "Leave (" << ZANTREL_NOT_INITIALIZED << ")";
        return ZANTREL_NOT_INITIALIZED;
    }
    // Another call that uses the server is in progress on another thread: nothing is done,
    // and that is a failure, not a success.
    if (!CoInitializeThread::IsMainThread()) {
        ZLOG(kInfo, kName) << "Leave";
        return ZANTREL_ERROR;
    }
    const int result = ops::ShutdownSession();
    ZLOG(kInfo, kName) << "Leave";
    return result;
}
