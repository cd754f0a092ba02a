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

// Writes a finished line to standard error in one write, so that lines from
// different threads never interleave. It waits for as long as the reader
// stalls, also when standard error was left non-blocking.
void writeLine(std::string_view line);

// How long a line that ends the process is given to be written.
inline constexpr std::chrono::milliseconds lastLineGrace{200};

// Writes the process's last line, "velquorin: " and why it ends, giving it
// at most grace: false if it is still waiting on a stalled reader then, and
// the caller must end the process at once without the exit handlers, which
// the writing thread could still be using.
bool writeLastLine(std::string line, std::chrono::milliseconds grace = lastLineGrace);

// The process ends with status 1: its last line written, or, if that is
// stuck, the process ended at once with _exit(1). Returns the status.
int failWith(const std::string &line);
