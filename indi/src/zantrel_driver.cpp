/*
 * Runs the spectrograph as an INDI camera: libindi's event loop takes the clients' requests, while
 * the slow camera and SDK calls run as jobs on one worker thread. A handler passes a job to
 * StartJob; its Outcome is left in pending_ under outcome_lock_ and a byte in the pipe wakes the
 * loop. JobDone then joins the worker and Finished publishes the result, so the jobs send no
 * properties themselves. frame_ belongs to the worker while busy_ is set and to the loop
 * afterwards. Connect opens the SDK session the jobs use, and Disconnect waits for job and upload
 * before closing it.
 */
#include "zantrel_driver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <utility>

#include "formats/files.h"
#include "formats/fits.h"
#include "result_names.h"
#include "vkmcd64d_acquisition.h"
#include "vkzantrel.h"

namespace zindi {

namespace {

constexpr int kWidth = ZANTREL_SERVER_IMAGE_WIDTH;
constexpr int kHeight = ZANTREL_SERVER_IMAGE_HEIGHT;
// The camera buffer and the CCD image are both sized by this fixed count, which is why
// UpdateCCDFrame and UpdateCCDBin refuse subframes and binning.
constexpr int kPixels = kWidth * kHeight;
constexpr double kWavelengthUnitNm = 0.00001;  // the spectrum records' wavelength unit
// The spectrum BLOB belongs to a device of its own: clients take every BLOB of a camera
// device for its image, whatever its property or format, and those that want the spectrum
// ask for this device's BLOBs.
constexpr const char* kSpectrumDevice = ZANTREL_INDI_DEVICE " Spectrum";
constexpr const char* kSpectrumFormat = ".fits";
// Indexed by the store operation: the order has to follow kSave, kBackup and kRestore, or RunStore
// would report the wrong call.
constexpr const char* kStoreNames[] = {"ZantrelSaveCalibration", "ZantrelBackupCalibration",
                                       "ZantrelRestoreCalibration"};

// The simulated camera's light source, when the camera library is the simulation's: a real
// camera sees what the telescope and the lamps give it.
void SelectLightSource(int source) {
    using SetSource = void (*)(int);
    // Looked up once, at the first call. dlsym gives null when no loaded library exports the
    // symbol, and the function then does nothing.
    static const auto set_source = reinterpret_cast<SetSource>(dlsym(RTLD_DEFAULT, "vksim_SetFrameSource"));
    if (set_source != nullptr) set_source(source);
}

// Bias and dark frames leave the switch by break and share the dark source. Without a default, a
// compiler that checks enum switches can point out a frame type added later.
int SourceOf(INDI::CCDChip::CCD_FRAME type) {
    switch (type) {
        case INDI::CCDChip::LIGHT_FRAME: return VKMCD_SIM_SOURCE_STAR;
        case INDI::CCDChip::FLAT_FRAME: return VKMCD_SIM_SOURCE_FLAT;
        case INDI::CCDChip::BIAS_FRAME:
        case INDI::CCDChip::DARK_FRAME: break;
    }
    return VKMCD_SIM_SOURCE_DARK;
}

// The word goes into the IMAGETYP keyword, both in the spectrum file RunExposure builds and in the
// image header from addFITSKeywords.
const char* ImageTypeOf(INDI::CCDChip::CCD_FRAME type) {
    switch (type) {
        case INDI::CCDChip::LIGHT_FRAME: return "object";
        case INDI::CCDChip::FLAT_FRAME: return "flat";
        case INDI::CCDChip::BIAS_FRAME: return "bias";
        case INDI::CCDChip::DARK_FRAME: break;
    }
    return "dark";
}

// One full frame from the camera into *frame, which the camera fills whole; the camera's
// result code, *call the call that gave it.  With abort, *abort set (before or while the
// camera exposes, which StopAcquisition from another thread ends) leaves *call empty.
int AcquireFrame(int source, double seconds, std::vector<int32_t>* frame, const char** call,
                 const std::atomic<bool>* abort = nullptr) {
    SelectLightSource(source);
    // The vector is kept between exposures, so once it has its full size this allocates nothing.
    // Old pixels stay in it until GetFrameData overwrites them.
    frame->resize(kPixels);
    *call = "SetExposureTime";
    int code = SetExposureTime(static_cast<float>(seconds));
    // A step runs only if the one before it succeeded, and *call keeps the name of the last one
    // tried. If SetImageArea fails, StartAcquisition is skipped and the caller gets "SetImageArea"
    // with its code.
    if (code == VKMCD_SUCCESS) {
        *call = "SetAcquisitionMode";
        code = SetAcquisitionMode(VKMCD_ACQUISITION_SINGLE);
    }
    if (code == VKMCD_SUCCESS) {
        *call = "SetImageArea";
        code = SetImageArea(1, 1, 1, kWidth, 1, kHeight);
    }
    if (code == VKMCD_SUCCESS) {
        *call = "StartAcquisition";
        code = StartAcquisition();
    }
    // No acquisition is under way on this path, so the StopAcquisition below is not needed.
    if (code != VKMCD_SUCCESS) return code;
    // An abort that came before the acquisition started has found nothing to stop.
    if (abort != nullptr && *abort) code = VKMCD_IDLE;
    *call = "WaitForFrame";
    // The VKMCD_IDLE of the abort check skips both the wait and the read. Since that check follows
    // StartAcquisition, an abort is either seen there or finds a started acquisition that its own
    // StopAcquisition can end.
    if (code == VKMCD_SUCCESS) code = WaitForFrame();
    if (code == VKMCD_SUCCESS) {
        *call = "GetFrameData";
        code = GetFrameData(frame->data(), kPixels);
    }
    // Reached after success, failure and abort alike. Its own result is ignored so that the caller
    // gets the code of the step named in *call.
    StopAcquisition();
    if (abort != nullptr && *abort) *call = "";
    return code;
}

// While it lives, standard output is the driver's standard error.  ZantrelInit may start the
// compatibility server, which inherits standard output and writes its trace there; the
// driver's standard output is the INDI protocol stream to indiserver, which must carry
// nothing else.  indiserver logs what the driver writes to standard error.
class ProtocolStreamGuard {
public:
    ProtocolStreamGuard() {
        // Protocol text still in stdio's buffer goes out to indiserver first; flushed after the
        // switch it would land in the log.
        std::fflush(stdout);
        // The copy gets a descriptor of 3 or higher, clear of the standard ones, and is
        // close-on-exec, so a program started meanwhile does not inherit the protocol stream
        // through it.
        saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        // The redirection holds for the whole process, so INDI messages sent while the guard lives
        // go to standard error too. Keep its scope as short as the one call in Connect.
        if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~ProtocolStreamGuard() {
        if (saved_ < 0) return;
        // Whatever was printed meanwhile leaves for standard error before the descriptor points at
        // the protocol stream again.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    // A copy would restore and close the same saved_ descriptor a second time.
    ProtocolStreamGuard(const ProtocolStreamGuard&) = delete;
    ProtocolStreamGuard& operator=(const ProtocolStreamGuard&) = delete;

private:
    int saved_ = -1;
};

Outcome Failed(Outcome::Kind kind, const std::string& call, int code, std::string message) {
    Outcome o;
    o.kind = kind;
    o.ok = false;
    o.call = call;
    o.code = code;
    o.failure = std::move(message);
    return o;
}

Outcome SdkFailed(Outcome::Kind kind, const char* call, int code) {
    return Failed(kind, call, code, SdkFailure(call, code));
}

// A failed call that goes to the compatibility server: ZANTREL_ERROR means it did not answer.
Outcome ServerCallFailed(Outcome::Kind kind, const char* call, int code) {
    Outcome o = SdkFailed(kind, call, code);
    // server_lost makes Finished end the session once it has shown the failure.
    o.server_lost = code == ZANTREL_ERROR;
    if (o.server_lost) o.failure += "; the compatibility server did not answer, connect again";
    return o;
}

Outcome CameraFailed(Outcome::Kind kind, const char* call, int code) {
    return Failed(kind, call, code, CameraFailure(call, code));
}

}  // namespace

ZantrelDriver::ZantrelDriver() {
    setVersion(ZANTREL_INDI_VERSION_MAJOR, ZANTREL_INDI_VERSION_MINOR);
    // Both ends are non-blocking: JobDone can drain the pipe until it is empty, and a full pipe
    // cannot hold up the worker. If the pipe cannot be made, the -1 makes Connect refuse.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

ZantrelDriver::~ZantrelDriver() {
    // The join comes before the closes because the worker writes to pipe_[1] as its last act.
    // Destroying a std::thread that is still joinable would also end the program.
    WaitForJob();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
}

// Fills in the property structures without sending this driver's own ones: ISGetProperties defines
// those needed before a connection, updateProperties the rest. The order of the elements matters,
// as later code uses them by index.
bool ZantrelDriver::initProperties() {
    INDI::CCD::initProperties();
    // The camera's converter gives 16-bit monochrome frames.
    addCaptureFormat({"INDI_MONO", "Mono", 16, true});
    // The internal sensor's reading; the instrument has no cooler to set.
    TemperatureNP.p = IP_RO;
    const char* device = getDeviceName();

    IUFillText(&ConfigT[0], "PATH", "Configuration file", "");
    IUFillTextVector(&ConfigTP, ConfigT, 1, device, "ZANTREL_CONFIGURATION", "Instrument", MAIN_CONTROL_TAB, IP_RW, 60,
                     IPS_IDLE);

    IUFillNumber(&InternalTemperatureN[0], "TEMPERATURE", "Internal (C)", "%.2f", -60, 100, 0, 0);
    IUFillNumberVector(&InternalTemperatureNP, InternalTemperatureN, 1, device, "ZANTREL_INTERNAL_TEMPERATURE",
                       "Temperature", MAIN_CONTROL_TAB, IP_RO, 60, IPS_IDLE);

    // On has to stay at index 0: StartExposure and ISNewSwitch compare IUFindOnSwitchIndex with 0
    // to learn whether to compensate.
    IUFillSwitch(&CompensationS[0], "COMPENSATION_ON", "On", ISS_ON);
    IUFillSwitch(&CompensationS[1], "COMPENSATION_OFF", "Off", ISS_OFF);
    IUFillSwitchVector(&CompensationSP, CompensationS, 2, device, "ZANTREL_TEMPERATURE_COMPENSATION", "Compensation",
                       MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);

    IUFillNumber(&CalibrateN[0], "LAMP_EXPOSURE", "Lamp exposure (s)", "%.3f", 0, 3600, 0.1, 1.0);
    IUFillNumberVector(&CalibrateNP, CalibrateN, 1, device, "ZANTREL_CALIBRATE", "Calibrate", MAIN_CONTROL_TAB, IP_RW,
                       120, IPS_IDLE);

    IUFillNumber(&CalibrationN[0], "ORDERS_FITTED", "Orders fitted", "%.0f", 0, 20, 0, 0);
    IUFillNumber(&CalibrationN[1], "LINES_USED", "Lamp lines used", "%.0f", 0, 100000, 0, 0);
    IUFillNumber(&CalibrationN[2], "PIXEL_RESIDUAL", "Pixel residual", "%.4f", 0, 1000, 0, 0);
    IUFillNumberVector(&CalibrationNP, CalibrationN, 3, device, "ZANTREL_CALIBRATION", "Calibration", MAIN_CONTROL_TAB,
                       IP_RO, 60, IPS_IDLE);

    // These act as push buttons: none may be on, one at most, and Finished puts them back when the
    // job is done.
    IUFillSwitch(&StoreS[kSave], "SAVE", "Save", ISS_OFF);
    IUFillSwitch(&StoreS[kBackup], "BACKUP", "Back up to EEPROM", ISS_OFF);
    IUFillSwitch(&StoreS[kRestore], "RESTORE", "Restore from EEPROM", ISS_OFF);
    IUFillSwitchVector(&StoreSP, StoreS, 3, device, "ZANTREL_CALIBRATION_STORE", "Calibration files", MAIN_CONTROL_TAB,
                       IP_RW, ISR_ATMOST1, 120, IPS_IDLE);

    static const char* const kSeverities[] = {"NONE", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"};
    // A switch's index is the severity number handed to ZantrelSetLogSeverity, so the names have
    // to stay in the SDK's order.
    for (int i = 0; i < 7; ++i) {
        IUFillSwitch(&LogS[i], kSeverities[i], kSeverities[i], i == ZANTREL_LOG_INFO ? ISS_ON : ISS_OFF);
    }
    IUFillSwitchVector(&LogSP, LogS, 7, device, "ZANTREL_LOG_SEVERITY", "SDK log", OPTIONS_TAB, IP_RW, ISR_1OFMANY, 60,
                       IPS_IDLE);

    IUFillBLOB(&SpectrumB, "SPECTRUM", "Merged spectrum", kSpectrumFormat);
    // The vector carries kSpectrumDevice in place of this driver's own name, which is what makes
    // clients see a second device. The driver information and the connection below do the same.
    IUFillBLOBVector(&SpectrumBP, &SpectrumB, 1, kSpectrumDevice, "ZANTREL_SPECTRUM", "Spectrum", IMAGE_INFO_TAB, IP_RO,
                     60, IPS_IDLE);

    IUFillText(&SpectrumDriverT[0], "DRIVER_NAME", "Name", getDriverName());
    IUFillText(&SpectrumDriverT[1], "DRIVER_EXEC", "Exec", getDriverExec());
    IUFillText(&SpectrumDriverT[2], "DRIVER_VERSION", "Version",
               (std::to_string(ZANTREL_INDI_VERSION_MAJOR) + "." + std::to_string(ZANTREL_INDI_VERSION_MINOR)).c_str());
    IUFillText(&SpectrumDriverT[3], "DRIVER_INTERFACE", "Interface",
               std::to_string(static_cast<int>(INDI::BaseDevice::AUX_INTERFACE)).c_str());
    IUFillTextVector(&SpectrumDriverTP, SpectrumDriverT, 4, kSpectrumDevice, "DRIVER_INFO", "Driver Info",
                     CONNECTION_TAB, IP_RO, 60, IPS_IDLE);
    IUFillSwitch(&SpectrumConnectionS[0], "CONNECT", "Connect", ISS_ON);
    IUFillSwitch(&SpectrumConnectionS[1], "DISCONNECT", "Disconnect", ISS_OFF);
    IUFillSwitchVector(&SpectrumConnectionSP, SpectrumConnectionS, 2, kSpectrumDevice, "CONNECTION", "Connection",
                       MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 60, IPS_OK);

    // Finished copies Outcome::values[0] to values[3] into elements 1 to 4, so this order is tied
    // to the one ZantrelGenerateSpectrum uses.
    IUFillNumber(&SpectrumInfoN[0], "POINTS", "Points", "%.0f", 0, 1e6, 0, 0);
    IUFillNumber(&SpectrumInfoN[1], "FIRST_NM", "First (nm)", "%.5f", 0, 1e5, 0, 0);
    IUFillNumber(&SpectrumInfoN[2], "LAST_NM", "Last (nm)", "%.5f", 0, 1e5, 0, 0);
    IUFillNumber(&SpectrumInfoN[3], "STEP_NM", "Mean step (nm)", "%.6f", 0, 1e3, 0, 0);
    IUFillNumber(&SpectrumInfoN[4], "SUM", "Sum of intensities", "%.6g", -1e30, 1e30, 0, 0);
    IUFillNumber(&SpectrumInfoN[5], "SDK_MS", "SDK work (ms)", "%.2f", 0, 1e9, 0, 0);
    IUFillNumberVector(&SpectrumInfoNP, SpectrumInfoN, 6, device, "ZANTREL_SPECTRUM_INFO", "Spectrum", IMAGE_INFO_TAB,
                       IP_RO, 60, IPS_IDLE);

    IUFillText(&ResultT[0], "CALL", "Call", "");
    IUFillText(&ResultT[1], "CODE", "Code", "");
    IUFillText(&ResultT[2], "NAME", "Name", "");
    IUFillTextVector(&ResultTP, ResultT, 3, device, "ZANTREL_RESULT", "Last result", MAIN_CONTROL_TAB, IP_RO, 60,
                     IPS_IDLE);

    setDefaultPollingPeriod(1000);
    addDebugControl();
    return true;
}

// Called when the camera connects and again when a client asks for properties during a connection.
// The switch is put back to Connect before it is sent, because this device counts as connected for
// as long as it is defined.
void ZantrelDriver::DefineSpectrumDevice() {
    IDDefText(&SpectrumDriverTP, nullptr);
    IUResetSwitch(&SpectrumConnectionSP);
    SpectrumConnectionS[0].s = ISS_ON;
    SpectrumConnectionSP.s = IPS_OK;
    IDDefSwitch(&SpectrumConnectionSP, nullptr);
    IDDefBLOB(&SpectrumBP, nullptr);
}

void ZantrelDriver::ISGetProperties(const char* dev) {
    // A null dev asks for the properties of all devices. The spectrum device is handled before the
    // name check below, which returns for a request that names a device other than the camera.
    if (isConnected() && (dev == nullptr || std::strcmp(dev, kSpectrumDevice) == 0)) DefineSpectrumDevice();
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) != 0) return;
    INDI::CCD::ISGetProperties(dev);
    defineProperty(&ConfigTP);
    defineProperty(&LogSP);
    defineProperty(&ResultTP);
    // Clients may ask for the properties many times, but the saved settings are loaded once per
    // process; loading them again would overwrite a path or severity changed since.
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        // The capability sends DRIVER_INFO again: only once the first client has its
        // definition (the base class defines it above), not from initProperties before it.
        SetCCDCapability(CCD_CAN_ABORT);
        // The path and the log severity are restored here, ahead of a connection, because Connect
        // reads both before it starts the SDK.
        loadConfig(true, ConfigTP.name);
        loadConfig(true, LogSP.name);
    }
}

bool ZantrelDriver::updateProperties() {
    if (isConnected()) {
        // The detector's facts go out with the definitions, not before them.
        float pixel_width = 0, pixel_height = 0;
        // A failed reading may leave one of the two sizes set, so both are cleared; the connection
        // goes on without a pixel size.
        if (GetPixelSize(&pixel_width, &pixel_height) != VKMCD_SUCCESS) pixel_width = pixel_height = 0;
        INumberVectorProperty* info = PrimaryCCD.getCCDInfo();
        // In the order of libindi's CCD_INFO: width, height, pixel size, pixel size in x and in y,
        // bits per pixel. The loop stops at the shorter of the two lists.
        const double facts[] = {kWidth, kHeight, pixel_width, pixel_width, pixel_height, 16};
        for (int i = 0; i < info->nnp && i < 6; ++i) info->np[i].value = facts[i];
        INDI::CCD::updateProperties();
        SetCCDParams(kWidth, kHeight, 16, pixel_width, pixel_height);
        // Two bytes per pixel to begin with; FrameToImage enlarges the buffer when a frame needs
        // 32 bits.
        PrimaryCCD.setFrameBufferSize(kPixels * 2);
        // The camera takes 0 s (bias frames) to an hour.
        PrimaryCCD.setMinMaxStep("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0, 3600, 0.001, false);
        TemperatureNP.s = IPS_IDLE;
        defineProperty(&TemperatureNP);
        defineProperty(&InternalTemperatureNP);
        defineProperty(&CompensationSP);
        defineProperty(&CalibrateNP);
        defineProperty(&CalibrationNP);
        defineProperty(&StoreSP);
        defineProperty(&SpectrumInfoNP);
        DefineSpectrumDevice();
        // TimerHit sets itself again, so a second timer started here would double the polling. A
        // negative timer_ means that none is pending.
        if (timer_ < 0) timer_ = SetTimer(getCurrentPollingPeriod());
    } else {
        INDI::CCD::updateProperties();
        for (const char* name : {TemperatureNP.name, InternalTemperatureNP.name, CompensationSP.name, CalibrateNP.name,
                                 CalibrationNP.name, StoreSP.name, SpectrumInfoNP.name}) {
            deleteProperty(name);
        }
        // With no property name, the message deletes the whole spectrum device at the clients.
        IDDelete(kSpectrumDevice, nullptr, nullptr);
        if (timer_ >= 0) RemoveTimer(timer_);
        timer_ = -1;
    }
    return true;
}

// Shows the last call in ZANTREL_RESULT. Numbers alone are ambiguous between the two libraries, so
// the name of the call decides which table translates the code.
void ZantrelDriver::ShowResult(const std::string& call, int code, bool ok) {
    IUSaveText(&ResultT[0], call.c_str());
    IUSaveText(&ResultT[1], std::to_string(code).c_str());
    // rfind from position 0 tests for the prefix: "ZantrelCalibrate" gives 0 and is looked up as
    // an SDK code, "WaitForFrame" gives npos and is looked up as a camera code.
    const bool camera = call.rfind("Zantrel", 0) != 0;
    IUSaveText(&ResultT[2], camera ? CameraResultName(code) : SdkResultName(code));
    ResultTP.s = ok ? IPS_OK : IPS_ALERT;
    IDSetText(&ResultTP, nullptr);
}

// Starts the SDK session. Nothing is kept from a failed attempt: the checks before ZantrelInit
// return early, and a failed ZantrelInit is followed by ZantrelShutdown.
bool ZantrelDriver::Connect() {
    const char* path = ConfigT[0].text;
    if (path == nullptr || path[0] == '\0') {
        LOG_ERROR("Set ZANTREL_CONFIGURATION.PATH to the instrument configuration file first.");
        ConfigTP.s = IPS_ALERT;
        IDSetText(&ConfigTP, nullptr);
        return false;
    }
    // Without the pipe a finished job could not wake the event loop, and busy_ would stay set
    // after the first one.
    if (pipe_[0] < 0) {
        LOG_ERROR("The driver cannot create its notification pipe.");
        return false;
    }
    // Set before ZantrelInit so that the initialisation is already logged at the chosen severity.
    ZantrelSetLogSeverity(IUFindOnSwitchIndex(&LogSP));
    int count = 0;
    int code = ZANTREL_ERROR;
    {
        const ProtocolStreamGuard guard;
        code = ZantrelInit(kWidth, kHeight, path, &count);
    }
    // A missing temperature calibration does not stop the connection; the driver then works
    // without compensation and without polling the temperature.
    if (code != ZANTREL_SUCCESS && code != ZANTREL_NO_TEMPERATURE_CALIBRATION) {
        const std::string failure = SdkFailure("ZantrelInit", code);
        LOGF_ERROR("%s", failure.c_str());
        ConfigTP.s = IPS_ALERT;
        IDSetText(&ConfigTP, "%s", failure.c_str());
        ShowResult("ZantrelInit", code, false);
        // Whatever the failed initialisation left behind is released.
        ZantrelShutdown();
        return false;
    }
    // RunExposure sizes its record buffer by this count and reads no further than it.
    element_count_ = count;
    have_temperature_calibration_ = code == ZANTREL_SUCCESS;
    ConfigTP.s = IPS_OK;
    IDSetText(&ConfigTP, nullptr);
    // Without a temperature calibration the result is shown in Alert although the connection
    // succeeds.
    ShowResult("ZantrelInit", code, have_temperature_calibration_);

    // Compensation needs the temperature calibration.
    IUResetSwitch(&CompensationSP);
    // Compensation is set afresh at each connection: index 0, On, with a temperature calibration
    // and index 1, Off, without. A client's earlier choice does not carry over.
    CompensationS[have_temperature_calibration_ ? 0 : 1].s = ISS_ON;
    CompensationSP.s = have_temperature_calibration_ ? IPS_OK : IPS_ALERT;
    InternalTemperatureNP.s = IPS_IDLE;
    if (!have_temperature_calibration_) {
        LOGF_WARN(
            "%s: no temperature calibration, so no temperature compensation and no internal "
            "temperature",
            SdkResultName(code));
    }

    // Registered at the first successful connection and kept through later ones, as Disconnect
    // leaves it in place. A second registration would call JobDone twice for one byte.
    if (pipe_callback_ < 0) pipe_callback_ = IEAddCallback(pipe_[0], &ZantrelDriver::JobDone, this);
    LOGF_INFO("Zantrel initialised from %s: %d spectrum points at most.", path, count);
    return true;
}

// Waits in a fixed order: job, upload, SDK. An exposure is aborted first, since the join would
// otherwise last for the rest of it; a calibration or store job is waited for to its end.
bool ZantrelDriver::Disconnect() {
    if (busy_ && exposing_) AbortExposure();
    WaitForJob();
    {
        // What the last job leaves is not shown: its properties go with the connection.
        std::lock_guard<std::mutex> guard(outcome_lock_);
        pending_ = Outcome{};
        pending_ready_ = false;
    }
    WaitForUpload();
    // By now neither the worker nor an outcome is left to use the session. A byte still in the
    // pipe does no harm, as JobDone returns when pending_ready_ is false.
    const int code = ZantrelShutdown();
    if (code != ZANTREL_SUCCESS) LOGF_WARN("%s", SdkFailure("ZantrelShutdown", code).c_str());
    return true;
}

// The session ends after the server was lost: the next CONNECTION starts a new one.
void ZantrelDriver::EndSession(const char* why) {
    // Runs from Finished, after the worker has been joined, so no job is inside the SDK. With the
    // connected state cleared, updateProperties takes its other branch and removes the properties
    // and the timer.
    ZantrelShutdown();
    setConnected(false, IPS_ALERT, why);
    updateProperties();
}

// Tells WaitForUpload that libindi is done with the frame. The flag has a lock of its own because
// the call can come from the upload thread while the event loop waits.
void ZantrelDriver::UploadComplete(INDI::CCDChip*) {
    std::lock_guard<std::mutex> guard(upload_lock_);
    uploading_ = false;
    upload_done_.notify_all();
}

void ZantrelDriver::WaitForUpload() {
    std::unique_lock<std::mutex> guard(upload_lock_);
    // The predicate covers an upload that finished before the wait began and spurious wake-ups.
    // After a timeout the flag is cleared, or the next wait would spend another 30 s on the same
    // upload.
    if (!upload_done_.wait_for(guard, std::chrono::seconds(30), [this] { return !uploading_; })) {
        LOG_WARN("The last frame's upload has not finished after 30 s; going on.");
        uploading_ = false;
    }
}

// Blocks until the job has ended and then marks the driver as free. It is for the event loop: a
// worker that called it would be joining itself.
void ZantrelDriver::WaitForJob() {
    if (worker_.joinable()) worker_.join();
    busy_ = false;
    exposing_ = false;
}

// Runs job on the worker thread and returns at once; false means that another job still holds the
// instrument. The outcome comes back through pending_ and the pipe, so the job must not touch
// properties or start another job.
bool ZantrelDriver::StartJob(std::function<Outcome()> job) {
    if (busy_) {
        LOG_ERROR("The spectrograph is busy with an exposure, a calibration or the calibration files.");
        return false;
    }
    // Assigning to a std::thread that is still joinable ends the program, so a finished worker is
    // joined before it is replaced.
    if (worker_.joinable()) worker_.join();
    busy_ = true;
    worker_ = std::thread([this, job = std::move(job)]() {
        Outcome outcome = job();
        {
            // The outcome is stored before the byte is written. The other way round, JobDone could
            // wake up, find nothing pending and leave busy_ set.
            std::lock_guard<std::mutex> guard(outcome_lock_);
            pending_ = std::move(outcome);
            pending_ready_ = true;
        }
        const char byte = 1;
        // Only an interrupted write is repeated. A full pipe also gives an error, but then the
        // bytes in it are enough to wake the loop.
        while (::write(pipe_[1], &byte, 1) < 0 && errno == EINTR) {
        }
    });
    return true;
}

// libindi's event loop calls this when the pipe can be read; self is the driver given to
// IEAddCallback.
void ZantrelDriver::JobDone(int fd, void* self) {
    char bytes[16];
    // Empties the pipe, since one call may answer several bytes. The loop ends because a read from
    // an empty non-blocking pipe fails instead of waiting.
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    auto* driver = static_cast<ZantrelDriver*>(self);
    Outcome outcome;
    {
        // Nothing when the outcome was taken already (an aborted exposure's, by the next one).
        std::lock_guard<std::mutex> guard(driver->outcome_lock_);
        // The byte can belong to a dropped exposure while a new job is already running. Going on
        // to WaitForJob would then block the event loop until that new job ended.
        if (!driver->pending_ready_) return;
        outcome = std::move(driver->pending_);
        driver->pending_ = Outcome{};
        driver->pending_ready_ = false;
    }
    // The worker has stored its outcome and has at most its write left, so this join is short. It
    // also hands frame_ over to the event loop for Finished.
    driver->WaitForJob();
    driver->Finished(std::move(outcome));
}

// Checks the folder before the exposure instead of after it, when the data would already be at
// stake. Modes that save nothing locally pass without a check.
bool ZantrelDriver::UploadFolderUsable(std::string* why) {
    const int mode = IUFindOnSwitchIndex(&UploadSP);
    if (mode != UPLOAD_LOCAL && mode != UPLOAD_BOTH) return true;
    const char* folder = UploadSettingsT[UPLOAD_DIR].text;
    struct stat info {};
    if (folder != nullptr && folder[0] == '/' && ::lstat(folder, &info) != 0 && errno == ENOENT) {
        // Clients name a folder per frame type or target and leave it to the driver to make.
        std::string path;
        // Makes the path one level at a time: for "/data/night/flats" it tries "/data",
        // "/data/night" and then the whole path. It starts after the leading slash so that the
        // first part is not empty.
        for (const char* p = folder + 1;; ++p) {
            if (*p == '/' || *p == '\0') {
                path.assign(folder, static_cast<size_t>(p - folder));
                // A level that exists already is passed over. After another error the loop gives
                // up, and the test below reports the folder as unusable.
                if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) break;
                if (*p == '\0') break;
            }
        }
    }
    // lstat does not follow a symbolic link, so a link in the folder's place is refused even if it
    // leads to a folder. An error left by the loop above shows up here too.
    if (folder == nullptr || folder[0] != '/' || ::lstat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) {
        *why = std::string("the upload folder ") + (folder ? folder : "") +
               " is not an existing folder given by its full path";
        return false;
    }
    // Folders made above get mode 0755 at most and pass the test. An existing one with mode 0775
    // is refused for its group write bit.
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = std::string("the upload folder ") + folder + " must belong to this user and be writable by no one else";
        return false;
    }
    return true;
}

bool ZantrelDriver::StartExposure(float duration) {
    // A new exposure may follow an abort at once, without waiting for JobDone. Other jobs asked
    // for in that interval are refused by StartJob, since busy_ is still set.
    if (busy_ && exposing_ && abort_requested_) {
        // The aborted exposure is ending (at most the SDK call under way); its outcome is dropped.
        WaitForJob();
        // The worker has been joined, but its outcome may still be pending; left there, it would
        // be taken for the new exposure's.
        std::lock_guard<std::mutex> guard(outcome_lock_);
        pending_ = Outcome{};
        pending_ready_ = false;
    }
    std::string why;
    if (!UploadFolderUsable(&why)) {
        LOGF_ERROR("Exposure refused: %s.", why.c_str());
        return false;
    }
    // The settings are read here on the event loop and captured by value, so what a client changes
    // during the exposure does not reach the running job.
    const bool compensate = IUFindOnSwitchIndex(&CompensationSP) == 0;
    const INDI::CCDChip::CCD_FRAME type = PrimaryCCD.getFrameType();
    const int mode = IUFindOnSwitchIndex(&UploadSP);
    const std::string folder =
        mode == UPLOAD_LOCAL || mode == UPLOAD_BOTH ? std::string(UploadSettingsT[UPLOAD_DIR].text) : std::string();
    PrimaryCCD.setExposureDuration(duration);
    const double seconds = duration;
    // Cleared before the worker exists: a flag left over from the last abort would make the new
    // exposure end as aborted.
    abort_requested_ = false;
    if (!StartJob(
            [this, seconds, type, compensate, folder]() { return RunExposure(seconds, type, compensate, folder); })) {
        return false;
    }
    // Set after StartJob has accepted the exposure, since a refusal must not mark a running
    // calibration as one. JobDone cannot come in between, as it runs on this same event loop.
    exposing_ = true;
    ExposureTime = duration;
    InExposure = true;
    // The countdown in TimerHit uses the steady clock, so a change of the system time does not
    // disturb it.
    exposure_end_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(seconds));
    return true;
}

