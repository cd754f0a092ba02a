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

// A standard descriptor closed by the launcher would be taken by the next
// one opened (the display's), and log lines written into it: each closed
// one is opened on /dev/null; false if that fails.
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

// With too few descriptors, GLib or GTK abort with a core dump as they
// start. A margin over what the program uses (bench/README.md) for what a
// desktop adds: input methods, themes, Wayland.
constexpr rlim_t descriptorsNeeded = 32;

// Raises the soft limit to what the program needs where the hard one
// allows; else why not, naming the limit that stops it.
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
	// A library's stdio text reaches a pipe or a file in whole lines, as a
	// terminal, not in blocks that a log line could land between.
	static char outputBuffer[BUFSIZ];
	std::setvbuf(stdout, outputBuffer, _IOLBF, sizeof outputBuffer);
	// Before any thread starts or anything else opens a descriptor.
	if (!openStandardDescriptors())
		return failWith("velquorin: cannot open /dev/null for a closed standard descriptor\n");
	if (const auto why = tooFewDescriptors())
		return failWith("velquorin: too few file descriptors: " + *why + "\n");
	streams::startExitWatch();
	// GTK allocates on the UI thread, not this one: with one heap, glibc
	// gives it no heap of its own to grow from nothing, as in plain GTK.
	mallopt(M_ARENA_MAX, 1);
	// GTK takes it as the application ID (Wayland) and WM_CLASS (X11), by
	// which the desktop finds the desktop entry and its icon; the command
	// and the messages keep the name velquorin.
	g_set_prgname(VELQUORIN_APP_ID);
	// exit() may wait for readers and handlers; the close ends all the same.
	streams::exitWithin(runProgram(programTimings, setupUI));
}
