// The story of the process: the UI on a thread of its own, the group cycler
// on the initial one, and the end of both when the window closes.
#include "main.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <cerrno>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "log.h"
#include "mainwindow.h"
#include "splashpage.h"

uiGroup *newgroup = nullptr;
std::int64_t serial = 0;

namespace {

// pageMutex guards whether the page may be acted on. The cycler logs and
// queues a tick only while holding it with pageUp set, so once the window is
// closing no further line is written and no job is queued.
std::mutex pageMutex;
std::condition_variable_any pageChanged;
bool pageUp = false;

// The titles of the groups whose add jobs are queued, oldest first. Each add
// job takes its own; a title whose job never runs (the loop ended first)
// stays here rather than being lost.
std::mutex titlesMutex;
std::deque<std::string> titles;

// The add step's toolkit calls, on the UI thread.
void addGroup(void *)
{
	std::string title;
	{
		std::lock_guard lock(titlesMutex);
		title = std::move(titles.front());
		titles.pop_front();
	}
	// A job queued just before the window closed finds the page gone.
	if (hbox == nullptr)
		return;
	newgroup = uiNewGroup(title.c_str());
	uiGroupSetMargined(newgroup, 1);
	uiBoxAppend(hbox, uiControl(newgroup), 0);
}

// The remove step's toolkit calls, on the UI thread: out of the row first,
// since the toolkit will not destroy a control that has a parent.
void removeGroup(void *)
{
	if (hbox == nullptr || newgroup == nullptr)
		return;
	uiBoxDelete(hbox, 1);
	uiControlDestroy(uiControl(newgroup));
	newgroup = nullptr;
}

// The largest wake-up delay a sleep takes back, as a fraction of it.
constexpr int correctableLateness = 10;

// Sleeps for the whole duration unless stop is requested first; false if
// it was. A timer wake-up comes late by however long the machine takes to
// run the thread again (a tenth of a millisecond on a virtual machine, more
// when it is busy); the next sleep is shortened by that much, so the delays
// never add up into a drift, while the ticks' own work still adds to the
// interval as a plain sleep's does.
bool sleepFor(std::unique_lock<std::mutex> &lock, std::stop_token stop, std::chrono::nanoseconds duration,
              std::chrono::nanoseconds &late)
{
	using std::chrono::steady_clock;
	// A wake-up much later than that (the process was stopped, the machine
	// suspended) is not taken back: the next tick then comes a whole period
	// after the late one, so a group still stays on screen for a period.
	const auto taken = late <= duration / correctableLateness ? late : std::chrono::nanoseconds(0);
	const auto due = steady_clock::now() + duration - taken;
	pageChanged.wait_until(lock, stop, due, [] { return false; });
	if (stop.stop_requested())
		return false;
	late = std::max(std::chrono::nanoseconds(steady_clock::now() - due), std::chrono::nanoseconds(0));
	return true;
}

} // namespace

void markPageReady()
{
	{
		std::lock_guard lock(pageMutex);
		pageUp = true;
	}
	pageChanged.notify_all();
}

void markPageGone()
{
	{
		std::lock_guard lock(pageMutex);
		pageUp = false;
	}
	newgroup = nullptr; // destroyed with the window
}

// The cycler decides each step and logs it at tick time, on its own thread;
// only the toolkit calls go to the UI thread, which runs them in the order
// queued, so the page always follows the cycler's own state.
void runCycler(const CycleTimings &timings, std::stop_token stop)
{
	// Linux lets a sleep run up to 50 us long by default, so that wake-ups
	// can be batched; over a run of ticks that would add up to a drift.
	prctl(PR_SET_TIMERSLACK, 1UL);
	bool groupShown = false;
	std::chrono::nanoseconds late{0}; // how late the last wake-up came
	std::unique_lock lock(pageMutex);
	if (!sleepFor(lock, stop, timings.initialWait, late))
		return;
	for (;;) {
		if (!sleepFor(lock, stop, timings.period, late))
			return;
		// A tick that comes before the page is up is held back until it is,
		// rather than skipped: no tick is lost, none acts on a missing page.
		if (!pageChanged.wait(lock, stop, [] { return pageUp; }))
			return;
		logLine({"sleep"});
		if (groupShown) {
			uiQueueMain(removeGroup, nullptr);
		} else {
			std::string title = "Test " + std::to_string(serial);
			logLine({"name=", title});
			{
				std::lock_guard titlesLock(titlesMutex);
				titles.push_back(std::move(title));
			}
			uiQueueMain(addGroup, nullptr);
			serial = serial + 1;
		}
		groupShown = !groupShown;
	}
}

std::optional<std::string> runUI(void (*setup)())
{
	uiInitOptions options{};
	if (const char *error = uiInit(&options)) {
		std::string message = error;
		uiFreeInitError(error);
		return message;
	}
	// The loop runs setup before runUI returns, so its address stays good.
	uiQueueMain([](void *data) { (*static_cast<void (**)()>(data))(); }, &setup);
	uiMain();
	return std::nullopt;
}

int runProgram(const CycleTimings &timings, void (*setup)())
{
	int status = 0;
	std::stop_source cyclerStop;
	std::jthread ui([&] {
		if (const auto error = runUI(setup)) {
			writeLine("velquorin: " + *error + "\n");
			status = 1;
		}
		cyclerStop.request_stop();
	});
	runCycler(timings, cyclerStop.get_token());
	ui.join();
	return status;
}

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

int main()
{
	// Before any thread starts or anything else opens a descriptor.
	if (!openStandardDescriptors()) {
		writeLine("velquorin: cannot open /dev/null for a closed standard descriptor\n");
		return 1;
	}
	return runProgram(programTimings, setupUI);
}
