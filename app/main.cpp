// The story of the process: the UI on a thread of its own, the group cycler
// on the initial one, and the end of both when the window closes.
#include "main.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "log.h"
#include "mainwindow.h"
#include "splashpage.h"

uiGroup *newgroup = nullptr;
std::int64_t serial = 0;

namespace {

// pageMutex guards what the two threads share: whether the page may be acted
// on, and how many tick steps the UI thread has run. The cycler logs and
// queues a tick only while holding it with pageUp set, so once the window is
// closing no further line is written and no job is queued.
std::mutex pageMutex;
std::condition_variable_any pageChanged;
bool pageUp = false;
std::uint64_t stepsRun = 0;

// One tick's step, on the UI thread: remove the group shown, or add the next.
void runStep()
{
	// A step queued just before the window closed finds the page gone.
	if (hbox == nullptr)
		return;
	if (newgroup != nullptr) {
		uiBoxDelete(hbox, 1);
		uiControlDestroy(uiControl(newgroup));
		newgroup = nullptr;
		return;
	}
	const std::string title = "Test " + std::to_string(serial);
	logLine({"name=", title});
	newgroup = uiNewGroup(title.c_str());
	uiGroupSetMargined(newgroup, 1);
	uiBoxAppend(hbox, uiControl(newgroup), 0);
	serial = serial + 1;
}

void tick(void *)
{
	runStep();
	{
		std::lock_guard lock(pageMutex);
		++stepsRun;
	}
	pageChanged.notify_all();
}

// Sleeps for the whole duration unless stop is requested first.
bool sleepFor(std::unique_lock<std::mutex> &lock, std::stop_token stop, std::chrono::nanoseconds duration)
{
	pageChanged.wait_for(lock, stop, duration, [] { return false; });
	return !stop.stop_requested();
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
	pageChanged.notify_all();
	newgroup = nullptr; // destroyed with the window
}

void runCycler(const CycleTimings &timings, std::stop_token stop)
{
	std::uint64_t stepsQueued = 0;
	std::unique_lock lock(pageMutex);
	if (!sleepFor(lock, stop, timings.initialWait))
		return;
	for (;;) {
		if (!sleepFor(lock, stop, timings.period))
			return;
		// A tick that comes before the page is up is held back until it is,
		// rather than skipped, so the first group is still "Test 0".
		if (!pageChanged.wait(lock, stop, [] { return pageUp; }))
			return;
		logLine({"sleep"});
		uiQueueMain(tick, nullptr);
		++stepsQueued;
		// The step's time on the UI thread is part of the tick. Waiting for
		// it keeps the log in order ("name=" before the next "sleep") and
		// lets no ticks pile up behind a busy UI thread.
		pageChanged.wait(lock, stop, [&] { return stepsRun == stepsQueued || !pageUp; });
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

int main()
{
	return runProgram(programTimings, setupUI);
}
