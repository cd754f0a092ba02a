// What the toolkit says on standard error: outside input escaped so that it
// reads back unambiguously, and GLib's messages written whole, in order and
// with nothing inside them, on every kind of descriptor, while the caller
// never waits for the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "log.h"
#include "message.h"
#include "ui.h"

using namespace std::chrono_literals;

TEST(Message, EscapesWhatATerminalWouldNotShowAsItself)
{
	struct Case {
		const char *value;
		const char *shown;
	};
	const std::string longValue(300, 'a');
	const std::string cut = std::string(200, 'a') + "…";
	const Case cases[] = {
	        {":1", ":1"},
	        {"\x1b]0;owned\a:1\r\b\x1b[2K", "\\e]0;owned\\a:1\\r\\b\\e[2K"},
	        {"\t\n\v\f", "\\t\\n\\v\\f"},
	        {"\x01\x7f", "\\x01\\x7F"},
	        {"\\ \"", "\\\\ \\\""},
	        {":1\xff\xfe\xc3", ":1\\xFF\\xFE\\xC3"},                    // not UTF-8
	        {"\xc3\xa9 \xf0\x9f\x98\x80", "\xc3\xa9 \xf0\x9f\x98\x80"}, // é and an emoji are text
	        {"\xc2\x9b", "\\u009B"},                                    // C1 control
	        {"\xe2\x80\xae", "\\u202E"},                                // right-to-left override
	        {"a\xe2\x80\xa8"
	         "b\xe2\x80\xa9",
	         "a\\u2028b\\u2029"}, // line and paragraph separators
	        {"\xf3\xa0\x80\x81"
	         "1",
	         "\\U000E00011"}, // above U+FFFF: eight digits
	        {longValue.c_str(), cut.c_str()},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(tk::escaped(c.value), c.shown);
		EXPECT_EQ(tk::quoted(c.value), std::string("\"") + c.shown + "\"");
	}
}

namespace {

// Fills fd without waiting until it takes nothing more, with lines of "f";
// then, if room, reads that much back, so a writer finds room for part of
// a long message.
void fill(int fd, int reader, std::size_t room)
{
	const int flags = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	const std::string line = std::string(63, 'f') + "\n";
	while (write(fd, line.data(), line.size()) > 0) {
	}
	fcntl(fd, F_SETFL, flags);
	std::vector<char> drained(room);
	for (std::size_t got = 0; got < room;) {
		const ssize_t n = read(reader, drained.data(), room - got);
		ASSERT_GT(n, 0);
		got += static_cast<std::size_t>(n);
	}
	// A terminal frees its room a moment after the read, on a kernel
	// worker: wait until the writer sees it.
	pollfd ready{fd, POLLOUT, 0};
	for (int tries = 0; room > 0 && tries < 250 && poll(&ready, 1, 20) != 1; ++tries) {
	}
}

// Runs f on a thread of its own and fails, ending the test binary, if it has
// not returned well within the deadline: a call that waits on a stalled
// reader would never return.
void returnsWithoutWaiting(const std::function<void()> &f, std::chrono::seconds deadline = 10s)
{
	auto returned = std::async(std::launch::async, f);
	if (returned.wait_for(deadline) != std::future_status::ready) {
		ADD_FAILURE() << "the caller still waits after " << deadline.count() << " s";
		std::_Exit(1);
	}
}

// Everything a reader takes from fd until stopped, at its own pace: at once,
// or a little at a time, or only once let go.
class Reader {
public:
	Reader(int fd, bool slow, bool held) : fd_(fd), slow_(slow), go_(!held)
	{
		thread_ = std::thread([this] { run(); });
	}
	Reader(const Reader &) = delete;
	Reader &operator=(const Reader &) = delete;
	~Reader() { stop(); }
	void stop()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
	}
	void letGo() { go_ = true; }
	std::string data()
	{
		std::lock_guard lock(mutex_);
		return data_;
	}

private:
	void run()
	{
		while (!stop_) {
			pollfd ready{fd_, POLLIN, 0};
			if (!go_ || poll(&ready, 1, 10) != 1) {
				std::this_thread::sleep_for(1ms);
				continue;
			}
			char buffer[65536];
			const ssize_t n = read(fd_, buffer, slow_ ? 256 : sizeof buffer);
			if (n > 0) {
				std::lock_guard lock(mutex_);
				data_.append(buffer, static_cast<std::size_t>(n));
			}
			if (slow_)
				std::this_thread::sleep_for(2ms);
		}
	}

	int fd_;
	bool slow_;
	std::atomic<bool> go_;
	std::atomic<bool> stop_{false};
	std::mutex mutex_;
	std::string data_;
	std::thread thread_;
};

