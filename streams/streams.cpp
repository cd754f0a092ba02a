// How the standard streams are written.
//
// Each file has a queue: standard output's, and standard error's, which
// takes both streams' texts while they are one file, in the order given.
// One writer at a time writes a queue's first text to its end, so that no
// text of ours lands inside another; a library's stdio text may meet ours,
// as in any C program. The caller writes at once what the reader has room
// for now (poll(2)) and leaves the rest to the queue's thread, which may
// block in write(2). Only a text that must be waited for (a log line; any
// text once the process exits) keeps its caller, who writes it himself
// where no thread is to be had. A forked child starts with empty queues and
// no thread, which it may not start: it writes its own, at the latest as it
// exits, plainly.
//
// The exit is exit() itself: from our exit handler on, every text waits and
// the queues are written out. A thread of ours ends the process with its
// status once exitWait has passed with a standard descriptor's file full
// while neither the exiting thread (stdio writing what it holds, say) nor
// our writers got on.
#include "streams.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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

struct Queue {
	std::deque<std::pair<int, std::string>> texts; // the first may be part-written
	std::size_t bytes = 0;
	std::uint64_t given = 0, done = 0; // texts queued; of those, written or given up
	bool busy = false;                 // a writer is on the first text
	bool running = false;              // the queue's thread runs
	bool cut = false;                  // the last text stopped inside a line
	std::size_t parents = 0;           // texts at the front that a forked child leaves
};

struct State {
	std::mutex mutex;
	std::condition_variable changed;
	std::array<Queue, 2> queues;
	bool exiting = false;
	bool forked = false; // a forked child, which may start no thread
};

// Made on first use, whatever thread that is (a library's may fork before
// main), and never destroyed: a writer may still be in write(2) as the
// process ends.
State &state()
{
	static State &made = *new State;
	return made;
}

std::atomic<std::uint64_t> bytesWritten{0};

using File = std::array<unsigned long long, 3>; // kind, device, inode or pty

std::optional<File> fileOf(int fd)
{
	struct stat st {};
	unsigned int number = 0;
	if (fstat(fd, &st) != 0)
		return std::nullopt;
	// TIOCGDEV on a master gives its slave's device: its own pty first.
	if (S_ISCHR(st.st_mode) && ioctl(fd, TIOCGPTN, &number) == 0)
		return File{1, st.st_rdev, number};
	if (S_ISCHR(st.st_mode) && ioctl(fd, TIOCGDEV, &number) == 0)
		return File{2, number, 0};
	return File{0, st.st_dev, st.st_ino};
}

// One write(2) of text, never blocking on a socket unless block, with a
// reader gone's SIGPIPE held back and taken, so that no text ends the
// process. A thread that may block (the cycler's, ours) keeps it held from
// then on, which saves two system calls a log line.
ssize_t writeOnce(int fd, std::string_view text, bool block)
{
	thread_local bool held = false;
	if (!block) {
		const ssize_t sent = send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (sent >= 0 || errno != ENOTSOCK)
			return sent;
	}
	sigset_t pipe, before;
	sigemptyset(&pipe);
	sigaddset(&pipe, SIGPIPE);
	if (!held)
		pthread_sigmask(SIG_BLOCK, &pipe, &before);
	const ssize_t written = write(fd, text.data(), text.size());
	const int error = errno;
	if (const timespec now{}; written < 0 && error == EPIPE && (held || !sigismember(&before, SIGPIPE)))
		sigtimedwait(&pipe, nullptr, &now);
	if (!held && !block)
		pthread_sigmask(SIG_SETMASK, &before, nullptr);
	held = held || block;
	errno = error;
	return written;
}

// Writes q's first text, the lock let go meanwhile: all of it if block,
// waiting for room in poll(2), else what the reader has room for now. A
// text done (or given up: no reader, a full disk) leaves the queue.
void writeFirst(Queue &q, std::unique_lock<std::mutex> &lock, bool block)
{
	q.busy = true;
	auto &[fd, text] = q.texts.front();
	if (q.cut && !text.starts_with('\n')) {
		text.insert(0, 1, '\n'); // after a text cut short, a line of its own
		++q.bytes;
	}
	lock.unlock();
	std::size_t sent = 0;
	bool failed = false;
	for (pollfd room{fd, POLLOUT, 0}; sent < text.size() && !failed;) {
		if (!block && (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0)) {
			failed = (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
			break;
		}
		const ssize_t n = writeOnce(fd, std::string_view(text).substr(sent), block);
		const bool full = n < 0 && errno == EAGAIN; // EWOULDBLOCK too, on Linux
		if (n > 0)
			sent += static_cast<std::size_t>(n);
		else if (full && block)
			poll(&room, 1, -1);
		else if (full)
			break;
		else
			failed = !(n < 0 && errno == EINTR);
	}
	bytesWritten += sent;
	lock.lock();
	q.busy = false;
	const bool over = failed || sent == text.size();
	if (sent > 0)
		q.cut = over && text[sent - 1] != '\n';
	if (over) {
		q.bytes -= text.size();
		q.texts.pop_front();
		++q.done;
	} else {
		q.bytes -= sent;
		text.erase(0, sent);
	}
	state().changed.notify_all();
}

void *writeQueue(void *data)
{
	// Signals go to the process's other threads.
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, nullptr);
	auto &q = *static_cast<Queue *>(data);
	std::unique_lock lock(state().mutex);
	for (;;) {
		state().changed.wait(lock, [&] { return !q.texts.empty() && !q.busy; });
		writeFirst(q, lock, true);
	}
}

