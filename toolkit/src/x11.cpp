// X11 alone: the lost display, and the X errors that no trap expected.
#include "control.h"

#include <array>
#include <csetjmp>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xproto.h>
#include <gdk/gdkx.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "streams.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// GTK ends the process when the X server goes away, saying why only at
// debug level: one line first, in the voice of the message for a display
// that cannot be opened. Xlib gives no way back to the loop from here.
int onDisplayLost(Display *display)
{
	const std::string line = tk::escaped(program_invocation_short_name) +
	                         ": lost the connection to the X display " +
	                         tk::quoted(DisplayString(display)) + "\n";
	streams::put(STDERR_FILENO, line, streams::Wait::last);
	_exit(1);
}

// Xlib's hooks for each error code and event type, called as one is read,
// before the handler or the queue; their header is internal, and not C++.
using WireToError = Bool (*)(Display *, XErrorEvent *, xError *);
using WireToEvent = Bool (*)(Display *, XEvent *, xEvent *);
extern "C" WireToError XESetWireToError(Display *, int, WireToError);
extern "C" WireToEvent XESetWireToEvent(Display *, int, WireToEvent);
using ErrorHandler = int (*)(Display *, XErrorEvent *);

// Each display GDK opened: Xlib's hooks before ours, the extensions' names
// by major code (the server cannot be asked while an error is read),
// Render's BadPicture, and whether another client destroyed a window of
// ours. Never destroyed: an error may come inside exit().
struct Watched {
	Display *display;
	GdkDisplay *gdkDisplay;
	std::array<WireToError, 256> before;
	WireToEvent destroyedBefore;
	std::vector<std::pair<int, std::string>> extensions;
	int badPicture;
	bool windowLost;
};
std::mutex watchedMutex;
std::vector<Watched> &watched = *new std::vector<Watched>;
ErrorHandler gdksHandler = nullptr; // GDK's X error handler

// GDK gives an X error to the innermost trap that covers it, a library's
// as its own, or warns and ends the process: its handler is asked on a
// thread of its own, whose warning (writeGlibMessage) jumps back here.
struct Question {
	Display *display;
	XErrorEvent *event;
	sigjmp_buf unanswered;
	bool trapped;
};
thread_local Question *asking = nullptr;

void *askGdk(void *data)
{
#ifdef __SANITIZE_ADDRESS__
	__lsan_disable(); // GDK's text for a warning it ends the process after
#endif
	auto *question = static_cast<Question *>(data);
	asking = question;
	if (sigsetjmp(question->unanswered, 0) == 0) {
		gdksHandler(question->display, question->event);
		question->trapped = true;
	}
	return nullptr;
}

// Whether a trap took the error; none where no thread can be had to ask.
std::optional<bool> trapTookIt(Display *display, XErrorEvent *event)
{
	Question question{display, event, {}, false};
	sigset_t all, before;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &before);
	pthread_t thread;
	const bool started = pthread_create(&thread, nullptr, askGdk, &question) == 0;
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	if (!started)
		return std::nullopt;
	pthread_join(thread, nullptr);
	return question.trapped;
}

// The name Xlib's database gives a request, as GDK's report of an error
// says it: X_FreeColormap, or RENDER.4 and the like for an extension's.
std::string requestName(Display *display, const Watched &watch, int request, int minor)
{
	std::string key = std::to_string(request);
	for (const auto &[major, name] : watch.extensions)
		if (major == request)
			key = name + "." + std::to_string(minor);
	char name[128] = "";
	XGetErrorDatabaseText(display, "XRequest", key.c_str(), key.c_str(), name, sizeof name);
	return name;
}

Watched watchOf(Display *display)
{
	std::lock_guard lock(watchedMutex);
	for (const Watched &w : watched)
		if (w.display == display)
			return w;
	return {};
}

