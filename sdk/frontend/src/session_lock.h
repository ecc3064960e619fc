// Who may use the library-wide state at once.  ZantrelInit and ZantrelShutdown build and
// free it and run alone; every other export only reads it and runs beside the others
// (its ExportFrame holds the state for shared use while it lives).  An Init waits for the
// calls in progress; a Shutdown refuses while any runs.  A thread that holds the state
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
    // wait: until the calls in progress have ended; otherwise only when none runs.  Never
    // held by a thread that is inside an export already.
    explicit ExclusiveUse(bool wait);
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
