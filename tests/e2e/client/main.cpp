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
//   zantrel_e2e_client session <config>  initialises and prints "init <code> <count>", then
//                                        runs the commands of standard input, one a line,
//                                        and answers each with one line:
//                                          calibrate <frame>  "calibrate <code>"
//                                          spectrum <frame>   "spectrum <code> <points> <hash>"
//                                          records <frame> <file>  the same line, and the
//                                                             spectrum's records into file,
//                                                             one "a b c" line each
//                                          save <temperature> "save <code>"
//                                          shutdown           "shutdown <code>"
//                                        A frame file holds 1024 x 1024 int32 values (this
//                                        machine's byte order); the hash is SpectrumHash's.
//                                        Ends at the end of standard input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "result_digest.h"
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

bool ReadFrame(const std::string& path, std::vector<int>* frame) {
    frame->assign(1024 * 1024, 0);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(frame->data()), static_cast<std::streamsize>(frame->size() * sizeof(int)));
    return in.gcount() == static_cast<std::streamsize>(frame->size() * sizeof(int));
}

int Session(const char* config) {
    int count = 0;
    const int init = ZantrelInit(1024, 1024, config, &count);
    std::printf("init %d %d\n", init, count);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, file;
        words >> command >> file;
        std::vector<int> frame;
        if (command == "calibrate" && ReadFrame(file, &frame)) {
            std::vector<int> entries(280, 0);
            int minimum_lines = 0, lines_used = 0;
            std::printf("calibrate %d\n",
                        ZantrelCalibrate("lamp", &minimum_lines, frame.data(), entries.data(), &lines_used));
        } else if ((command == "spectrum" || command == "records") && ReadFrame(file, &frame)) {
            std::vector<int> records(static_cast<size_t>(count > 0 ? count : 0) * 3, 0);
            int points = 0;
            double values[4] = {};
            const int code = ZantrelGenerateSpectrum(frame.data(), records.data(), &points, values);
            std::string out;
            if (command == "records" && (words >> out)) {
                std::ofstream list(out);
                for (int i = 0; i < points && i < count; ++i) {
                    list << records[3 * i] << " " << records[3 * i + 1] << " " << records[3 * i + 2] << "\n";
                }
            }
            std::printf("spectrum %d %d %llu\n", code, points,
                        static_cast<unsigned long long>(e2e::SpectrumHash(points, records)));
        } else if (command == "save") {
            float temperature = std::strtof(file.c_str(), nullptr);
            std::printf("save %d\n", ZantrelSaveCalibration(&temperature));
        } else if (command == "shutdown") {
            std::printf("shutdown %d\n", ZantrelShutdown());
        } else if (command == "maintenance") {
            // The calls that need the instrument files alone, then those that need a session.
            int valid = -1, smooth = -1;
            float residual = 0.0f, temperature = 0.0f;
            const int recheck = vksys_RecheckFiles(&valid);
            std::printf("maintenance %d %d %d %d %d\n", recheck, valid, vksys_GetSmoothCount(&smooth),
                        ZantrelGetPixelResidual(&residual), ZantrelGetSavedCalibrationTemperature(&temperature));
        } else {
            std::printf("unknown %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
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
    if (argc == 3 && std::strcmp(argv[1], "session") == 0) return Session(argv[2]);
    std::fprintf(stderr, "usage: zantrel_e2e_client report|hold|twice|session <config>\n");
    return 2;
}
