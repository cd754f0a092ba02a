// Standard error captured through a pipe for the length of a test, read as
// it arrives by a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "stamp.h"

// Everything the program writes to standard error while it runs.
class ErrorLog {
public:
	ErrorLog()
	{
		int fds[2];
		if (pipe(fds) != 0)
			std::abort();
		saved_ = dup(2);
		dup2(fds[1], 2);
		close(fds[1]);
		reader_ = std::thread([this, fd = fds[0]] {
			char buffer[65536];
			ssize_t n = 0;
			while ((n = read(fd, buffer, sizeof buffer)) > 0) {
				const auto now = std::chrono::steady_clock::now();
				std::lock_guard lock(mutex_);
				text_.append(buffer, static_cast<std::size_t>(n));
				arrivals_.insert(
				        arrivals_.end(),
				        static_cast<std::size_t>(std::count(buffer, buffer + n, '\n')), now);
			}
			close(fd);
		});
	}

	// What has arrived so far, from one reading.
	struct Counts {
		std::size_t lines = 0;
		std::size_t sleeps = 0; // "sleep" lines
		std::size_t names = 0;  // "name=" lines
	};
	Counts counts()
	{
		std::lock_guard lock(mutex_);
		Counts seen;
		seen.lines = static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n'));
		for (std::size_t at = 0; (at = text_.find(' ', at)) != std::string::npos; ++at) {
			seen.sleeps += text_.compare(at, 7, " sleep\n") == 0;
			seen.names += text_.compare(at, 7, " name= ") == 0;
		}
		return seen;
	}

	// Ends the capture; the lines as written, without their newlines.
	std::vector<std::string> finishRaw()
	{
		dup2(saved_, 2);
		close(saved_);
		reader_.join();
		std::vector<std::string> lines;
		std::size_t start = 0;
		for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1)
			lines.push_back(text_.substr(start, end - start));
		EXPECT_EQ(start, text_.size()) << "a partial last line";
		return lines;
	}

	// Ends the capture; the lines, without their date and time.
	std::vector<std::string> finish()
	{
		std::vector<std::string> lines = finishRaw();
		for (std::string &line : lines)
			if (hasStamp(line))
				line.erase(0, stampLength);
		return lines;
	}

	// When each line arrived, once the capture has ended.
	const std::vector<std::chrono::steady_clock::time_point> &arrivals() const { return arrivals_; }

private:
	int saved_ = -1;
	std::thread reader_;
	std::mutex mutex_;
	std::string text_;
	std::vector<std::chrono::steady_clock::time_point> arrivals_;
};