// Sends a signal with a handler, one that interrupts system calls, to every
// thread of the process, over and over, until stopped.
class SignalStorm {
public:
	SignalStorm()
	{
		struct sigaction action {};
		action.sa_handler = [](int) {};
		sigaction(SIGUSR1, &action, &saved_);
		thread_ = std::thread([this] {
			while (!stop_) {
				for (const auto &task :
				     std::filesystem::directory_iterator("/proc/self/task"))
					syscall(SYS_tgkill, getpid(), std::stoi(task.path().filename()),
					        SIGUSR1);
				std::this_thread::sleep_for(1ms);
			}
		});
	}
	SignalStorm(const SignalStorm &) = delete;
	SignalStorm &operator=(const SignalStorm &) = delete;
	~SignalStorm()
	{
		stop_ = true;
		thread_.join();
		sigaction(SIGUSR1, &saved_, nullptr);
	}

private:
	struct sigaction saved_ {};
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

std::vector<std::string> linesOf(const std::string &data)
{
	std::vector<std::string> lines;
	std::size_t start = 0;
	for (std::size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1)
		lines.push_back(data.substr(start, end - start));
	return lines; // without a last line still on its way
}

const std::string logLineText = "2026/12/21 10:00:00 sleep";

// What came out, read as messages: false, with why, if anything but the
// filler, the log line and whole warnings came, or out of order.
struct Output {
	std::vector<std::size_t> sizes; // of each warning, in order, as written
	bool logLine = false;
	std::string fault;
};

// line without the colours GLib gives a terminal's warnings.
std::string withoutColours(const std::string &line)
{
	std::string plain;
	for (std::size_t i = 0; i < line.size(); ++i) {
		if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
			const std::size_t end = line.find('m', i);
			if (end != std::string::npos && line.find_first_not_of("0123456789;", i + 2) == end) {
				i = end;
				continue;
			}
		}
		plain += line[i];
	}
	return plain;
}

// A warning given as "msg-N " and m's, as GLib's writer formats it: N, and
// the text's length, or -1 if the line is none; "…" after a cut.
struct Warning {
	long number = -1;
	std::size_t textLength = 0;
	bool cut = false;
};

Warning readWarning(const std::string &line)
{
	const std::string plain = withoutColours(line);
	const std::string prefix = "(toolkit_tests:";
	const std::size_t start = plain.rfind("** ", 0) == 0 ? 3 : 0;
	const std::size_t level = plain.find("): WARNING **: ");
	const std::size_t marker = plain.find(": msg-");
	if (plain.compare(start, prefix.size(), prefix) != 0 || level == std::string::npos ||
	    marker == std::string::npos ||
	    plain.find_first_not_of("0123456789", start + prefix.size()) != level ||
	    plain.find_first_not_of("0123456789:.", level + 15) != marker + 1)
		return {};
	const std::size_t digits = marker + 6;
	const std::size_t space = plain.find_first_not_of("0123456789", digits);
	if (space == digits || space == std::string::npos || plain[space] != ' ')
		return {};
	std::string text = plain.substr(space + 1);
	Warning warning;
	const std::string ellipsis = "…";
	if (text.size() >= ellipsis.size() &&
	    text.compare(text.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
		warning.cut = true;
		text.resize(text.size() - ellipsis.size());
	}
	if (text.find_first_not_of('m') != std::string::npos)
		return {};
	warning.number = std::stol(plain.substr(digits, space - digits));
	warning.textLength = text.size();
	return warning;
}

Output readOutput(const std::string &data, std::size_t textLength)
{
	Output out;
	bool blank = false;
	for (const std::string &line : linesOf(data)) {
		if (line == std::string(63, 'f'))
			continue;
		const Warning warning = readWarning(line);
		if (line.empty() && !blank) {
			blank = true; // GLib's own, before each warning
		} else if (line == logLineText && !out.logLine) {
			out.logLine = true;
		} else if (blank && warning.number == static_cast<long>(out.sizes.size()) &&
		           (warning.textLength == textLength
		                    ? !warning.cut
		                    : warning.cut && line.size() + 2 == tk::messageLimit)) {
			blank = false;
			out.sizes.push_back(line.size() + 2);
		} else {
			out.fault = "after " + std::to_string(out.sizes.size()) +
			            " whole warnings: " + line.substr(0, 80) +
			            (line.size() > 80 ? "..." : "") + " (" + std::to_string(line.size()) +
			            " bytes)";
			return out;
		}
	}
	return out;
}

// Held past the backlog: as many warnings came as it holds, and the next,
// of about the last one's size, would not have fitted.
bool backlogFull(const Output &out)
{
	std::size_t bytes = 0;
	for (const std::size_t size : out.sizes)
		bytes += size;
	return !out.sizes.empty() && bytes <= tk::backlogLimit && bytes + out.sizes.back() > tk::backlogLimit;
}

} // namespace

