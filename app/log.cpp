/*
 * Hands each message to streams::put as one finished string, so no other queued text lands inside
 * it.
 */
#include "log.h"

#include <unistd.h>

#include "streams.h"

std::string formatLogLine(std::time_t when, std::initializer_list<std::string_view> items)
{
	std::tm local{};
	localtime_r(&when, &local);
	char stamp[32];
	// strftime returns the length it wrote, 19 for a four-digit year, which sizes the string.
	std::string line(stamp, std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local));
	for (const std::string_view item : items)
		(line += ' ') += item;
	return line + '\n';
}

void logLine(std::initializer_list<std::string_view> items)
{
	// Blocks while the reader stalls, so callers should hold no lock the UI thread needs.
	streams::put(STDERR_FILENO, formatLogLine(std::time(nullptr), items), streams::Wait::whole);
}

int failWith(const std::string &line)
{
	// No wait here: the exit handler in streams writes whatever is still queued.
	streams::put(STDERR_FILENO, line, streams::Wait::none);
	return 1;
}
