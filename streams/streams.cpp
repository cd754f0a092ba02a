#include "streams.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace streams {

namespace {

// Our writers take turns on a file through a lock of its own, held for a
// whole text, waits for the reader included: standard output's and standard
// error's, or standard error's alone while both streams are one file. Each
// write(2) is also made under stdio's lock on the stream, or on both streams
// while they are one file, the process's conventional locks, so that no
// text of a library that prints through stdio (or of GLib's default writer
// on a libui from the system) lands inside one of them. Those locks are
// never held while waiting for a reader: exit, and ThreadSanitizer's _exit,
// flush the streams under them.
struct Turn {
	std::mutex mutex;
	bool cutShort = false; // the last text written stopped inside a line
};

// What a text on fd is written under.
struct Share {
	Turn &turn;
	std::span<FILE *const> stdio; // in the one order: standard output's first
};

Share shareOf(int fd)
{
	// Never destroyed: a writer may still wait on a reader while the
	// process exits.
	static auto *turns = new Turn[2];
	static FILE *const stdio[] = {stdout, stderr};
	if (oneFile())
		return {turns[1], stdio};
	const int i = fd == STDOUT_FILENO ? 0 : 1;
	return {turns[i], {stdio + i, 1}};
}

// One write(2) of text to `to`, the share's file, under stdio's locks,
// waiting for them only when wait is set.
ssize_t writeOnce(const Share &share, int to, std::string_view text, bool wait)
{
	std::size_t held = 0;
	for (FILE *stream : share.stdio) {
		if (wait)
			flockfile(stream);
		else if (ftrylockfile(stream) != 0)
			break;
		++held;
	}
	ssize_t written = -1;
	errno = EAGAIN;
	if (held == share.stdio.size())
		written = write(to, text.data(), text.size());
	const int error = errno;
	while (held > 0)
		funlockfile(share.stdio[--held]);
	errno = error;
	return written;
}

// fd's file through a non-blocking description of our own, so that a
// stalled reader makes a write stop rather than wait, whatever flags fd's
// has for everyone who shares it; -1 where fd itself must serve: it is not
// open for writing, and a reopen would widen what we were given; it has a
// position (a file), which other writers share; it is a socket, which
// cannot be reopened; or nothing more can be opened.
int ownDescription(int fd)
{
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || lseek(fd, 0, SEEK_CUR) >= 0)
		return -1;
	char path[32];
	std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	return open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

// Writes text to fd, its turn held, waiting for room when wait is set:
// whether all of it went. Where fd itself serves and blocks, a write may
// wait under stdio's lock, as stdio's own writers do.
bool writeInTurn(const Share &share, int fd, std::string_view text, bool wait)
{
	std::string fresh;
	if (share.turn.cutShort) {
		fresh = '\n';
		fresh += text;
		text = fresh;
	}
	const int own = ownDescription(fd);
	const int to = own >= 0 ? own : fd;
	std::size_t done = 0;
	while (done < text.size()) {
		const ssize_t written = writeOnce(share, to, text.substr(done), wait);
		pollfd room{to, POLLOUT, 0};
		if (written > 0)
			done += static_cast<std::size_t>(written);
		else if (written < 0 &&
		         (errno == EINTR || (wait && (errno == EAGAIN || errno == EWOULDBLOCK) &&
		                             (poll(&room, 1, -1) >= 0 || errno == EINTR))))
			continue;
		else
			break; // a full disk, no reader, or (not waiting) no room now
	}
	if (own >= 0)
		close(own);
	if (done > 0)
		share.turn.cutShort = text[done - 1] != '\n';
	return done == text.size();
}

// One try that never waits: text is written only if no other writer holds
// the stream and fd takes it now.
bool writeNow(int fd, std::string_view text)
{
	const Share share = shareOf(fd);
	std::unique_lock turn(share.turn.mutex, std::try_to_lock);
	pollfd room{fd, POLLOUT, 0};
	return turn && poll(&room, 1, 0) == 1 && (room.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 &&
	       writeInTurn(share, fd, text, false);
}

} // namespace

bool oneFile()
{
	struct stat out {};
	struct stat err {};
	return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
	       out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

void writeWhole(int fd, std::string_view text)
{
	const Share share = shareOf(fd);
	std::lock_guard turn(share.turn.mutex);
	writeInTurn(share, fd, text, true);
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
