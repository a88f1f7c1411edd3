#pragma once
// Test hooks of web-proxy discovery.
#include <cstdint>
#include <string>
#include <vector>

// The wall clock the cache stores and ages entries by (nanoseconds since
// the epoch); NULL restores the system's.
void AppWpadSetWallClockForTesting(int64_t (*now)());
// While held, AppWpadGetWebProxy waits on entry until released.
void AppWpadHoldQuestionsForTesting(bool hold);
// Callers waiting on entry now.
int AppWpadWaitingForTesting();
// Every question asked since the last clear:
// "destination|pac|flags|host:port|method" as given.
std::vector<std::string> AppWpadQuestionsForTesting();
void AppWpadClearQuestionsForTesting();
