// How the standard streams are written.
//
// Each file has a queue (standard error's takes both streams' texts while
// they are one file), whose first text one writer at a time writes: no text
// of ours lands inside another, though a library's may meet ours, as in any
// C program. A caller who may not wait writes at once only where the write
// cannot wait; the queue's thread writes the rest, or a caller who waits
// does, where no thread is to be had (a forked child starts none). From our
// exit handler on, every text waits, till what waiting() finds stands still
// for half a second.
#include "streams.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace streams {
namespace {

struct Queue {
	std::deque<std::pair<int, std::string>> texts; // the first may be part-written
	std::size_t bytes = 0, parents = 0;            // bytes waiting; texts a forked child leaves
	std::uint64_t given = 0, done = 0;             // texts queued; of those, written or given up
	bool busy = false, running = false;            // a writer is on the first text; a thread runs
	bool cut = false;                              // the last text stopped inside a line
};

// Made on first use (a library may fork before main), never destroyed: a
// writer may be in write(2) as the process ends.
struct State {
	std::mutex mutex;
	std::condition_variable changed;
	std::array<Queue, 2> queues;
	bool exiting = false, forked = false;
};

State &state()
{
	static State &made = *new State;
	return made;
}

std::atomic<std::uint64_t> bytesWritten{0};

// Kind, device, and inode or pty; TIOCGDEV on a master gives its slave's
// device, so its own pty comes first. All zero where fd is not open.
std::array<unsigned long long, 3> fileOf(int fd)
{
	struct stat st {};
	unsigned int number = 0;
	if (fstat(fd, &st) != 0)
		return {};
	if (S_ISCHR(st.st_mode) && ioctl(fd, TIOCGPTN, &number) == 0)
		return {1, st.st_rdev, number};
	if (S_ISCHR(st.st_mode) && ioctl(fd, TIOCGDEV, &number) == 0)
		return {2, number, 0};
	return {0, st.st_dev, st.st_ino};
}

// Writes to fd what it takes now, where the write cannot wait: a regular or
// non-blocking file's write, a socket's send, a pipe's write that asks not
// to wait. Only a reader gone is sure here: a file that takes no such ask (a
// terminal), or a kernel or sandbox that knows none, gives EAGAIN, for a
// writer that may wait.
ssize_t writeAtOnce(int fd, const char *text, std::size_t size)
{
	struct stat st {};
	if ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 || (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)))
		return write(fd, text, size);
	const iovec piece{const_cast<char *>(text), size};
	const ssize_t n = S_ISSOCK(st.st_mode) ? send(fd, text, size, MSG_DONTWAIT | MSG_NOSIGNAL)
	                                       : pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
	return n >= 0 || errno == EPIPE ? n : (errno = EAGAIN, -1);
}

// Writes q's first text, the lock let go meanwhile: all of it if block,
// else what writeAtOnce takes. A text done, or given up (no reader, a full
// disk), leaves the queue. A reader gone's SIGPIPE is held back and taken;
// a thread that may block keeps it held, two system calls a log line less.
void writeFirst(Queue &q, std::unique_lock<std::mutex> &lock, bool block)
{
	thread_local bool held = false;
	q.busy = true;
	auto &[fd, text] = q.texts.front();
	if (q.cut && !text.starts_with('\n')) {
		text.insert(0, 1, '\n'); // after a text cut short, a line of its own
		++q.bytes;
	}
	lock.unlock();
	sigset_t pipe, before;
	sigemptyset(&pipe);
	sigaddset(&pipe, SIGPIPE);
	if (!held)
		pthread_sigmask(SIG_BLOCK, &pipe, &before);
	std::size_t sent = 0;
	bool failed = false;
	for (pollfd room{fd, POLLOUT, 0}; sent < text.size() && !failed;) {
		const char *rest = text.data() + sent;
		const ssize_t n = block ? write(fd, rest, text.size() - sent)
		                        : writeAtOnce(fd, rest, text.size() - sent);
		const int error = n < 0 ? errno : 0;
		if (const timespec now{}; error == EPIPE && (held || !sigismember(&before, SIGPIPE)))
			sigtimedwait(&pipe, nullptr, &now);
		if (n > 0)
			sent += static_cast<std::size_t>(n);
		else if (error == EAGAIN && block) // EWOULDBLOCK too, on Linux
			poll(&room, 1, -1);
		else if (error == EAGAIN)
			break;
		else
			failed = error != EINTR;
	}
	if (!held && !block)
		pthread_sigmask(SIG_SETMASK, &before, nullptr);
	held = held || block;
	bytesWritten += sent;
	lock.lock();
	q.busy = false;
	const bool over = failed || sent == text.size();
	q.cut = sent > 0 ? over && text[sent - 1] != '\n' : q.cut;
	q.bytes -= over ? text.size() : sent;
	q.done += over;
	if (over)
		q.texts.pop_front();
	else
		text.erase(0, sent);
	state().changed.notify_all();
}

