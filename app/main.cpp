// The entry point: the standard descriptors made safe, then the program.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <fcntl.h>
#include <glib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "log.h"
#include "mainwindow.h"
#include "program.h"
#include "streams.h"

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

// GLib, GTK, the display connection and the accessibility bridge open
// descriptors as they start, and with too few of them GLib or GTK abort
// with a core dump. The figure leaves a margin over what the program uses
// on X11 with the accessibility bridge (bench/README.md) for what a desktop
// adds: input methods, themes, Wayland.
constexpr rlim_t descriptorsNeeded = 32;

// Raises the soft limit on descriptors to what the program needs, where
// the hard limit allows; else why it cannot, naming the limit that stops
// it: the hard one only root can raise, the soft one anyone can.
std::optional<std::string> tooFewDescriptors()
{
	rlimit limit{};
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
	    limit.rlim_cur >= descriptorsNeeded)
		return std::nullopt;
	const std::string needs = ", and the program needs " + std::to_string(descriptorsNeeded);
	if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < descriptorsNeeded)
		return "the hard limit is " + std::to_string(limit.rlim_max) +
		       " (ulimit -Hn), which only root can raise" + needs;
	const rlim_t low = limit.rlim_cur;
	limit.rlim_cur = descriptorsNeeded;
	if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
		return std::nullopt;
	return "the limit is " + std::to_string(low) + " (ulimit -n)" + needs;
}

} // namespace

int main()
{
	// What a library prints through stdio reaches a pipe or a file in whole
	// lines, as it reaches a terminal, rather than in blocks of the
	// buffer's size that end inside a line, where a log line could land
	// between two blocks. Set before anything is printed, with a buffer of
	// its own, as glibc would otherwise size one by the file.
	static char outputBuffer[BUFSIZ];
	std::setvbuf(stdout, outputBuffer, _IOLBF, sizeof outputBuffer);
	// Before any thread starts or anything else opens a descriptor.
	if (!openStandardDescriptors())
		return failWith("velquorin: cannot open /dev/null for a closed standard descriptor\n");
	if (const auto why = tooFewDescriptors())
		return failWith("velquorin: too few file descriptors: " + *why + "\n");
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
	// exit() waits for stdio's readers and runs handlers that may wait for
	// anything; the close must end the process all the same.
	streams::exitWithin(runProgram(programTimings, setupUI));
}
