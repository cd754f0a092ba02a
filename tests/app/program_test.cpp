// The whole program in-process, with fast cycle timings: the log over
// thousands of cycles, the page at every tick, set-up that is slow, closing
// in each phase, and starting without a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "error_log.h"
#include "log.h"
#include "page.h"
#include "program.h"
#include "streams.h"

using namespace std::chrono_literals;

namespace {

// Closes the window and marks the moment in the log.
void closeAndMark()
{
	closeMainWindow();
	streams::put(STDERR_FILENO, "-- closed\n", streams::Wait::whole);
}

// What a test watches on the UI thread; one test at a time per process.
struct Watch {
	std::int64_t closeAt = -1;         // close once "Test closeAt" or a later one has been seen
	int wantShown = -1;                // and only with (1) or without (0) a group shown; -1 either
	bool blockUntilTickQueued = false; // before closing, until a tick has been logged
	std::chrono::nanoseconds holdAfterClose{0}; // the loop held this long after the close
	ErrorLog *log = nullptr;
	std::size_t linesBeforeBlock = 0;
	std::size_t linesAfterBlock = 0;
	std::int64_t stallAt = -1; // stall the cycler's wake-up once "Test stallAt" has been seen
	std::chrono::nanoseconds stallSentAfter{0}; // that long after it was seen
	pthread_t cycler{};
	std::atomic<std::chrono::steady_clock::rep> stallSeenAt{0}; // for the stall's handler
	bool stalled = false;
	std::int64_t stallUiAt = -1; // hold the UI thread once "Test stallUiAt" has been seen
	std::chrono::milliseconds stallUiFor{0};
	std::chrono::steady_clock::time_point uiStallStarted{};
	std::chrono::steady_clock::time_point uiStallEnded{};
	std::int64_t lastSeen = -1;
	std::vector<std::string> faults;
	bool closed = false;
	// A close condition that never holds is a fault this long after the
	// set-up, well within CTest's limit.
	std::chrono::seconds giveUpAfter{30};
	std::chrono::steady_clock::time_point giveUpAt{};
	// A row that stops changing for this long, where ticks come every few
	// milliseconds, is a fault too: a stalled cycler fails the test in
	// seconds, not at the end of its time.
	std::chrono::seconds stillFor{5};
	std::chrono::steady_clock::time_point changedAt{};
	int lastLength = -1;
};

Watch watch;

void fault(const std::string &what)
{
	if (watch.faults.size() < 20)
		watch.faults.push_back(what);
}

// Whether the page shows every tick in what the log had, so that no tick's
// job is still queued and the cycler is free to queue the next.
bool pageShowsEveryLoggedTick(const ErrorLog::Counts &logged)
{
	const bool shown = rowLength() == 2;
	if (logged.names != (logged.sleeps + 1) / 2 || shown != (logged.sleeps % 2 == 1))
		return false;
	return !shown || titleNumber(rowChild(1)) == static_cast<std::int64_t>(logged.names) - 1;
}

// Checks the page between ticks and closes the window when asked to.
gboolean observe(gpointer)
{
	if (watch.closed)
		return G_SOURCE_REMOVE;
	if (std::chrono::steady_clock::now() > watch.giveUpAt)
		fault("the close condition did not hold within " + std::to_string(watch.giveUpAfter.count()) +
		      " s (Test " + std::to_string(watch.lastSeen) + " seen)");
	const int length = rowLength();
	const auto now = std::chrono::steady_clock::now();
	if (length != watch.lastLength || watch.changedAt == std::chrono::steady_clock::time_point{}) {
		watch.lastLength = length;
		watch.changedAt = now;
	} else if (now - watch.changedAt > watch.stillFor) {
		fault("the row did not change for " + std::to_string(watch.stillFor.count()) + " s (Test " +
		      std::to_string(watch.lastSeen) + " seen)");
	}
	if (length < 1 || length > 2)
		fault("the row holds " + std::to_string(length) + " children");
	if (std::string(gtk_frame_get_label(GTK_FRAME(rowChild(0)))) != "Numbers")
		fault("child 0 is not Numbers");
	if ((length == 2) != (newgroup != nullptr))
		fault("newgroup does not match the row");
	if (length == 2) {
		const std::int64_t n = titleNumber(rowChild(1));
		if (n < watch.lastSeen || n < 0)
			fault("child 1 is Test " + std::to_string(n) + " after Test " +
			      std::to_string(watch.lastSeen));
		watch.lastSeen = n;
		gboolean expand = FALSE;
		gtk_container_child_get(GTK_CONTAINER(widget(hbox)), rowChild(1), "expand", &expand, nullptr);
		if (expand || gtk_widget_compute_expand(rowChild(1), GTK_ORIENTATION_HORIZONTAL))
			fault("the cycling group stretches");
	}
	if (watch.stallAt >= 0 && watch.lastSeen >= watch.stallAt && !watch.stalled) {
		if (watch.stallSeenAt == 0)
			watch.stallSeenAt = now.time_since_epoch().count();
		if (now.time_since_epoch().count() - watch.stallSeenAt >=
		    std::chrono::steady_clock::duration(watch.stallSentAfter).count()) {
			watch.stalled = true;
			pthread_kill(watch.cycler, SIGUSR1);
		}
	}
	if (watch.stallUiAt >= 0 && watch.lastSeen >= watch.stallUiAt &&
	    watch.uiStallStarted == std::chrono::steady_clock::time_point{}) {
		// The lines of the tick shown may still be on their way through the
		// pipe: the stall starts once they have come, so that a tick counts
		// as logged during it only if it was.
		for (int i = 0; watch.log != nullptr && i < 1000 &&
		                watch.log->counts().names < static_cast<std::size_t>(watch.lastSeen) + 1;
		     ++i)
			std::this_thread::sleep_for(1ms);
		watch.uiStallStarted = std::chrono::steady_clock::now();
		std::this_thread::sleep_for(watch.stallUiFor);
		watch.uiStallEnded = std::chrono::steady_clock::now();
	}
	// A close meant to come with a tick's job queued starts its block when
	// the cycler may queue one: not while its last job waits to run. The
	// block counts from the same reading of the log, so that a tick logged
	// after it counts as logged during the block.
	const ErrorLog::Counts logged = watch.log != nullptr ? watch.log->counts() : ErrorLog::Counts{};
	const bool phaseOk = (watch.wantShown < 0 || (newgroup != nullptr) == (watch.wantShown == 1)) &&
	                     (watch.log == nullptr || pageShowsEveryLoggedTick(logged));
	// A fault ends the run at once; it may keep closeAt from ever coming.
	const bool due = (watch.lastSeen >= watch.closeAt && phaseOk) || !watch.faults.empty();
	if (watch.closeAt >= 0 && due) {
		// Let the cycler queue a tick that the blocked loop cannot run yet:
		// the loop waits until the tick has been logged, however busy the
		// machine is.
		watch.linesBeforeBlock = logged.lines;
		const auto deadline = std::chrono::steady_clock::now() + 10s;
		while (watch.blockUntilTickQueued && watch.log->counts().lines == watch.linesBeforeBlock &&
		       std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(1ms);
		if (watch.log != nullptr)
			watch.linesAfterBlock = watch.log->counts().lines;
		watch.closed = true;
		closeAndMark();
		std::this_thread::sleep_for(watch.holdAfterClose);
		return G_SOURCE_REMOVE;
	}
	return G_SOURCE_CONTINUE;
}

void setupWatched()
{
	setupUI();
	watch.giveUpAt = std::chrono::steady_clock::now() + watch.giveUpAfter;
	g_timeout_add(1, observe, nullptr);
}

std::vector<std::string> messagesBefore(const std::vector<std::string> &lines, const std::string &marker)
{
	std::vector<std::string> before;
	for (const std::string &line : lines) {
		if (line == marker)
			break;
		before.push_back(line);
	}
	return before;
}

// "sleep", "name= Test 0", "sleep", "sleep", "name= Test 1", ... for n ticks.
std::vector<std::string> expectedMessages(std::size_t ticks)
{
	std::vector<std::string> messages;
	for (std::size_t tick = 0; tick < ticks; ++tick) {
		messages.push_back("sleep");
		if (tick % 2 == 0)
			messages.push_back("name= Test " + std::to_string(tick / 2));
	}
	return messages;
}

constexpr CycleTimings fast{0ms, 1ms};

} // namespace

TEST(Program, ThousandsOfCyclesLogInOrderAndKeepThePageWhole)
{
	watch.closeAt = 2000;
	watch.giveUpAfter = 120s; // thousands of ticks, slower under a sanitizer
	ErrorLog log;
	const auto started = std::chrono::steady_clock::now();
	const int status = runProgram(fast, setupWatched);
	const auto lines = log.finish();
	EXPECT_EQ(status, 0);
	EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
	EXPECT_EQ(watch.faults, std::vector<std::string>{});

	const auto before = messagesBefore(lines, "-- closed");
	ASSERT_EQ(before.size() + 1, lines.size()) << "nothing may follow the close";
	std::size_t ticks = 0;
	std::size_t names = 0;
	for (const auto &m : before) {
		ticks += m == "sleep";
		names += m.rfind("name=", 0) == 0;
	}
	ASSERT_GT(names, 2000u);
	const auto expected = expectedMessages(ticks);
	ASSERT_EQ(before.size(), expected.size());
	for (std::size_t i = 0; i < before.size(); ++i)
		ASSERT_EQ(before[i], expected[i]) << "message " << i;
	EXPECT_EQ(static_cast<std::size_t>(serial), names)
	        << "serial counts the groups created, nothing else";
}

// A tick due before the page is built waits for it rather than acting on a
// page that does not exist yet.
TEST(Program, TicksBeforeSetUpHasFinishedAreHeldBack)
{
	watch.closeAt = 2;
	ErrorLog log;
	const int status = runProgram(fast, [] {
		// With a 1 ms period the cycler would have ticked hundreds of times.
		std::this_thread::sleep_for(300ms);
		streams::put(STDERR_FILENO, "-- setting up\n", streams::Wait::whole);
		setupWatched();
	});
	const auto lines = log.finish();
	EXPECT_EQ(status, 0);
	EXPECT_EQ(watch.faults, std::vector<std::string>{});
	ASSERT_GE(lines.size(), 4u);
	EXPECT_EQ(lines[0], "-- setting up") << "no tick before the page was built";
	EXPECT_EQ(lines[1], "sleep");
	EXPECT_EQ(lines[2], "name= Test 0");
}

// Numbers past what 32 bits hold reach the window whole, on a machine whose
// pointers are 32 bits wide as on any other.
TEST(Program, GroupNumbersBeyond32BitsReachTheWindowWhole)
{
	constexpr std::int64_t first = (std::int64_t{1} << 32) - 2;
	serial = first;
	watch.closeAt = first + 3;
	ErrorLog log;
	const int status = runProgram(fast, setupWatched);
	const auto lines = log.finish();
	EXPECT_EQ(status, 0);
	EXPECT_EQ(watch.faults, std::vector<std::string>{});
	EXPECT_GE(watch.lastSeen, first + 3) << "the last group shown";
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines[1], "name= Test 4294967294");
}

