// Frame acquisition, post-processing and real-time settings of the camera stand-in.
//
// Exported names (for a module definition file, should one list them):
//   SetExposureTime SetAcquisitionMode SetReadoutMode SetImageArea
//   StartAcquisition WaitForFrame GetFrameData StopAcquisition PostProcessFrames
//   SetRealTimeFilterMode GetRealTimeFilterMode SetRealTimeAveraging GetRealTimeAveraging
//   SetRealTimeBackgroundMode GetRealTimeBackgroundMode
//   vksim_ResetAcquisition vksim_SetFetchFails vksim_SetReadBackFault vksim_SetFrameSource
//   vksim_FramesExposed vksim_FramesDelivered vksim_SaveFramesAsFits
#include "vkmcd64d_acquisition.h"

#include "frame_saving.h"
#include "platform/files.h"
#include "sim_state.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <instrument/model.h>

namespace {

// Plays the acquisition side of the camera in memory: settings, timed exposures, frame delivery,
// post-processing and test faults. All of it shares one Acquisition, reached through State() and
// guarded by g_lock. A camera call passes Begin first, does its work, and then writes its result
// to the call log, which takes the lock again, so the work must have released it by then.
// WaitForFrame only counts exposed frames as pending; pixels are computed when GetFrameData takes
// one. StartAcquisition has to come before both, and settings changed through Setting are refused
// until StopAcquisition.
struct ImageArea {
    int hbin = 1;
    int vbin = 1;
    int hstart = 1;
    int hend = 0;  // 0: the detector's last column, taken when the area is used
    int vstart = 1;
    int vend = 0;
};

// Holds the settings, the progress of the running acquisition and the injected faults together, so
// that a reset is one assignment and GetFrameData can copy the whole as a snapshot. The member
// defaults are the load-time values wherever the environment gives nothing valid.
struct Acquisition {
    float exposure_seconds = 1.0f;
    int acquisition_mode = VKMCD_ACQUISITION_CONTINUOUS;
    int readout_mode = VKMCD_READOUT_IMAGE;
    ImageArea area;
    bool running = false;
    // Rises in WaitForFrame and falls in GetFrameData. It is a count and not a queue of images, so
    // frames that wait take no memory.
    int pending = 0;    // exposed frames not yet read
    // Each frame's exposure starts when the last one ended (the first at StartAcquisition)
    // and takes exposure_scale times the exposure time; StopAcquisition ends the one under way.
    double exposure_scale = 1.0;
    std::chrono::steady_clock::time_point exposure_start{};
    // A change of this counter, not the running flag, tells a waiting frame that its acquisition
    // ended. With a stop quickly followed by a new start, running would be true again before the
    // waiter woke.
    unsigned stops = 0;  // StopAcquisition calls and resets, so that a waiting frame sees its end
    int exposed = 0;    // frames exposed by WaitForFrame since the reset
    int delivered = 0;  // frames read by GetFrameData since the reset

    int filter_mode = 0;
    int averaging = 1;
    int background_mode = 0;

