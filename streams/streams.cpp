#include "streams.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace streams {

namespace {

// stdio's lock on each stream serves as the process's one lock for it:
// libraries that print through stdio take it too, as does GLib's default
// writer on a libui from the system, so that none of their text lands
// inside ours, nor ours inside theirs, whatever the descriptor is.
FILE *streamOf(int fd)
{
	return fd == STDOUT_FILENO ? stdout : stderr;
}

// Whether the last text written to each stream stopped inside a line. Only
// used under the stream's lock; atomic because ThreadSanitizer cannot see
// that lock.
std::atomic<bool> cutShort[STDERR_FILENO + 1];

// fd's file through a description of our own, blocking (when wait) whatever
// flags fd's has, so that a terminal's write lock holds for all of a text
// and a pipe takes it in one piece; -1 where fd itself must serve: it is
// not open for writing, and a reopen would widen what we were given; it
// has a position (a file), which other writers share; it is a socket,
// which cannot be reopened; or nothing more can be opened.
int ownDescription(int fd, bool wait)
{
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || lseek(fd, 0, SEEK_CUR) >= 0)
		return -1;
	char path[32];
	std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	// Opened non-blocking, so that a pipe with no reader fails at once.
	const int own = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
	if (own >= 0 && wait)
		fcntl(own, F_SETFL, fcntl(own, F_GETFL) & ~O_NONBLOCK);
	return own;
}

// Writes text to fd, its stream's lock held: whether all of it went.
bool writeHeld(int fd, std::string_view text, bool wait)
{
	std::string fresh;
	if (cutShort[fd]) {
		fresh = '\n';
		fresh += text;
		text = fresh;
	}
	const int own = ownDescription(fd, wait);
	const int to = own >= 0 ? own : fd;
	std::size_t done = 0;
	while (done < text.size()) {
		const ssize_t written = write(to, text.data() + done, text.size() - done);
		pollfd room{to, POLLOUT, 0};
		if (written > 0)
			done += static_cast<std::size_t>(written);
		// fd itself, left non-blocking, waits for room as a blocking one
		// would, so that nothing is lost.
		else if (written < 0 &&
		         (errno == EINTR || (wait && (errno == EAGAIN || errno == EWOULDBLOCK) &&
		                             (poll(&room, 1, -1) >= 0 || errno == EINTR))))
			continue;
		else
			break; // a full disk, or no reader: nowhere left to say so
	}
	if (own >= 0)
		close(own);
	if (done > 0)
		cutShort[fd] = text[done - 1] != '\n';
	return done == text.size();
}

// One try that never waits: text is written only if no one else holds the
// stream and fd takes it now.
bool writeNow(int fd, std::string_view text)
{
	FILE *stream = streamOf(fd);
	if (ftrylockfile(stream) != 0)
		return false;
	pollfd room{fd, POLLOUT, 0};
	const bool whole = poll(&room, 1, 0) == 1 && (room.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 &&
	                   writeHeld(fd, text, false);
	funlockfile(stream);
	return whole;
}

} // namespace

void writeWhole(int fd, std::string_view text)
{
	FILE *stream = streamOf(fd);
	flockfile(stream);
	writeHeld(fd, text, true);
	funlockfile(stream);
}

bool writeLast(int fd, std::string_view text)
{
	// Shared with the writer, which may outlive the call.
	struct Done {
		std::mutex mutex;
		std::condition_variable changed;
		bool written = false;
	};
	const auto done = std::make_shared<Done>();
	std::thread writer;
	try {
		writer = std::thread([fd, done, line = std::string(text)] {
			writeWhole(fd, line);
			std::lock_guard lock(done->mutex);
			done->written = true;
			done->changed.notify_all();
		});
	} catch (const std::system_error &) {
		return writeNow(fd, text); // no thread to be had: a limit on processes
	}
	std::unique_lock lock(done->mutex);
	const bool written = done->changed.wait_for(lock, lastWriteWait, [&] { return done->written; });
	lock.unlock();
	if (written)
		writer.join();
	else
		writer.detach(); // stuck behind a stalled reader
	return written;
}

bool holdForExit()
{
	const auto due = std::chrono::steady_clock::now() + lastWriteWait;
	for (FILE *stream : {stdout, stderr})
		while (ftrylockfile(stream) != 0) {
			if (std::chrono::steady_clock::now() >= due)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	return true;
}

} // namespace streams
