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

// Whether the page may be acted on. The cycler logs and queues its ticks
// only while holding pageMutex with pageUp set, so once the window is
// closing no further line is written and no job is queued.
std::mutex pageMutex;
std::condition_variable_any pageChanged;
bool pageUp = false;

// One tick's work on the UI thread: remove the group shown, or add the next.
// A tick queued just before the window closed finds the page gone and does
// nothing.
void tick(void *)
{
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
	std::lock_guard lock(pageMutex);
	pageUp = false;
	newgroup = nullptr; // destroyed with the window
}

void runCycler(const CycleTimings &timings, std::stop_token stop)
{
	std::unique_lock lock(pageMutex);
	if (!sleepFor(lock, stop, timings.initialWait))
		return;
	for (;;) {
		if (!sleepFor(lock, stop, timings.period))
			return;
		// A tick that comes before the page is up is held back until it is,
		// rather than skipped, so the first group is still "Test 0" and the
		// ticks keep alternating from there.
		if (!pageChanged.wait(lock, stop, [] { return pageUp; }))
			return;
		logLine({"sleep"});
		uiQueueMain(tick, nullptr);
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