// Xlib's handler outside GDK's traps, so that a library's own handler that
// passes errors on, as is usual, passes them here and not to GDK's, which
// ends the process. An error no trap took is said, once, and the program
// goes on, where plain GTK would end; with no thread to ask GDK, GDK has it.
// BadWindow, BadDrawable, BadPixmap (freeing one GTK asked for on the
// window, never made) and Render's BadPicture are what GTK's requests
// bring back once another client destroyed a window of ours: after that,
// those stay unsaid.
int onXError(Display *display, XErrorEvent *event)
{
	const std::optional<bool> trapped = trapTookIt(display, event);
	if (!trapped)
		return gdksHandler(display, event);
	const Watched watch = watchOf(display);
	const int code = event->error_code;
	if (*trapped || (watch.windowLost && (code == BadWindow || code == BadDrawable || code == BadPixmap ||
	                                      code == watch.badPicture)))
		return 0;
	char error[128] = "";
	XGetErrorText(display, code, error, sizeof error);
	const std::string request = requestName(display, watch, event->request_code, event->minor_code);
	g_autofree char *line =
	        g_strdup_printf("%s: X error %s from the request %s (serial %lu, error code %d, request code "
	                        "%d, minor code %d); "
	                        "going on\n",
	                        tk::escaped(program_invocation_short_name).c_str(),
	                        tk::escaped(error).c_str(), tk::escaped(request.c_str()).c_str(),
	                        event->serial, code, event->request_code, event->minor_code);
	streams::put(STDERR_FILENO, line, streams::Wait::none);
	return 0;
}

// Every X error, as it is read: a library's own Xlib handler gets its
// errors, and GDK's traps theirs.
Bool seeXError(Display *display, XErrorEvent *event, xError *wire)
{
	if (const WireToError before = watchOf(display).before[event->error_code];
	    before != nullptr && !before(display, event, wire))
		return False;
	// Xlib tells its handler only by setting another. GDK's, there while a
	// trap of GDK's is pushed, would end the process on an error no trap
	// took; ours, or a library's, is left to Xlib to call.
	const ErrorHandler handler = XSetErrorHandler(onXError);
	XSetErrorHandler(handler);
	if (handler != gdksHandler)
		return True;
	onXError(display, event);
	return False;
}

// A window GDK still holds, destroyed: another client destroyed it. Events
// and errors come in the server's order, so this is read before any error
// that the loss brings to GTK's requests.
Bool seeDestroyNotify(Display *display, XEvent *event, xEvent *wire)
{
	const Watched watch = watchOf(display);
	const Bool kept = watch.destroyedBefore(display, event, wire);
	GdkWindow *window = gdk_x11_window_lookup_for_display(watch.gdkDisplay, event->xdestroywindow.window);
	if (window != nullptr && !gdk_window_is_destroyed(window)) {
		std::lock_guard lock(watchedMutex);
		for (Watched &w : watched)
			if (w.display == display)
				w.windowLost = true;
	}
	return kept;
}

// From each display's opening, before a GTK module's requests on it.
void watchDisplay(GdkDisplayManager *, GdkDisplay *display, gpointer)
{
	if (!GDK_IS_X11_DISPLAY(display))
		return;
	Display *xdisplay = GDK_DISPLAY_XDISPLAY(display);
	if (gdksHandler == nullptr) {
		XSetIOErrorHandler(onDisplayLost);
		// GDK's handler is Xlib's while a trap of GDK's is pushed.
		gdk_x11_display_error_trap_push(display);
		gdksHandler = XSetErrorHandler(nullptr);
		XSetErrorHandler(gdksHandler);
		gdk_x11_display_error_trap_pop_ignored(display);
		// Xlib's handler from here on, outside GDK's traps, whose pop puts
		// back what was there before them.
		XSetErrorHandler(onXError);
	}
	Watched watch{xdisplay, display, {}, nullptr, {}, -1, false};
	int count = 0;
	char **names = XListExtensions(xdisplay, &count);
	for (int i = 0, major = 0, event = 0, error = 0; i < count; ++i)
		if (XQueryExtension(xdisplay, names[i], &major, &event, &error)) {
			watch.extensions.emplace_back(major, names[i]);
			if (std::string(names[i]) == "RENDER")
				watch.badPicture = error + 1;
		}
	XFreeExtensionList(names);
	// Not under the lock: Xlib takes the display's own to set a hook, and
	// holds it while a hook runs.
	for (int code = 1; code < 256; ++code)
		watch.before[code] = XESetWireToError(xdisplay, code, seeXError);
	// Nothing is read from the display before the watch is in the list.
	watch.destroyedBefore = XESetWireToEvent(xdisplay, DestroyNotify, seeDestroyNotify);
	std::lock_guard lock(watchedMutex);
	watched.push_back(std::move(watch));
}

} // namespace

namespace tk {

void watchX11Displays()
{
	g_signal_connect(gdk_display_manager_get(), "display-opened", G_CALLBACK(watchDisplay), nullptr);
}

void endGdksAnswer()
{
	if (asking != nullptr)
		siglongjmp(asking->unanswered, 1);
}

} // namespace tk
