// What the toolkit says on standard error: outside input escaped so that it
// reads back unambiguously, and GLib's messages written whole, in order and
// with nothing inside them, on every kind of descriptor, while the caller
// never waits for the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "message.h"
#include "streams.h"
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
	std::size_t filled = 0;
	for (ssize_t n; (n = write(fd, line.data(), line.size())) > 0;)
		filled += static_cast<std::size_t>(n);
	fcntl(fd, F_SETFL, flags);
	room = std::min(room, filled);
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
// filler, log lines and whole warnings came, or out of order.
struct Output {
	std::vector<std::size_t> sizes; // of each warning, in order, as written
	int logLines = 0;
	bool cut = false; // a warning stopped short, by a full disk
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

// The warnings and log lines in data, each of them whole and on lines of its
// own; with cutAllowed, the first warning may stop short, as a full disk
// leaves it, provided the next text starts on a line of its own.
Output readOutput(const std::string &data, std::size_t textLength, bool cutAllowed)
{
	Output out;
	bool blank = false;
	for (const std::string &line : linesOf(data)) {
		if (line == std::string(63, 'f'))
			continue;
		const Warning warning = readWarning(line);
		const bool next = blank && warning.number == static_cast<long>(out.sizes.size());
		if (line.empty() && !blank) {
			blank = true; // GLib's own, before each warning
		} else if (line == logLineText && !blank) {
			++out.logLines;
		} else if (next && (warning.textLength == textLength
		                            ? !warning.cut
		                            : warning.cut && line.size() + 2 == tk::messageLimit)) {
			blank = false;
			out.sizes.push_back(line.size() + 2);
		} else if (next && cutAllowed && !out.cut && !warning.cut && out.sizes.empty() &&
		           warning.textLength < textLength) {
			blank = false;
			out.cut = true;
			out.sizes.push_back(line.size() + 2);
		} else {
			out.fault = "after " + std::to_string(out.sizes.size()) + " whole warnings and " +
			            std::to_string(out.logLines) + " log lines: " + line.substr(0, 80) +
			            (line.size() > 80 ? "..." : "") + " (" + std::to_string(line.size()) +
			            " bytes)";
			return out;
		}
	}
	return out;
}

} // namespace

