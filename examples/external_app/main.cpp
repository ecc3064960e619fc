// external_app: initialises the Zantrel SDK, turns one camera frame into a spectrum and shuts
// the SDK down again.
//
//   external_app <instrument configuration file> [frame file]
//
// The frame file holds 1024 x 1024 pixels, row after row, each a 32-bit signed little-endian
// integer (zantrel_instrument_tool render ... writes such files).  Without one, a dark frame
// is used.  Exit code 0 when every step succeeded.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vkzantrel.h>
#include <vkzantrel_results.h>

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 1024;

bool ReadFrame(const char* path, std::vector<int32_t>* image) {
    std::ifstream file(path, std::ios::binary);
    const std::streamsize bytes = static_cast<std::streamsize>(image->size() * sizeof(int32_t));
    return file.read(reinterpret_cast<char*>(image->data()), bytes) && file.gcount() == bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <instrument configuration file> [frame file]\n", argv[0]);
        return 2;
    }

    std::vector<int32_t> image(static_cast<size_t>(kWidth) * kHeight, 0);
    if (argc == 3 && !ReadFrame(argv[2], &image)) {
        std::fprintf(stderr, "cannot read a 1024 x 1024 frame from %s\n", argv[2]);
        return 2;
    }

    // The SDK wants the full path: the server that reads the file runs in a folder of its own.
    std::error_code error;
    const std::string configuration = std::filesystem::absolute(argv[1], error).string();
    int count = 0;
    int result = ZantrelInit(kWidth, kHeight, configuration.c_str(), &count);
    std::printf("ZantrelInit: %d %s, %d spectrum entries\n", result, ZantrelResultName(result), count);
    // Without a temperature calibration the SDK is initialised all the same.
    if (result != ZANTREL_SUCCESS && result != ZANTREL_NO_TEMPERATURE_CALIBRATION) {
        std::fprintf(stderr, "ZantrelInit failed: %s\n", ZantrelInitFailureHint(result));
        std::fprintf(stderr, "for the detail: zantrel_check install --config %s\n", configuration.c_str());
        return 1;
    }

    bool ok = count > 0;
    if (ok) {
        std::vector<int32_t> spectrum(static_cast<size_t>(count) * 3);
        int spectrumValue = 0;
        double values[4] = {0, 0, 0, 0};
        result = ZantrelGenerateSpectrum(image.data(), spectrum.data(), &spectrumValue, values);
        std::printf("ZantrelGenerateSpectrum: %d %s\n", result, ZantrelResultName(result));
        ok = result == ZANTREL_SUCCESS;
        // The simulated engine writes spectrumValue points, in increasing wavelength, each
        // {wavelength in units of 0.00001 nm, intensity, order number}; values[0] and [1]
        // are the first and last wavelength in nm.
        if (ok && spectrumValue > 0 && spectrumValue <= count) {
            size_t brightest = 0;
            for (size_t i = 1; i < static_cast<size_t>(spectrumValue); ++i) {
                if (spectrum[3 * i + 1] > spectrum[3 * brightest + 1]) brightest = i;
            }
            std::printf("%d points from %.3f nm to %.3f nm; brightest at %.5f nm (order %d): %d\n", spectrumValue,
                        values[0], values[1], spectrum[3 * brightest] * 1e-5, spectrum[3 * brightest + 2],
                        spectrum[3 * brightest + 1]);
        }
    }

    result = ZantrelShutdown();
    std::printf("ZantrelShutdown: %d %s\n", result, ZantrelResultName(result));
    return ok && result == ZANTREL_SUCCESS ? 0 : 1;
}
