// The process: the UI thread, and the group cycler on the initial thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include <ui.h>

// When the cycler ticks: after initialWait, then every period, each a plain
// sleep, so a tick's own cost adds to the interval.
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

// Runs on the UI thread until the loop ends; the toolkit's message if it
// cannot start.
std::optional<std::string> runUI(void (*setup)());

// Starts the UI thread with setup as its first job and runs the cycler on
// the calling thread until the UI has ended. The process's exit status.
int runProgram(const CycleTimings &timings, void (*setup)());

// The cycler's loop; returns once stop is requested.
void runCycler(const CycleTimings &timings, std::stop_token stop);

// The page is built and shown: ticks may act on it from now on.
void markPageReady();
// The page is being destroyed: no tick may act on it, or log, any more.
void markPageGone();