// Runs the program with the cycler's wake-up stalled by the handler once
// "Test 1" has been seen (and watch.stallSentAfter more), until the close
// the caller set; the arrival of each tick's first line.
std::vector<std::chrono::steady_clock::time_point> ticksAroundAStall(const CycleTimings &timings,
                                                                     void (*handler)(int))
{
	struct sigaction stall {};
	stall.sa_handler = handler;
	stall.sa_flags = SA_RESTART;
	sigaction(SIGUSR1, &stall, nullptr);
	watch.cycler = pthread_self(); // runProgram runs the cycler on this thread
	watch.stallAt = 1;
	ErrorLog log;
	EXPECT_EQ(runProgram(timings, setupWatched), 0);
	const auto lines = log.finish();
	EXPECT_TRUE(watch.stalled);
	EXPECT_EQ(watch.faults, std::vector<std::string>{});
	std::vector<std::chrono::steady_clock::time_point> ticks;
	for (std::size_t i = 0; i < lines.size(); ++i)
		if (lines[i] == "sleep")
			ticks.push_back(log.arrivals()[i]);
	return ticks;
}

// A wake-up that comes late by more than the little a sleep takes back (the
// process was stopped, the machine suspended or busy), by some periods or
// by part of one (a stall of 80 ms early in a 50 ms sleep), is not made up
// for by a tick sooner: the group that tick adds or removes still stays as
// it is for about a period.
class ProgramWakingLate : public ::testing::TestWithParam<int> {};