bool ZantrelDriver::AbortExposure() {
    if (!busy_ || !exposing_) {
        LOG_WARN("No exposure to abort.");
        // With nothing running there is nothing left to abort, which counts as success. During a
        // calibration or a store job the answer is false, as these cannot be aborted.
        return !busy_;
    }
    // The camera ends the exposure under way; the frame is not read, reduced or sent.
    abort_requested_ = true;
    // The flag is set before the camera is stopped. In the other order the worker could wake from
    // WaitForFrame, find no abort and report a camera failure. busy_ stays set until the worker
    // has ended.
    StopAcquisition();
    InExposure = false;
    LOG_INFO("Exposure aborted.");
    return true;
}

bool ZantrelDriver::UpdateCCDFrame(int x, int y, int w, int h) {
    // Refused here, so that the base class does not record a subframe that AcquireFrame, with its
    // fixed image area, would not deliver.
    if (x != 0 || y != 0 || w != kWidth || h != kHeight) {
        LOG_ERROR("The spectrograph reduces full frames only (0, 0, 1024, 1024).");
        return false;
    }
    return INDI::CCD::UpdateCCDFrame(x, y, w, h);
}

bool ZantrelDriver::UpdateCCDBin(int hor, int ver) {
    if (hor != 1 || ver != 1) {
        LOG_ERROR("The spectrograph reduces unbinned frames only.");
        return false;
    }
    return INDI::CCD::UpdateCCDBin(hor, ver);
}

