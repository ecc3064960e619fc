// zantrel_e2e_saver: an application that saves its calibration over and over, run by the
// end-to-end tests as a separate process beside others doing the same.
//
//   zantrel_e2e_saver <config> <rounds> <temperature>
//
// Initialises, then calls ZantrelSaveCalibration <rounds> times with <temperature> and
// <temperature> + 1 in turn, and prints "init <code>", then "saved <successes> of <rounds>"
// and, for each save that did not succeed, "failed <code>".  Exit code 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vkzantrel.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: zantrel_e2e_saver <config> <rounds> <temperature>\n");
        return 2;
    }
    const int rounds = std::atoi(argv[2]);
    const float base = static_cast<float>(std::atof(argv[3]));
    int count = 0;
    std::printf("init %d\n", ZantrelInit(1024, 1024, argv[1], &count));
    int successes = 0;
    std::string failures;
    for (int i = 0; i < rounds; ++i) {
        float temperature = base + static_cast<float>(i % 2);
        const int code = ZantrelSaveCalibration(&temperature);
        if (code == ZANTREL_SUCCESS) {
            ++successes;
        } else {
            failures += "failed " + std::to_string(code) + "\n";
        }
    }
    std::printf("saved %d of %d\n%s", successes, rounds, failures.c_str());
    ZantrelShutdown();
    return 0;
}
