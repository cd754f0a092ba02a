// The entry point: the standard descriptors made safe, then the program.
#include <cerrno>

#include <fcntl.h>
#include <glib.h>
#include <malloc.h>
#include <unistd.h>

#include "log.h"
#include "mainwindow.h"
#include "program.h"

namespace {

// A launcher may start the program with standard input, output or error
// closed. The next descriptor opened (the display connection, say) would
// then take that number, and log lines would be written into it. Each one
// that is closed is opened on /dev/null instead; false if that fails.
bool openStandardDescriptors()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		// The lowest free number, which is fd: every lower one is open.
		if (open("/dev/null", O_RDWR) != fd)
			return false;
	}
	return true;
}

} // namespace

int main()
{
	// Before any thread starts or anything else opens a descriptor.
	if (!openStandardDescriptors()) {
		writeLine("velquorin: cannot open /dev/null for a closed standard descriptor\n");
		return 1;
	}
	// All of GTK's allocation happens on the UI thread, which is not this
	// one, so glibc would give it a heap of its own to grow from nothing;
	// with one heap it allocates as a plain GTK program does, a little
	// quicker to start. The cycler allocates next to nothing.
	mallopt(M_ARENA_MAX, 1);
	// Who the program is, for the desktop: GTK takes the program's name as
	// the window's application ID on Wayland and its WM_CLASS on X11, by
	// which the desktop finds the desktop entry and its icon. Set before
	// the toolkit starts, whichever toolkit it is; the command and the
	// program's messages keep the name velquorin.
	g_set_prgname(VELQUORIN_APP_ID);
	return runProgram(programTimings, setupUI);
}
