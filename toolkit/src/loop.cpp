// The event loop, quitting, and the hand-over of jobs from other threads.
#include "control.h"
#include "message.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// GTK probes OpenGL when it opens an X11 display, to choose its visuals:
// that loads libGL, Mesa's driver and LLVM (bench/README.md has the cost in
// memory and start-up), for GL contexts this toolkit never makes. GTK reads
// its switch from the environment inside uiInit, when the program's other
// threads may already run and read the environment too, so it is set here,
// during the process's static initialisation, before any thread exists. A
// GDK_GL the user has set wins.
[[maybe_unused]] const bool glProbeSkipped = setenv("GDK_GL", "disable", 0) == 0;

std::atomic<bool> initialised{false};
std::thread::id uiThread; // written once, before initialised is set

// A job with no function is the stop that uiQuit queues behind the others.
struct Job {
	void (*f)(void *data);
	void *data;
};

// The queue and the wake-up descriptor, guarded by one standard mutex, which
// ThreadSanitizer sees. The queue is never destroyed: a library's thread
// may call exit() while the program's threads still queue jobs.
std::mutex queueMutex;
std::deque<Job> &jobs = *new std::deque<Job>;
bool loopEnded = false;

int (*shouldQuit)(void *data) = [](void *) { return 0; };
void *shouldQuitData = nullptr;

// Wakes the UI thread's loop: a plain file descriptor, so queueing needs no
// GLib call off the UI thread. Made by uiInit; until then (-1) jobs are
// only queued, and uiInit wakes the loop for them.
int wakeFd = -1; // guarded by queueMutex

void wake(int fd)
{
	const std::uint64_t one = 1;
	while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
	}
}

void endLoop()
{
	std::lock_guard lock(queueMutex);
	loopEnded = true;
	jobs.clear();
}

// Runs the jobs that were queued when it woke; later ones wake it again.
gboolean runQueuedJobs(gint fd, GIOCondition, gpointer)
{
	std::uint64_t count = 0;
	while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
	}
	std::size_t pending = 0;
	{
		std::lock_guard lock(queueMutex);
		pending = jobs.size();
	}
	for (; pending > 0; --pending) {
		Job job{};
		{
			std::lock_guard lock(queueMutex);
			if (loopEnded || jobs.empty())
				break;
			job = jobs.front();
			jobs.pop_front();
		}
		if (job.f == nullptr) {
			endLoop();
			if (gtk_main_level() > 0)
				gtk_main_quit();
			break;
		}
		job.f(job.data);
	}
	return G_SOURCE_CONTINUE;
}

void push(Job job)
{
	int fd = -1;
	{
		std::lock_guard lock(queueMutex);
		if (loopEnded)
			return;
		jobs.push_back(job);
		fd = wakeFd;
	}
	if (fd >= 0)
		wake(fd);
}

// Why GTK could not open a display, naming the ones it tried: those of the
// backends GDK_BACKEND allows, in its order ("*", or no GDK_BACKEND, is
// Wayland then X11; an empty one allows none), each with its display's
// variable.
char *initError()
{
	const char *allowed = g_getenv("GDK_BACKEND");
	if (allowed == nullptr)
		allowed = "*";
	if (*allowed == '\0')
		return g_strdup("cannot open a display: GDK_BACKEND is empty, which allows no backend");
	bool wayland = false;
	bool x11 = false;
	bool waylandFirst = false;
	g_auto(GStrv) names = g_strsplit(allowed, ",", 0);
	for (char **name = names; *name != nullptr; ++name) {
		const bool any = std::strcmp(*name, "*") == 0;
		if ((any || std::strcmp(*name, "wayland") == 0) && !wayland) {
			wayland = true;
			waylandFirst = !x11;
		}
		if (any || std::strcmp(*name, "x11") == 0)
			x11 = true;
	}
	if (!wayland && !x11)
		return g_strdup_printf("cannot open a display: GDK_BACKEND %s names neither x11 nor wayland",
		                       tk::quoted(allowed).c_str());
	const char *x11Name = g_getenv("DISPLAY");
	const char *waylandName = g_getenv("WAYLAND_DISPLAY");
	const bool tryX11 = x11 && x11Name != nullptr && *x11Name != '\0';
	const bool tryWayland = wayland && waylandName != nullptr && *waylandName != '\0';
	if (!tryX11 && !tryWayland) {
		if (wayland && x11)
			return g_strdup("cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set");
		return g_strdup_printf("cannot open a display: %s is not set",
		                       x11 ? "DISPLAY" : "WAYLAND_DISPLAY");
	}
	const std::string x11Display = "the X display " + tk::quoted(x11Name != nullptr ? x11Name : "");
	const std::string waylandDisplay =
	        "the Wayland display " + tk::quoted(waylandName != nullptr ? waylandName : "");
	if (!tryWayland)
		return g_strdup_printf("cannot open %s", x11Display.c_str());
	if (!tryX11)
		return g_strdup_printf("cannot open %s", waylandDisplay.c_str());
	const std::string &first = waylandFirst ? waylandDisplay : x11Display;
	const std::string &second = waylandFirst ? x11Display : waylandDisplay;
	return g_strdup_printf("cannot open %s nor %s", first.c_str(), second.c_str());
}

} // namespace

namespace tk {

void checkThread(const char *function)
{
	if (!initialised.load(std::memory_order_acquire))
		bug("%s called before uiInit", function);
	if (std::this_thread::get_id() != uiThread)
		bug("%s called off the UI thread; only uiQueueMain may be", function);
}

} // namespace tk

extern "C" {

const char *uiInit(uiInitOptions *)
{
	if (initialised.load(std::memory_order_acquire))
		tk::bug("%s called twice", __func__);
	// Made first: running out of descriptors is the machine's condition, to
	// be reported as such, whatever GTK would then say about the display.
	const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (fd < 0)
		return g_strdup_printf("cannot create the event loop's wake-up descriptor: %s",
		                       g_strerror(errno));
	// Before GTK can say anything: its messages must never wait on a
	// stalled reader of standard error. GLib takes a writer once per
	// process, and a uiInit that failed may be tried again.
	static std::once_flag writerSet;
	std::call_once(writerSet, [] { g_log_set_writer_func(tk::writeGlibMessage, nullptr, nullptr); });
	tk::watchX11Displays();
	// The program's arguments are not GTK's to read.
	if (!gtk_init_check(nullptr, nullptr)) {
		close(fd);
		return initError();
	}
	g_unix_fd_add(fd, G_IO_IN, runQueuedJobs, nullptr);
	uiThread = std::this_thread::get_id();
	initialised.store(true, std::memory_order_release);
	bool pending = false;
	{
		std::lock_guard lock(queueMutex);
		wakeFd = fd;
		pending = !jobs.empty();
	}
	if (pending)
		wake(fd);
	return nullptr;
}

void uiFreeInitError(const char *err)
{
	g_free(const_cast<char *>(err));
}

void uiMain(void)
{
	tk::checkThread(__func__);
	gtk_main();
	endLoop();
}

void uiQuit(void)
{
	tk::checkThread(__func__);
	push(Job{nullptr, nullptr});
}

void uiQueueMain(void (*f)(void *data), void *data)
{
	if (f == nullptr)
		tk::bug("%s: the job function is NULL", __func__);
	push(Job{f, data});
}

void uiOnShouldQuit(int (*f)(void *data), void *data)
{
	tk::checkThread(__func__);
	// There is no Quit menu item to ask it; it is kept all the same.
	if (f != nullptr)
		shouldQuit = f;
	shouldQuitData = data;
}

} // extern "C"