    bool fetch_fails = false;
    int read_back_code = 0;
    bool read_back_writes = false;
    // Must stay within 0 to 3, because it indexes the source tables in RenderDetectorFrame and
    // DoGetFrameData unchecked. FromEnvironment and vksim_SetFrameSource both keep to that range.
    int source = VKMCD_SIM_SOURCE_LAMP;
    std::string log_path;
    std::string fits_folder;  // where delivered frames are saved as FITS files; empty: not saved
    // The first buffer GetFrameData was given in this acquisition; the call log shows the
    // buffers of later fetches and of PostProcessFrames as value offsets from it.
    const int* first_buffer = nullptr;
};

// Guards the object State() returns. It is not recursive: Logged takes it itself, so a caller that
// still held it would deadlock.
std::mutex g_lock;
std::condition_variable g_acquisition_stopped;  // with g_lock: StopAcquisition or a reset

// Unset, empty and exactly "0" count as off. Other text counts as on, so "no" or "00" switches the
// flag on.
bool EnvironmentFlag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Builds a fresh state from the defaults and the environment. A value that does not parse or is
// out of range is ignored without a message and leaves the default in place.
Acquisition FromEnvironment() {
    Acquisition a;
    a.fetch_fails = EnvironmentFlag("VKMCD_SIM_FETCH_FAILS");
    if (const char* code = std::getenv("VKMCD_SIM_READBACK_FAILS")) {
        char* end = nullptr;
        const long value = std::strtol(code, &end, 10);
        // The whole text must be a number. Both int limits are excluded because strtol answers an
        // overflow with the limits of long, which equal those of int where long has 32 bits.
        if (end != code && *end == '\0' && value > INT_MIN && value < INT_MAX) {
            a.read_back_code = static_cast<int>(value);
        }
    }
    a.read_back_writes = EnvironmentFlag("VKMCD_SIM_READBACK_WRITES");
    if (const char* source = std::getenv("VKMCD_SIM_SOURCE")) {
        // The position in this table is the source's number, so the order must match the
        // VKMCD_SIM_SOURCE_ constants: "star" is found at index 2, which is VKMCD_SIM_SOURCE_STAR.
        static const char* const kNames[] = {"dark", "lamp", "star", "flat"};
        for (int i = 0; i < 4; ++i) {
            if (std::strcmp(source, kNames[i]) == 0) a.source = i;
        }
    }
    if (const char* scale = std::getenv("VKMCD_SIM_EXPOSURE_SCALE")) {
        char* end = nullptr;
        const double value = std::strtod(scale, &end);
        // A "nan" fails both comparisons and is dropped, so the scale is always a finite factor
        // when WaitForFrame multiplies by it.
        if (end != scale && *end == '\0' && value >= 0.0 && value <= 1000.0) a.exposure_scale = value;
    }
    if (const char* log = std::getenv("VKMCD_SIM_ACQUISITION_LOG")) a.log_path = log;
    if (const char* folder = std::getenv("VKMCD_SIM_SAVE_FITS")) a.fits_folder = folder;
    return a;
}

// The function-local static is built on first use, which kLoaded forces during load. The object is
// never replaced, only assigned to, so references to it stay valid across a reset. Apart from that
// first call, callers hold g_lock.
Acquisition& State() {
    static Acquisition state = FromEnvironment();
    return state;
}

// The environment is read when the library is loaded.
[[maybe_unused]] const bool kLoaded = (State(), true);

// Appends one line to the call log, when there is one (caller holds g_lock).
void Log(const std::string& line) {
    const std::string& path = State().log_path;
    if (path.empty()) return;
    // Never through a link, nor into a file of another user.
    std::FILE* out = platform::OpenOwnFileForAppend(path.c_str());
    // A log that cannot be opened loses the line but does not change the camera call's result.
    if (out == nullptr) return;
    std::fprintf(out, "%s\n", line.c_str());
    // Opening and closing for each line puts it in the file at once, so a test can read the log
    // while the library is still loaded.
    std::fclose(out);
}

// Puts a blank before each value, the first included, so the text can follow a function name
// directly: Args({1, 64}) gives " 1 64".
std::string Args(std::initializer_list<long long> values) {
    std::string text;
    for (const long long v : values) text += ' ' + std::to_string(v);
    return text;
}

std::string Result(int code) { return " = " + std::to_string(code); }

// A buffer as an offset in values from the acquisition's first fetch buffer.
std::string Offset(const int* buffer) {
    const int* first = State().first_buffer;
    if (buffer == nullptr || first == nullptr) return buffer == nullptr ? " null" : " ?";
    // Subtracts addresses as integers because the two buffers may belong to different arrays,
    // where pointer subtraction is undefined. A buffer 4194304 bytes after the first gives "
    // +1048576" with 4-byte values; one that lies before it shows a negative number after the plus
    // sign.
    const long long bytes = static_cast<long long>(reinterpret_cast<uintptr_t>(buffer)) -
                            static_cast<long long>(reinterpret_cast<uintptr_t>(first));
    return " +" + std::to_string(bytes / static_cast<long long>(sizeof(int)));
}

// The image area with the detector's size filled in; false when it does not fit.
bool ResolveArea(const ImageArea& in, ImageArea& out, int& columns, int& rows) {
    int width = 0;
    int height = 0;
    vksim_state::DetectorSize(&width, &height);
    out = in;
    if (out.hend == 0) out.hend = width;
    if (out.vend == 0) out.vend = height;
    if (out.hbin < 1 || out.vbin < 1 || out.hstart < 1 || out.vstart < 1 || out.hend < out.hstart ||
        out.vend < out.vstart || out.hend > width || out.vend > height) {
        return false;
    }
    const int span_x = out.hend - out.hstart + 1;
    const int span_y = out.vend - out.vstart + 1;
    // Partial bins are refused rather than cut off. Columns 1 to 1024 span 1024 pixels: binning 4
    // gives 256 columns, while binning 3 leaves a remainder of 1 and fails.
    if (span_x % out.hbin != 0 || span_y % out.vbin != 0) return false;
    columns = span_x / out.hbin;
    rows = span_y / out.vbin;
    return true;
}

// A frame of the simulated instrument's detector into pixels (kDetectorPixels of them).
void RenderDetectorFrame(const Acquisition& a, int frame_number, int32_t* pixels) {
    static const instrument::Source kSources[] = {instrument::Source::kDark, instrument::Source::kLamp,
                                                  instrument::Source::kStar, instrument::Source::kFlat};
    instrument::RenderFrame(kSources[a.source], vksim_state::Temperature(), static_cast<double>(a.exposure_seconds),
                            static_cast<uint32_t>(frame_number), pixels);
}

// One full detector frame, row after row.
std::vector<int32_t> DetectorFrame(const Acquisition& a, int frame_number, int width, int height) {
    std::vector<int32_t> frame(static_cast<size_t>(width) * static_cast<size_t>(height));
    // The instrument model renders one fixed size only, so any other detector size gets the
    // arithmetic pattern below.
    if (width == instrument::kDetectorWidth && height == instrument::kDetectorHeight) {
        RenderDetectorFrame(a, frame_number, frame.data());
        return frame;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Computed in 64 bits because the frame number may grow up to INT_MAX. Column 2, row 1
            // of frame 3 gives 14 + 13 + 303 = 330, stored as 1330; column 1000, row 0 of frame 0
            // gives 7000, which wraps to 2904 and is stored as 3904.
            const long long pattern = (7LL * x + 13LL * y + 101LL * frame_number) % 4096;
            frame[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                static_cast<int32_t>(1000 + pattern);
        }
    }
    return frame;
}

// The image area of a detector frame, each bin the sum of its pixels (clipped to 32 bits).
void CutArea(const std::vector<int32_t>& frame, int width, const ImageArea& area, int columns, int rows, int* out) {
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            long long sum = 0;
            for (int dy = 0; dy < area.vbin; ++dy) {
                const size_t y = static_cast<size_t>(area.vstart - 1 + r * area.vbin + dy);
                const size_t row_start = y * static_cast<size_t>(width);
                for (int dx = 0; dx < area.hbin; ++dx) {
                    // The area counts pixels from 1 and the frame from 0, hence the minus 1. With
                    // hstart 3 and hbin 2, output column 1 sums frame columns 4 and 5.
                    sum += frame[row_start + static_cast<size_t>(area.hstart - 1 + c * area.hbin + dx)];
                }
            }
            if (sum > INT32_MAX) sum = INT32_MAX;
            if (sum < INT32_MIN) sum = INT32_MIN;
            out[static_cast<size_t>(r) * static_cast<size_t>(columns) + static_cast<size_t>(c)] = static_cast<int>(sum);
        }
    }
}