bool ZantrelDriver::UpdateCCDFrameType(INDI::CCDChip::CCD_FRAME type) { return INDI::CCD::UpdateCCDFrameType(type); }

// The exposure job, on the worker thread: frame, optional temperature shift, spectrum, FITS bytes
// and, when a folder is given, the file. The image itself stays in frame_ for Finished to pass on.
// A failed step returns its outcome at once.
Outcome ZantrelDriver::RunExposure(double seconds, INDI::CCDChip::CCD_FRAME type, bool compensate,
                                   std::string upload_folder) {
    constexpr auto kKind = Outcome::Kind::kExposure;
    // Taken before the camera is set up. The same string goes into the header and into the file
    // name, so the two agree.
    const std::string date_obs = formats::UtcTimestamp();
    const auto sdk_start = std::chrono::steady_clock::now();
    std::vector<int32_t>& frame = frame_;
    const char* camera_call = "";
    const int camera = AcquireFrame(SourceOf(type), seconds, &frame, &camera_call, &abort_requested_);
    Outcome o;
    // Looked at before the camera's code, because an aborted frame comes back with an error code
    // that is not a failure to report.
    if (abort_requested_) {
        o.kind = kKind;
        o.aborted = true;
        return o;
    }
    if (camera != VKMCD_SUCCESS) return CameraFailed(kKind, camera_call, camera);

    o.kind = kKind;
    float temperature = 999.0f;
    const int temperature_code = ZantrelGetInternalTemperature(&temperature);
    // With compensation on, a failed reading ends the exposure. With it off, a failure leaves 999,
    // the value used here for no reading, and the temperature is left out of the header.
    if (compensate) {
        if (temperature_code != ZANTREL_SUCCESS)
            return SdkFailed(kKind, "ZantrelGetInternalTemperature", temperature_code);
        const int code =
            ZantrelImageTemperatureAdjust(frame.data(), &temperature, &o.horizontal_shift, &o.vertical_shift);
        // At the calibration temperature the frame needs no shift.
        if (code == ZANTREL_TEMPERATURE_UNCHANGED) {
            o.horizontal_shift = o.vertical_shift = 0;
        } else if (code != ZANTREL_SUCCESS) {
            return SdkFailed(kKind, "ZantrelImageTemperatureAdjust", code);
        }
        // Also true when the shift is 0 because the temperature was unchanged: the frame counts as
        // compensated.
        o.compensated = true;
    }
    o.temperature = temperature_code == ZANTREL_SUCCESS ? temperature : 999.0f;

    std::vector<int>& spectrum = spectrum_records_;
    // Room for the element_count_ records announced by ZantrelInit, and for one at least. The
    // buffer is reused, so it is zeroed to keep the last spectrum's records from showing through;
    // the loop below skips records whose first value is 0.
    spectrum.assign(static_cast<size_t>(std::max(element_count_, 1)) * ZANTREL_SPECTRUM_ENTRY_INTS, 0);
    const int code = ZantrelGenerateSpectrum(frame.data(), spectrum.data(), &o.points, o.values);
    if (code != ZANTREL_SUCCESS) return ServerCallFailed(kKind, "ZantrelGenerateSpectrum", code);
    o.sdk_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sdk_start).count();

    std::vector<formats::SpectrumPoint>& points = spectrum_points_;
    // Bounds the loop by the buffer: with room for 3000 records, a reported 3200 is read as 3000.
    // A negative count gives no points, and the max below keeps it from becoming a huge reserve.
    const int n = std::min(o.points, element_count_);
    points.clear();
    points.reserve(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        const int* record = &spectrum[static_cast<size_t>(i) * ZANTREL_SPECTRUM_ENTRY_INTS];
        if (record[0] == 0) continue;
        // A first value of 58900000 gives 58900000 x 0.00001 = 589 nm.
        points.push_back({record[0] * kWavelengthUnitNm, static_cast<double>(record[1]), 0.0, record[2]});
    }
    using formats::Keyword;
    formats::SpectrumInfo info;
    info.exposure_seconds = seconds;
    info.date_obs = date_obs;
    info.extra.push_back(Keyword::Text("IMAGETYP", ImageTypeOf(type), "frame type of the exposure"));
    if (o.temperature != 999.0f) {
        info.extra.push_back(Keyword::Real("CCD-TEMP", o.temperature, "[C] internal temperature"));
    }
    info.extra.push_back(Keyword::Logical("ZCOMPENS", o.compensated, "frame shifted back for the temperature drift"));
    info.extra.push_back(Keyword::Integer("ZHSHIFT", o.horizontal_shift, "[pix] horizontal shift applied"));
    info.extra.push_back(Keyword::Integer("ZVSHIFT", o.vertical_shift, "[pix] vertical shift applied"));
    std::string error;
    if (!formats::SpectrumToFits(points, info, &o.spectrum_fits, &error)) {
        return Failed(kKind, "ZantrelGenerateSpectrum", code, "The spectrum cannot be written as FITS: " + error);
    }
    // An abort that came during the reduction keeps the file from being written; Finished then
    // drops the outcome as well.
    if (!upload_folder.empty() && !abort_requested_) {
        std::string stamp = date_obs;
        // Only the file name loses its colons: a time written 21:30:05 would become 21-30-05,
        // while info.date_obs keeps its form.
        std::replace(stamp.begin(), stamp.end(), ':', '-');
        const std::string path = upload_folder + "/SPECTRUM_" + stamp + ".fits";
        if (!formats::WriteFileAtomically(path, o.spectrum_fits, &error)) {
            return Failed(kKind, "ZantrelGenerateSpectrum", code, "The spectrum cannot be saved: " + error);
        }
    }

    // The frame as reduced goes to the CCD image once the spectrum is out (FrameToImage).
    o.ok = true;
    o.call = "ZantrelGenerateSpectrum";
    o.code = code;
    return o;
}

