// init_probe: what the real library answers on an installation, for holding zantrel_check's
// predictions against it.
//
//   init_probe CONFIG [LAMP_FRAME | --hold]
//
// Prints "ZantrelInit <code>", with a lamp frame (raw 1024 x 1024 pixels) then
// "ZantrelCalibrate <code>", and shuts the library down again.  With --hold it keeps the
// session (an application holding the engine) until its standard input ends.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "vkzantrel.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: init_probe CONFIG [LAMP_FRAME | --hold]\n");
        return 2;
    }
    int count = 0;
    const int init = ZantrelInit(ZANTREL_SERVER_IMAGE_WIDTH, ZANTREL_SERVER_IMAGE_HEIGHT, argv[1], &count);
    std::printf("ZantrelInit %d\n", init);
    if (argc == 3 && std::strcmp(argv[2], "--hold") == 0) {
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
    } else if ((init == ZANTREL_SUCCESS || init == ZANTREL_NO_TEMPERATURE_CALIBRATION) && argc == 3) {
        std::vector<int> lamp(static_cast<size_t>(ZANTREL_SERVER_IMAGE_WIDTH) * ZANTREL_SERVER_IMAGE_HEIGHT);
        std::ifstream(argv[2], std::ios::binary)
            .read(reinterpret_cast<char*>(lamp.data()), static_cast<std::streamsize>(lamp.size() * sizeof(int)));
        std::vector<int> entries(ZANTREL_CALIBRATION_ENTRY_COUNT * ZANTREL_CALIBRATION_ENTRY_INTS);
        int minimum = 0, used = 0;
        std::printf("ZantrelCalibrate %d\n", ZantrelCalibrate("probe", &minimum, lamp.data(), entries.data(), &used));
    }
    ZantrelShutdown();
    return 0;
}
