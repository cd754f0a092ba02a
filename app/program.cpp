// The process's two threads: the UI on a thread of its own, the group cycler
// on the initial one, and the end of both when the window closes.
#include "program.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <sys/prctl.h>

#include "log.h"
#include "splashpage.h"
#include "streams.h"

uiGroup *newgroup = nullptr;
std::int64_t serial = 0;

namespace {

// The cycler's view of the page, under pageMutex, which neither thread holds
// across a log write or a hand-over: the UI thread never waits on the
// cycler, however long standard error's reader stalls. pageChanged is never
// destroyed: glibc's destructor waits for its waiters, which in a child that
// a library forks and ends with exit() are the parent's threads.
std::mutex pageMutex;
std::condition_variable_any &pageChanged = *new std::condition_variable_any;
bool pageUp = false;
bool jobPending = false;    // a tick's job is queued and has not run yet
bool waitingForJob = false; // the cycler waits for that job to run
bool writing = false;       // a tick is writing its lines and queueing its job
// The number of the group the outstanding job adds: a job's data is a
// pointer, on a 32-bit machine narrower than the number, and at most one
// job is outstanding, so one slot holds it.
std::int64_t jobNumber = 0;

// The largest wake-up delay a sleep takes back, as a fraction of it.
constexpr int correctableLateness = 10;

std::string groupTitle(std::int64_t number)
{
	return "Test " + std::to_string(number);
}

// Tells the cycler the last tick's job has run, waking it only if it waits
// for that; the number of the group an add job adds.
std::int64_t markJobRun()
{
	std::unique_lock lock(pageMutex);
	jobPending = false;
	const std::int64_t number = jobNumber;
	const bool wake = waitingForJob;
	lock.unlock();
	if (wake)
		pageChanged.notify_all();
	return number;
}

// The add step's toolkit calls, on the UI thread.
void addGroup(void *)
{
	const std::int64_t number = markJobRun();
	// A job queued just before the window closed finds the page gone.
	if (hbox == nullptr)
		return;
	newgroup = uiNewGroup(groupTitle(number).c_str());
	uiGroupSetMargined(newgroup, 1);
	uiBoxAppend(hbox, uiControl(newgroup), 0);
}

// The remove step's toolkit calls, on the UI thread: out of the row first,
// since the toolkit will not destroy a control that has a parent.
void removeGroup(void *)
{
	markJobRun();
	if (hbox == nullptr || newgroup == nullptr)
		return;
	uiBoxDelete(hbox, 1);
	uiControlDestroy(uiControl(newgroup));
	newgroup = nullptr;
}

// Sleeps for duration unless stop is requested first; false if it was. A
// wake-up's small lateness is taken off the next sleep, so that the delays
// never add up into a drift; the ticks' own work still adds to the period.
bool sleepFor(std::unique_lock<std::mutex> &lock, std::stop_token stop, std::chrono::nanoseconds duration,
              std::chrono::nanoseconds &late)
{
	using std::chrono::steady_clock;
	// A much later one (the process stopped, the machine suspended) is not:
	// a group still stays on screen for a period.
	const auto taken = late <= duration / correctableLateness ? late : std::chrono::nanoseconds(0);
	const auto due = steady_clock::now() + duration - taken;
	pageChanged.wait_until(lock, stop, due, [] { return false; });
	if (stop.stop_requested())
		return false;
	late = std::max(std::chrono::nanoseconds(steady_clock::now() - due), std::chrono::nanoseconds(0));
	return true;
}

// The cycler decides each step and logs it at tick time on its own thread;
// the UI thread runs the toolkit calls in the order queued.
void runCycler(const CycleTimings &timings, const std::stop_token &stop)
{
	// Linux lets a sleep run 50 us long by default; over ticks, a drift.
	prctl(PR_SET_TIMERSLACK, 1UL);
	bool groupShown = false;
	std::chrono::nanoseconds late{0}; // how late the last wake-up came
	std::unique_lock lock(pageMutex);
	if (!sleepFor(lock, stop, timings.initialWait, late))
		return;
	for (;;) {
		if (!sleepFor(lock, stop, timings.period, late))
			return;
		// A tick before the page is up waits for it. A tick that finds its
		// last job not run (the UI thread stalled: a server grab, a
		// debugger) waits for it, then a whole period more, rather than
		// queue a burst of groups nobody would see.
		const bool stalled = jobPending;
		waitingForJob = stalled;
		if (!pageChanged.wait(lock, stop, [] { return pageUp && !jobPending; }))
			return;
		waitingForJob = false;
		if (stalled) {
			late = std::chrono::nanoseconds(0);
			continue;
		}
		jobPending = true;
		jobNumber = serial;
		writing = true;
		// Outside the lock: a write blocks while standard error's reader
		// stalls, and the window must stay live and closable meanwhile.
		lock.unlock();
		logLine({"sleep"});
		if (groupShown) {
			uiQueueMain(removeGroup, nullptr);
		} else {
			logLine({"name=", groupTitle(serial)});
			uiQueueMain(addGroup, nullptr);
			serial = serial + 1;
		}
		groupShown = !groupShown;
		lock.lock();
		writing = false;
		pageChanged.notify_all();
	}
}

// The UI thread until the loop ends; the toolkit's message if it cannot start.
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

void setPageUp(bool up)
{
	{
		std::lock_guard lock(pageMutex);
		pageUp = up;
	}
	pageChanged.notify_all();
}

} // namespace

void markPageReady()
{
	setPageUp(true);
}

void forgetWindow()
{
	setPageUp(false);
	hbox = nullptr;
	vbox = nullptr;
	newgroup = nullptr;
}

int runProgram(const CycleTimings &timings, void (*setup)())
{
	std::optional<std::string> error;
	std::stop_source cyclerStop;
	std::jthread ui;
	try {
		ui = std::jthread([&] {
			error = runUI(setup);
			// The window is gone; a cycler stuck in a log write would keep
			// the process alive while the reader stalls, so it exits here.
			std::unique_lock lock(pageMutex);
			const bool written =
			        pageChanged.wait_for(lock, streams::lastWriteWait, [] { return !writing; });
			lock.unlock();
			if (!written)
				streams::exitWithin(error ? 1 : 0);
			cyclerStop.request_stop();
		});
	} catch (const std::system_error &failure) {
		// A limit on processes that leaves none for the UI thread.
		return failWith(std::string("velquorin: cannot start the UI thread: ") +
		                failure.code().message() + "\n");
	}
	runCycler(timings, cyclerStop.get_token());
	ui.join();
	if (error)
		return failWith("velquorin: " + *error + "\n");
	return 0;
}
