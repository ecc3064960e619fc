/*
 * Turns frames and spectra into FITS bytes in memory and back through cfitsio. The writers check
 * their input, lay down an image, its keywords and any tables in a MemoryFile, and end with Take,
 * which copies the bytes out. The readers test the first card, open the caller's bytes through a
 * ReadFile and fill their results only after the reads have succeeded. Both classes carry one
 * cfitsio status: after a failure later calls return at once, so a run of calls needs one check at
 * its end. ReadFrameFile adds the disk and raw pixels.
 */
#include "formats/fits.h"

#include <fitsio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include "formats/files.h"

namespace formats {

namespace {

// A keyword of the given name, kind and comment; the caller sets its value.
Keyword NamedKeyword(std::string name, Keyword::Kind kind, std::string comment) {
    Keyword k;
    k.name = std::move(name);
    k.kind = kind;
    k.comment = std::move(comment);
    return k;
}

}  // namespace

// Each of these four makers sets only the value field that belongs to its kind; the others keep
// their defaults. WriteKeyword picks the field by kind, so kind and value must be set together.
Keyword Keyword::Text(std::string name, std::string value, std::string comment) {
    Keyword k = NamedKeyword(std::move(name), Kind::kText, std::move(comment));
    k.text = std::move(value);
    return k;
}

Keyword Keyword::Integer(std::string name, long long value, std::string comment) {
    Keyword k = NamedKeyword(std::move(name), Kind::kInteger, std::move(comment));
    k.integer = value;
    return k;
}

Keyword Keyword::Real(std::string name, double value, std::string comment) {
    Keyword k = NamedKeyword(std::move(name), Kind::kReal, std::move(comment));
    k.real = value;
    return k;
}

Keyword Keyword::Logical(std::string name, bool value, std::string comment) {
    Keyword k = NamedKeyword(std::move(name), Kind::kLogical, std::move(comment));
    k.logical = value;
    return k;
}

// Seconds and milliseconds come from one clock reading, so they describe the same moment. The
// remainder by 1000 keeps the part below a second: 5042 ms gives 42, printed as ".042".
std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

namespace {

// Takes messages off cfitsio's global stack and then empties it, so call it once per failure: a
// second call would still give the status text but lose the detail. Emptying it also keeps old
// messages out of the next error.
std::string StatusText(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    std::string message = "FITS error " + std::to_string(status) + ": " + text;
    // The first message of cfitsio's stack says more about where it went wrong.
    char detail[FLEN_ERRMSG] = {};
    if (fits_read_errmsg(detail) != 0 && detail[0] != '\0') message += std::string(" (") + detail + ")";
    fits_clear_errmsg();
    return message;
}

// A FITS file under construction in memory, the buffer owned by cfitsio's memory driver
// until it is taken.
class MemoryFile {
public:
    // Starts with one FITS block of 2880 bytes and lets cfitsio enlarge it with realloc, 64 blocks
    // at a time. cfitsio keeps the addresses of buffer_ and size_ and updates both as the file
    // grows, so the object must stay where it is while the file is open.
    MemoryFile() {
        size_ = 2880;
        buffer_ = std::malloc(size_);
        if (buffer_ == nullptr) {
            // With the status set, the cfitsio calls that follow do nothing, and the caller finds
            // the failure at its usual check.
            status_ = MEMORY_ALLOCATION;
            return;
        }
        fits_create_memfile(&file_, &buffer_, &size_, 2880 * 64, std::realloc, &status_);
    }
    // Closing comes before freeing because cfitsio may still write to the buffer while it closes.
    // The close gets a status of its own, since an earlier error in status_ would otherwise stop
    // it. After Take file_ is null and only the buffer is left to free.
    ~MemoryFile() {
        if (file_ != nullptr) {
            int ignored = 0;
            fits_close_file(file_, &ignored);
        }
        std::free(buffer_);
    }
    // A copy would free the same buffer and close the same file twice.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    fitsfile* get() { return file_; }
    int* status() { return &status_; }
    bool ok() const { return status_ == 0; }