std::chrono::milliseconds lateBy{0}; // how long the stalled wake-up takes

TEST_P(ProgramWakingLate, TheNextTickComesAWholePeriodLater)
{
	constexpr CycleTimings slow{0ms, 50ms};
	lateBy = std::chrono::milliseconds(GetParam());
	watch.closeAt = 4;
	const auto ticks = ticksAroundAStall(slow, [](int) {
		const timespec late{0, static_cast<long>(std::chrono::nanoseconds(lateBy).count())};
		nanosleep(&late, nullptr);
	});
	ASSERT_GE(ticks.size(), 7u);
	for (std::size_t i = 1; i < ticks.size(); ++i)
		EXPECT_GE(ticks[i] - ticks[i - 1], slow.period / 2)
		        << "between ticks " << i - 1 << " and " << i;
}

// A wake-up a little late (here about 50 ms of a 1 s sleep, under the tenth
// that a sleep takes back) is taken off the next sleep: the tick after it
// comes that much sooner, so that the delays never add up into a drift. The
// figures are large beside what a busy machine adds to a tick.
TEST(Program, ASmallLatenessIsTakenOffTheNextSleep)
{
	static constexpr CycleTimings spaced{0ms, 1s};
	static constexpr auto lateBy = 50ms;
	// Sent half a period after "Test 1" was seen, while the cycler sleeps,
	// the stall holds it until 50 ms past the moment seen and a period: so
	// its wake-up, due a period after that tick, comes about 50 ms late.
	watch.stallSentAfter = spaced.period / 2;
	watch.closeAt = 2;
	// Ticks 2 ("Test 1"), 3 (the late one) and 4.
	const auto ticks = ticksAroundAStall(spaced, [](int) {
		const auto until = std::chrono::steady_clock::duration(watch.stallSeenAt.load()) +
		                   spaced.period + lateBy;
		const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(until);
		const timespec at{static_cast<time_t>(seconds.count()),
		                  static_cast<long>(std::chrono::nanoseconds(until - seconds).count())};
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
		}
	});
	ASSERT_GE(ticks.size(), 5u);
	const auto late = ticks[3] - ticks[2] - spaced.period;
	ASSERT_GT(late, lateBy / 2) << "the wake-up came late by a little, as set up";
	ASSERT_LT(late, spaced.period / 10) << "the wake-up came late by a little, as set up";
	EXPECT_LT(ticks[4] - ticks[3], spaced.period - late / 2)
	        << "the lateness was not taken off the next sleep";
}