void *writeQueue(void *data)
{
	sigset_t all; // signals go to the process's other threads
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, nullptr);
	auto &q = *static_cast<Queue *>(data);
	std::unique_lock lock(state().mutex);
	for (;;) {
		state().changed.wait(lock, [&] { return !q.texts.empty() && !q.busy; });
		writeFirst(q, lock, true);
	}
}

// Until q has written its text number mine, by the caller if no thread can.
void waitFor(Queue &q, std::unique_lock<std::mutex> &lock, std::uint64_t mine)
{
	while (q.done < mine)
		if (!q.running && !q.busy)
			writeFirst(q, lock, true);
		else
			state().changed.wait(lock);
}

std::atomic<bool> watching{false}; // the watch's thread is there (a library's may exit as main makes it)
std::atomic<bool> exited{false};   // it watches from here on
int exitStatus = 0;
clockid_t exitingCpu{};

// The start of a file of /proc, read without stdio, whose lock a writer
// stuck at the exit may hold.
std::string readProc(const std::string &path)
{
	char text[8192];
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	const ssize_t n = fd >= 0 ? read(fd, text, sizeof text) : -1;
	if (fd >= 0)
		close(fd);
	return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// What fd's reader has yet to take, where its file tells: a pipe's unread
// bytes, a socket's or a terminal's queue. A pipe wakes a writer it holds
// only once a whole page is free, however often its reader takes a little.
int unread(int fd)
{
	struct stat st {};
	int bytes = -1;
	if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)))
		ioctl(fd, S_ISFIFO(st.st_mode) ? FIONREAD : TIOCOUTQ, &bytes);
	return bytes;
}

