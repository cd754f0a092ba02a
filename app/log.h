// The program's one logger: timestamped lines on standard error.
#pragma once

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
// different threads never interleave.
void writeLine(std::string_view line);
