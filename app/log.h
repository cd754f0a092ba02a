// The program's one logger: timestamped lines on standard error.
#pragma once

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

// "YYYY/MM/DD HH:MM:SS " in local time, then the items separated by single
// spaces, then a newline.
std::string formatLogLine(std::time_t when, std::initializer_list<std::string_view> items);

// Logs one line stamped with the current local time.
void logLine(std::initializer_list<std::string_view> items);

// Writes a finished line to standard error whole, waiting for as long as
// the reader stalls, also when standard error was left non-blocking, and
// through a description of its own where standard error can be reopened,
// so that lines from different threads, and the toolkit's messages, never
// land inside one another.
void writeLine(std::string_view line);

// How long the end of the process waits on standard error: for its last
// line, or for a log line under way once the window has gone. A write that
// takes longer is stuck behind a stalled reader and is not waited for.
inline constexpr std::chrono::milliseconds lastWriteWait{200};

// Writes the process's last line, "velquorin: " and why it ends, waiting
// lastWriteWait at most: false if it is still stuck then, and the caller
// must end the process at once without the exit handlers, which the
// writing thread could still be using.
bool writeLastLine(const std::string &line);

// The process ends with status 1: its last line written, or, if that is
// stuck, the process ended at once with _exit(1). Returns the status.
int failWith(const std::string &line);
