// The loop: queued jobs from many threads, the queued quit, the loop's end,
// and starting without a display or without a descriptor left.
#include "fixture.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

using namespace tktest;

namespace {

struct Ran {
	std::thread::id thread;
	int producer;
	int sequence;
};

struct JobLog {
	std::vector<Ran> ran; // touched on the UI thread only
};

struct Job {
	JobLog *log;
	int producer;
	int sequence;
};

void record(void *data)
{
	auto *job = static_cast<Job *>(data);
	job->log->ran.push_back(Ran{std::this_thread::get_id(), job->producer, job->sequence});
}

void quit(void *)
{
	uiQuit();
}

const char *startToolkit()
{
	uiInitOptions options{};
	return uiInit(&options);
}

// In a death test: uiInit's message in brackets on standard error, and
// status 3; status 10 if the toolkit started after all.
[[noreturn]] void exitWithInitError(const char *error)
{
	if (error == nullptr)
		std::exit(10);
	std::fprintf(stderr, "[%s]", error);
	uiFreeInitError(error);
	std::exit(3);
}

} // namespace

TEST_F(ToolkitTest, JobsFromManyThreadsRunOnceInOrderOnTheUiThread)
{
	constexpr int producers = 8;
	constexpr int perProducer = 2000;
	JobLog log;
	std::vector<std::vector<Job>> jobs(producers);
	for (int p = 0; p < producers; ++p)
		for (int i = 0; i < perProducer; ++i)
			jobs[p].push_back(Job{&log, p, i});

	std::atomic<int> started{0};
	std::vector<std::thread> threads;
	for (int p = 0; p < producers; ++p)
		threads.emplace_back([&, p] {
			started.fetch_add(1);
			while (started.load() < producers) {
			}
			for (Job &job : jobs[p])
				uiQueueMain(record, &job);
		});
	// The quit goes in only after every producer is done, from another thread.
	std::thread closer([&] {
		for (auto &t : threads)
			t.join();
		uiQueueMain(quit, nullptr);
	});
	runMainAtMost();
	closer.join();

	ASSERT_EQ(log.ran.size(), std::size_t{producers * perProducer});
	std::vector<int> next(producers, 0);
	for (const Ran &r : log.ran) {
		EXPECT_EQ(r.thread, std::this_thread::get_id());
		ASSERT_EQ(r.sequence, next[r.producer]) << "producer " << r.producer << " out of order";
		++next[r.producer];
	}
}

TEST(ToolkitBeforeInit, JobsQueuedBeforeInitRunOnceTheLoopRuns)
{
	static int ran = 0;
	uiQueueMain([](void *) { ++ran; }, nullptr);
	uiQueueMain(quit, nullptr);
	uiInitOptions options{};
	ASSERT_EQ(uiInit(&options), nullptr);
	runMainAtMost();
	EXPECT_EQ(ran, 1);
}

// uiQuit lets the calling callback finish and every job queued before it
// run; jobs queued after it never run, not even once the loop is gone.
TEST_F(ToolkitTest, QuitIsQueuedBehindEarlierJobs)
{
	static std::vector<std::string> events;
	uiQueueMain(
	        [](void *) {
		        uiQuit();
		        events.push_back("rest of the quitting job");
		        uiQueueMain([](void *) { events.push_back("queued after quit"); }, nullptr);
	        },
	        nullptr);
	uiQueueMain([](void *) { events.push_back("queued before quit"); }, nullptr);
	runMainAtMost();
	EXPECT_EQ(events, (std::vector<std::string>{"rest of the quitting job", "queued before quit"}));

	std::thread late([] {
		uiQueueMain([](void *) { events.push_back("queued from a thread after the end"); }, nullptr);
	});
	late.join();
	uiQueueMain([](void *) { events.push_back("queued on the UI thread after the end"); }, nullptr);
	while (g_main_context_iteration(nullptr, FALSE)) {
	}
	EXPECT_EQ(events.size(), 2u);
}

