// The main of the toolkit and program test binaries. The toolkit starts once
// per process (a second uiInit is a misuse), so every test runs in a process
// of its own, as CTest runs them. Run by hand with more than one test
// selected, the binary says so at once, rather than abort in the second.
// A process that ends inside its test (an exit() in the code under test)
// fails, rather than pass on the status it was given.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

class OneTestPerProcess : public ::testing::Environment {
public:
	// Called once the filter has chosen the tests, before the first runs.
	void SetUp() override
	{
		const int selected = ::testing::UnitTest::GetInstance()->test_to_run_count();
		if (selected <= 1)
			return;
		std::fprintf(
		        stderr,
		        "%d tests selected, but each needs a process of its own (the toolkit starts once "
		        "per process): run one with --gtest_filter=SUITE.NAME, or all of them with ctest\n",
		        selected);
		std::exit(2);
	}
};

// The process whose test is running, if any: a child it forks, ending as
// it may, is left alone.
std::atomic<pid_t> inTest{0};
// Standard error as the test started, which the test may have redirected.
int reportTo = STDERR_FILENO;

class EndInsideFails : public ::testing::EmptyTestEventListener {
	void OnTestStart(const ::testing::TestInfo &) override { inTest = getpid(); }
	void OnTestEnd(const ::testing::TestInfo &) override { inTest = 0; }
};

void failIfInsideTest()
{
	if (inTest != getpid())
		return;
	constexpr char says[] = "the process ended inside its test\n";
	if (write(reportTo, says, sizeof says - 1) < 0) {
		// Unsaid, the status still fails the test.
	}
	_exit(1);
}

} // namespace

int main(int argc, char **argv)
{
	// A death test's child ends inside the test by design.
	bool deathTestChild = false;
	for (int i = 1; i < argc; ++i)
		deathTestChild |= std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0;
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new OneTestPerProcess);
	if (!deathTestChild) {
		reportTo = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
		std::atexit(failIfInsideTest);
		::testing::UnitTest::GetInstance()->listeners().Append(new EndInsideFails);
	}
	return RUN_ALL_TESTS();
}
