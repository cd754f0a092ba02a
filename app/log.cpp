#include "log.h"

#include <cerrno>

#include <unistd.h>

std::string formatLogLine(std::time_t when, std::initializer_list<std::string_view> items)
{
	std::tm local{};
	localtime_r(&when, &local);
	char stamp[32];
	const std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
	std::string line(stamp, stampLength);
	for (const std::string_view item : items) {
		line += ' ';
		line += item;
	}
	line += '\n';
	return line;
}

void logLine(std::initializer_list<std::string_view> items)
{
	writeLine(formatLogLine(std::time(nullptr), items));
}

void writeLine(std::string_view line)
{
	// A short write only happens on a full pipe or a signal; finish the line.
	while (!line.empty()) {
		const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
		if (written < 0) {
			if (errno == EINTR)
				continue;
			return; // standard error is gone; there is nowhere left to say so
		}
		line.remove_prefix(static_cast<std::size_t>(written));
	}
}
