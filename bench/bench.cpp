// Times each program as a whole process, standard output on a pipe read to
// its end, beside the command a user would otherwise run.
#include "support.h"

#include <algorithm>
#include <benchmark/benchmark.h>

namespace {

// Whether a run of a program failed: the benchmark then fails too.
bool a_run_failed = false;

void run_whole(benchmark::State &state, const std::vector<std::string> &command)
{
    const std::vector<std::string> arguments(command.begin() + 1,
                                             command.end());
    long peak_kib = 0;
    for (auto _ : state) {
        const support::Result result =
            support::run(command[0], {.arguments = arguments});
        if (result.endings.empty() || result.endings[0].code != 0) {
            a_run_failed = true;
            // Debian 12's Google Benchmark takes a const char * alone.
            // NOLINTNEXTLINE(readability-redundant-string-cstr)
            state.SkipWithError(support::describe(result).c_str());
            break;
        }
        for (const support::Ending &ending : result.endings)
            peak_kib = std::max(peak_kib, ending.peak_kib);
    }
    constexpr double kib = 1024;
    state.counters["peak_rss"] = benchmark::Counter(
        static_cast<double>(peak_kib) * kib, benchmark::Counter::kDefaults,
        benchmark::Counter::kIs1024);
}

constexpr const char *line = "alabala  portokala  tralalala";

// Wall time is what a user waits; the median of several repetitions is the
// figure to read.
void as_whole_runs(benchmark::internal::Benchmark *benchmark)
{
    constexpr int repetitions = 9;
    benchmark->UseRealTime()
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
}

} // namespace

// Each program of the list, beside the commands a user would otherwise run;
// it fails where a run of one fails.
// Debian 12's Google Benchmark names a benchmark by a const char * alone,
// and Debian 11's has no Shutdown, which frees nothing that matters here.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (const support::Program &program : support::programs())
        benchmark::RegisterBenchmark(
            // NOLINTNEXTLINE(readability-redundant-string-cstr)
            program.name.c_str(), run_whole,
            std::vector{support::under_test().program(program.name)})
            ->Apply(as_whole_runs);
    benchmark::RegisterBenchmark("true", run_whole,
                                 std::vector<std::string>{"/bin/true"})
        ->Apply(as_whole_runs);
    benchmark::RegisterBenchmark("echo", run_whole,
                                 std::vector<std::string>{"/bin/echo", line})
        ->Apply(as_whole_runs);
    benchmark::RunSpecifiedBenchmarks();
    return a_run_failed ? 1 : 0;
}
