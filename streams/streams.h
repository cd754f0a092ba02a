// The process's standard output and error, as the program's log and the
// toolkit's messages write them, and the exit. The design is told once, at
// the top of streams.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace streams {

// How long a text after which the process ends is waited for, and a log
// line under way once the window has gone.
inline constexpr std::chrono::milliseconds lastWriteWait{200};
// How long the exit goes on while a reader that has something waiting
// takes nothing.
inline constexpr std::chrono::milliseconds exitWait{500};
// The bytes that wait at most for one file's reader; a text that would go
// past it, and need not be waited for, is dropped.
inline constexpr std::size_t backlogLimit = 64 * 1024;

// Whether standard output and standard error are one file now: one pipe,
// socket or file, one terminal by any of its names, or one pty's master.
bool oneFile();

// Writes text whole to fd (STDOUT_FILENO or STDERR_FILENO), after what waits
// for its file, and returns at once; once the process exits, as writeWhole.
void writeOrQueue(int fd, std::string_view text);
// The same, waiting for the reader for as long as it takes: never on the UI
// thread.
void writeWhole(int fd, std::string_view text);
// Whether everything given so far has been written (or given up on, the
// reader gone), waiting up to within for it.
bool written(std::chrono::milliseconds within);

// exit(status): every handler runs and stdio writes what it holds; ended
// with status once a stalled reader has taken nothing for exitWait.
[[noreturn]] void exitWithin(int status);

} // namespace streams
