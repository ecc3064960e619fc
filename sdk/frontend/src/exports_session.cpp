// ZantrelInit and ZantrelShutdown.  Both change the library-wide state, so each runs alone:
// a second Init waits for the first and then finds the library initialised; a Shutdown
// refuses while a call through the server runs, and waits for the other calls in progress
// (temperature readings, a backup) to end.
#include "apartment_tracker.h"
#include "export_frame.h"
#include "log.h"
#include "operations.h"
#include "session.h"
#include "session_lock.h"
#include "state.h"
#include "vkzantrel.h"

using namespace zantrel;
using log::kDebug;
using log::kInfo;

namespace {

// How long ZantrelShutdown waits for calls that do not use the server (a backup into the
// EEPROM takes a few seconds) before it refuses.
constexpr int kShutdownPatienceMs = 15000;

// The answer of ZantrelInit to an initialised library: success at once, unless the server
// of the session is gone (then the application must shut down first).
int AlreadyInitialised(const ExportFrame& frame) {
    if (!state::serverLost) return frame.LeaveAs(ZANTREL_SUCCESS, {kDebug});
    ZLOG(kDebug, "ZantrelInit") << ops::kServerGoneText;
    return frame.LeaveAs(ZANTREL_ERROR, {kDebug});
}

}  // namespace

int ZantrelInit(int width, int height, const char* path, int* count) {
    const ExportFrame frame("ZantrelInit", kInfo, ExportFrame::kChangesState);
    {
        const session::SharedUse look;
        if (state::initialised) return AlreadyInitialised(frame);
    }
    const session::ExclusiveUse change(-1);
    if (!change.held()) return frame.LeaveAs(ZANTREL_ERROR, {kDebug});
    // Another thread's Init may have run meanwhile.
    if (state::initialised) return AlreadyInitialised(frame);
    const ops::InitOutcome outcome = ops::InitSession(width, height, path, count);
    return frame.LeaveAs(outcome.code, outcome.record);
}

int ZantrelShutdown() {
    const ExportFrame frame("ZantrelShutdown", kInfo, ExportFrame::kChangesState);
    {
        const session::SharedUse look;
        if (!state::initialised) return frame.LeaveAs(ZANTREL_NOT_INITIALIZED, {kInfo, true});
    }
    // A call through the server is in progress on another thread: nothing is done, and
    // that is a failure, not a success.
    if (!CoInitializeThread::IsMainThread()) return frame.Leave(ZANTREL_ERROR);
    // Once the state is held alone, no other export runs.
    const session::ExclusiveUse change(kShutdownPatienceMs);
    if (!change.held()) return frame.Leave(ZANTREL_ERROR);
    // Another thread's Shutdown may have run meanwhile.
    if (!state::initialised) return frame.LeaveAs(ZANTREL_NOT_INITIALIZED, {kInfo, true});
    return frame.Leave(ops::ShutdownSession());
}