// Until q has written its text number mine: by its thread, or by the
// caller where there is none.
void waitFor(Queue &q, std::unique_lock<std::mutex> &lock, std::uint64_t mine)
{
	while (q.done < mine)
		if (!q.running && !q.busy)
			writeFirst(q, lock, true);
		else
			state().changed.wait(lock);
}

void give(int fd, std::string_view text, bool wait)
{
	std::unique_lock lock(state().mutex);
	Queue &q = state().queues[fd == STDOUT_FILENO && !oneFile() ? 0 : 1];
	wait = wait || state().exiting;
	q.texts.erase(q.texts.begin(),
	              q.texts.begin() + static_cast<std::ptrdiff_t>(std::exchange(q.parents, 0)));
	if (text.empty() || (!wait && q.bytes + text.size() > backlogLimit))
		return;
	q.texts.emplace_back(fd, text);
	q.bytes += text.size();
	const std::uint64_t mine = ++q.given;
	if (q.texts.size() == 1 && !q.busy)
		writeFirst(q, lock, wait);
	// A plain thread: std::thread's state is a polymorphic type, which
	// UndefinedBehaviorSanitizer checks through a pipe, and a process out
	// of descriptors may still write. With none to be had, tried again.
	if (pthread_t thread{}; q.done < mine && !q.running && !state().forked &&
	                        pthread_create(&thread, nullptr, writeQueue, &q) == 0) {
		pthread_detach(thread);
		q.running = true;
	}
	if (wait)
		waitFor(q, lock, mine);
}

std::atomic<bool> watched{false};
int exitStatus = 0;
clockid_t exitingCpu{}; // the exiting thread's CPU time

// Whether a standard descriptor open for writing is on a full file.
bool full()
{
	pollfd files[] = {{STDOUT_FILENO, POLLOUT, 0}, {STDERR_FILENO, POLLOUT, 0}};
	poll(files, 2, 0);
	return std::any_of(std::begin(files), std::end(files), [](const pollfd &f) {
		return f.revents == 0 && (fcntl(f.fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
	});
}

void *watchExit(void *)
{
	using namespace std::chrono_literals;
	// The exiting thread's nanoseconds and our bytes: a sum of two that only
	// grow, which stands still only while both do.
	std::uint64_t before = 0;
	for (int quiet = 0; quiet < exitWait / 10ms;) {
		std::this_thread::sleep_for(10ms);
		timespec cpu{};
		clock_gettime(exitingCpu, &cpu);
		const std::uint64_t now = cpu.tv_sec * 1000000000ULL + cpu.tv_nsec + bytesWritten;
		quiet = full() && std::exchange(before, now) == now ? quiet + 1 : 0;
	}
	// The system call itself: a sanitizer's _exit writes out stdio, whose
	// lock a writer stuck on a reader may hold.
	syscall(SYS_exit_group, exitStatus);
	return nullptr;
}

// Watches the exit of the calling thread, once. With no thread to be had,
// the exit is a plain one, as a C program's.
void watchExitOf(int status)
{
	pthread_t thread{};
	if (watched.exchange(true) || state().forked)
		return;
	exitStatus = status;
	pthread_getcpuclockid(pthread_self(), &exitingCpu);
	if (pthread_create(&thread, nullptr, watchExit, nullptr) == 0)
		pthread_detach(thread);
}

void writeOutAtExit(int status, void *)
{
	watchExitOf(status);
	std::unique_lock lock(state().mutex);
	state().exiting = true;
	for (Queue &q : state().queues)
		waitFor(q, lock, q.given);
}

// A forked child has only the forking thread: none of the parent's writers,
// and none of its texts. Nothing is allocated or freed here, where another
// thread of the parent may have held the allocator's lock.
void startAfresh()
{
	state().mutex.unlock();
	new (&state().changed) std::condition_variable;
	for (Queue &q : state().queues) {
		q.parents = q.texts.size();
		q.bytes = 0;
		q.done = q.given;
		q.busy = q.running = false;
	}
	state().forked = true;
}

// Registered before main: run after the handlers registered since, and
// before the libraries' destructors and stdio's last writes.
[[maybe_unused]] const bool registered =
        on_exit(writeOutAtExit, nullptr) == 0 &&
        pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); }, startAfresh) == 0;

} // namespace

bool oneFile()
{
	const std::optional<File> out = fileOf(STDOUT_FILENO);
	return out && out == fileOf(STDERR_FILENO);
}

void writeOrQueue(int fd, std::string_view text)
{
	give(fd, text, false);
}

void writeWhole(int fd, std::string_view text)
{
	give(fd, text, true);
}

bool written(std::chrono::milliseconds within)
{
	std::unique_lock lock(state().mutex);
	return state().changed.wait_for(lock, within, [] {
		return state().queues[0].done == state().queues[0].given &&
		       state().queues[1].done == state().queues[1].given;
	});
}

void exitWithin(int status)
{
#ifdef __SANITIZE_ADDRESS__
	// LeakSanitizer's check, before the watch: with a stalled standard
	// output, the watch could cut it short, and the leak it finds go unsaid.
	__lsan_do_leak_check();
#endif
	watchExitOf(status);
	std::exit(status);
}

} // namespace streams
