// The process's standard output and error, as the log and the toolkit's
// messages write them, and the exit: told once, atop streams.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace streams {

// How long a text after which the process ends is waited for, and a log
// line under way once the window has gone.
inline constexpr std::chrono::milliseconds lastWriteWait{200};
// The longest text, what a pipe takes whole; a longer one is cut at a
// character and ends in "…". Past backlogLimit bytes waiting for a file, a
// text not waited for whole is dropped.
inline constexpr std::size_t textLimit = 4096, backlogLimit = 64 * 1024;

// How long put waits for its text: not at all, lastWriteWait at most, or as
// long as the reader takes (never on the UI thread); from the exit on, whole.
enum class Wait { none, last, whole };
// Writes text whole to fd (STDOUT_FILENO or STDERR_FILENO), after what
// waits for its file.
void put(int fd, std::string_view text, Wait wait);

// Whether standard output and standard error are one file now: one pipe,
// socket or file, one terminal by any of its names, or one pty's master.
bool oneFile();

// Makes the thread that watches the exit, once, as the program starts, so
// that no limit on threads met later can keep the exit from its bound.
void startExitWatch();
// exit(status), ended with status once something has waited half a second
// to be written to a standard stream whose reader took nothing meanwhile.
[[noreturn]] void exitWithin(int status);

} // namespace streams
