// Process cost of `orvane --help` against `/bin/true`: each run spawns the program and adds
// the child's user + system CPU time as wait4 reports it. The goal for `orvane --help` is
// under 2 ms of CPU time per run.
//
// This machine's process start-up alone (fork, exec, loading the C++ runtime) sets the
// floor; BM_ParseAndLayOutRootHelp shows what the parser itself adds.
//
// Usage: help_bench [--orvane=<path>] [benchmark flags]; the default path is the `orvane`
// beside this program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/parser.h"

extern char** environ;

namespace {

std::string orvanePath;
double cpuPerRun[2] = {0, 0};  // seconds: [0] orvane --help, [1] /bin/true

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Runs `argv` with standard output on the null device; returns its user + system time.
double spawnAndMeasure(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void spawnBenchmark(benchmark::State& state, std::vector<std::string> argv, int slot) {
  double total = 0;
  for (auto _ : state) {
    double t = spawnAndMeasure(argv);
    if (t < 0) {
      state.SkipWithError(("cannot run " + argv[0]).c_str());
      return;
    }
    total += t;
  }
  cpuPerRun[slot] = total / double(state.iterations());
  state.counters["cpu_ms_per_run"] = cpuPerRun[slot] * 1e3;
}

void BM_OrvaneHelp(benchmark::State& state) { spawnBenchmark(state, {orvanePath, "--help"}, 0); }
void BM_BinTrue(benchmark::State& state) { spawnBenchmark(state, {"/bin/true"}, 1); }

// The in-process share: parsing the words and laying out the root help.
void BM_ParseAndLayOutRootHelp(benchmark::State& state) {
  const std::vector<std::string> args{"--help"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::cli::parseCommandLine(args, {}));
  }
}

BENCHMARK(BM_ParseAndLayOutRootHelp);
BENCHMARK(BM_OrvaneHelp)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BinTrue)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  orvanePath = (std::filesystem::absolute(argv[0]).parent_path() / "orvane").string();
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--orvane=", 9) == 0) {
      orvanePath = argv[i] + 9;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = int(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (cpuPerRun[0] > 0 && cpuPerRun[1] > 0) {
    std::printf("orvane --help: %.3f ms CPU per run, /bin/true: %.3f ms, ratio %.2f\n",
                cpuPerRun[0] * 1e3, cpuPerRun[1] * 1e3, cpuPerRun[0] / cpuPerRun[1]);
  }
  return 0;
}
