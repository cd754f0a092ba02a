#include "streams.h"

#include <algorithm>
#include <cerrno>
#include <compare>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace streams {

namespace {

using Clock = std::chrono::steady_clock;

// A file as the kernel knows it: a terminal by its device, whichever name
// it was opened by (/dev/tty, /dev/pts/N, /dev/console), anything else by
// its device and inode.
struct File {
	dev_t device = 0;
	ino_t inode = 0;
	bool terminal = false;
	auto operator<=>(const File &) const = default;
};

std::optional<File> fileOf(int fd)
{
	struct stat st {};
	if (fstat(fd, &st) != 0)
		return std::nullopt;
	unsigned int terminal = 0;
	if (S_ISCHR(st.st_mode) && ioctl(fd, TIOCGDEV, &terminal) == 0)
		return File{terminal, 0, true};
	return File{st.st_dev, st.st_ino, false};
}

// Our writers take turns on a file through a lock of its own, held for a
// whole text, waits for the reader included. The turn is the file's, not
// the stream's: while both streams are one file they have one turn, and a
// writer that started on a file keeps writing to it, and keeps its turn,
// if its descriptor is replaced meanwhile. Each write(2) is also made under
// stdio's lock on every stream whose descriptor is that file, the
// process's conventional locks, so that no text of a library that prints
// through stdio (or of GLib's default writer on a libui from the system)
// lands inside one of them. A write that blocks holds them while it waits,
// but only where fd's own description must serve (a file, a socket, no
// description of our own to be had); elsewhere a write never blocks and
// the wait for the reader is made in poll with no stdio lock held, since
// exit, and ThreadSanitizer's _exit, flush the streams under them.
struct Turn {
	std::mutex mutex;
	bool cutShort = false; // the last text written stopped inside a line
};

// The turn of a file, made when the file is first written. One for each
// file the standard descriptors were ever on, never destroyed: a writer
// may still wait on a reader while the process exits.
Turn &turnOf(const std::optional<File> &file)
{
	static auto *mutex = new std::mutex;
	static auto *turns = new std::map<std::optional<File>, Turn>;
	std::lock_guard lock(*mutex);
	return (*turns)[file];
}

// What a text on fd is written under.
struct Share {
	Turn &turn;
	FILE *stdio[2]; // in the one order: standard output's first
	std::size_t streams;
};

Share shareOf(int fd)
{
	const std::optional<File> files[] = {fileOf(STDOUT_FILENO), fileOf(STDERR_FILENO)};
	const std::optional<File> &file = files[fd == STDOUT_FILENO ? 0 : 1];
	Share share{turnOf(file), {}, 0};
	if (!file) // no file to share: the stream's own lock
		share.stdio[share.streams++] = fd == STDOUT_FILENO ? stdout : stderr;
	else
		for (int i : {0, 1})
			if (files[i] == file)
				share.stdio[share.streams++] = i == 0 ? stdout : stderr;
	return share;
}

// One write(2) of text to `to`, the share's file, under stdio's locks,
// waiting for them only when wait is set.
ssize_t writeOnce(const Share &share, int to, std::string_view text, bool wait)
{
	std::size_t held = 0;
	for (FILE *stream : std::span(share.stdio, share.streams)) {
		if (wait)
			flockfile(stream);
		else if (ftrylockfile(stream) != 0)
			break;
		++held;
	}
	ssize_t written = -1;
	errno = EAGAIN;
	if (held == share.streams)
		written = write(to, text.data(), text.size());
	const int error = errno;
	while (held > 0)
		funlockfile(share.stdio[--held]);
	errno = error;
	return written;
}

// fd's file through a description of our own, so that the text goes on to
// the file it started on if fd is replaced meanwhile: a non-blocking one,
// so that a stalled reader makes a write stop rather than wait, whatever
// flags fd's has for everyone who shares it; fd's own, duplicated, where
// that must serve: fd is not open for writing, and a reopen would widen
// what we were given; it has a position (a file), which other writers
// share; it is a socket, which cannot be reopened. -1 when nothing more
// can be opened, and fd itself serves.
int ownDescription(int fd)
{
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0)
		return -1;
	if ((flags & O_ACCMODE) == O_RDONLY || lseek(fd, 0, SEEK_CUR) >= 0)
		return fcntl(fd, F_DUPFD_CLOEXEC, 0);
	char path[32];
	std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	const int own = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
	return own >= 0 ? own : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// How long poll may wait for room before until: -1 for ever.
int pollTimeout(Clock::time_point until)
{
	if (until == Clock::time_point::max())
		return -1;
	const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
	return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Writes text to fd, its turn held, waiting for room until then (for ever,
// or not at all): whether all of it went.
bool writeInTurn(const Share &share, int fd, std::string_view text, Clock::time_point until)
{
	std::string fresh;
	if (share.turn.cutShort) {
		fresh = '\n';
		fresh += text;
		text = fresh;
	}
	const bool wait = until > Clock::now();
	const int own = ownDescription(fd);
	const int to = own >= 0 ? own : fd;
	std::size_t done = 0;
	while (done < text.size()) {
		const ssize_t written = writeOnce(share, to, text.substr(done), wait);
		pollfd room{to, POLLOUT, 0};
		if (written > 0)
			done += static_cast<std::size_t>(written);
		else if (written < 0 && (errno == EINTR ||
		                         ((errno == EAGAIN || errno == EWOULDBLOCK) && until > Clock::now() &&
		                          (poll(&room, 1, pollTimeout(until)) >= 0 || errno == EINTR))))
			continue;
		else
			break; // a full disk, no reader, or no room in time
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
	       writeInTurn(share, fd, text, Clock::time_point::min());
}

// Tries to take a lock with tryLock until then: whether it was taken. A
// poll rather than a timed lock, whose clock ThreadSanitizer cannot follow.
template <typename TryLock>
bool tryUntil(TryLock tryLock, Clock::time_point until)
{
	while (!tryLock()) {
		if (Clock::now() >= until)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

#ifdef __SANITIZE_THREAD__
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// Whether ThreadSanitizer, if built in, looks at this thread's memory
// accesses: not where they are ordered by a lock inside the C library.
void ignoreRaces([[maybe_unused]] bool ignore)
{
#ifdef __SANITIZE_THREAD__
	if (ignore)
		__tsan_ignore_thread_begin();
	else
		__tsan_ignore_thread_end();
#endif
}

// What a library printed through stdio and left in the stream's buffer:
// exit would flush it, waiting there for a stalled reader for as long as
// the reader takes. It is written now in the file's turn, waiting until
// then at most, and dropped from the buffer, so that exit has nothing left
// to wait on; what the reader has not taken by then is lost. stdio's lock
// on the stream is the caller's.
void flushBefore(FILE *stream, Clock::time_point until)
{
	const std::size_t pending = __fpending(stream);
	if (pending == 0)
		return;
#ifdef __GLIBC__
	// glibc keeps what a stream holds between these two, as __fpending
	// counts it. stdio's lock orders this read after the library's writes,
	// a lock that ThreadSanitizer does not see.
	ignoreRaces(true);
	const std::string text(stream->_IO_write_base, pending);
	ignoreRaces(false);
	const int fd = fileno(stream);
	const Share share = shareOf(fd);
	std::unique_lock turn(share.turn.mutex, std::defer_lock);
	if (tryUntil([&] { return turn.try_lock(); }, until))
		writeInTurn(share, fd, text, until);
#endif
	__fpurge(stream);
}

} // namespace

bool oneFile()
{
	const std::optional<File> out = fileOf(STDOUT_FILENO);
	return out && out == fileOf(STDERR_FILENO);
}

void writeWhole(int fd, std::string_view text)
{
	const Share share = shareOf(fd);
	std::lock_guard turn(share.turn.mutex);
	writeInTurn(share, fd, text, Clock::time_point::max());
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
	const auto due = Clock::now() + lastWriteWait;
	for (FILE *stream : {stdout, stderr})
		if (!tryUntil([stream] { return ftrylockfile(stream) == 0; }, due))
			return false;
	for (FILE *stream : {stdout, stderr})
		flushBefore(stream, due);
	return true;
}

} // namespace streams
