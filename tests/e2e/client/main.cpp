// zantrel_e2e_client: a small application of the SDK that the end-to-end tests run as a
// separate process.
//
//   zantrel_e2e_client report <config>   initialises, prints "<export>=<code>" lines for
//                                        the exports a half-initialised library answers,
//                                        shuts down; exit code 0
//   zantrel_e2e_client hold <config>     initialises, prints "ready <code>", then waits
//                                        until killed (or standard input ends)
//   zantrel_e2e_client twice <config>    initialises twice, printing "first=<code>" and
//                                        "second=<code>", then shuts down
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vkzantrel.h"

namespace {

void Print(const char* name, int code) {
    std::printf("%s=%d\n", name, code);
    std::fflush(stdout);
}

int Report(const char* config) {
    int count = 0;
    Print("ZantrelInit", ZantrelInit(1024, 1024, config, &count));
    std::vector<int> image(1024 * 1024, 0), entries(280, 0);
    int value = 0, calibration_value = 0;
    Print("ZantrelCalibrate", ZantrelCalibrate("", &value, image.data(), entries.data(), &calibration_value));
    float temperature = 0;
    Print("ZantrelGetInternalTemperature", ZantrelGetInternalTemperature(&temperature));
    int valid = -1;
    Print("vksys_RecheckFiles", vksys_RecheckFiles(&valid));
    Print("ZantrelShutdown", ZantrelShutdown());
    return 0;
}

int Twice(const char* config) {
    int count = 0;
    Print("first", ZantrelInit(1024, 1024, config, &count));
    Print("second", ZantrelInit(1024, 1024, config, &count));
    Print("ZantrelShutdown", ZantrelShutdown());
    return 0;
}

int Hold(const char* config) {
    int count = 0;
    std::printf("ready %d\n", ZantrelInit(1024, 1024, config, &count));
    std::fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    pause();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "report") == 0) return Report(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "twice") == 0) return Twice(argv[2]);
    std::fprintf(stderr, "usage: zantrel_e2e_client report|hold|twice <config>\n");
    return 2;
}