    // Closes the file and hands its bytes over.
    bool Take(std::vector<unsigned char>* out, std::string* error) {
        // The buffer may be larger than the file: the end of the last HDU is its size.
        int hdus = 0;
        // The last HDU is made current because its end address is the end of the file. The flush
        // and the address query need an open file, so they come before the close; the bytes are
        // copied after it, when cfitsio has written out all it held.
        fits_get_num_hdus(file_, &hdus, &status_);
        if (status_ == 0) fits_movabs_hdu(file_, hdus, nullptr, &status_);
        LONGLONG head = 0, data = 0, end = 0;
        if (status_ == 0) fits_flush_file(file_, &status_);
        if (status_ == 0) fits_get_hduaddrll(file_, &head, &data, &end, &status_);
        if (status_ == 0) fits_close_file(file_, &status_);
        file_ = nullptr;
        if (status_ != 0) {
            *error = StatusText(status_);
            return false;
        }
        // Rounds up to whole 2880-byte FITS blocks: an end of 5760 stays 5760, while 5761 becomes
        // 8640.
        const size_t length = static_cast<size_t>((end + 2879) / 2880 * 2880);
        // The rounded length must lie inside the buffer, or the copy below would read past it.
        if (length > size_) {
            *error = "FITS writer: inconsistent memory file size";
            return false;
        }
        const auto* bytes = static_cast<const unsigned char*>(buffer_);
        out->assign(bytes, bytes + length);
        return true;
    }

    std::string Error() const { return StatusText(status_); }

private:
    fitsfile* file_ = nullptr;
    void* buffer_ = nullptr;
    size_t size_ = 0;
    int status_ = 0;
};

// A FITS file read from memory (cfitsio only reads the caller's buffer).
class ReadFile {
public:
    // Borrows the vector's storage without copying, so bytes must outlive this object and must not
    // be resized meanwhile. READONLY, a growth step of 0 and no realloc function go with a buffer
    // that cfitsio does not own.
    explicit ReadFile(const std::vector<unsigned char>& bytes) {
        buffer_ = const_cast<unsigned char*>(bytes.data());
        size_ = bytes.size();
        fits_open_memfile(&file_, "memory.fits", READONLY, &buffer_, &size_, 0, nullptr, &status_);
    }
    // Only the file handle is released here; the buffer belongs to the caller.
    ~ReadFile() {
        if (file_ != nullptr) {
            int ignored = 0;
            fits_close_file(file_, &ignored);
        }
    }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    fitsfile* get() { return file_; }
    int* status() { return &status_; }
    bool ok() const { return status_ == 0; }

private:
    fitsfile* file_ = nullptr;
    void* buffer_ = nullptr;
    size_t size_ = 0;
    int status_ = 0;
};

// cfitsio takes texts it does not change as char*; text must outlive the call.
char* Chars(const std::string& text) { return const_cast<char*>(text.c_str()); }

// The update calls replace a keyword of the same name or append a new one, so of two entries with
// one name the later wins. A null comment leaves the comment of an existing card as it is.
void WriteKeyword(fitsfile* file, const Keyword& k, int* status) {
    const char* comment = k.comment.empty() ? nullptr : k.comment.c_str();
    switch (k.kind) {
        case Keyword::Kind::kText: fits_update_key_str(file, k.name.c_str(), k.text.c_str(), comment, status); break;
        case Keyword::Kind::kInteger:
            fits_update_key_lng(file, k.name.c_str(), static_cast<LONGLONG>(k.integer), comment, status);
            break;
        case Keyword::Kind::kReal:
            // A FITS header has no form for NaN or infinity, so such a value is written as a
            // keyword without a value. For finite numbers, -15 asks for 15 significant digits in
            // general notation.
            if (std::isfinite(k.real)) {
                fits_update_key_dbl(file, k.name.c_str(), k.real, -15, comment, status);
            } else {
                fits_update_key_null(file, k.name.c_str(), comment, status);
            }
            break;
        case Keyword::Kind::kLogical:
            fits_update_key_log(file, k.name.c_str(), k.logical ? 1 : 0, comment, status);
            break;
    }
}

// Turns a header value as cfitsio returns it into plain text. A quoted value loses its outer
// quotes, each doubled quote becomes one, and the padding blanks at the end go: 'it''s  ' gives
// it's. Values without quotes, such as 30.5 or T, come back unchanged.
std::string Unquoted(const char* value) {
    std::string text = value;
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        text = text.substr(1, text.size() - 2);
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            out += text[i];
            // The first quote of a pair has just been copied; this skips the second.
            if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }
    return text;
}

}  // namespace