// The calibration job. It takes its own lamp frame into frame_, which is free because StartJob
// lets one job run at a time.
Outcome ZantrelDriver::RunCalibration(double seconds) {
    constexpr auto kKind = Outcome::Kind::kCalibration;
    std::vector<int32_t>& frame = frame_;
    const char* camera_call = "";
    // No abort flag is passed, so the lamp exposure runs to its end; AbortExposure refuses while
    // exposing_ is false.
    const int camera = AcquireFrame(VKMCD_SIM_SOURCE_LAMP, seconds, &frame, &camera_call);
    if (camera != VKMCD_SUCCESS) return CameraFailed(kKind, camera_call, camera);
    std::vector<int> entries(ZANTREL_CALIBRATION_ENTRY_COUNT * ZANTREL_CALIBRATION_ENTRY_INTS, 0);
    int minimum_lines = 0;
    Outcome o;
    o.kind = kKind;
    const int code =
        ZantrelCalibrate("INDI lamp exposure", &minimum_lines, frame.data(), entries.data(), &o.lines_used);
    for (int k = 0; k < ZANTREL_CALIBRATION_ENTRY_COUNT; ++k) {
        const int* entry = &entries[static_cast<size_t>(k) * ZANTREL_CALIBRATION_ENTRY_INTS];
        // Counts entries whose first value is set and whose second is 0: of (40, 0), (41, 3) and
        // (0, 0) only the first adds 1. Entries the SDK leaves untouched are zero and do not
        // count.
        o.orders_fitted += entry[0] != 0 && entry[1] == 0;
    }
    if (code != ZANTREL_SUCCESS) {
        // The counts are carried over into the failed outcome, so the client still sees how many
        // orders and lines were found.
        Outcome failed = ServerCallFailed(kKind, "ZantrelCalibrate", code);
        failed.orders_fitted = o.orders_fitted;
        failed.lines_used = o.lines_used;
        return failed;
    }
    ZantrelGetPixelResidual(&o.residual);
    o.ok = true;
    o.call = "ZantrelCalibrate";
    o.code = code;
    return o;
}

