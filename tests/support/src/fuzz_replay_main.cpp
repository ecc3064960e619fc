// The driver of the fuzz targets in the trees built without libFuzzer: it hands every seed
// file to LLVMFuzzerTestOneInput, then pseudo-random mutations of the seeds (bit flips,
// overwritten, inserted and removed bytes, cuts, boundary values) until the time is up.
// The mutations follow a fixed seed, so a failure repeats; a fault shows as a crash, an
// abort of the entry point or, in the sanitizer trees, as a sanitizer's report.
//
//   fuzz_<name> [--seconds=<n>] [--runs=<n>] [<seed file or folder>...]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

bool ReadInput(const std::filesystem::path& path, Input* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The seed files named on the command line, folders read one level deep in name order.
bool LoadSeeds(const std::vector<std::string>& names, std::vector<Input>* seeds) {
    for (const std::string& name : names) {
        std::error_code error;
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(name, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(name, error)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(name);
        }
        for (const auto& file : files) {
            Input input;
            if (!ReadInput(file, &input)) {
                std::fprintf(stderr, "cannot read the seed %s\n", file.c_str());
                return false;
            }
            seeds->push_back(std::move(input));
        }
    }
    return true;
}

void Mutate(std::mt19937_64& random, Input* input) {
    static const uint8_t kBoundaries[] = {0x00, 0x01, 0x7f, 0x80, 0xff, '\n', '\r', ' ', '-', '9'};
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
        const size_t at = input->empty() ? 0 : random() % input->size();
        switch (random() % 7) {
            case 0:
                if (!input->empty()) (*input)[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1:
                if (!input->empty()) (*input)[at] = static_cast<uint8_t>(random());
                break;
            case 2:
                if (!input->empty()) (*input)[at] = kBoundaries[random() % sizeof kBoundaries];
                break;
            case 3: {
                const size_t count = 1 + random() % 64;
                input->insert(input->begin() + static_cast<std::ptrdiff_t>(at), count, static_cast<uint8_t>(random()));
                break;
            }
            case 4:
                if (!input->empty()) {
                    const size_t count = std::min<size_t>(1 + random() % 16, input->size() - at);
                    input->erase(input->begin() + static_cast<std::ptrdiff_t>(at),
                                 input->begin() + static_cast<std::ptrdiff_t>(at + count));
                }
                break;
            case 5: input->resize(at); break;
            default:
                // A copy of a piece of the input elsewhere in it (repeated records and lines).
                if (!input->empty()) {
                    const size_t count = std::min<size_t>(1 + random() % 32, input->size() - at);
                    const Input piece(input->begin() + static_cast<std::ptrdiff_t>(at),
                                      input->begin() + static_cast<std::ptrdiff_t>(at + count));
                    const size_t to = random() % (input->size() + 1);
                    input->insert(input->begin() + static_cast<std::ptrdiff_t>(to), piece.begin(), piece.end());
                }
                break;
        }
    }
}

void Run(const Input& input) {
    // A copy of exactly the input's size, so that a read past its end is one the sanitizers see.
    const std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
    if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
    LLVMFuzzerTestOneInput(copy.get(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    unsigned long long max_runs = ~0ull;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--seconds=", 0) == 0) {
            seconds = std::strtod(argument.c_str() + 10, nullptr);
        } else if (argument.rfind("--runs=", 0) == 0) {
            max_runs = std::strtoull(argument.c_str() + 7, nullptr, 10);
        } else {
            names.push_back(argument);
        }
    }
    std::vector<Input> seeds;
    if (!LoadSeeds(names, &seeds)) return 2;
    if (seeds.empty()) seeds.emplace_back();

    unsigned long long runs = 0;
    for (const Input& seed : seeds) {
        Run(seed);
        ++runs;
    }
    std::mt19937_64 random(20251220);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    Input input;
    while (runs < max_runs && std::chrono::steady_clock::now() < deadline) {
        // Mostly a fresh copy of a seed, sometimes the last mutant mutated further.
        if (input.empty() || random() % 4 != 0) input = seeds[random() % seeds.size()];
        Mutate(random, &input);
        Run(input);
        ++runs;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%llu inputs from %zu seeds in %.1f s\n", runs, seeds.size(), elapsed.count());
    return 0;
}
