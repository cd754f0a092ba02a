// The process's two threads: the UI's, and the group cycler on the first.
#pragma once

#include <chrono>
#include <cstdint>

#include <ui.h>

// When the cycler ticks: after initialWait, a sleep of a period before each
// tick, the first at 1.3 s (runCycler tells the rest).
struct CycleTimings {
	std::chrono::nanoseconds initialWait;
	std::chrono::nanoseconds period;
};

inline constexpr CycleTimings programTimings{std::chrono::seconds(1), std::chrono::milliseconds(300)};

// The cycling group now on the page, or null; UI thread only.
extern uiGroup *newgroup;
// How many cycling groups have been created, the number in the next one's
// title; the cycler's thread only.
extern std::int64_t serial;

// Starts the UI thread, which runs setup first, and the cycler on this one
// until the UI has ended; the exit status, 1 if the toolkit cannot start.
int runProgram(const CycleTimings &timings, void (*setup)());

// The page is built and shown: ticks may act on it from now on.
void markPageReady();
// The window is being destroyed with everything in it: no tick acts on the
// page or logs from now on, and the pointers into it are forgotten.
void forgetWindow();
