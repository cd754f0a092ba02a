// The event loop, quitting, and the hand-over of jobs from other threads.
#include "control.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// GTK's OpenGL probe loads libGL, Mesa and LLVM (bench/README.md) for GL
// this toolkit never uses. Set before any thread reads the environment; a
// GDK_GL the user set wins.
[[maybe_unused]] const bool glProbeSkipped = setenv("GDK_GL", "disable", 0) == 0;

std::atomic<bool> initialised{false};
std::thread::id uiThread; // written once, before initialised is set

// A job with no function is the stop that uiQuit queues behind the others.
struct Job {
	void (*f)(void *data);
	void *data;
};

// Never destroyed: a library's thread may call exit() while the program's
// threads still queue jobs.
std::mutex queueMutex;
std::deque<Job> &jobs = *new std::deque<Job>;
bool loopEnded = false;

int (*shouldQuit)(void *data) = [](void *) { return 0; };
void *shouldQuitData = nullptr;

// Wakes the UI thread's loop with no GLib call off it. Until uiInit makes
// it (-1), jobs are only queued.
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
	std::deque<Job> woken;
	{
		std::lock_guard lock(queueMutex);
		woken.swap(jobs);
	}
	for (const Job &job : woken) {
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

// Why GTK could not open a display, naming those it tried: of the backends
// GDK_BACKEND allows, in its order ("*", or none set, is Wayland then X11).
char *initError()
{
	const char *allowed = g_getenv("GDK_BACKEND");
	if (allowed != nullptr && *allowed == '\0')
		return g_strdup("cannot open a display: GDK_BACKEND is empty, which allows no backend");
	struct Backend {
		const char *name, *variable, *display;
	};
	static constexpr Backend wayland{"wayland", "WAYLAND_DISPLAY", "the Wayland display "};
	static constexpr Backend x11{"x11", "DISPLAY", "the X display "};
	std::vector<const Backend *> order;
	g_auto(GStrv) names = g_strsplit(allowed != nullptr ? allowed : "*", ",", 0);
	for (char **name = names; *name != nullptr; ++name)
		for (const Backend *backend : {&wayland, &x11})
			if ((std::strcmp(*name, "*") == 0 || std::strcmp(*name, backend->name) == 0) &&
			    std::ranges::find(order, backend) == order.end())
				order.push_back(backend);
	if (order.empty())
		return g_strdup_printf("cannot open a display: GDK_BACKEND %s names neither x11 nor wayland",
		                       tk::quoted(allowed).c_str());
	std::string tried;
	for (const Backend *backend : order)
		if (const char *value = g_getenv(backend->variable); value != nullptr && *value != '\0')
			tried += (tried.empty() ? "cannot open " : " nor ") +
			         (backend->display + tk::quoted(value));
	if (!tried.empty())
		return g_strdup(tried.c_str());
	if (order.size() == 2)
		return g_strdup("cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set");
	return g_strdup_printf("cannot open a display: %s is not set", order[0]->variable);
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
	// First: no descriptor left is to be said as such, not as a display.
	const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (fd < 0)
		return g_strdup_printf("cannot create the event loop's wake-up descriptor: %s",
		                       g_strerror(errno));
	// Before GTK can say anything or open a display; once, as GLib takes a
	// writer once per process and a failed uiInit may be tried again.
	static std::once_flag watching;
	std::call_once(watching, [] {
		g_log_set_writer_func(tk::writeGlibMessage, nullptr, nullptr);
		tk::watchX11Displays();
	});
	// The program's arguments are not GTK's to read.
	if (!gtk_init_check(nullptr, nullptr)) {
		close(fd);
		return initError();
	}
	g_unix_fd_add(fd, G_IO_IN, runQueuedJobs, nullptr);
	uiThread = std::this_thread::get_id();
	initialised.store(true, std::memory_order_release);
	{
		std::lock_guard lock(queueMutex);
		wakeFd = fd;
	}
	wake(fd); // for the jobs queued before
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
