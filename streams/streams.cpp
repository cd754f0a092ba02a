// How the standard streams are written, in the order a reader meets it.
//
// Identity. A file is what the kernel writes to: a terminal by its device
// on its slave side, whichever name opened it (/dev/tty, /dev/pts/N); a
// pty's master by its own pty, never as the slave it serves; anything else
// by device and inode. Both streams are one file when their files are one.
//
// Turns. Our writers take turns on a file, one whole text at a time, waits
// for the reader included; while both streams are one file they share the
// turn. A turn exists while a writer holds or waits for it, or while a
// standard descriptor is on its file, so that a file left behind costs
// nothing.
//
// Writes. A text goes to the file it started on through a description of
// its own, so that a descriptor replaced meanwhile takes none of it. Each
// write is made under stdio's lock on every stream on the file, so that a
// library's text printed through stdio never lands inside one of ours. No
// write of ours blocks where the file allows it: a socket is sent to with
// MSG_DONTWAIT, a file with a position (which no reader holds up) is
// written as it is, anything else is reopened non-blocking. The wait for
// the reader is in poll(2), under stdio's locks for shareWait at most, so
// that a library whose writes block under those locks cannot take all the
// room the reader makes, and then without them. One kind of file has no
// non-blocking write to be had without changing its description for
// everyone who shares it: one that cannot be reopened and is no socket, a
// pty's master above all. There the write blocks, holding stdio's lock.
// With no descriptor to be had for a reopen, the text is written to the
// standard descriptor itself, without stdio's locks.
//
// The last word. A text after which the process ends is written by a
// thread of its own and waited for lastWriteWait at most, so that even a
// write that blocks cannot hold the process.
//
// The exit. exit() flushes what a library left in stdio's buffers with a
// write that waits for the reader for as long as it takes, and a library
// may print more from its exit handlers. So the exiting thread takes
// stdio's locks for good and a descriptor table of its own, which no other
// thread and no child of theirs sees: there the buffered text is flushed
// into memory, as stdio itself writes it (narrow or wide), and written as
// a last word in its file's turn; then each standard descriptor of that
// table is made one whose writes never block, so that whatever exit
// flushes after goes out if the reader has room and is dropped if not.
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
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace streams {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point forever = Clock::time_point::max();

// How long a write of ours waits for room while it holds stdio's locks:
// long enough to take its share of what a reader makes room for, short
// enough that exit, which waits lastWriteWait for those locks, gets them.
constexpr std::chrono::milliseconds shareWait{20};

struct File {
	enum Kind { plain, socket, terminal, master };
	dev_t device = 0;
	ino_t inode = 0; // for a master, its pty's number
	Kind kind = plain;
	auto operator<=>(const File &) const = default;
};

std::optional<File> fileOf(int fd)
{
	struct stat st {};
	if (fstat(fd, &st) != 0)
		return std::nullopt;
	if (S_ISSOCK(st.st_mode))
		return File{st.st_dev, st.st_ino, File::socket};
	if (S_ISCHR(st.st_mode)) {
		// TIOCGDEV on a master gives its slave's device: ask for the
		// master's own number first, which a slave does not have.
		unsigned int number = 0;
		if (ioctl(fd, TIOCGPTN, &number) == 0)
			return File{st.st_dev, number, File::master};
		if (ioctl(fd, TIOCGDEV, &number) == 0)
			return File{number, 0, File::terminal};
	}
	return File{st.st_dev, st.st_ino, File::plain};
}

struct Turn {
	std::mutex mutex;
	bool cutShort = false; // the last text written stopped inside a line
	int users = 0;         // writers that hold or wait for it
};

// The turns that exist, and the lock on the map (not on the turns). Never
// destroyed: a writer may still wait on a reader while the process exits.
struct Turns {
	std::mutex mutex;
	std::map<std::optional<File>, Turn> byFile;
};

Turns &turns()
{
	static auto *all = new Turns;
	return *all;
}

// stdio's lock on a stream, for take.
struct StdioLock {
	FILE *stream;
	void lock() { flockfile(stream); }
	bool try_lock() { return ftrylockfile(stream) == 0; }
};

// Takes lock by until, or for ever: whether it was taken. A bounded wait
// tries every millisecond, as a timed lock's clock is lost on
// ThreadSanitizer.
template <typename Lock>
bool take(Lock &&lock, Clock::time_point until)
{
	if (until == forever) {
		lock.lock();
		return true;
	}
	while (!lock.try_lock()) {
		if (Clock::now() >= until)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// How long poll may wait before until: -1 for ever, never below 0.
int pollTimeout(Clock::time_point until)
{
	if (until == forever)
		return -1;
	const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
	return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

// Waits for room on fd by until: false if poll itself failed.
bool waitForRoom(int fd, Clock::time_point until)
{
	pollfd room{fd, POLLOUT, 0};
	return poll(&room, 1, pollTimeout(until)) >= 0 || errno == EINTR;
}

// A text of ours on its way, for as long as it is written: the file it
// started on and that file's turn, the stdio streams then on that file
// (standard output's first, the one order both are ever locked in) unless
// the caller holds their locks, and the description it goes through.
struct Text {
	std::optional<File> file;
	Turn *turn = nullptr;
	FILE *stdio[2] = {};
	std::size_t streams = 0;
	int to = -1;      // the description written to
	bool own = false; // to is ours, to close

	Text(int fd, bool stdioHeld)
	{
		const std::optional<File> files[] = {fileOf(STDOUT_FILENO), fileOf(STDERR_FILENO)};
		file = files[fd == STDOUT_FILENO ? 0 : 1];
		// With no file to share, the stream's own lock.
		for (int i : {0, 1})
			if (!stdioHeld && (file ? files[i] == file : (i == 0) == (fd == STDOUT_FILENO)))
				stdio[streams++] = i == 0 ? stdout : stderr;
		std::lock_guard lock(turns().mutex);
		// Turns that no writer uses, of files no standard descriptor is on.
		std::erase_if(turns().byFile, [&](const auto &entry) {
			return entry.second.users == 0 && entry.first != files[0] && entry.first != files[1];
		});
		turn = &turns().byFile[file];
		++turn->users;
	}
	Text(const Text &) = delete;
	Text &operator=(const Text &) = delete;
	~Text()
	{
		if (own)
			close(to);
		std::lock_guard lock(turns().mutex);
		--turn->users;
	}

	// Chooses the description, the turn held: fd's file reopened
	// non-blocking where it can be; fd's own, duplicated, where that must
	// serve: fd is not open for writing (a reopen would widen what we were
	// given), has a position (which other writers share), is a socket
	// (which takes non-blocking sends) or a pty's master (whose name opens
	// a new pty). With no descriptor to be had, fd itself, and where its
	// write could block, without stdio's locks, which no write of ours
	// holds while it blocks.
	void describe(int fd)
	{
		const int flags = fcntl(fd, F_GETFL);
		const bool shared = flags < 0 || (flags & O_ACCMODE) == O_RDONLY ||
		                    lseek(fd, 0, SEEK_CUR) >= 0 ||
		                    (file && (file->kind == File::socket || file->kind == File::master));
		char path[32];
		std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
		to = shared ? -1 : open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
		if (to < 0)
			to = fcntl(fd, F_DUPFD_CLOEXEC, 0);
		own = to >= 0;
		if (!own) {
			to = fd;
			if (!shared)
				streams = 0;
		}
	}

	// One write under the stdio locks, each taken by until, waiting for
	// room under them shareWait at most: what write(2) gives, or -1 with
	// EAGAIN when a lock or room did not come in time.
	ssize_t writeOnce(std::string_view text, Clock::time_point until) const
	{
		std::size_t held = 0;
		while (held < streams && take(StdioLock{stdio[held]}, until))
			++held;
		ssize_t written = -1;
		errno = EAGAIN;
		const auto share = std::min(until, Clock::now() + shareWait);
		for (bool waited = false; held == streams; waited = true) {
			written = file && file->kind == File::socket
			                  ? send(to, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
			                  : write(to, text.data(), text.size());
			if (written >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || waited ||
			    !waitForRoom(to, share))
				break;
		}
		const int error = errno;
		while (held > 0)
			funlockfile(stdio[--held]);
		errno = error;
		return written;
	}
};

// Writes text in fd's turn, waiting for the turn and the reader by until:
// whether all of it went.
bool writeBy(int fd, std::string_view text, Clock::time_point until, bool stdioHeld = false)
{
	Text out(fd, stdioHeld);
	std::unique_lock turn(out.turn->mutex, std::defer_lock);
	if (!take(turn, until))
		return false;
	out.describe(fd);
	std::string fresh;
	if (out.turn->cutShort) {
		fresh = '\n';
		fresh += text;
		text = fresh;
	}
	std::size_t done = 0;
	while (done < text.size()) {
		const ssize_t written = out.writeOnce(text.substr(done), until);
		if (written > 0)
			done += static_cast<std::size_t>(written);
		else if (written < 0 &&
		         (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) &&
		                             Clock::now() < until && waitForRoom(out.to, until))))
			continue;
		else
			break; // a full disk, no reader, or no room in time
	}
	if (done > 0)
		out.turn->cutShort = text[done - 1] != '\n';
	return done == text.size();
}

// Writes text in fd's turn by a thread of its own, waiting for the turn
// and the reader by until: false if it has not all gone by then, and the
// caller must end the process at once, without the exit handlers, since
// the thread may be stuck in a write that blocks, holding stdio's locks.
bool writeLastBy(int fd, std::string_view text, Clock::time_point until, bool stdioHeld = false)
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
		writer = std::thread([fd, done, until, stdioHeld, line = std::string(text)] {
			const bool written = writeBy(fd, line, until, stdioHeld);
			std::lock_guard lock(done->mutex);
			done->written = written;
			done->changed.notify_all();
		});
	} catch (const std::system_error &) {
		// No thread to be had (a limit on processes): tried here, where
		// the reader has room now, since a write that blocks would hold
		// the caller.
		pollfd room{fd, POLLOUT, 0};
		return poll(&room, 1, 0) == 1 && (room.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 &&
		       writeBy(fd, text, until, stdioHeld);
	}
	std::unique_lock lock(done->mutex);
	const bool written = done->changed.wait_until(lock, until, [&] { return done->written; });
	lock.unlock();
	if (written)
		writer.join();
	else
		writer.detach(); // stuck, or done with what did not go
	return written;
}

// What stream holds, as stdio itself writes it, narrow or wide: flushed
// into memory put in place of its descriptor, in a descriptor table that
// only this thread sees, and the descriptor put back. The stream is left
// empty; its lock is the caller's.
std::string takeBuffered(FILE *stream)
{
	const int fd = fileno(stream);
	std::string text;
	const int memory = memfd_create("velquorin-exit", MFD_CLOEXEC);
	const int saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (memory >= 0 && saved >= 0 && dup2(memory, fd) == fd) {
		std::fflush(stream);
		clearerr(stream);
		dup2(saved, fd);
		char chunk[4096];
		for (ssize_t n;
		     (n = pread(memory, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;)
			text.append(chunk, static_cast<std::size_t>(n));
	}
	for (int open : {memory, saved})
		if (open >= 0)
			close(open);
	__fpurge(stream);
	return text;
}

// Puts on fd, in this thread's own descriptor table, a description of its
// file whose writes never block: its own where they cannot (a file with a
// position), else the file reopened non-blocking, else (a socket, a pty's
// master, no descriptor to be had) /dev/null, and what comes is dropped.
void neverBlock(int fd)
{
	const std::optional<File> file = fileOf(fd);
	if (!file || lseek(fd, 0, SEEK_CUR) >= 0)
		return;
	int safe = -1;
	if (file->kind != File::socket && file->kind != File::master) {
		char path[32];
		std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
		safe = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
	}
	if (safe >= 0 && fileOf(safe) != file) {
		close(safe);
		safe = -1;
	}
	if (safe < 0)
		safe = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (safe >= 0) {
		dup2(safe, fd);
		close(safe);
	}
}

} // namespace

bool oneFile()
{
	const std::optional<File> out = fileOf(STDOUT_FILENO);
	return out && out == fileOf(STDERR_FILENO);
}

void writeWhole(int fd, std::string_view text)
{
	writeBy(fd, text, forever);
}

bool writeLast(int fd, std::string_view text)
{
	return writeLastBy(fd, text, Clock::now() + lastWriteWait);
}

bool holdForExit()
{
	const auto due = Clock::now() + lastWriteWait;
	for (FILE *stream : {stdout, stderr})
		if (!take(StdioLock{stream}, due))
			return false;
	if (unshare(CLONE_FILES) != 0)
		return false;
	std::string left[2];
	for (int i : {0, 1})
		if (FILE *stream = i == 0 ? stdout : stderr; __fpending(stream) > 0)
			left[i] = takeBuffered(stream);
	// The last words' threads share this table, and write under the locks
	// this thread holds, so that one stuck in a write that blocks holds
	// none that exit needs.
	for (int i : {0, 1})
		if (!left[i].empty() &&
		    !writeLastBy(i == 0 ? STDOUT_FILENO : STDERR_FILENO, left[i], due, true))
			return false;
	for (int fd : {STDOUT_FILENO, STDERR_FILENO})
		neverBlock(fd);
	return true;
}

} // namespace streams
