// zantrel_engine_digest <configuration> <lamp frame> [frame...]: the digests of one
// reduction of raw frames (reduction_digest.h), a line each.  The 64-bit engine tests run
// the 32-bit tree's build of it to compare the two engines.
#include <cstdio>
#include <string>
#include <vector>

#include "reduction_digest.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zantrel_engine_digest <configuration> <lamp frame> [frame...]\n");
        return 2;
    }
    engine_digest::Frame lamp;
    if (!engine_digest::ReadFrame(argv[2], &lamp)) {
        std::fprintf(stderr, "zantrel_engine_digest: %s is not a whole frame\n", argv[2]);
        return 1;
    }
    std::vector<engine_digest::Frame> frames(static_cast<size_t>(argc - 3));
    for (int i = 3; i < argc; ++i) {
        if (!engine_digest::ReadFrame(argv[i], &frames[static_cast<size_t>(i - 3)])) {
            std::fprintf(stderr, "zantrel_engine_digest: %s is not a whole frame\n", argv[i]);
            return 1;
        }
    }
    const std::vector<std::string> lines = engine_digest::Reduce(argv[1], lamp, frames);
    if (lines.empty()) {
        std::fprintf(stderr, "zantrel_engine_digest: the engine did not initialise\n");
        return 1;
    }
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return 0;
}