// Asks for a full 2880-byte block as well as the text, as no FITS file is shorter. The size test
// comes first so that memcmp has enough bytes, and the - 1 leaves out the literal's final null.
bool LooksLikeFits(const std::vector<unsigned char>& bytes) {
    static const char kFirst[] = "SIMPLE  =";
    return bytes.size() >= 2880 && std::memcmp(bytes.data(), kFirst, sizeof kFirst - 1) == 0;
}

bool FrameToFits(const int32_t* pixels, int width, int height, const FrameInfo& info, std::vector<unsigned char>* file,
                 std::string* error) {
    // The size must be positive in both directions; nothing is created otherwise.
    if (pixels == nullptr || width <= 0 || height <= 0) {
        *error = "no frame to write";
        return false;
    }
    MemoryFile fits;
    // FITS puts the fastest-varying axis first, so the width is NAXIS1 and the row-after-row
    // pixels need no reordering.
    long axes[2] = {width, height};
    fits_create_img(fits.get(), LONG_IMG, 2, axes, fits.status());
    // Widened before multiplying, so that the product is not limited to the range of int.
    const LONGLONG count = static_cast<LONGLONG>(width) * height;
    fits_write_img(fits.get(), TINT, 1, count, const_cast<int32_t*>(pixels), fits.status());
    std::vector<Keyword> keys;
    keys.push_back(Keyword::Text("INSTRUME", info.instrument, "instrument"));
    keys.push_back(Keyword::Text("ORIGIN", "Zantrel SDK", "software that wrote this file"));
    keys.push_back(Keyword::Text("DATE", UtcTimestamp(), "[UTC] file creation time"));
    // An empty date_obs takes the time of this call, not that of the exposure, so callers who know
    // the start should pass it.
    keys.push_back(Keyword::Text("DATE-OBS", info.date_obs.empty() ? UtcTimestamp() : info.date_obs,
                                 "[UTC] start of the exposure"));
    keys.push_back(Keyword::Real("EXPTIME", info.exposure_seconds, "[s] exposure time"));
    keys.push_back(Keyword::Text("IMAGETYP", info.image_type, "lamp, flat, object or dark"));
    // NaN stands for an unknown temperature, and the keyword is then left out instead of being
    // written without a value.
    if (std::isfinite(info.temperature_celsius)) {
        keys.push_back(Keyword::Real("CCD-TEMP", info.temperature_celsius, "[C] internal temperature"));
    }
    keys.push_back(Keyword::Text("BUNIT", "adu", "pixel values: converter counts"));
    for (const Keyword& k : keys) WriteKeyword(fits.get(), k, fits.status());
    // Written last, so an extra keyword with the name of a standard one replaces its value.
    for (const Keyword& k : info.extra) WriteKeyword(fits.get(), k, fits.status());
    if (!fits.ok()) {
        *error = fits.Error();
        return false;
    }
    return fits.Take(file, error);
}

