// How the standard streams are written.
//
// A file is what the kernel writes to: a terminal by its device, whichever
// name opened it; a pty's master by its pty; else device and inode. Our
// writers take turns on a file, one whole text at a time, waits included;
// a text goes to the file it started on through a description of its own,
// each write under stdio's lock on every stream on that file, so that a
// library's stdio text never lands inside ours, nor ours inside theirs.
// No write of ours blocks where the file allows it: a socket takes
// MSG_DONTWAIT, anything else without a position is reopened non-blocking
// through /proc, and the wait for room is in poll(2), under stdio's locks
// for shareWait at most, then without them. Where the file cannot be
// reopened (a pty's master, whose name opens a new pty; no /proc; a
// terminal we may not open) a write blocks, holding stdio's locks. With no
// descriptor to be had, fd itself is written, without stdio's locks where
// that write can block (a pipe, a terminal).
//
// A last word has a thread of its own, so that its caller can give up on
// it by a deadline. The exit is exit() itself under a deadline: it keeps no
// lock and moves no descriptor, so every handler runs, a library's threads
// may print and be waited for, and stdio writes what it holds; a thread of
// ours ends the process with its status once exitWait has passed.
#include "streams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace streams {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point forever = Clock::time_point::max();

// How long a write of ours waits for room holding stdio's locks: enough to
// take a share of the room a reader makes, and far below lastWriteWait.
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
		// TIOCGDEV on a master gives its slave's: ask for its own first.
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

// The turns and the map's lock, never destroyed: a writer may still wait.
struct Turns {
	std::mutex mutex;
	std::map<std::optional<File>, Turn> byFile;
} &turns = *new Turns;

struct StdioLock {
	FILE *stream;
	void lock() { flockfile(stream); }
	bool try_lock() { return ftrylockfile(stream) == 0; }
};

// Takes lock by until, or for ever: whether it was taken. A bounded wait
// tries every millisecond (a timed lock's clock is lost on ThreadSanitizer).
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

// Waits in poll(2) for room on fd by until, or for ever: false if it failed.
bool waitForRoom(int fd, Clock::time_point until)
{
	long long timeout = -1;
	if (until != forever)
		timeout = std::clamp<long long>(
		        std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count(), 0,
		        1 << 30);
	pollfd room{fd, POLLOUT, 0};
	return poll(&room, 1, static_cast<int>(timeout)) >= 0 || errno == EINTR;
}

// write(2), with a reader gone's SIGPIPE held back and taken: no line ends us.
ssize_t writeQuietly(int fd, std::string_view text)
{
	sigset_t pipe, before;
	sigemptyset(&pipe);
	sigaddset(&pipe, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe, &before);
	const ssize_t written = write(fd, text.data(), text.size());
	const int error = errno;
	if (const timespec now{}; written < 0 && error == EPIPE && !sigismember(&before, SIGPIPE))
		sigtimedwait(&pipe, nullptr, &now);
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	errno = error;
	return written;
}

// fd's file opened anew, non-blocking: -1 if it cannot be (no descriptor
// to be had, a socket), or if that opened another file.
int reopenNonBlocking(int fd)
{
	char path[32];
	std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	const int own = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
	if (own >= 0 && fileOf(own) != fileOf(fd)) {
		close(own);
		return -1;
	}
	return own;
}

// A text of ours on its way: the file it started on and its turn, the stdio
// streams then on it (standard output's first; with no file, the stream's
// own), and the description it takes.
struct Text {
	const int fd;
	std::optional<File> file;
	Turn *turn = nullptr;
	FILE *stdio[2] = {};
	std::size_t streams = 0;
	int to = -1; // the description written to: ours, to close, unless fd's

	explicit Text(int fd) : fd(fd)
	{
		const std::optional<File> files[] = {fileOf(STDOUT_FILENO), fileOf(STDERR_FILENO)};
		file = files[fd == STDOUT_FILENO ? 0 : 1];
		for (int i : {0, 1})
			if (file ? files[i] == file : (i == 0) == (fd == STDOUT_FILENO))
				stdio[streams++] = i == 0 ? stdout : stderr;
		std::lock_guard lock(turns.mutex);
		// Turns that no writer uses, of files no standard descriptor is on.
		std::erase_if(turns.byFile, [&](const auto &entry) {
			return entry.second.users == 0 && entry.first != files[0] && entry.first != files[1];
		});
		turn = &turns.byFile[file];
		++turn->users;
	}
	~Text()
	{
		if (to >= 0 && to != fd)
			close(to);
		std::lock_guard lock(turns.mutex);
		--turn->users;
	}

