// The program's one logger: timestamped lines on standard error.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

// "YYYY/MM/DD HH:MM:SS " in local time, then the items separated by single
// spaces, then a newline.
std::string formatLogLine(std::time_t when, std::initializer_list<std::string_view> items);

// Logs one line stamped with the local time now, waiting for the reader.
void logLine(std::initializer_list<std::string_view> items);

// Gives the process's last line, which its exit writes out; returns 1.
int failWith(const std::string &line);