// Fills *frame only after the last check, so a failed read leaves the caller's frame as it was.
bool FitsToFrame(const std::vector<unsigned char>& bytes, Frame* frame, std::string* error) {
    if (!LooksLikeFits(bytes)) {
        *error = "not a FITS file";
        return false;
    }
    ReadFile fits(bytes);
    int bitpix = 0, axes_count = 0;
    long axes[3] = {0, 0, 0};
    // At most three axis lengths are stored, but axes_count receives the real number, so a cube is
    // recognised and refused below.
    fits_get_img_param(fits.get(), 3, &bitpix, &axes_count, axes, fits.status());
    if (!fits.ok()) {
        *error = StatusText(*fits.status());
        return false;
    }
    // The limit of 65536 a side keeps the pixel count within 2^32, far inside LONGLONG, and bounds
    // the allocation for a header with absurd sizes.
    if (axes_count != 2 || axes[0] <= 0 || axes[1] <= 0 || axes[0] > 65536 || axes[1] > 65536) {
        *error = "the FITS file's primary image is not a 2-D frame";
        return false;
    }
    // cfitsio reads a cut-off memory file as if the rest were there: the data must be whole.
    LONGLONG head = 0, data = 0, end = 0;
    fits_get_hduaddrll(fits.get(), &head, &data, &end, fits.status());
    const LONGLONG count = static_cast<LONGLONG>(axes[0]) * axes[1];
    // BITPIX is negative for floating-point images, hence the absolute value. For 100 x 100 pixels
    // of 16 bits after a 2880-byte header, the file must hold at least 2880 + 100 * 100 * 2 =
    // 22880 bytes.
    if (fits.ok() && data + count * (std::abs(bitpix) / 8) > static_cast<LONGLONG>(bytes.size())) {
        *error = "the FITS file ends inside its image";
        return false;
    }
    // Double holds every 32-bit integer exactly, so frames from FrameToFits come back unchanged,
    // and one read covers the other pixel types too.
    std::vector<double> values(static_cast<size_t>(count));
    int any_null = 0;
    // A null value of 0 tells cfitsio not to look for undefined pixels. NaN in a floating-point
    // image therefore arrives as NaN and is dealt with in the conversion below.
    double null_value = 0.0;
    fits_read_img(fits.get(), TDOUBLE, 1, count, &null_value, values.data(), &any_null, fits.status());
    int cards = 0;
    fits_get_hdrspace(fits.get(), &cards, nullptr, fits.status());
    std::map<std::string, std::string> keywords;
    // Header cards are numbered from 1.
    for (int i = 1; fits.ok() && i <= cards; ++i) {
        char name[FLEN_KEYWORD] = {}, value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
        fits_read_keyn(fits.get(), i, name, value, comment, fits.status());
        // Cards without a name or value, such as COMMENT and HISTORY, are skipped. When a name
        // occurs twice, the later card wins.
        if (name[0] != '\0' && value[0] != '\0') keywords[name] = Unquoted(value);
    }
    if (!fits.ok()) {
        *error = StatusText(*fits.status());
        return false;
    }
    frame->width = static_cast<int>(axes[0]);
    frame->height = static_cast<int>(axes[1]);
    frame->pixels.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Rounds halves to the even neighbour in the default rounding mode: 2.5 gives 2 and 3.5
        // gives 4.
        const double v = std::nearbyint(values[i]);
        // NaN and infinities become 0, and values beyond the 32-bit range are clamped, so 3e9
        // becomes 2147483647. These tests must precede the cast, which is undefined for such
        // values.
        frame->pixels[i] = !std::isfinite(v) ? 0
                           : v > INT32_MAX   ? INT32_MAX
                           : v < INT32_MIN   ? INT32_MIN
                                             : static_cast<int32_t>(v);
    }
    frame->keywords = std::move(keywords);
    return true;
}

// Sets *celsius only on success and *note only on failure.
bool FrameTemperature(const std::map<std::string, std::string>& keywords, double* celsius, std::string* note) {
    const auto found = keywords.find("CCD-TEMP");
    if (found == keywords.end()) {
        *note = "the frame has no CCD-TEMP";
        return false;
    }
    const char* text = found->second.c_str();
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    while (end != text && *end == ' ') ++end;
    // The whole text must be a number, apart from blanks at its end: "-20.5" passes, while "-20.5
    // C" and an empty text are refused. The isfinite test is needed because strtod also accepts
    // "nan" and "inf".
    if (end == text || *end != '\0' || !std::isfinite(value)) {
        *note = "the frame's CCD-TEMP '" + found->second + "' is not a number";
        return false;
    }
    // Tested before the range, which would also refuse 999, so that the note can say the
    // temperature is unknown.
    if (value == 999.0) {
        *note = "the frame's CCD-TEMP is 999 (unknown)";
        return false;
    }
    if (value < -100.0 || value > 100.0) {
        *note = "the frame's CCD-TEMP " + found->second + " is no temperature in degrees Celsius";
        return false;
    }
    *celsius = value;
    return true;
}

