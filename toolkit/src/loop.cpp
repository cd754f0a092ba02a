// The event loop, quitting, and the hand-over of jobs from other threads.
#include "control.h"
#include "message.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <X11/Xproto.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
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

// GTK ends the process when the X server goes away, but says why only at
// debug level, so the window would vanish without a word. One line in the
// voice of the message for a display that cannot be opened, then the same
// exit; Xlib gives no way back to the loop from here. The line is waited
// for streams::lastWriteWait at most: the process must end either way.
int onDisplayLost(Display *display)
{
	const std::string line = tk::escaped(program_invocation_short_name) +
	                         ": lost the connection to the X display " +
	                         tk::quoted(DisplayString(display)) + "\n";
	tk::writeLastMessage(STDERR_FILENO, line);
	_exit(1);
}

// Xlib's hook for each error code, called as an error is read, before the
// error handler (GDK's) sees it; declared by Xlib's internal header, which
// C++ cannot include.
using WireToError = Bool (*)(Display *, XErrorEvent *, xError *);
extern "C" WireToError XESetWireToError(Display *, int, WireToError);

// The X errors read lately, and the hooks they were seen through.
struct XErrorSeen {
	unsigned long serial;
	int code;
	int request;
	int minor;
};
std::array<XErrorSeen, 16> errorsSeen{};
std::size_t errorsCount = 0;
std::array<WireToError, 256> wireBefore{};
bool trapLooked = true; // no error seen since the trap was last looked at
int badPicture = -1;    // Render's BadPicture, if the server has Render

// The name Xlib's database gives a request, as GDK's report of an error
// says it: X_FreePixmap, or RENDER.4 and the like for an extension's.
std::string requestName(Display *display, int request, int minor)
{
	std::string key = std::to_string(request);
	if (request >= 128) {
		int count = 0;
		char **names = XListExtensions(display, &count);
		for (int i = 0, major = 0, event = 0, error = 0; i < count; ++i)
			if (XQueryExtension(display, names[i], &major, &event, &error) && major == request)
				key = std::string(names[i]) + "." + std::to_string(minor);
		XFreeExtensionList(names);
	}
	char name[128] = "";
	XGetErrorDatabaseText(display, "XRequest", key.c_str(), key.c_str(), name, sizeof name);
	return name;
}

// Looks at what the display-long trap took since it was last looked at:
// an error that none of GDK's traps expected, where plain GTK would have
// said it and ended. A window that another client destroyed explains
// BadWindow, BadDrawable and Render's BadPicture, which stay unsaid; any
// other is said, and the program goes on.
gboolean lookAtTrap(gpointer data)
{
	auto *display = static_cast<GdkDisplay *>(data);
	const int code = gdk_x11_display_error_trap_pop(display);
	gdk_x11_display_error_trap_push(display);
	trapLooked = true;
	if (code == 0 || code == BadWindow || code == BadDrawable || code == badPicture)
		return G_SOURCE_REMOVE;
	Display *xdisplay = GDK_DISPLAY_XDISPLAY(display);
	XErrorSeen seen{0, code, 0, 0};
	for (std::size_t i = 0; i < std::min(errorsCount, errorsSeen.size()); ++i)
		if (const XErrorSeen &e = errorsSeen[(errorsCount - 1 - i) % errorsSeen.size()];
		    e.code == code) {
			seen = e;
			break;
		}
	char error[128] = "";
	XGetErrorText(xdisplay, code, error, sizeof error);
	tk::queueMessage(STDERR_FILENO,
	                 tk::escaped(program_invocation_short_name) + ": X error " + tk::escaped(error) +
	                         " from the request " +
	                         tk::escaped(requestName(xdisplay, seen.request, seen.minor).c_str()) +
	                         " (serial " + std::to_string(seen.serial) + ", error code " +
	                         std::to_string(code) + ", request code " + std::to_string(seen.request) +
	                         ", minor code " + std::to_string(seen.minor) + "); going on\n");
	return G_SOURCE_REMOVE;
}

Bool noteXError(Display *display, XErrorEvent *event, xError *wire)
{
	errorsSeen[errorsCount++ % errorsSeen.size()] =
	        XErrorSeen{event->serial, event->error_code, event->request_code, event->minor_code};
	if (trapLooked) {
		trapLooked = false;
		g_idle_add(lookAtTrap, gdk_x11_lookup_xdisplay(display));
	}
	const WireToError before = wireBefore[event->error_code];
	return before != nullptr ? before(display, event, wire) : True;
}

// Another client may destroy a window of ours (XDestroyWindow) at any time;
// until GDK has read of it, GTK still makes requests on it, and GDK ends
// the process over the errors they bring back (BadWindow, Render's
// BadPicture), also while it holds a trap of its own for other requests. A
// trap held for the life of the display takes every error that no trap of
// GDK's takes; GDK learns of the loss from the window's DestroyNotify. The
// errors are seen as they are read, to say those that no such loss explains.
void trapXErrors(GdkDisplay *display)
{
	Display *xdisplay = GDK_DISPLAY_XDISPLAY(display);
	int major = 0, event = 0, error = 0;
	if (XQueryExtension(xdisplay, "RENDER", &major, &event, &error))
		badPicture = error + 1;
	for (int code = 1; code < 256; ++code)
		wireBefore[code] = XESetWireToError(xdisplay, code, noteXError);
	gdk_x11_display_error_trap_push(display);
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
	// The program's arguments are not GTK's to read.
	if (!gtk_init_check(nullptr, nullptr)) {
		close(fd);
		return initError();
	}
	if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
		XSetIOErrorHandler(onDisplayLost);
		trapXErrors(gdk_display_get_default());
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
