// A trace point that the log refuses must cost no more than its admission test: one pointer
// test and one integer comparison, nothing formatted.  Measures a loop with such a trace
// point (its message would format a number and a double) against the same loop with that
// test written out by hand, and the cost of an admitted record written to a file.  Prints
// the best run and the median of each and the ratio of the best runs with "met" or
// "missed"; exits 1 when the trace point costs more than 1.5x the hand-written test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIterations = 10'000'000;

struct Timing {
    double best;
    double median;
};

template <typename F>
Timing NanosecondsPerIteration(F&& work, int rounds, int iterations) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations);
    }
    std::sort(times.begin(), times.end());
    return Timing{times.front(), times[times.size() / 2]};
}

volatile long g_sink = 0;

void BareLoop() {
    for (int i = 0; i < kIterations; ++i) g_sink = g_sink + i;
}

// The baseline: the admission test alone, on the same variables.
void AdmissionTestLoop() {
    for (int i = 0; i < kIterations; ++i) {
        g_sink = g_sink + i;
        if (zantrel::log::g_logger != nullptr &&
            zantrel::log::kDebug <= zantrel::log::g_maxSeverity.load(std::memory_order_relaxed)) {
            g_sink = 0;
        }
    }
}

void RefusedTraceLoop() {
    for (int i = 0; i < kIterations; ++i) {
        g_sink = g_sink + i;
        ZLOG(zantrel::log::kDebug, "BenchTrace") << "value " << i << " scaled " << i * 0.5;
    }
}

}  // namespace

int main() {
    char folder[] = "/tmp/trace-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 2;
    const std::string log = std::string(folder) + "/vkzantrel.log";
    zantrel::log::SetUp(log, zantrel::log::kInfo);  // debug records are refused

    const Timing bare = NanosecondsPerIteration(BareLoop, 15, kIterations);
    const Timing test = NanosecondsPerIteration(AdmissionTestLoop, 15, kIterations);
    const Timing refused = NanosecondsPerIteration(RefusedTraceLoop, 15, kIterations);

    constexpr int kRecords = 20000;
    const Timing admitted = NanosecondsPerIteration(
        [] {
            for (int i = 0; i < kRecords; ++i) ZLOG(zantrel::log::kInfo, "BenchTrace") << "Enter";
        },
        5, kRecords);

    zantrel::log::TearDown();
    unlink(log.c_str());
    rmdir(folder);

    const double ratio = refused.best / test.best;
    std::printf("bare loop            %8.3f ns per iteration (median %8.3f)\n", bare.best, bare.median);
    std::printf("admission test only  %8.3f ns per iteration (median %8.3f; baseline)\n", test.best, test.median);
    std::printf("refused trace point  %8.3f ns per iteration (median %8.3f)  ratio %.2f  target <= 1.5: %s\n",
                refused.best, refused.median, ratio, ratio <= 1.5 ? "met" : "missed");
    std::printf("admitted record      %8.1f ns per record (median %8.1f; formatted and written to the file)\n",
                admitted.best, admitted.median);
    return ratio <= 1.5 ? 0 : 1;
}