// Common start of every camera function here: counting and injected failures, then the
// initialised camera.  Gives 0 when the call goes ahead.
int Begin(const char* function) {
    if (const int fail = vksim_state::Intercept(function)) return fail;
    if (!vksim_state::Initialized()) return VKMCD_NOT_INITIALIZED;
    return 0;
}

// A setting that may change only while no acquisition runs.
template <typename Apply>
int Setting(const char* function, bool valid, Apply apply) {
    if (const int code = Begin(function)) return code;
    std::lock_guard<std::mutex> guard(g_lock);
    Acquisition& a = State();
    if (a.running) return VKMCD_ACQUIRING;
    if (!valid) return VKMCD_BAD_PARAMETER;
    apply(a);
    return VKMCD_SUCCESS;
}

// Writes the call and its result to the call log; gives the result.
int Logged(const std::string& call, int code) {
    std::lock_guard<std::mutex> guard(g_lock);
    Log(call + Result(code));
    return code;
}

// Takes the field as a pointer to member, so one body serves the three settings. Unlike Setting it
// does not look at running: these values may change in the middle of an acquisition.
int DoSetRealTime(const char* function, int value, int minimum, int maximum, int Acquisition::*field) {
    if (const int code = Begin(function)) return code;
    if (value < minimum || value > maximum) return VKMCD_BAD_PARAMETER;
    std::lock_guard<std::mutex> guard(g_lock);
    State().*field = value;
    return VKMCD_SUCCESS;
}