// The job for the three calibration store buttons; operation is the index of the switch that was
// on.
Outcome ZantrelDriver::RunStore(int operation) {
    constexpr auto kKind = Outcome::Kind::kStore;
    const char* call = kStoreNames[operation];
    int code = ZANTREL_ERROR;
    if (operation == kSave) {
        float temperature = 999.0f;
        // Saving goes ahead without a reading. The value is set back to 999 in case the failed
        // call changed it.
        if (ZantrelGetInternalTemperature(&temperature) != ZANTREL_SUCCESS) temperature = 999.0f;
        code = ZantrelSaveCalibration(&temperature);
    } else if (operation == kBackup) {
        code = ZantrelBackupCalibration();
    } else {
        code = ZantrelRestoreCalibration();
    }
    // Saving at the temperature already stored saves the engine's calibration all the same.
    const bool ok = code == ZANTREL_SUCCESS || (operation == kSave && code == ZANTREL_TEMPERATURE_UNCHANGED);
    Outcome o = Outcome{};
    // Saving is handled as a call to the compatibility server, so a ZANTREL_ERROR from it ends the
    // session. For backup and restore the same code is reported and the session stays.
    if (!ok) o = operation == kSave ? ServerCallFailed(kKind, call, code) : SdkFailed(kKind, call, code);
    o.kind = kKind;
    o.ok = ok;
    o.call = call;
    o.code = code;
    o.store_operation = operation;
    return o;
}