INSTANTIATE_TEST_SUITE_P(Lateness, ProgramWakingLate, ::testing::Values(150, 80), [](const auto &info) {
	return info.param == 150 ? std::string("ThreePeriods") : std::string("MostOfAPeriod");
});

// The UI thread held for many periods (a client grabbed the X server, a
// debugger stopped it): the cycler queues one tick at most meanwhile, and
// the tick after that comes a whole period after the UI thread has run it,
// rather than a burst of jobs for groups nobody saw.
TEST(Program, AStalledUiThreadGetsOneTickAtMostThenAWholePeriod)
{
	constexpr CycleTimings slow{0ms, 20ms};
	watch.stallUiAt = 1;
	watch.stallUiFor = 300ms;
	watch.closeAt = 4;
	ErrorLog log;
	watch.log = &log;
	const int status = runProgram(slow, setupWatched);
	const auto lines = log.finish();
	EXPECT_EQ(status, 0);
	EXPECT_EQ(watch.faults, std::vector<std::string>{});

	std::vector<std::chrono::steady_clock::time_point> during;
	std::vector<std::chrono::steady_clock::time_point> after;
	for (std::size_t i = 0; i < lines.size(); ++i) {
		const auto when = log.arrivals()[i];
		if (lines[i] != "sleep" || when < watch.uiStallStarted)
			continue;
		(when <= watch.uiStallEnded ? during : after).push_back(when);
	}
	EXPECT_LE(during.size(), 1u) << "ticks logged while the UI thread was held";
	ASSERT_FALSE(after.empty());
	EXPECT_GE(after.front() - watch.uiStallEnded, slow.period * 9 / 10)
	        << "the first tick after the stall comes a period after it";
}