// A real-time setting: range check, store, call log.
int SetRealTime(const char* function, int value, int minimum, int maximum, int Acquisition::*field) {
    return Logged(function + Args({value}), DoSetRealTime(function, value, minimum, maximum, field));
}

int DoGetRealTime(const char* function, int* value, int Acquisition::*field) {
    if (const int code = Begin(function)) return code;
    std::lock_guard<std::mutex> guard(g_lock);
    const Acquisition& a = State();
    // The injected fault comes before the null check, so a null pointer then gets the fault's code
    // and not VKMCD_BAD_PARAMETER.
    if (a.read_back_code != 0) {
        if (a.read_back_writes && value != nullptr) *value = a.*field;
        return a.read_back_code;
    }
    if (value == nullptr) return VKMCD_BAD_PARAMETER;
    *value = a.*field;
    return VKMCD_SUCCESS;
}

// A real-time read-back, with its injected fault, and the call log.
int GetRealTime(const char* function, int* value, int Acquisition::*field) {
    return Logged(function, DoGetRealTime(function, value, field));
}

long long RoundedMean(long long sum, long long count) {
    // Integer division cuts toward zero, so half the count is added first, and negative sums are
    // mirrored to round the same way. A sum of 5 over 2 frames gives 6 / 2 = 3, and -5 gives -3.
    return sum >= 0 ? (sum + count / 2) / count : -((-sum + count / 2) / count);
}

