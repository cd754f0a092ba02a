// Soak: the program's own code through many fast add/remove cycles,
// reporting resident memory after the first thousand cycles and at the end.
//
//     soak CYCLES
//
// The log goes to /dev/null; the figures go to standard output.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "page.h"
#include "program.h"

namespace {

std::int64_t cycles = 100000;
long rssAfterFirst = -1; // KiB, after 1,000 cycles

long residentKiB()
{
	long pages = 0;
	long resident = 0;
	std::FILE *f = std::fopen("/proc/self/statm", "r");
	if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
		std::abort();
	std::fclose(f);
	return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// How many groups have been created, read off the one on the page; -1 when
// none is showing.
std::int64_t created()
{
	return rowLength() == 2 ? titleNumber(rowChild(1)) + 1 : -1;
}

gboolean watch(gpointer)
{
	const std::int64_t n = created();
	if (rssAfterFirst < 0 && n >= 1000)
		rssAfterFirst = residentKiB();
	if (n >= cycles) {
		std::printf("cycles %lld\nrss_after_1000_kib %ld\nrss_at_end_kib %ld\n",
		            static_cast<long long>(n), rssAfterFirst, residentKiB());
		std::fflush(stdout);
		closeMainWindow();
		return G_SOURCE_REMOVE;
	}
	return G_SOURCE_CONTINUE;
}

void setupSoak()
{
	setupUI();
	g_timeout_add(1, watch, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1)
		cycles = std::atoll(argv[1]);
	const int devnull = open("/dev/null", O_WRONLY);
	dup2(devnull, STDERR_FILENO);
	close(devnull);
	// A period the UI thread keeps up with, so that what is measured is the
	// page's memory and not a backlog of queued ticks.
	return runProgram(CycleTimings{std::chrono::nanoseconds(0), std::chrono::milliseconds(1)}, setupSoak);
}
