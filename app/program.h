// The process's two threads: the UI thread, and the group cycler on the
// initial thread.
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

// Starts the UI thread, which runs setup as the loop's first job, and runs
// the cycler on the calling thread until the UI has ended. The process's
// exit status: 0, or 1 when the toolkit could not start.
int runProgram(const CycleTimings &timings, void (*setup)());

// The page is built and shown: ticks may act on it from now on.
void markPageReady();
// The window is being destroyed with everything in it: no tick may act on
// the page, or begin to log, any more, and the page's and the cycler's
// pointers into it are forgotten. The UI thread never waits here.
void forgetWindow();