int Clip32(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Checks and takes a frame under the lock, then renders it without the lock. Nothing is consumed
// on a failure, so a call refused for a wrong pixel_count can be repeated for the same frame.
int DoGetFrameData(int* pixels, int pixel_count) {
    if (const int code = Begin("GetFrameData")) return code;
    Acquisition snapshot;
    int frame_number = 0;
    ImageArea area;
    int columns = 0;
    int rows = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Acquisition& a = State();
        if (!a.running) return VKMCD_IDLE;
        if (pixels == nullptr) return VKMCD_BAD_PARAMETER;
        // Remembered before the checks that follow, so a first fetch that finds no frame is still
        // logged as "+0". A call while idle returns earlier and leaves it unset.
        if (a.first_buffer == nullptr) a.first_buffer = pixels;
        if (a.fetch_fails || a.pending == 0) return VKMCD_NO_NEW_DATA;
        if (!ResolveArea(a.area, area, columns, rows)) return VKMCD_SIZE_MISMATCH;
        if (static_cast<long long>(columns) * rows != pixel_count) return VKMCD_SIZE_MISMATCH;
        // The frame is taken and numbered under one lock, so two threads fetching at once get
        // different frames. The number counts deliveries since the reset and goes on across
        // acquisitions.
        --a.pending;
        frame_number = a.delivered;
        if (a.delivered < INT_MAX) ++a.delivered;
        snapshot = a;
    }
    // Rendering takes a while; it works on the snapshot, outside the lock.
    int width = 0;
    int height = 0;
    vksim_state::DetectorSize(&width, &height);
    // With binning 1, as many columns and rows as the detector has can only mean the full area, so
    // start and end need no check of their own. This route spares a temporary frame and a copy.
    if (width == instrument::kDetectorWidth && height == instrument::kDetectorHeight && area.hbin == 1 &&
        area.vbin == 1 && columns == width && rows == height) {
        // The whole detector unbinned: rendered straight into the caller's buffer.
        RenderDetectorFrame(snapshot, frame_number, pixels);
    } else {
        const std::vector<int32_t> frame = DetectorFrame(snapshot, frame_number, width, height);
        CutArea(frame, width, area, columns, rows, pixels);
    }
    if (!snapshot.fits_folder.empty()) {
        static const char* const kSourceNames[] = {"dark", "lamp", "star", "flat"};
        vksim_saving::SavedFrame saved;
        saved.folder = snapshot.fits_folder;
        saved.number = frame_number;
        saved.source = kSourceNames[snapshot.source];
        saved.exposure_seconds = static_cast<double>(snapshot.exposure_seconds);
        saved.temperature_celsius = vksim_state::Temperature();
        saved.hbin = area.hbin;
        saved.vbin = area.vbin;
        saved.hstart = area.hstart;
        saved.vstart = area.vstart;
        vksim_saving::SaveFrame(saved, pixels, columns, rows);
    }
    return VKMCD_SUCCESS;
}

// Works through the result pixel by pixel. The edge is zeroed without reading the frames, and
// edges that meet or overlap make the whole result 0.
int DoPostProcess(const int* frames, int* output, int value_count, int frame_count, int operation, int rows,
                  int columns, int edge_rows, int edge_columns) {
    if (const int code = Begin("PostProcessFrames")) return code;
    if (frames == nullptr || output == nullptr || frame_count < 1 || rows < 1 || columns < 1 ||
        (operation != VKMCD_POSTPROCESS_MEAN && operation != VKMCD_POSTPROCESS_SUM) || edge_rows < 0 ||
        edge_columns < 0) {
        return VKMCD_BAD_PARAMETER;
    }
    const long long pixels = static_cast<long long>(rows) * columns;
    if (pixels * frame_count != value_count) return VKMCD_SIZE_MISMATCH;
    const size_t p = static_cast<size_t>(pixels);
    for (int r = 0; r < rows; ++r) {
        const bool edge_row = r < edge_rows || r >= rows - edge_rows;
        for (int c = 0; c < columns; ++c) {
            const size_t i = static_cast<size_t>(r) * static_cast<size_t>(columns) + static_cast<size_t>(c);
            if (edge_row || c < edge_columns || c >= columns - edge_columns) {
                output[i] = 0;
                continue;
            }
            long long sum = 0;
            // Value i of frame f lies at f * p + i: with frames of 4 values, pixel 1 is read at 1,
            // 5, 9 and so on. Only values of the same pixel are read before output[i] is written,
            // so output may start at the same address as frames.
            for (size_t f = 0; f < static_cast<size_t>(frame_count); ++f) sum += frames[f * p + i];
            output[i] = Clip32(operation == VKMCD_POSTPROCESS_MEAN ? RoundedMean(sum, frame_count) : sum);
        }
    }
    return VKMCD_SUCCESS;
}

}  // namespace