// What waits to be written to a standard stream's file, as it stands: each
// thread in write(2) or writev(2) to that file, with how often it has woken,
// and our texts' bytes, each with what the file's reader has yet to take;
// empty where nothing waits. Without /proc, a standard file that is full,
// with the exiting thread's CPU time and our bytes.
std::string waiting()
{
	DIR *tasks = opendir("/proc/self/task");
	if (tasks == nullptr) {
		timespec cpu{};
		clock_gettime(exitingCpu, &cpu);
		pollfd files[] = {{STDOUT_FILENO, POLLOUT, 0}, {STDERR_FILENO, POLLOUT, 0}};
		poll(files, 2, 0);
		const bool full = std::ranges::any_of(files, [](const pollfd &f) {
			return f.revents == 0 && (fcntl(f.fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
		});
		const std::uint64_t sum = cpu.tv_sec * 1000000000ULL + cpu.tv_nsec + bytesWritten;
		return full ? std::to_string(sum) : "";
	}
	std::string found;
	const auto out = fileOf(STDOUT_FILENO), err = fileOf(STDERR_FILENO);
	while (const dirent *task = readdir(tasks)) {
		const std::string at = std::string("/proc/self/task/") + task->d_name;
		long number = -1;
		unsigned long fd = ~0UL;
		std::sscanf(readProc(at + "/syscall").c_str(), "%ld %lx", &number, &fd);
		if (number != SYS_write && number != SYS_writev)
			continue;
		const auto file = fileOf(static_cast<int>(fd));
		if (file == decltype(file){} || (file != out && file != err))
			continue;
		const std::string status = readProc(at + "/status");
		const std::size_t woken = std::min(status.find("voluntary_ctxt_switches"), status.size());
		found += at + status.substr(woken, status.find('\n', woken) - woken) + "," +
		         std::to_string(unread(static_cast<int>(fd)));
	}
	closedir(tasks);
	std::lock_guard lock(state().mutex);
	for (const Queue &q : state().queues)
		if (q.bytes > 0)
			found += std::to_string(q.bytes) + "," + std::to_string(bytesWritten) + "," +
			         std::to_string(unread(q.texts.front().first));
	return found;
}

void *watchExit(void *)
{
	sigset_t all; // signals go to the process's other threads
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, nullptr);
	exited.wait(false);
	// Half a second by the clock, however long a look takes on a busy machine.
	auto since = std::chrono::steady_clock::now();
	for (std::string before;;) {
		const timespec tick{0, 10'000'000};
		nanosleep(&tick, nullptr);
		const std::string now = waiting();
		const auto at = std::chrono::steady_clock::now();
		if (now.empty() || std::exchange(before, now) != now)
			since = at;
		else if (at - since >= std::chrono::milliseconds(500))
			break;
	}
	// The system call itself: a sanitizer's _exit writes out stdio, whose
	// lock a writer stuck on a reader may hold.
	syscall(SYS_exit_group, exitStatus);
	return nullptr;
}

// Sets the watch going on the calling thread's exit, once; with no thread,
// tried again here, and failing that a plain exit.
void watchExitOf(int status)
{
	static std::atomic_flag once;
	if (once.test_and_set() || state().forked)
		return;
	exitStatus = status;
	pthread_getcpuclockid(pthread_self(), &exitingCpu);
	if (!watching)
		startExitWatch();
	exited = true;
	exited.notify_all();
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

void put(int fd, std::string_view text, Wait wait)
{
	std::string whole(text.substr(0, textLimit));
	if (text.size() > textLimit) { // cut at a character: not before a UTF-8 continuation byte
		const bool line = text.back() == '\n';
		std::size_t cut = textLimit - std::string_view("…").size() - (line ? 1 : 0);
		while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
			--cut;
		whole.replace(cut, whole.npos, line ? "…\n" : "…");
	}
	std::unique_lock lock(state().mutex);
	Queue &q = state().queues[fd == STDOUT_FILENO && !oneFile() ? 0 : 1];
	wait = state().exiting ? Wait::whole : wait;
	q.texts.erase(q.texts.begin(), q.texts.begin() + static_cast<long>(std::exchange(q.parents, 0)));
	if (whole.empty() || (wait != Wait::whole && q.bytes + whole.size() > backlogLimit))
		return;
	q.bytes += whole.size();
	q.texts.emplace_back(fd, std::move(whole));
	const std::uint64_t mine = ++q.given;
	if (q.texts.size() == 1 && !q.busy)
		writeFirst(q, lock, wait == Wait::whole);
	// Not std::thread, whose state UBSan checks through a pipe that no
	// descriptor may be left for. With no thread, tried again next time.
	if (pthread_t thread{}; q.done < mine && !q.running && !state().forked &&
	                        pthread_create(&thread, nullptr, writeQueue, &q) == 0) {
		pthread_detach(thread);
		q.running = true;
	}
	if (wait == Wait::whole)
		waitFor(q, lock, mine);
	else if (wait == Wait::last)
		state().changed.wait_for(lock, lastWriteWait, [&] { return q.done >= mine; });
}

bool oneFile()
{
	const auto out = fileOf(STDOUT_FILENO);
	return out != decltype(out){} && out == fileOf(STDERR_FILENO);
}

void startExitWatch()
{
	pthread_t thread{};
	watching = pthread_create(&thread, nullptr, watchExit, nullptr) == 0;
	if (watching)
		pthread_detach(thread);
}

void exitWithin(int status)
{
#ifdef __SANITIZE_ADDRESS__
	// LeakSanitizer's check, before the watch: a stalled standard output
	// could have the watch cut it short, and a leak go unsaid.
	__lsan_do_leak_check();
#endif
	watchExitOf(status);
	std::exit(status);
}

} // namespace streams