// Publishes a job's outcome. It runs on the event loop with the worker joined and busy_ cleared,
// so it may use frame_ and the properties freely.
void ZantrelDriver::Finished(Outcome o) {
    // An aborted exposure ends where the abort left it; a late SDK result of it is dropped.
    if (o.kind == Outcome::Kind::kExposure && (o.aborted || abort_requested_)) {
        InExposure = false;
        return;
    }
    ShowResult(o.call, o.code, o.ok);
    if (!o.ok) LOGF_ERROR("%s", o.failure.c_str());
    switch (o.kind) {
        case Outcome::Kind::kExposure:
            InExposure = false;
            if (!o.ok) {
                // An empty BLOB in Alert: the last spectrum is not sent again as if it were new.
                spectrum_blob_.clear();
                SpectrumB.blob = nullptr;
                SpectrumB.bloblen = 0;
                SpectrumB.size = 0;
                SpectrumBP.s = IPS_ALERT;
                IDSetBLOB(&SpectrumBP, "%s", o.failure.c_str());
                SpectrumInfoNP.s = IPS_ALERT;
                IDSetNumber(&SpectrumInfoNP, nullptr);
                PrimaryCCD.setExposureFailed();
                break;
            }
            {
                WaitForUpload();
                const int mode = IUFindOnSwitchIndex(&UploadSP);
                // SpectrumB does not own its bytes, it points into spectrum_blob_. The pointer and
                // both sizes therefore have to be set again whenever the vector changes.
                spectrum_blob_ = std::move(o.spectrum_fits);
                SpectrumB.blob = spectrum_blob_.data();
                SpectrumB.bloblen = static_cast<int>(spectrum_blob_.size());
                SpectrumB.size = static_cast<int>(spectrum_blob_.size());
                std::strncpy(SpectrumB.format, kSpectrumFormat, MAXINDIBLOBFMT - 1);
                SpectrumBP.s = IPS_OK;
                // In local mode clients are not sent the spectrum; RunExposure has written it to
                // the upload folder.
                if (mode != UPLOAD_LOCAL) IDSetBLOB(&SpectrumBP, nullptr);
                SpectrumInfoN[0].value = o.points;
                for (int i = 0; i < 4; ++i) SpectrumInfoN[i + 1].value = o.values[i];
                SpectrumInfoN[5].value = o.sdk_ms;
                SpectrumInfoNP.s = IPS_OK;
                IDSetNumber(&SpectrumInfoNP, nullptr);
                if (o.temperature != 999.0f) ShowTemperature(o.temperature);
                // These four values are for addFITSKeywords, which has the chip but not the
                // outcome. They and the image must be in place before ExposureComplete.
                frame_temperature_ = o.temperature;
                frame_shift_[0] = o.horizontal_shift;
                frame_shift_[1] = o.vertical_shift;
                frame_compensated_ = o.compensated;
                FrameToImage();
                {
                    // Set before ExposureComplete because the upload may finish before that call
                    // returns. Set afterwards, the flag would undo UploadComplete's and the wait
                    // below would run into its timeout.
                    std::lock_guard<std::mutex> guard(upload_lock_);
                    uploading_ = true;
                }
                if (!ExposureComplete(&PrimaryCCD)) {
                    std::lock_guard<std::mutex> guard(upload_lock_);
                    uploading_ = false;
                }
                // The upload thread reads the server's answer to its BLOB from standard input
                // itself; this loop must not read it away meanwhile, so it waits here.
                WaitForUpload();
            }
            break;
        case Outcome::Kind::kCalibration:
            // The counts are shown after a failure too, with the property in Alert.
            CalibrationN[0].value = o.orders_fitted;
            CalibrationN[1].value = o.lines_used;
            CalibrationN[2].value = o.residual;
            CalibrationNP.s = o.ok ? IPS_OK : IPS_ALERT;
            IDSetNumber(&CalibrationNP, nullptr);
            CalibrateNP.s = o.ok ? IPS_OK : IPS_ALERT;
            if (o.ok) {
                IDSetNumber(&CalibrateNP, "Calibrated: %d orders fitted with %d lamp lines.", o.orders_fitted,
                            o.lines_used);
            } else {
                IDSetNumber(&CalibrateNP, "%s", o.failure.c_str());
            }
            break;
        case Outcome::Kind::kStore:
            // Releases the button, on failure too, so that the operation can be asked for again.
            IUResetSwitch(&StoreSP);
            StoreSP.s = o.ok ? IPS_OK : IPS_ALERT;
            if (o.ok) {
                IDSetSwitch(&StoreSP, "%s: %s", o.call.c_str(), SdkResultName(o.code));
            } else {
                IDSetSwitch(&StoreSP, "%s", o.failure.c_str());
            }
            break;
        case Outcome::Kind::kNone: break;
    }
    // Comes last because it deletes the properties that the code above has just updated.
    if (o.server_lost) EndSession(o.failure.c_str());
}

