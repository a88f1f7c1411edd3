#pragma once
// The kernels that have a libyuv peer, at several picture shapes (large,
// wide, odd-sized), registered and summarised by the benchmark program's main.
#include <map>
#include <string>

void RegisterShapeBenchmarks();
// medians: benchmark name -> median time in milliseconds.
void PrintShapeSummary(const std::map<std::string, double>& medians);