	// Chooses the description, the turn held: fd's file reopened
	// non-blocking, or fd's own duplicated where that must serve (fd not
	// open for writing, which a reopen would widen; a position, which other
	// writers share; a socket; a pty's master, whose name opens a new pty);
	// with no descriptor to be had, fd itself, and where a reopen would have
	// served (a pipe, a terminal), whose write may then block, without
	// stdio's locks.
	void describe()
	{
		const int flags = fcntl(fd, F_GETFL);
		const bool shared = flags < 0 || (flags & O_ACCMODE) == O_RDONLY ||
		                    lseek(fd, 0, SEEK_CUR) >= 0 ||
		                    (file && (file->kind == File::socket || file->kind == File::master));
		if ((to = shared ? -1 : reopenNonBlocking(fd)) < 0 &&
		    (to = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) {
			to = fd;
			streams = shared ? streams : 0;
		}
	}

	// One write under the stdio locks, each taken by until, waiting for
	// room under them shareWait at most: what write(2) gives, or -1 with
	// EAGAIN when a lock or room did not come in time.
	ssize_t writeOnce(std::string_view text, Clock::time_point until) const
	{
		ssize_t written = -1;
		errno = EAGAIN;
		const bool held = lockStdio(until);
		const auto share = std::min(until, Clock::now() + shareWait);
		for (bool waited = false; held; waited = true) {
			written = file && file->kind == File::socket
			                  ? send(to, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
			                  : writeQuietly(to, text);
			if (written >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || waited ||
			    !waitForRoom(to, share))
				break;
		}
		const int error = errno;
		for (std::size_t i = 0; held && i < streams; ++i)
			funlockfile(stdio[i]);
		errno = error;
		return written;
	}

	// Takes the stdio locks by until, the second only if free, else both
	// let go and tried again: a library holding one and printing to the
	// other never waits for us while we wait for it.
	bool lockStdio(Clock::time_point until) const
	{
		for (;; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
			if (streams == 0 || !take(StdioLock{stdio[0]}, until))
				return streams == 0;
			if (streams == 1 || ftrylockfile(stdio[1]) == 0)
				return true;
			funlockfile(stdio[0]);
			if (until != forever && Clock::now() >= until)
				return false;
		}
	}
};

// Writes text in fd's turn, waiting for the turn and the reader by until:
// whether all of it went.
bool writeBy(int fd, std::string_view text, Clock::time_point until)
{
	Text out(fd);
	std::unique_lock turn(out.turn->mutex, std::defer_lock);
	if (!take(turn, until))
		return false;
	out.describe();
	const std::string fresh = std::string(out.turn->cutShort ? 1 : 0, '\n').append(text);
	text = fresh;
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

// A last word and its outcome, shared by its caller and its thread, freed by
// the last done with it. No polymorphic type (std::thread's state): a process
// out of descriptors may still say a last word, and UndefinedBehaviorSanitizer
// checks such a type through a pipe, which it then cannot make.
struct LastWord {
	LastWord(int fd, std::string_view text, Clock::time_point until) : fd(fd), text(text), until(until) {}
	const int fd;
	const std::string text;
	const Clock::time_point until;
	std::mutex mutex;
	std::condition_variable done;
	std::optional<bool> written; // once its thread is done
	std::atomic<int> users{2};

	void release()
	{
		if (users.fetch_sub(1, std::memory_order_acq_rel) == 1)
			delete this;
	}
};

void *writeLastWord(void *data)
{
	auto *word = static_cast<LastWord *>(data);
	const bool written = writeBy(word->fd, word->text, word->until);
	std::unique_lock lock(word->mutex);
	word->written = written;
	word->done.notify_all();
	lock.unlock();
	word->release();
	return nullptr;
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
	const auto until = Clock::now() + lastWriteWait;
	auto *word = new LastWord(fd, text, until);
	pthread_t thread{};
	if (pthread_create(&thread, nullptr, writeLastWord, word) != 0) {
		delete word;
		// No thread to be had (a limit on processes): tried here only
		// where the reader has room now, as a blocking write would hold us.
		pollfd room{fd, POLLOUT, 0};
		return poll(&room, 1, 0) == 1 && (room.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 &&
		       writeBy(fd, text, until);
	}
	pthread_detach(thread);
	std::unique_lock lock(word->mutex);
	const bool written = word->done.wait_until(lock, until, [&] { return word->written.has_value(); }) &&
	                     *word->written;
	lock.unlock();
	word->release();
	return written;
}

void exitWithin(int status)
{
#ifdef __SANITIZE_ADDRESS__
	// LeakSanitizer's check runs inside exit() and can take longer than
	// exitWait on a busy machine; a leak it finds still ends the process.
	__lsan_do_leak_check();
#endif
	// The bound ends the process by the system call itself: a sanitizer's
	// _exit flushes stdio, whose lock a writer stuck on a reader may hold.
	// With no thread to be had, the exit is a plain one, as a C program's.
	const auto end = [](void *data) -> void * {
		std::this_thread::sleep_for(exitWait);
		syscall(SYS_exit_group, static_cast<int>(reinterpret_cast<std::intptr_t>(data)));
		return nullptr;
	};
	pthread_t bound{};
	if (pthread_create(&bound, nullptr, end,
	                   reinterpret_cast<void *>(static_cast<std::intptr_t>(status))) == 0)
		pthread_detach(bound);
	std::exit(status);
}

} // namespace streams