// Copies frame_ into the image buffer at the smallest depth that holds it. 16 bits do for values
// from 0 to 65535; a single pixel of -1 or 65536 makes the whole frame 32 bits.
void ZantrelDriver::FrameToImage() {
    const auto [low, high] = std::minmax_element(frame_.begin(), frame_.end());
    const bool wide = *low < 0 || *high > 65535;
    const int bpp = wide ? 32 : 16;
    PrimaryCCD.setBPP(static_cast<uint8_t>(bpp));
    // A frame of 1024 x 1024 pixels takes 2097152 bytes at 16 bits and 4194304 at 32. The buffer
    // pointer is fetched afterwards because resizing may move it.
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(kPixels * bpp / 8));
    uint8_t* image = PrimaryCCD.getFrameBuffer();
    if (wide) {
        std::memcpy(image, frame_.data(), frame_.size() * sizeof(int32_t));
    } else {
        // The range test above makes the narrowing exact. Without it 65536 would turn into 0 and
        // -1 into 65535.
        std::transform(frame_.begin(), frame_.end(), reinterpret_cast<uint16_t*>(image),
                       [](int32_t v) { return static_cast<uint16_t>(v); });
    }
}

// Adds the values Finished stored for this frame to the base class's header, under the same
// keywords the spectrum file carries.
void ZantrelDriver::addFITSKeywords(INDI::CCDChip* chip) {
    INDI::CCD::addFITSKeywords(chip);
    fitsfile* file = *chip->fitsFilePointer();
    if (file == nullptr) return;
    // cfitsio passes status along: after a first error the later calls return without doing
    // anything.
    int status = 0;
    if (frame_temperature_ != 999.0f) {
        double temperature = frame_temperature_;
        fits_update_key_dbl(file, "CCD-TEMP", temperature, 3, "[C] internal temperature", &status);
    }
    int compensated = frame_compensated_ ? 1 : 0;
    fits_update_key_log(file, "ZCOMPENS", compensated, "frame shifted back for the temperature drift", &status);
    fits_update_key_lng(file, "ZHSHIFT", frame_shift_[0], "[pix] horizontal shift applied", &status);
    fits_update_key_lng(file, "ZVSHIFT", frame_shift_[1], "[pix] vertical shift applied", &status);
    fits_update_key_str(file, "IMAGETYP", ImageTypeOf(chip->getFrameType()), "lamp, flat, object, bias or dark",
                        &status);
}

