// The log line format, and whole lines under concurrent logging.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "error_log.h"
#include "log.h"

namespace {

// Pins the zone to UTC before each test, so the expected strings hold whatever zone the machine
// uses.
class LocalTime : public ::testing::Test {
protected:
	void SetUp() override
	{
		setenv("TZ", "UTC", 1);
		tzset();
	}
};

} // namespace

TEST_F(LocalTime, LinesCarryDateTimeAndItemsSeparatedBySingleSpaces)
{
	struct Case {
		std::time_t when;
		std::initializer_list<std::string_view> items;
		const char *expected;
	};
	// Covers zero padding (03:04:05), a year's last second, the largest signed 64-bit number and
	// the 24-hour clock: midnight plus 13 * 3600 seconds reads 13:00:00.
	const Case cases[] = {
	        {0, {"sleep"}, "1970/01/01 00:00:00 sleep\n"},
	        {1767582245, {"name=", "Test 0"}, "2026/01/05 03:04:05 name= Test 0\n"},
	        {1798761599,
	         {"name=", "Test 9223372036854775807"},
	         "2026/12/31 23:59:59 name= Test 9223372036854775807\n"},
	        {1766275200 + 13 * 3600, {"sleep"}, "2025/12/21 13:00:00 sleep\n"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(formatLogLine(c.when, c.items), c.expected);
}

TEST(LogTimeZone, TheStampIsLocalTime)
{
	setenv("TZ", "Asia/Kolkata", 1); // +05:30, no daylight saving
	tzset();
	EXPECT_EQ(formatLogLine(0, {"sleep"}), "1970/01/01 05:30:00 sleep\n");
}

// Lines logged from many threads at once arrive whole, one per write.
TEST(LogLines, LinesFromManyThreadsComeWholeAndAllArrive)
{
	ErrorLog log;
	constexpr int threads = 8;
	constexpr int lines = 2000;
	std::vector<std::thread> loggers;
	for (int t = 0; t < threads; ++t)
		loggers.emplace_back([t] {
			// The thread number must stay a single digit, since the length and offsets checked
			// below count on it.
			const std::string item = "thread-" + std::to_string(t) + std::string(200, 'x');
			for (int i = 0; i < lines; ++i)
				logLine({"name=", item});
		});
	// All loggers must finish before finishRaw restores standard error, or their later lines would
	// miss the capture.
	for (auto &l : loggers)
		l.join();
	const std::vector<std::string> received = log.finishRaw();
	for (const std::string &line : received) {
		ASSERT_TRUE(hasStamp(line)) << line;
		const std::string message = line.substr(stampLength);
		// "name= thread-" fills indexes 0 to 12 and the digit 13, so the x's start at 14 and the
		// total is 214.
		ASSERT_EQ(message.size(), 14u + 200u) << line;
		ASSERT_EQ(message.substr(0, 13), "name= thread-") << line;
		ASSERT_EQ(message.substr(14), std::string(200, 'x')) << line;
	}
	// The loop above cannot notice a line that never came; 8 * 2000 makes 16000.
	EXPECT_EQ(received.size(), std::size_t{threads * lines});
}
