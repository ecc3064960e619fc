// indi_zantrel: the Zantrel echelle spectrograph as an INDI device.
//
// The device is a CCD device to INDI clients (the camera frame is the primary chip's image,
// with the standard exposure, frame type, upload and FITS properties) with the
// spectrograph's own properties beside them:
//   ZANTREL_CONFIGURATION        PATH: the instrument configuration file; CONNECTION runs
//                                ZantrelInit with it
//   ZANTREL_INTERNAL_TEMPERATURE TEMPERATURE (deg C), polled while connected
//   ZANTREL_TEMPERATURE_COMPENSATION  COMPENSATION_ON / COMPENSATION_OFF: shift each frame
//                                back by the drift its internal temperature predicts
//   ZANTREL_CALIBRATE            LAMP_EXPOSURE (s): setting it takes a lamp frame and
//                                calibrates from it; ZANTREL_CALIBRATION shows the outcome
//   ZANTREL_CALIBRATION_STORE    SAVE, BACKUP (into the instrument's EEPROM), RESTORE
//   ZANTREL_LOG_SEVERITY         NONE .. VERBOSE: the SDK's diagnostic log
//   ZANTREL_SPECTRUM             SPECTRUM: the merged spectrum of each exposure as FITS,
//                                sent before the frame (CCD1); ZANTREL_SPECTRUM_INFO its
//                                summary
//   ZANTREL_RESULT               CALL, CODE, NAME of the last SDK or camera call that failed
//                                or of the last operation that succeeded
// A failed call sets its property to Alert with a message that names the result code.
#pragma once

#include <indiccd.h>

#include "formats/fits.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zindi {

// What a background job hands back to the INDI thread.
struct Outcome {
    enum class Kind { kNone, kExposure, kCalibration, kStore } kind = Kind::kNone;
    bool ok = false;
    std::string failure;  // the message naming the failed call and its code
    std::string call;     // the call the result is about
    int code = 0;
    bool server_lost = false;  // a server call answered ZANTREL_ERROR: the session is gone
    bool aborted = false;      // the exposure was aborted: nothing to send
    // Exposure; the frame itself stays in the driver's frame buffer.
    std::vector<unsigned char> spectrum_fits;
    int points = 0;
    double values[4] = {0, 0, 0, 0};
    float temperature = 999.0f;
    int horizontal_shift = 0;
    int vertical_shift = 0;
    bool compensated = false;
    double sdk_ms = 0;  // the frame, the temperature, its shift and the spectrum, in the SDK
    // Calibration.
    int orders_fitted = 0;
    int lines_used = 0;
    float residual = 0.0f;
    // Store.
    int store_operation = -1;
};

class ZantrelDriver : public INDI::CCD {
public:
    ZantrelDriver();
    ~ZantrelDriver() override;

    const char* getDefaultName() override { return ZANTREL_INDI_DEVICE; }
    bool initProperties() override;
    bool updateProperties() override;
    void ISGetProperties(const char* dev) override;
    bool ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) override;
    bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) override;
    bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;

protected:
    bool Connect() override;
    bool Disconnect() override;
    bool StartExposure(float duration) override;
    bool AbortExposure() override;
    bool UpdateCCDFrame(int x, int y, int w, int h) override;
    bool UpdateCCDBin(int hor, int ver) override;
    bool UpdateCCDFrameType(INDI::CCDChip::CCD_FRAME type) override;
    void TimerHit() override;
    void addFITSKeywords(INDI::CCDChip* chip) override;
    bool saveConfigItems(FILE* fp) override;
    void UploadComplete(INDI::CCDChip* chip) override;

private:
    enum StoreOperation { kSave = 0, kBackup = 1, kRestore = 2 };

    // Runs job on the worker thread; its outcome comes back through Finished on this thread.
    bool StartJob(std::function<Outcome()> job);
    static void JobDone(int fd, void* self);
    void Finished(Outcome outcome);
    void WaitForJob();
    // libindi sends the frame from a thread of its own, which reads the server's answer to each
    // BLOB from standard input; until it is done, the frame buffer is in use, no other BLOB may
    // go out and the INDI loop must not read standard input.
    void WaitForUpload();
    void EndSession(const char* why);

    Outcome RunExposure(double seconds, INDI::CCDChip::CCD_FRAME type, bool compensate, std::string upload_folder);
    // The exposure's frame into the CCD image, 16 bits per pixel when every pixel fits.
    void FrameToImage();
    Outcome RunCalibration(double seconds);
    Outcome RunStore(int operation);

    void ShowResult(const std::string& call, int code, bool ok);
    // Makes the upload folder when it is missing, as the frame's upload would; false with
    // *why when it cannot be used.
    bool UploadFolderUsable(std::string* why);
    // The internal temperature into ZANTREL_INTERNAL_TEMPERATURE and CCD_TEMPERATURE.
    void ShowTemperature(float celsius);

    // Properties.
    IText ConfigT[1]{};
    ITextVectorProperty ConfigTP{};
    INumber InternalTemperatureN[1]{};
    INumberVectorProperty InternalTemperatureNP{};
    ISwitch CompensationS[2]{};
    ISwitchVectorProperty CompensationSP{};
    INumber CalibrateN[1]{};
    INumberVectorProperty CalibrateNP{};
    INumber CalibrationN[3]{};
    INumberVectorProperty CalibrationNP{};
    ISwitch StoreS[3]{};
    ISwitchVectorProperty StoreSP{};
    ISwitch LogS[7]{};
    ISwitchVectorProperty LogSP{};
    IBLOB SpectrumB{};
    IBLOBVectorProperty SpectrumBP{};
    // The spectrum's device: its BLOB, and the driver facts and connection every INDI device
    // shows (the connection follows the camera's).
    IText SpectrumDriverT[4]{};
    ITextVectorProperty SpectrumDriverTP{};
    ISwitch SpectrumConnectionS[2]{};
    ISwitchVectorProperty SpectrumConnectionSP{};
    void DefineSpectrumDevice();
    INumber SpectrumInfoN[6]{};
    INumberVectorProperty SpectrumInfoNP{};
    IText ResultT[3]{};
    ITextVectorProperty ResultTP{};

    // Session.
    int element_count_ = 0;
    bool have_temperature_calibration_ = false;
    int timer_ = -1;
    int pipe_[2] = {-1, -1};
    int pipe_callback_ = -1;
    std::thread worker_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> exposing_{false};                     // the job is an exposure
    std::atomic<bool> abort_requested_{false};              // CCD_ABORT_EXPOSURE for the running exposure
    std::chrono::steady_clock::time_point exposure_end_{};  // when the exposure's light ends
    std::mutex outcome_lock_;
    Outcome pending_;
    bool pending_ready_ = false;  // pending_ holds the outcome of the job that just ended
    std::mutex upload_lock_;
    std::condition_variable upload_done_;
    bool uploading_ = false;
    std::vector<unsigned char> spectrum_blob_;  // the bytes the spectrum BLOB points at
    // The job's buffers, kept from one exposure to the next: fresh frame-sized buffers would
    // be new mappings (see main.cpp), each page faulted in and zeroed again on every exposure.
    // Only the running job touches them, and the INDI thread once the job has ended.
    std::vector<int32_t> frame_;
    std::vector<int> spectrum_records_;
    std::vector<formats::SpectrumPoint> spectrum_points_;
    // The frame being sent: its facts for the FITS header.
    float frame_temperature_ = 999.0f;
    int frame_shift_[2] = {0, 0};
    bool frame_compensated_ = false;
};

}  // namespace zindi