// The content decides the format, not the file name. *pixels is replaced only when the size
// matches, and an unusable temperature does not fail the read: it shows only in facts.
bool ReadFrameFile(const std::string& path, int width, int height, std::vector<int32_t>* pixels, std::string* error,
                   FrameFileFacts* facts) {
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, &bytes, error)) return false;
    FrameFileFacts ignored;
    // A local stand-by lets the code below fill facts without testing for null each time.
    if (facts == nullptr) facts = &ignored;
    *facts = FrameFileFacts{};
    if (LooksLikeFits(bytes)) {
        Frame frame;
        if (!FitsToFrame(bytes, &frame, error)) {
            *error = path + ": " + *error;
            return false;
        }
        if (frame.width != width || frame.height != height) {
            *error = path + " holds a " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                     " frame, not " + std::to_string(width) + "x" + std::to_string(height);
            return false;
        }
        *pixels = std::move(frame.pixels);
        facts->fits = true;
        facts->has_temperature =
            FrameTemperature(frame.keywords, &facts->temperature_celsius, &facts->temperature_note);
        return true;
    }
    facts->temperature_note = "a raw frame carries no temperature";
    // Raw pixels carry no header, so the exact byte count is the only check on them: a 100 x 50
    // frame must be 20000 bytes.
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (bytes.size() != count * 4) {
        *error = path + " is neither a FITS file nor exactly " + std::to_string(count) + " 32-bit pixels";
        return false;
    }
    pixels->resize(count);
    // Builds each pixel from its bytes, lowest first, so the result does not depend on the host's
    // byte order: 10 27 00 00 in hexadecimal gives 10000. The shifts are done unsigned, as the top
    // byte may reach the sign bit.
    for (size_t i = 0; i < count; ++i) {
        (*pixels)[i] = static_cast<int32_t>(
            static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
            static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
    }
    return true;
}

