// The main of the toolkit and program test binaries. The toolkit starts once
// per process (a second uiInit is a misuse), so every test runs in a process
// of its own, as CTest runs them. Run by hand with more than one test
// selected, the binary says so at once, rather than abort in the second.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new OneTestPerProcess);
	return RUN_ALL_TESTS();
}
