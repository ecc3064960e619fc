// zantrel_e2e_engine_probe <config> [repeats]: the engine's own time, in-process, in the
// bitness of the tree it is built in (the fastest of 3 x repeats runs, 20 by default).  The
// 64-bit end-to-end benchmark runs the 32-bit build of it (the engine's bitness inside the
// server) and reads one line: extraction, spectrum generation and calibration in
// milliseconds.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine_part.h"
#include "instrument/model.h"

int main(int argc, char** argv) {
    const int repeats = argc == 3 ? std::atoi(argv[2]) : 20;
    if ((argc != 2 && argc != 3) || repeats <= 0) {
        std::fprintf(stderr, "usage: zantrel_e2e_engine_probe <instrument configuration> [repeats]\n");
        return 2;
    }
    std::vector<int32_t> star(instrument::kDetectorPixels), lamp(instrument::kDetectorPixels);
    instrument::RenderFrame(instrument::Source::kStar, 20.0, 1.0, 1, star.data());
    instrument::RenderFrame(instrument::Source::kLamp, 20.0, 1.0, 2, lamp.data());
    const EngineTimes times = MeasureEngine(argv[1], star, lamp, repeats);
    if (!times.ok) return 1;
    std::printf("%.4f %.4f %.4f\n", times.extract_ms, times.generate_ms, times.calibrate_ms);
    return 0;
}
