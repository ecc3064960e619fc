// Who may use the library-wide state at once.  ZantrelInit and ZantrelShutdown build and
// free it and run alone; every other export only reads it and runs beside the others
// (its ExportFrame holds the state for shared use while it lives).  An Init waits for the
// calls in progress; a Shutdown waits a bounded time for them (it refuses at once while a
// call through the server runs, as the apartment tracker tells).  A thread that holds the state
// already (an export that calls another, as the spectrum calls vksys_PadOutImage) takes it
// again without waiting.
//
// Within one library a calibration (or a save of it) and spectra are kept apart too: a
// spectrum's order extraction and spectrum generation then rely on one calibration.
#pragma once

namespace zantrel::session {

class SharedUse {
public:
    SharedUse();
    ~SharedUse();
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;
};

class ExclusiveUse {
public:
    // Waits until the calls in progress have ended, at most patienceMs (negative: without
    // a bound).  Never held by a thread that is inside an export already.
    explicit ExclusiveUse(int patienceMs);
    ~ExclusiveUse();
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// ZantrelCalibrate and ZantrelSaveCalibration alone, ZantrelGenerateSpectrum beside others.
class CalibrationUse {
public:
    explicit CalibrationUse(bool exclusive);
    ~CalibrationUse();
    CalibrationUse(const CalibrationUse&) = delete;
    CalibrationUse& operator=(const CalibrationUse&) = delete;

private:
    bool exclusive_;
};

}  // namespace zantrel::session