// Closing in each phase of the cycle, with cycler jobs already queued that
// the loop runs after the window has gone: they must leave it alone, and the
// program ends at once with status 0 and nothing more on standard error.
class ProgramClosing : public ::testing::TestWithParam<int> {};

TEST_P(ProgramClosing, EndsCleanlyWithJobsInFlight)
{
	watch.closeAt = 4;
	watch.wantShown = GetParam();
	watch.blockUntilTickQueued = true;
	ErrorLog log;
	watch.log = &log;
	const int status = runProgram(fast, setupWatched);
	const auto lines = log.finish();
	EXPECT_EQ(status, 0);
	EXPECT_EQ(watch.faults, std::vector<std::string>{});

	const auto before = messagesBefore(lines, "-- closed");
	ASSERT_EQ(before.size() + 1, lines.size()) << "a line after the close: " << lines.back();
	// Ticks logged while the loop was blocked had their jobs still queued.
	EXPECT_GT(watch.linesAfterBlock, watch.linesBeforeBlock) << "the close came with no tick queued";
	EXPECT_EQ(hbox, nullptr);
	EXPECT_EQ(mainwin, nullptr);
	EXPECT_EQ(newgroup, nullptr);
}

// The loop goes on for a while after the close (held here for periods), as
// on a busy machine: ticks that wake meanwhile find the page gone, and
// nothing more is logged. The close comes between ticks, with no job
// queued, which would hold the next tick back anyway.
TEST(Program, TicksBetweenTheCloseAndTheLoopsEndLogNothing)
{
	constexpr CycleTimings spaced{0ms, 50ms};
	watch.closeAt = 1;
	watch.holdAfterClose = 5 * spaced.period;
	ErrorLog log;
	watch.log = &log;
	EXPECT_EQ(runProgram(spaced, setupWatched), 0);
	const auto lines = log.finish();
	EXPECT_EQ(watch.faults, std::vector<std::string>{});
	const auto before = messagesBefore(lines, "-- closed");
	ASSERT_EQ(before.size() + 1, lines.size()) << "a line after the close: " << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Phase, ProgramClosing, ::testing::Values(0, 1), [](const auto &info) {
	return info.param == 1 ? std::string("GroupShown") : std::string("NoGroupShown");
});

TEST(ProgramWithoutDisplay, ReportsTheToolkitsMessageAndNeverTicks)
{
	unsetenv("DISPLAY");
	unsetenv("WAYLAND_DISPLAY");
	ErrorLog log;
	const int status = runProgram(fast, setupUI);
	const auto lines = log.finish();
	EXPECT_EQ(status, 1);
	EXPECT_EQ(lines,
	          std::vector<std::string>{
	                  "velquorin: cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set"});
}