// Shows one reading in two properties: the driver's own and libindi's standard CCD temperature,
// which general clients look for.
void ZantrelDriver::ShowTemperature(float celsius) {
    InternalTemperatureN[0].value = celsius;
    InternalTemperatureNP.s = IPS_OK;
    IDSetNumber(&InternalTemperatureNP, nullptr);
    TemperatureN[0].value = celsius;
    TemperatureNP.s = IPS_OK;
    IDSetNumber(&TemperatureNP, nullptr);
}

void ZantrelDriver::TimerHit() {
    if (!isConnected()) {
        // Marks that no timer is pending, so that updateProperties starts a new one at the next
        // connection.
        timer_ = -1;
        return;
    }
    // The I2C bus is not shared with a running job (a backup writes the EEPROM on it).
    if (!busy_ && have_temperature_calibration_) {
        float temperature = 999.0f;
        const int code = ZantrelGetInternalTemperature(&temperature);
        if (code == ZANTREL_SUCCESS) {
            ShowTemperature(temperature);
        } else if (InternalTemperatureNP.s != IPS_ALERT) {
            // The message is sent when the reading first fails. While the property stays in Alert,
            // further failed polls are silent; a good reading resets it through ShowTemperature.
            InternalTemperatureNP.s = IPS_ALERT;
            IDSetNumber(&InternalTemperatureNP, "%s", SdkFailure("ZantrelGetInternalTemperature", code).c_str());
            TemperatureNP.s = IPS_ALERT;
            IDSetNumber(&TemperatureNP, nullptr);
        }
    }
    if (InExposure && exposing_) {
        const double left = std::chrono::duration<double>(exposure_end_ - std::chrono::steady_clock::now()).count();
        // Reading out and reducing the frame go on after the exposure time is over, when left is
        // negative; clients then see 0.
        PrimaryCCD.setExposureLeft(std::max(left, 0.0));
    }
    // A timer fires once, so it is set again here, with the polling period as it is now.
    timer_ = SetTimer(getCurrentPollingPeriod());
}

bool ZantrelDriver::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && std::strcmp(name, ConfigTP.name) == 0) {
        IUUpdateText(&ConfigTP, texts, names, n);
        ConfigTP.s = IPS_OK;
        // The path is read by Connect alone, so a change during a connection leaves the running
        // session as it is.
        IDSetText(&ConfigTP, isConnected() ? "Used at the next connection." : nullptr);
        return true;
    }
    return INDI::CCD::ISNewText(dev, name, texts, names, n);
}

bool ZantrelDriver::ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && std::strcmp(name, CalibrateNP.name) == 0) {
        IUUpdateNumber(&CalibrateNP, values, names, n);
        const double seconds = CalibrateN[0].value;
        // The connection is tested first, so StartJob is not reached without an SDK session. The
        // exposure time is captured by value, as a client may change the property while the job
        // runs.
        if (!isConnected() || !StartJob([this, seconds]() { return RunCalibration(seconds); })) {
            CalibrateNP.s = IPS_ALERT;
            IDSetNumber(&CalibrateNP, isConnected() ? "The spectrograph is busy." : "Not connected.");
            return false;
        }
        // Stays busy until Finished sets it to Ok or Alert.
        CalibrateNP.s = IPS_BUSY;
        IDSetNumber(&CalibrateNP, nullptr);
        return true;
    }
    return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

bool ZantrelDriver::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) {
    if (dev != nullptr && std::strcmp(dev, kSpectrumDevice) == 0) {
        // Connected while the camera is: the spectrum device has no connection of its own.
        if (std::strcmp(name, SpectrumConnectionSP.name) != 0) return false;
        IUUpdateSwitch(&SpectrumConnectionSP, states, names, n);
        // Notes what the client asked for before the switch is forced back to Connect. A request
        // to disconnect is answered with the message and leaves the device connected.
        const bool refused = SpectrumConnectionS[1].s == ISS_ON;
        IUResetSwitch(&SpectrumConnectionSP);
        SpectrumConnectionS[0].s = ISS_ON;
        SpectrumConnectionSP.s = IPS_OK;
        IDSetSwitch(&SpectrumConnectionSP, refused ? "Connected as long as %s is." : nullptr, getDeviceName());
        return !refused;
    }
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0) {
        if (std::strcmp(name, CompensationSP.name) == 0) {
            IUUpdateSwitch(&CompensationSP, states, names, n);
            const bool on = IUFindOnSwitchIndex(&CompensationSP) == 0;
            // Refused because each exposure would then fail in RunExposure for want of a
            // temperature reading.
            if (on && !have_temperature_calibration_) {
                IUResetSwitch(&CompensationSP);
                CompensationS[1].s = ISS_ON;
                CompensationSP.s = IPS_ALERT;
                IDSetSwitch(&CompensationSP, "%s: the instrument has no temperature calibration.",
                            SdkResultName(ZANTREL_NO_TEMPERATURE_CALIBRATION));
                return false;
            }
            CompensationSP.s = IPS_OK;
            IDSetSwitch(&CompensationSP, nullptr);
            return true;
        }
        if (std::strcmp(name, StoreSP.name) == 0) {
            IUUpdateSwitch(&StoreSP, states, names, n);
            const int operation = IUFindOnSwitchIndex(&StoreSP);
            // No switch on is a valid request under the at-most-one rule; it starts no job.
            if (operation < 0) {
                StoreSP.s = IPS_IDLE;
                IDSetSwitch(&StoreSP, nullptr);
                return true;
            }
            // A refusal releases the button at once, since no job will end and have Finished do
            // it.
            if (!isConnected() || !StartJob([this, operation]() { return RunStore(operation); })) {
                IUResetSwitch(&StoreSP);
                StoreSP.s = IPS_ALERT;
                IDSetSwitch(&StoreSP, isConnected() ? "The spectrograph is busy." : "Not connected.");
                return false;
            }
            StoreSP.s = IPS_BUSY;
            IDSetSwitch(&StoreSP, nullptr);
            return true;
        }
        if (std::strcmp(name, LogSP.name) == 0) {
            IUUpdateSwitch(&LogSP, states, names, n);
            const int severity = IUFindOnSwitchIndex(&LogSP);
            // Takes effect at once and needs no connection; Connect applies the chosen severity
            // again before it starts the SDK.
            const int code = ZantrelSetLogSeverity(severity);
            LogSP.s = code == ZANTREL_SUCCESS ? IPS_OK : IPS_ALERT;
            if (code == ZANTREL_SUCCESS) {
                IDSetSwitch(&LogSP, nullptr);
            } else {
                IDSetSwitch(&LogSP, "%s", SdkFailure("ZantrelSetLogSeverity", code).c_str());
            }
            return code == ZANTREL_SUCCESS;
        }
    }
    return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

// Saves the two settings that ISGetProperties loads again when the driver is next started, next to
// the base class's own.
bool ZantrelDriver::saveConfigItems(FILE* fp) {
    INDI::CCD::saveConfigItems(fp);
    IUSaveConfigText(fp, &ConfigTP);
    IUSaveConfigSwitch(fp, &LogSP);
    return true;
}

}  // namespace zindi