extern "C" {

VKMCD_API int SetExposureTime(float seconds) {
    // A NaN fails the range comparison and is refused like any value out of range.
    return Logged("SetExposureTime " + std::to_string(seconds),
                  Setting("SetExposureTime", seconds >= 0.0f && seconds <= 3600.0f,
                          [&](Acquisition& a) { a.exposure_seconds = seconds; }));
}

VKMCD_API int SetAcquisitionMode(int mode) {
    return Logged(
        "SetAcquisitionMode" + Args({mode}),
        Setting("SetAcquisitionMode", mode >= VKMCD_ACQUISITION_SINGLE && mode <= VKMCD_ACQUISITION_CONTINUOUS,
                [&](Acquisition& a) { a.acquisition_mode = mode; }));
}

VKMCD_API int SetReadoutMode(int mode) {
    return Logged("SetReadoutMode" + Args({mode}), Setting("SetReadoutMode", mode >= 1 && mode <= VKMCD_READOUT_IMAGE,
                                                           [&](Acquisition& a) { a.readout_mode = mode; }));
}

VKMCD_API int SetImageArea(int hbin, int vbin, int hstart, int hend, int vstart, int vend) {
    const ImageArea wanted{hbin, vbin, hstart, hend, vstart, vend};
    ImageArea resolved;
    int columns = 0;
    int rows = 0;
    // A zero end would mean "to the detector's edge"; callers give the edge itself.
    const bool valid = hend != 0 && vend != 0 && ResolveArea(wanted, resolved, columns, rows);
    // Stores the area as given, not the resolved copy. If the detector is made smaller later, the
    // fetch resolves it again and answers VKMCD_SIZE_MISMATCH.
    return Logged("SetImageArea" + Args({hbin, vbin, hstart, hend, vstart, vend}),
                  Setting("SetImageArea", valid, [&](Acquisition& a) { a.area = wanted; }));
}

VKMCD_API int StartAcquisition(void) {
    int code = Begin("StartAcquisition");
    if (code == 0) {
        std::lock_guard<std::mutex> guard(g_lock);
        Acquisition& a = State();
        if (a.running) {
            code = VKMCD_ACQUIRING;
        } else {
            // The start time set here is what the first WaitForFrame measures from, so time the
            // caller spends before that call already counts as exposure.
            a.running = true;
            a.pending = 0;  // frames left from an earlier acquisition are dropped
            a.exposure_start = std::chrono::steady_clock::now();
            a.first_buffer = nullptr;
            code = VKMCD_SUCCESS;
        }
    }
    return Logged("StartAcquisition", code);
}

VKMCD_API int WaitForFrame(void) {
    int code = Begin("WaitForFrame");
    if (code == 0) {
        // A unique_lock is needed because the wait releases the mutex; otherwise StopAcquisition
        // could not get in to end the exposure.
        std::unique_lock<std::mutex> guard(g_lock);
        Acquisition& a = State();
        bool exposed = a.running;
        if (exposed) {
            // The exposure takes its time, unless the acquisition is stopped meanwhile.
            using Clock = std::chrono::steady_clock;
            const std::chrono::duration<double> length(static_cast<double>(a.exposure_seconds) * a.exposure_scale);
            const Clock::time_point end = a.exposure_start + std::chrono::duration_cast<Clock::duration>(length);
            const unsigned stops = a.stops;
            // Gives true when stops changed and false when the time ran out, hence the negation.
            // An end already in the past returns at once, which is also how an exposure scale of 0
            // works.
            exposed = !g_acquisition_stopped.wait_until(guard, end, [&] { return State().stops != stops; });
            // Continues from the planned end, not from the current time, so a late caller does not
            // stretch the series. With 1 s exposures from time 0 and a second call at 2.5 s, that
            // frame ended at 2 s and returns immediately; the third ends at 3 s.
            if (exposed) State().exposure_start = end;
        }
        Acquisition& now = State();
        if (!exposed || !now.running) {
            code = VKMCD_IDLE;
        } else {
            if (now.exposed < INT_MAX) ++now.exposed;
            if (now.pending < INT_MAX) ++now.pending;
            code = VKMCD_SUCCESS;
        }
    }
    return Logged("WaitForFrame", code);
}

VKMCD_API int GetFrameData(int* pixels, int pixel_count) {
    // Must run before the line is built, because it records the first buffer that Offset compares
    // with. Logged is not used here since Offset reads the shared state and needs the lock as
    // well.
    const int code = DoGetFrameData(pixels, pixel_count);
    std::lock_guard<std::mutex> guard(g_lock);
    Log("GetFrameData" + Offset(pixels) + Args({pixel_count}) + Result(code));
    return code;
}

VKMCD_API int StopAcquisition(void) {
    int code = Begin("StopAcquisition");
    if (code == 0) {
        std::lock_guard<std::mutex> guard(g_lock);
        Acquisition& a = State();
        code = a.running ? VKMCD_SUCCESS : VKMCD_IDLE;
        a.running = false;
        // Raised under the lock and before the notification, so a waiter that wakes sees the new
        // value.
        ++a.stops;
        g_acquisition_stopped.notify_all();
    }
    return Logged("StopAcquisition", code);
}

VKMCD_API int PostProcessFrames(const int* frames, int* output, int value_count, int frame_count, int operation,
                                int rows, int columns, int edge_rows, int edge_columns) {
    const int code =
        DoPostProcess(frames, output, value_count, frame_count, operation, rows, columns, edge_rows, edge_columns);
    std::lock_guard<std::mutex> guard(g_lock);
    Log("PostProcessFrames" + Offset(frames) +
        Args({value_count, frame_count, operation, rows, columns, edge_rows, edge_columns}) + Result(code));
    return code;
}

VKMCD_API int SetRealTimeFilterMode(int mode) {
    return SetRealTime("SetRealTimeFilterMode", mode, 0, 6, &Acquisition::filter_mode);
}

VKMCD_API int GetRealTimeFilterMode(int* mode) {
    return GetRealTime("GetRealTimeFilterMode", mode, &Acquisition::filter_mode);
}

VKMCD_API int SetRealTimeAveraging(int frames) {
    return SetRealTime("SetRealTimeAveraging", frames, 1, 64, &Acquisition::averaging);
}

VKMCD_API int GetRealTimeAveraging(int* frames) {
    return GetRealTime("GetRealTimeAveraging", frames, &Acquisition::averaging);
}

VKMCD_API int SetRealTimeBackgroundMode(int mode) {
    return SetRealTime("SetRealTimeBackgroundMode", mode, 0, 4, &Acquisition::background_mode);
}

VKMCD_API int GetRealTimeBackgroundMode(int* mode) {
    return GetRealTime("GetRealTimeBackgroundMode", mode, &Acquisition::background_mode);
}

VKMCD_API void vksim_ResetAcquisition(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The count has to survive the assignment below. Starting again from 0 could bring it back to
    // the value a waiting frame remembered, and that frame would then miss the reset.
    const unsigned stops = State().stops;
    State() = FromEnvironment();
    State().stops = stops + 1;
    g_acquisition_stopped.notify_all();
}

VKMCD_API void vksim_SetFetchFails(int fails) {
    std::lock_guard<std::mutex> guard(g_lock);
    State().fetch_fails = fails != 0;
}

VKMCD_API void vksim_SetReadBackFault(int code, int writes_value) {
    std::lock_guard<std::mutex> guard(g_lock);
    State().read_back_code = code;
    State().read_back_writes = writes_value != 0;
}

VKMCD_API void vksim_SetFrameSource(int source) {
    if (source < VKMCD_SIM_SOURCE_DARK || source > VKMCD_SIM_SOURCE_FLAT) return;
    std::lock_guard<std::mutex> guard(g_lock);
    // Allowed during an acquisition. Since pixels are computed at the fetch, frames exposed but
    // not yet read show the new source too.
    State().source = source;
}

VKMCD_API int vksim_FramesExposed(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    return State().exposed;
}

VKMCD_API int vksim_SaveFramesAsFits(const char* folder) {
    // An empty or null folder is accepted in every build, so a caller can switch saving off
    // without knowing whether FITS support exists.
    if (folder != nullptr && folder[0] != '\0' && !vksim_saving::Available()) return VKMCD_BAD_PARAMETER;
    std::lock_guard<std::mutex> guard(g_lock);
    State().fits_folder = folder != nullptr ? folder : "";
    return VKMCD_SUCCESS;
}

VKMCD_API int vksim_FramesDelivered(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    return State().delivered;
}

}  // extern "C"
