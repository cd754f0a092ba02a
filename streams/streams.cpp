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
// standard descriptor is on its file (it goes at the next text after), so
// that a file left behind costs nothing.
//
// Writes. A text goes to the file it started on through a description of
// its own, so that a descriptor replaced meanwhile takes none of it. No
// write blocks where the file allows it: a socket is sent to with
// MSG_DONTWAIT, a file with a position (which its writers share, and
// which no reader holds up) is written through a duplicate, anything else
// that can be reopened is reopened non-blocking, and the wait for the
// reader is in poll(2) with no stdio lock held. Each write is made under stdio's lock on every stream on the
// file, so that a library's text printed through stdio never lands inside
// one of ours. One kind of file has no non-blocking write to be had
// without changing its description for everyone who shares it: one that
// cannot be reopened and is no socket, a pty's master above all. There the
// write blocks, and holds stdio's lock while it does.
//
// The last word. A text after which the process ends is written by a
// thread of its own and waited for lastWriteWait at most, so that even a
// write that blocks cannot hold the process.
//
// The exit. exit() flushes what a library left in stdio's buffers with a
// write that waits for the reader for as long as it takes. That text is
// taken out of stdio first, as stdio itself would write it (narrow or
// wide), and written as a last word in the file's turn, under the stdio
// locks that the exiting thread keeps; what the reader has not taken
// within the last word's wait is dropped.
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
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace streams {

namespace {

using Clock = std::chrono::steady_clock;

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

// What a text on fd is written under, for as long as it is written: the
// file it started on, that file's turn, and the stdio streams then on it
// (standard output's first, the one order both streams are locked in),
// unless the caller has their locks held for it.
class Share {
public:
	explicit Share(int fd, bool stdioHeld = false)
	{
		const std::optional<File> files[] = {fileOf(STDOUT_FILENO), fileOf(STDERR_FILENO)};
		file_ = files[fd == STDOUT_FILENO ? 0 : 1];
		// With no file to share, the stream's own lock.
		for (int i : {0, 1})
			if (!stdioHeld && (file_ ? files[i] == file_ : (i == 0) == (fd == STDOUT_FILENO)))
				stdio_[streams_++] = i == 0 ? stdout : stderr;
		std::lock_guard lock(turns().mutex);
		// The turns of files that no writer uses and no standard descriptor
		// is on any more go.
		std::erase_if(turns().byFile, [&](const auto &entry) {
			return entry.second.users == 0 && entry.first != files[0] && entry.first != files[1];
		});
		turn_ = &turns().byFile[file_];
		++turn_->users;
	}
	Share(const Share &) = delete;
	Share &operator=(const Share &) = delete;
	~Share()
	{
		std::lock_guard lock(turns().mutex);
		--turn_->users;
	}

	Turn &turn() const { return *turn_; }
	const std::optional<File> &file() const { return file_; }
	std::span<FILE *const> stdio() const { return {stdio_, streams_}; }

private:
	std::optional<File> file_;
	Turn *turn_ = nullptr;
	FILE *stdio_[2] = {};
	std::size_t streams_ = 0;
};

// fd's file through a description of our own: reopened non-blocking where
// it can be; fd's own, duplicated, where that must serve: fd is not open
// for writing, and a reopen would widen what we were given; it has a
// position (a file), which other writers share; it is a socket, which
// takes non-blocking sends; it cannot be reopened (a pty's master, whose
// name opens a new pty). -1 when fd has no description (F_GETFL fails),
// and fd itself serves.
int ownDescription(int fd, const std::optional<File> &file)
{
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0)
		return -1;
	if ((flags & O_ACCMODE) == O_RDONLY || lseek(fd, 0, SEEK_CUR) >= 0 ||
	    (file && (file->kind == File::socket || file->kind == File::master)))
		return fcntl(fd, F_DUPFD_CLOEXEC, 0);
	char path[32];
	std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	const int own = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
	return own >= 0 ? own : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Takes a lock with tryLock, trying every millisecond until then: whether
// it was taken. (A timed lock's clock is lost on ThreadSanitizer.)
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

// One write of text to `to`, under stdio's locks on the share's streams,
// each waited for until then: sent without waiting to a socket, written to
// anything else; -1 with EAGAIN if a lock was not to be had in time.
ssize_t writeOnce(const Share &share, int to, std::string_view text, Clock::time_point until)
{
	std::size_t held = 0;
	for (FILE *stream : share.stdio()) {
		if (until == Clock::time_point::max())
			flockfile(stream);
		else if (!tryUntil([stream] { return ftrylockfile(stream) == 0; }, until))
			break;
		++held;
	}
	const bool socket = share.file() && share.file()->kind == File::socket;
	ssize_t written = -1;
	errno = EAGAIN;
	if (held == share.stdio().size())
		written = socket ? send(to, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
		                 : write(to, text.data(), text.size());
	const int error = errno;
	while (held > 0)
		funlockfile(share.stdio()[--held]);
	errno = error;
	return written;
}

// How long poll may wait for room before until: -1 for ever.
int pollTimeout(Clock::time_point until)
{
	if (until == Clock::time_point::max())
		return -1;
	const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
	return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Writes text to fd, the share's turn held, waiting for room until then:
// whether all of it went.
bool writeInTurn(const Share &share, int fd, std::string_view text, Clock::time_point until)
{
	std::string fresh;
	if (share.turn().cutShort) {
		fresh = '\n';
		fresh += text;
		text = fresh;
	}
	const int own = ownDescription(fd, share.file());
	const int to = own >= 0 ? own : fd;
	std::size_t done = 0;
	while (done < text.size()) {
		const ssize_t written = writeOnce(share, to, text.substr(done), until);
		pollfd room{to, POLLOUT, 0};
		if (written > 0)
			done += static_cast<std::size_t>(written);
		else if (written < 0 && (errno == EINTR ||
		                         ((errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < until &&
		                          (poll(&room, 1, pollTimeout(until)) >= 0 || errno == EINTR))))
			continue;
		else
			break; // a full disk, no reader, or no room in time
	}
	if (own >= 0)
		close(own);
	if (done > 0)
		share.turn().cutShort = text[done - 1] != '\n';
	return done == text.size();
}

// Writes text in fd's turn, waiting for the turn and the reader until
// then: whether all of it went.
bool writeBy(int fd, std::string_view text, Clock::time_point until, bool stdioHeld = false)
{
	const Share share(fd, stdioHeld);
	std::unique_lock turn(share.turn().mutex, std::defer_lock);
	if (until == Clock::time_point::max())
		turn.lock();
	else if (!tryUntil([&] { return turn.try_lock(); }, until))
		return false;
	return writeInTurn(share, fd, text, until);
}

// What stream holds, as stdio itself writes it, narrow or wide: flushed
// into a pipe of our own put in place of its descriptor, read back, and
// the descriptor put back. The stream is left empty. stdio's lock on the
// stream is the caller's.
std::string takeBuffered(FILE *stream)
{
	const int fd = fileno(stream);
	std::string text;
	int pipe[2];
	if (pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
		__fpurge(stream);
		return text;
	}
	const int saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (saved >= 0 && dup2(pipe[1], fd) == fd) {
		// More than the pipe holds comes in rounds; stop when a round
		// brings nothing (a character stdio cannot convert, say).
		for (std::size_t before = std::string::npos;
		     __fpending(stream) > 0 && text.size() != before;) {
			before = text.size();
			std::fflush(stream);
			clearerr(stream);
			char chunk[4096];
			for (ssize_t n; (n = read(pipe[0], chunk, sizeof chunk)) > 0;)
				text.append(chunk, static_cast<std::size_t>(n));
		}
		dup2(saved, fd);
	}
	if (saved >= 0)
		close(saved);
	close(pipe[0]);
	close(pipe[1]);
	__fpurge(stream);
	return text;
}

// Writes text in fd's turn by a thread of its own, waiting for the turn
// and the reader until then: false if it has not all gone by then, and the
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

} // namespace

bool oneFile()
{
	const std::optional<File> out = fileOf(STDOUT_FILENO);
	return out && out == fileOf(STDERR_FILENO);
}

void writeWhole(int fd, std::string_view text)
{
	writeBy(fd, text, Clock::time_point::max());
}

bool writeLast(int fd, std::string_view text)
{
	return writeLastBy(fd, text, Clock::now() + lastWriteWait);
}

bool holdForExit()
{
	const auto due = Clock::now() + lastWriteWait;
	for (FILE *stream : {stdout, stderr})
		if (!tryUntil([stream] { return ftrylockfile(stream) == 0; }, due))
			return false;
	// For as long as a flush takes, the stream's descriptor is the pipe: a
	// text of ours begun just then goes out with the library's, or is lost.
	std::string left[2];
	for (int i : {0, 1})
		if (FILE *stream = i == 0 ? stdout : stderr; __fpending(stream) > 0)
			left[i] = takeBuffered(stream);
	// Written as last words under the locks this thread holds, so that a
	// writer stuck in a write that blocks holds none that exit needs.
	for (int i : {0, 1})
		if (!left[i].empty() &&
		    !writeLastBy(i == 0 ? STDOUT_FILENO : STDERR_FILENO, left[i], due, true))
			return false;
	return true;
}

} // namespace streams