bool SpectrumToFits(const std::vector<SpectrumPoint>& points, const SpectrumInfo& info,
                    std::vector<unsigned char>* file, std::string* error) {
    if (points.empty()) {
        *error = "no spectrum points to write";
        return false;
    }
    const size_t n = points.size();
    // cfitsio writes a column from one contiguous array, so the points are split by field.
    std::vector<double> wavelength(n), flux(n), variance(n);
    std::vector<int> order(n);
    for (size_t i = 0; i < n; ++i) {
        wavelength[i] = points[i].wavelength_nm;
        flux[i] = points[i].flux;
        variance[i] = points[i].variance;
        order[i] = points[i].order;
        // Equal neighbours are refused as well as falling ones. Flux and variance are not checked.
        if (!std::isfinite(wavelength[i]) || (i > 0 && wavelength[i] <= wavelength[i - 1])) {
            *error = "spectrum wavelengths must increase";
            return false;
        }
    }
    // Evenly spaced points (to a thousandth of a femtometre per point) take a linear
    // solution; any other spacing the tabulated one, which holds every wavelength.
    bool linear = n >= 2;
    const double step = n >= 2 ? (wavelength[n - 1] - wavelength[0]) / static_cast<double>(n - 1) : 0.0;
    for (size_t i = 0; linear && i < n; ++i) {
        // Each point is compared with the straight line from first to last. 500.0, 500.1, 500.2
        // has step 0.1 and fits; 500.0, 500.1, 500.3 has step 0.15, misses its middle point by
        // 0.05 and is tabulated.
        linear = std::fabs(wavelength[0] + step * static_cast<double>(i) - wavelength[i]) <= 1e-9;
    }

    MemoryFile fits;
    long axes[1] = {static_cast<long>(n)};
    fits_create_img(fits.get(), DOUBLE_IMG, 1, axes, fits.status());
    fits_write_img(fits.get(), TDOUBLE, 1, static_cast<LONGLONG>(n), flux.data(), fits.status());
    std::vector<Keyword> keys;
    keys.push_back(Keyword::Text("INSTRUME", info.instrument, "instrument"));
    keys.push_back(Keyword::Text("ORIGIN", "Zantrel SDK", "software that wrote this file"));
    keys.push_back(Keyword::Text("DATE", UtcTimestamp(), "[UTC] file creation time"));
    if (!info.date_obs.empty()) keys.push_back(Keyword::Text("DATE-OBS", info.date_obs, "[UTC] start of the exposure"));
    if (info.exposure_seconds >= 0)
        keys.push_back(Keyword::Real("EXPTIME", info.exposure_seconds, "[s] exposure time"));
    keys.push_back(Keyword::Text("BUNIT", info.flux_unit, "unit of the flux"));
    keys.push_back(Keyword::Integer("WCSAXES", 1, "one world coordinate: wavelength"));
    keys.push_back(Keyword::Text("SPECSYS", "TOPOCENT", "wavelengths as measured at the instrument"));
    keys.push_back(Keyword::Text("CUNIT1", "nm", "wavelength unit"));
    if (linear) {
        keys.push_back(Keyword::Text("CTYPE1", "WAVE", "wavelength, linear in the pixel"));
        // FITS counts pixels from 1, so pixel p lies at CRVAL1 + (p - 1) * CDELT1 and pixel 1 gets
        // the first wavelength.
        keys.push_back(Keyword::Real("CRPIX1", 1.0, "reference pixel"));
        keys.push_back(Keyword::Real("CRVAL1", wavelength[0], "[nm] wavelength of the reference pixel"));
        keys.push_back(Keyword::Real("CDELT1", step, "[nm] wavelength step per pixel"));
    } else {
        keys.push_back(Keyword::Text("CTYPE1", "WAVE-TAB", "wavelength, tabulated per pixel"));
        keys.push_back(Keyword::Real("CRPIX1", 1.0, "reference pixel"));
        // With all three numbers 1, pixel p maps to index p of the table, whose entry is the
        // wavelength.
        keys.push_back(Keyword::Real("CRVAL1", 1.0, "index of the reference pixel in the table"));
        keys.push_back(Keyword::Real("CDELT1", 1.0, "index step per pixel"));
        keys.push_back(Keyword::Text("PS1_0", "WCS-TAB", "extension holding the wavelength table"));
        keys.push_back(Keyword::Text("PS1_1", "COORDS", "column of the wavelengths"));
    }
    keys.push_back(Keyword::Integer("NPOINTS", static_cast<long long>(n), "points of the merged spectrum"));
    keys.push_back(Keyword::Integer("ORDMIN", *std::min_element(order.begin(), order.end()), "lowest echelle order"));
    keys.push_back(Keyword::Integer("ORDMAX", *std::max_element(order.begin(), order.end()), "highest echelle order"));
    // Keywords go to the current HDU, so the primary header must be finished before the first
    // table is created.
    for (const Keyword& k : keys) WriteKeyword(fits.get(), k, fits.status());
    for (const Keyword& k : info.extra) WriteKeyword(fits.get(), k, fits.status());

    // The table of points.
    const std::string variance_unit = "(" + info.flux_unit + ")**2";
    std::vector<std::string> names = {"WAVELENGTH", "FLUX"};
    std::vector<std::string> forms = {"1D", "1D"};
    std::vector<std::string> units = {"nm", info.flux_unit};
    if (info.has_variance) {
        names.push_back("VARIANCE");
        forms.push_back("1D");
        units.push_back(variance_unit);
    }
    names.push_back("ORDER");
    forms.push_back("1J");
    units.push_back("");
    // The pointers are collected only once the string vectors are complete: a push_back could move
    // the strings and leave earlier pointers dangling.
    std::vector<char*> name_pointers, form_pointers, unit_pointers;
    for (size_t i = 0; i < names.size(); ++i) {
        name_pointers.push_back(Chars(names[i]));
        form_pointers.push_back(Chars(forms[i]));
        unit_pointers.push_back(Chars(units[i]));
    }
    fits_create_tbl(fits.get(), BINARY_TBL, static_cast<LONGLONG>(n), static_cast<int>(names.size()),
                    name_pointers.data(), form_pointers.data(), unit_pointers.data(), "SPECTRUM", fits.status());
    // Must follow the order of names above: ORDER is column 4 with a variance and column 3
    // without.
    int column = 1;
    fits_write_col(fits.get(), TDOUBLE, column++, 1, 1, static_cast<LONGLONG>(n), wavelength.data(), fits.status());
    fits_write_col(fits.get(), TDOUBLE, column++, 1, 1, static_cast<LONGLONG>(n), flux.data(), fits.status());
    if (info.has_variance) {
        fits_write_col(fits.get(), TDOUBLE, column++, 1, 1, static_cast<LONGLONG>(n), variance.data(), fits.status());
    }
    fits_write_col(fits.get(), TINT, column, 1, 1, static_cast<LONGLONG>(n), order.data(), fits.status());
    // The new table is now the current HDU, so these keywords and comments land in its header.
    WriteKeyword(fits.get(), Keyword::Text("INSTRUME", info.instrument, "instrument"), fits.status());
    WriteKeyword(fits.get(), Keyword::Text("SPECSYS", "TOPOCENT", "wavelengths as measured at the instrument"),
                 fits.status());
    fits_write_comment(fits.get(), "One row per point of the merged spectrum, in increasing wavelength;",
                       fits.status());
    fits_write_comment(fits.get(), "ORDER is the physical echelle order the point was taken from.", fits.status());

    if (!linear) {
        // The coordinate array of the tabulated solution: one row, M = 1 by K = n values.
        std::string tab_column = "COORDS", tab_format = std::to_string(n) + "D", tab_units = "nm";
        char* tab_name[] = {Chars(tab_column)};
        char* tab_form[] = {Chars(tab_format)};
        char* tab_unit[] = {Chars(tab_units)};
        fits_create_tbl(fits.get(), BINARY_TBL, 1, 1, tab_name, tab_form, tab_unit, "WCS-TAB", fits.status());
        // The format makes one cell of n doubles, "3D" for three points, and the dimensions give
        // it the shape (1, 3).
        long dimensions[2] = {1, static_cast<long>(n)};
        fits_write_tdim(fits.get(), 1, 2, dimensions, fits.status());
        fits_write_col(fits.get(), TDOUBLE, 1, 1, 1, static_cast<LONGLONG>(n), wavelength.data(), fits.status());
    }
    if (!fits.ok()) {
        *error = fits.Error();
        return false;
    }
    return fits.Take(file, error);
}