// GLib's warnings after uiInit, on every kind of standard error, in any
// state its reader may be in: each call returns at once; every warning comes
// out whole (a long one cut to what a pipe takes in one piece, with "…") and
// in order, once the reader takes it, unless the backlog was full; a log
// line written meanwhile comes out on its own; and the descriptor's flags
// stay as its opener left them.
TEST(Message, GlibWarningsComeWholeInOrderWhileTheCallerNeverWaits)
{
	enum class Kind { pipe, socket, terminal };
	enum class Reading {
		steady, // takes everything as it comes
		slow,   // full but for a little room, then a little at a time
		held,   // full, or held with Ctrl-S, until all warnings are given
	};
	struct Case {
		const char *name;
		Kind kind;
		bool nonblocking; // standard error as whoever started us left it
		Reading reading;
		int count;              // warnings given
		std::size_t textLength; // of each one's text
		bool logLine;           // a log line written while they are written
		bool signals;           // signals hit every thread meanwhile
	};
	const Case cases[] = {
	        {"pipe, a warning too long for one piece", Kind::pipe, false, Reading::steady, 1, 8000, false,
	         false},
	        {"full non-blocking pipe, draining slowly", Kind::pipe, true, Reading::slow, 20, 3000, true,
	         false},
	        {"full pipe, then read", Kind::pipe, false, Reading::held, 10, 300, true, false},
	        {"full stream socket, draining slowly", Kind::socket, false, Reading::slow, 20, 300, false,
	         false},
	        {"terminal left non-blocking, a log line meanwhile", Kind::terminal, true, Reading::slow, 1,
	         8000, true, false},
	        {"terminal left non-blocking, signals during the write", Kind::terminal, true, Reading::slow,
	         1, 8000, false, true},
	        {"full terminal draining slowly", Kind::terminal, false, Reading::slow, 50, 100, false,
	         false},
	        {"terminal held with Ctrl-S, then let go", Kind::terminal, false, Reading::held, 5, 100, true,
	         false},
	        {"terminal held past the backlog", Kind::terminal, false, Reading::held, 40, 3000, false,
	         false},
	};
	uiInitOptions options{};
	ASSERT_EQ(uiInit(&options), nullptr);
	const int savedStderr = dup(STDERR_FILENO);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		int reader = -1;
		int writer = -1;
		if (c.kind == Kind::terminal) {
			ASSERT_EQ(openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
			termios mode{};
			tcgetattr(writer, &mode);
			cfmakeraw(&mode);
			mode.c_iflag |= IXON; // Ctrl-S and Ctrl-Q hold and let go
			tcsetattr(writer, TCSANOW, &mode);
		} else {
			int fds[2];
			ASSERT_EQ(c.kind == Kind::socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds)
			                                 : pipe(fds),
			          0);
			reader = fds[0];
			writer = fds[1];
		}
		const bool ctrlS = c.kind == Kind::terminal && c.reading == Reading::held;
		if (ctrlS) {
			ASSERT_EQ(write(reader, "\x13", 1), 1);
		} else if (c.reading != Reading::steady) {
			fill(writer, reader, c.reading == Reading::slow ? 4096 : 0);
		}
		if (c.nonblocking)
			fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
		dup2(writer, STDERR_FILENO);

		Reader taken(reader, c.reading == Reading::slow, c.reading == Reading::held);
		{
			std::unique_ptr<SignalStorm> storm;
			if (c.signals)
				storm = std::make_unique<SignalStorm>();
			const std::string text(c.textLength, 'm');
			returnsWithoutWaiting([&] {
				for (int i = 0; i < c.count; ++i)
					g_warning("msg-%d %s", i, text.c_str());
			});
			// As the program's cycler writes it, which waits for the reader.
			std::thread logger([&] {
				if (c.logLine)
					writeLine(logLineText + "\n");
			});
			if (ctrlS) {
				ASSERT_EQ(write(reader, "\x11", 1), 1);
			}
			taken.letGo();
			// Every warning that fits the backlog, and the log line.
			const auto deadline = std::chrono::steady_clock::now() + 20s;
			for (Output out; std::chrono::steady_clock::now() < deadline;
			     std::this_thread::sleep_for(20ms)) {
				out = readOutput(taken.data(), c.textLength);
				if (!out.fault.empty() ||
				    ((out.sizes.size() == static_cast<std::size_t>(c.count) ||
				      backlogFull(out)) &&
				     out.logLine == c.logLine))
					break;
			}
			logger.join();
		}
		const Output out = readOutput(taken.data(), c.textLength);
		EXPECT_EQ(out.fault, "");
		EXPECT_EQ(out.logLine, c.logLine) << "the log line";
		if (c.count * (c.textLength + 64) <= tk::backlogLimit)
			EXPECT_EQ(out.sizes.size(), static_cast<std::size_t>(c.count)) << "warnings out";
		else
			EXPECT_TRUE(backlogFull(out)) << out.sizes.size() << " warnings out";
		EXPECT_EQ(fcntl(writer, F_GETFL) & O_NONBLOCK, c.nonblocking ? O_NONBLOCK : 0)
		        << "flags changed";
		dup2(savedStderr, STDERR_FILENO);
		taken.stop();
		close(writer);
		close(reader);
	}
}
