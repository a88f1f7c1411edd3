#pragma once
// The signal-chain benchmarks (FFT, detector, suppressor, gain control),
// registered once per interleaved round by the benchmark program's main.
#include <map>
#include <string>

void QelAudioProcessingBenchRegister();
// Prints the ratios from the best figure of each benchmark (ns per call).
void QelAudioProcessingBenchReport(const std::map<std::string, double>& best);