TEST_F(ToolkitTest, ShouldQuitHandlerIsKeptButNeverAsked)
{
	static int asked = 0;
	uiOnShouldQuit([](void *) { return ++asked; }, nullptr);
	uiQueueMain(quit, nullptr);
	runMainAtMost();
	EXPECT_EQ(asked, 0);
}

// Without a display uiInit gives a message naming the cause: the displays
// of the backends that GDK_BACKEND lets GTK try, in its order. Neither it
// nor GTK prints anything on its own.
TEST(ToolkitWithoutDisplay, InitReturnsAMessageAndPrintsNothing)
{
	struct Case {
		const char *backend;
		const char *x11;
		const char *wayland;
		const char *expected;
	};
	const Case cases[] = {
	        {nullptr, nullptr, nullptr,
	         "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
	        {nullptr, ":4242", nullptr, "cannot open the X display \":4242\""},
	        {nullptr, ":4242", "none-here",
	         "cannot open the Wayland display \"none-here\" nor the X display \":4242\""},
	        {"x11", ":4242", "none-here", "cannot open the X display \":4242\""},
	        {"wayland", ":4242", "none-here", "cannot open the Wayland display \"none-here\""},
	        {"x11,wayland", ":4242", "none-here",
	         "cannot open the X display \":4242\" nor the Wayland display \"none-here\""},
	        {"x11", nullptr, "none-here", "cannot open a display: DISPLAY is not set"},
	        {"bogus", ":4242", nullptr,
	         "cannot open a display: GDK_BACKEND \"bogus\" names neither x11 nor wayland"},
	        {"", ":4242", "none-here",
	         "cannot open a display: GDK_BACKEND is empty, which allows no backend"},
	};
	for (const Case &c : cases) {
		EXPECT_EXIT(
		        {
			        auto set = [](const char *name, const char *value) {
				        if (value != nullptr)
					        setenv(name, value, 1);
				        else
					        unsetenv(name);
			        };
			        set("GDK_BACKEND", c.backend);
			        set("DISPLAY", c.x11);
			        set("WAYLAND_DISPLAY", c.wayland);
			        exitWithInitError(startToolkit());
		        },
		        ::testing::ExitedWithCode(3), std::string("^\\[") + c.expected + "\\]$")
		        << c.expected;
	}
}

// A program may try again after a failed start: it gets the failure again,
// not an abort.
TEST(ToolkitWithoutDisplay, InitTriedAgainFailsAgain)
{
	unsetenv("DISPLAY");
	unsetenv("WAYLAND_DISPLAY");
	const char *message = "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set";
	StderrCapture captured;
	// What the first attempt opens may be GLib's and GTK's for good; a retry
	// opens nothing more.
	std::vector<std::size_t> open;
	for (int attempt = 0; attempt < 3; ++attempt) {
		const char *error = startToolkit();
		ASSERT_NE(error, nullptr) << "attempt " << attempt;
		EXPECT_STREQ(error, message) << "attempt " << attempt;
		uiFreeInitError(error);
		open.push_back(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
		                             std::filesystem::directory_iterator()));
	}
	EXPECT_EQ(open[2], open[0]) << "descriptors left open by a failed start";
	EXPECT_EQ(captured.restore(), "");
}

// With no descriptor left, uiInit says the machine is out of them, as a
// condition to report rather than a misuse, and returns.
TEST(ToolkitWithoutDescriptors, InitReturnsAMessageNamingTheCause)
{
	EXPECT_EXIT(
	        {
		        rlimit limit{};
		        getrlimit(RLIMIT_NOFILE, &limit);
		        limit.rlim_cur = 64;
		        setrlimit(RLIMIT_NOFILE, &limit);
		        std::vector<int> taken;
		        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
			        taken.push_back(fd);
		        const char *error = startToolkit();
		        // Given back, so that exiting (and a sanitizer's report) has them.
		        for (const int fd : taken)
			        close(fd);
		        exitWithInitError(error);
	        },
	        ::testing::ExitedWithCode(3),
	        "^\\[cannot create the event loop's wake-up descriptor: Too many open files\\]$");
}