bool FitsToSpectrum(const std::vector<unsigned char>& bytes, std::vector<SpectrumPoint>* points, bool* has_variance,
                    std::string* error) {
    if (!LooksLikeFits(bytes)) {
        *error = "not a FITS file";
        return false;
    }
    ReadFile fits(bytes);
    // If there is no such table, the status is set and the calls up to the check below do nothing.
    fits_movnam_hdu(fits.get(), BINARY_TBL, Chars("SPECTRUM"), 0, fits.status());
    long rows = 0;
    fits_get_num_rows(fits.get(), &rows, fits.status());
    int wavelength_column = 0, flux_column = 0, order_column = 0, variance_column = 0;
    fits_get_colnum(fits.get(), CASEINSEN, Chars("WAVELENGTH"), &wavelength_column, fits.status());
    fits_get_colnum(fits.get(), CASEINSEN, Chars("FLUX"), &flux_column, fits.status());
    fits_get_colnum(fits.get(), CASEINSEN, Chars("ORDER"), &order_column, fits.status());
    if (!fits.ok()) {
        *error = StatusText(*fits.status());
        return false;
    }
    int missing = 0;
    // VARIANCE is optional, so its lookup has its own status and a miss does not stop the later
    // reads. Column numbers start at 1, which leaves 0 to mean absent; the message is cleared so
    // it cannot turn up in another error.
    fits_get_colnum(fits.get(), CASEINSEN, Chars("VARIANCE"), &variance_column, &missing);
    if (missing != 0) {
        variance_column = 0;
        fits_clear_errmsg();
    }
    const size_t n = static_cast<size_t>(rows);
    std::vector<double> wavelength(n), flux(n), variance(n, 0.0);
    std::vector<int> order(n);
    int any_null = 0;
    // A table without rows is no error: the result is an empty list.
    if (n > 0) {
        fits_read_col(fits.get(), TDOUBLE, wavelength_column, 1, 1, rows, nullptr, wavelength.data(), &any_null,
                      fits.status());
        fits_read_col(fits.get(), TDOUBLE, flux_column, 1, 1, rows, nullptr, flux.data(), &any_null, fits.status());
        fits_read_col(fits.get(), TINT, order_column, 1, 1, rows, nullptr, order.data(), &any_null, fits.status());
        if (variance_column != 0) {
            fits_read_col(fits.get(), TDOUBLE, variance_column, 1, 1, rows, nullptr, variance.data(), &any_null,
                          fits.status());
        }
    }
    if (!fits.ok()) {
        *error = StatusText(*fits.status());
        return false;
    }
    points->resize(n);
    // Without a VARIANCE column each variance is 0, so callers must consult *has_variance before
    // using it.
    for (size_t i = 0; i < n; ++i) (*points)[i] = {wavelength[i], flux[i], variance[i], order[i]};
    *has_variance = variance_column != 0;
    return true;
}

}  // namespace formats
