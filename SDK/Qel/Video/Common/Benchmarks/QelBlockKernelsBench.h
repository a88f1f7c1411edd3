#pragma once
// The codec block kernels' and the temporal filter's benchmarks, registered
// and summarised by the benchmark program's main.
#include <map>
#include <string>

void RegisterBlockKernelBenchmarks();
// medians: benchmark name -> median time in nanoseconds.
void PrintBlockKernelSummary(const std::map<std::string, double>& medians);
