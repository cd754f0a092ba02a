#include "log.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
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

namespace {

// Standard error as a description of the log's own, blocking whatever flags
// whoever started us left on it: a terminal's write lock then holds for the
// whole line, where a non-blocking write could stop part-way and let a
// toolkit message in. -1 where standard error itself must serve: a file,
// whose position other writers share; a socket, which cannot be reopened;
// no descriptor left.
int ownStandardError()
{
	if (lseek(STDERR_FILENO, 0, SEEK_CUR) >= 0)
		return -1;
	// Opened non-blocking, so that a pipe with no reader fails at once.
	const int own = open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
	if (own >= 0)
		fcntl(own, F_SETFL, fcntl(own, F_GETFL) & ~O_NONBLOCK);
	return own;
}

} // namespace

void writeLine(std::string_view line)
{
	const int own = ownStandardError();
	const int fd = own >= 0 ? own : STDERR_FILENO;
	// A short write only happens on a full pipe or a signal; finish the line.
	while (!line.empty()) {
		const ssize_t written = write(fd, line.data(), line.size());
		if (written > 0) {
			line.remove_prefix(static_cast<std::size_t>(written));
			continue;
		}
		if (written < 0 && errno == EINTR)
			continue;
		// Standard error itself, left non-blocking: wait for room as a
		// blocking descriptor would, so no line is lost.
		pollfd room{fd, POLLOUT, 0};
		if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
		    (poll(&room, 1, -1) >= 0 || errno == EINTR))
			continue;
		break; // standard error is gone; there is nowhere left to say so
	}
	if (own >= 0)
		close(own);
}

bool writeLastLine(const std::string &line)
{
	// Where the writer says it is done: static, since the caller may end
	// the process while the writer still waits. Plain fields rather than a
	// future's shared state, which the sanitizers' own checks cannot read
	// back when the process has almost no descriptors left.
	static std::mutex mutex;
	static std::condition_variable done;
	static bool written = false;
	{
		std::lock_guard lock(mutex);
		written = false;
	}
	std::thread writer;
	try {
		writer = std::thread([line] {
			writeLine(line);
			{
				std::lock_guard lock(mutex);
				written = true;
			}
			done.notify_all();
		});
	} catch (const std::system_error &) {
		// No thread to be had (a limit on processes): one write, and only
		// if standard error takes it now.
		pollfd room{STDERR_FILENO, POLLOUT, 0};
		if (poll(&room, 1, 0) != 1 || (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
			return false;
		return write(STDERR_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
	}
	std::unique_lock lock(mutex);
	if (!done.wait_for(lock, lastWriteWait, [] { return written; })) {
		// Stuck behind a stalled reader; the caller ends the process.
		lock.unlock();
		writer.detach();
		return false;
	}
	lock.unlock();
	writer.join();
	return true;
}

int failWith(const std::string &line)
{
	if (!writeLastLine(line))
		_exit(1);
	return 1;
}