// GLib's warnings after uiInit, on every kind of standard error, in any
// state its reader may be in, while another thread writes log lines as the
// program's cycler does (or as a library prints through stdio): each call
// returns at once; every warning and every log line comes out whole, on
// lines of its own (a long warning cut to what a pipe takes in one piece,
// with "…"), and the warnings in order, once the reader takes them, unless
// the backlog was full; nothing is written into a descriptor not open for
// writing; and the descriptor's flags stay as its opener left them.
TEST(Message, GlibWarningsAndLogLinesComeWholeWhileTheCallerNeverWaits)
{
	enum class Kind {
		pipe,
		socket,
		terminal,
		file,
		readEnd, // a pipe's read end, open only for reading
	};
	enum class Reading {
		steady, // takes everything as it comes
		slow,   // full but for a little room, then a little at a time
		held,   // full, or held with Ctrl-S, until all warnings are given
	};
	enum class Trouble {
		none,
		smallBuffer,  // a socket's send buffer of 2 KiB, which takes a warning in pieces
		noDescriptor, // none left to reopen standard error with
		diskFull,     // the file may grow by 1000 bytes, then by any
		signals,      // signals hit every thread meanwhile
	};
	struct Case {
		const char *name;
		Kind kind;
		bool nonblocking; // standard error as whoever started us left it
		Reading reading;
		int count;              // warnings given
		std::size_t textLength; // of each one's text
		int logLines;           // written meanwhile by another thread
		Trouble trouble;
		bool stdio = false; // the log lines printed through stdio, as a library would
	};
	const Case cases[] = {
	        {"pipe, a warning too long for one piece", Kind::pipe, false, Reading::steady, 1, 8000, 0,
	         Trouble::none},
	        {"full non-blocking pipe, draining slowly", Kind::pipe, true, Reading::slow, 20, 3000, 20,
	         Trouble::none},
	        {"full pipe, then read", Kind::pipe, false, Reading::held, 10, 300, 5, Trouble::none},
	        {"full stream socket, draining slowly", Kind::socket, false, Reading::slow, 20, 300, 0,
	         Trouble::none},
	        {"socket with a small send buffer, draining slowly", Kind::socket, false, Reading::slow, 20,
	         3000, 50, Trouble::smallBuffer},
	        {"socket with a small send buffer, a library printing through stdio meanwhile", Kind::socket,
	         false, Reading::slow, 20, 3000, 50, Trouble::smallBuffer, true},
	        {"terminal left non-blocking, log lines meanwhile", Kind::terminal, true, Reading::slow, 1,
	         8000, 20, Trouble::none},
	        {"terminal left non-blocking, no descriptor left to reopen it", Kind::terminal, true,
	         Reading::slow, 20, 3000, 200, Trouble::noDescriptor},
	        {"terminal left non-blocking, signals during the write", Kind::terminal, true, Reading::slow,
	         1, 8000, 0, Trouble::signals},
	        {"full terminal draining slowly", Kind::terminal, false, Reading::slow, 50, 100, 0,
	         Trouble::none},
	        {"terminal held with Ctrl-S, then let go", Kind::terminal, false, Reading::held, 5, 100, 5,
	         Trouble::none},
	        {"terminal held past the backlog", Kind::terminal, false, Reading::held, 40, 3000, 0,
	         Trouble::none},
	        {"file on a full disk that then has room again", Kind::file, false, Reading::steady, 1, 3000,
	         5, Trouble::diskFull},
	        {"descriptor open only for reading", Kind::readEnd, false, Reading::steady, 5, 300, 5,
	         Trouble::none},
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
		} else if (c.kind == Kind::file) {
			char path[] = "/tmp/velquorin-message-XXXXXX";
			writer = mkstemp(path);
			ASSERT_GE(writer, 0);
			reader = open(path, O_RDONLY | O_CLOEXEC);
			unlink(path);
		} else {
			int fds[2];
			ASSERT_EQ(c.kind == Kind::socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds)
			                                 : pipe(fds),
			          0);
			reader = fds[0];
			writer = c.kind == Kind::readEnd ? dup(fds[0]) : fds[1];
			if (c.kind == Kind::readEnd)
				close(fds[1]);
		}
		if (c.trouble == Trouble::smallBuffer) {
			const int size = 2048;
			setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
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
		rlimit savedFiles{};
		getrlimit(RLIMIT_NOFILE, &savedFiles);
		if (c.trouble == Trouble::noDescriptor) {
			// The lowest free number as the limit: nothing more can be opened.
			const int lowest = dup(STDIN_FILENO);
			close(lowest);
			const rlimit none{static_cast<rlim_t>(lowest), savedFiles.rlim_max};
			setrlimit(RLIMIT_NOFILE, &none);
		}
		rlimit savedSize{};
		getrlimit(RLIMIT_FSIZE, &savedSize);
		if (c.trouble == Trouble::diskFull) {
			// Past the limit a write fails as on a full disk (and would
			// raise SIGXFSZ), after a short one up to it.
			signal(SIGXFSZ, SIG_IGN);
			const rlimit full{1000, savedSize.rlim_max};
			setrlimit(RLIMIT_FSIZE, &full);
		}

		Reader taken(reader, c.reading == Reading::slow, c.reading == Reading::held);
		{
			std::unique_ptr<SignalStorm> storm;
			if (c.trouble == Trouble::signals)
				storm = std::make_unique<SignalStorm>();
			const std::string text(c.textLength, 'm');
			returnsWithoutWaiting([&] {
				for (int i = 0; i < c.count; ++i)
					g_warning("msg-%d %s", i, text.c_str());
			});
			if (c.trouble == Trouble::diskFull || c.kind == Kind::readEnd) {
				// Until the toolkit's writer has tried them all, which fails.
				tk::writeLastMessage(STDERR_FILENO, "-- written\n");
				setrlimit(RLIMIT_FSIZE, &savedSize);
			}
			// As the program's cycler writes them, waiting for the reader, or
			// as a library prints through stdio.
			std::thread logger([&] {
				for (int i = 0; i < c.logLines; ++i)
					if (c.stdio)
						std::fprintf(stderr, "%s\n", logLineText.c_str());
					else
						streams::writeWhole(STDERR_FILENO, logLineText + "\n");
			});
			if (ctrlS) {
				ASSERT_EQ(write(reader, "\x11", 1), 1);
			}
			taken.letGo();
			// Every warning that fits the backlog, and the log lines.
			const bool pastBacklog = c.count * (c.textLength + 64) > tk::backlogLimit;
			const std::size_t given =
			        c.kind == Kind::readEnd ? 0 : static_cast<std::size_t>(c.count);
			const auto enough = [&](const Output &out) {
				if (out.logLines < (c.kind == Kind::readEnd ? 0 : c.logLines))
					return false;
				if (!pastBacklog)
					return out.sizes.size() == given;
				// At least what the backlog holds; the terminal may have
				// taken more before Ctrl-S took hold.
				return !out.sizes.empty() &&
				       out.sizes.size() >=
				               tk::backlogLimit /
				                       *std::max_element(out.sizes.begin(), out.sizes.end());
			};
			const auto deadline = std::chrono::steady_clock::now() + 20s;
			for (Output out; std::chrono::steady_clock::now() < deadline;
			     std::this_thread::sleep_for(20ms)) {
				out = readOutput(taken.data(), c.textLength, c.trouble == Trouble::diskFull);
				if (!out.fault.empty() || enough(out))
					break;
			}
			logger.join();
			setrlimit(RLIMIT_NOFILE, &savedFiles);
			const Output out =
			        readOutput(taken.data(), c.textLength, c.trouble == Trouble::diskFull);
			EXPECT_EQ(out.fault, "");
			EXPECT_TRUE(enough(out))
			        << out.sizes.size() << " warnings and " << out.logLines << " log lines out";
			if (pastBacklog) {
				EXPECT_LT(out.sizes.size(), given) << "more than the backlog holds";
			}
			if (c.kind == Kind::readEnd) {
				taken.stop();
				pollfd left{reader, POLLIN, 0};
				poll(&left, 1, 0);
				EXPECT_TRUE(taken.data().empty() && (left.revents & POLLIN) == 0)
				        << "written into a descriptor open only for reading";
			}
			EXPECT_EQ(out.cut, c.trouble == Trouble::diskFull) << "the warning cut short";
		}
		// The toolkit's writer done with this row, a warning past the count
		// included, before standard error moves on to the next.
		tk::writeLastMessage(STDERR_FILENO, "-- row done\n");
		const auto done = std::chrono::steady_clock::now() + 20s;
		while (c.kind != Kind::readEnd && taken.data().find("-- row done\n") == std::string::npos &&
		       std::chrono::steady_clock::now() < done)
			std::this_thread::sleep_for(20ms);
		EXPECT_EQ(fcntl(writer, F_GETFL) & O_NONBLOCK, c.nonblocking ? O_NONBLOCK : 0)
		        << "flags changed";
		dup2(savedStderr, STDERR_FILENO);
		taken.stop();
		close(writer);
		close(reader);
	}
}
