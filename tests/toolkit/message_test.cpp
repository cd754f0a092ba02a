// What the toolkit says on standard error: outside input escaped so that it
// reads back unambiguously, and GLib's messages written whole, in order and
// with nothing inside them, on every kind of descriptor, while the caller
// never waits for the reader.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "control.h"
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
	        {"\xc2\x80", "\\u0080"},                                    // the first of them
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

// A terminal that passes bytes as they are, and whose output Ctrl-S holds
// and Ctrl-Q lets go: its master, as a terminal emulator holds it, and its
// slave.
bool openHoldableTerminal(int &master, int &slave)
{
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
		return false;
	termios mode{};
	tcgetattr(slave, &mode);
	cfmakeraw(&mode);
	mode.c_iflag |= IXON;
	return tcsetattr(slave, TCSANOW, &mode) == 0;
}

// Standard error as the test runner gave it, for what must be said when
// stdio's locks may be held for ever.
const int runnersStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);

// Runs f on a thread of its own and fails, ending the test binary, if it has
// not returned well within the deadline: a call that waits on a stalled
// reader would never return. Said without stdio, whose locks a caller stuck
// in a deadlock may hold.
void returnsWithoutWaiting(const std::function<void()> &f, std::chrono::seconds deadline = 10s)
{
	auto returned = std::async(std::launch::async, f);
	if (returned.wait_for(deadline) != std::future_status::ready) {
		const std::string line =
		        "the caller still waits after " + std::to_string(deadline.count()) + " s\n";
		if (write(runnersStderr, line.data(), line.size()) < 0)
			std::_Exit(2);
		std::_Exit(1);
	}
}

// Everything a reader takes from fd until stopped, at its own pace: at once,
// or a little at a time, or only once let go; a held reader lets go by
// itself after half a minute, so that a failure reported to a held standard
// output ends the test rather than hang it.
class Reader {
public:
	Reader(int fd, bool slow, bool held)
	    : fd_(fd), slow_(slow), go_(!held), goAt_(std::chrono::steady_clock::now() + 30s)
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
			if (!(go_ || std::chrono::steady_clock::now() >= goAt_) || poll(&ready, 1, 10) != 1) {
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
	std::chrono::steady_clock::time_point goAt_;
	std::atomic<bool> stop_{false};
	std::mutex mutex_;
	std::string data_;
	std::thread thread_;
};

// The process's threads, listed through a descriptor opened at the start,
// so that a storm needs none when none is left.
DIR *const tasks = opendir("/proc/self/task");

// Sends a signal with a handler, one that interrupts system calls, to every
// thread of the process, over and over, until stopped; one at a time.
class SignalStorm {
public:
	SignalStorm()
	{
		// The handler stays after the storm: a signal it sent to a thread
		// not yet scheduled may still be pending then, and the default
		// action would end the test's process.
		struct sigaction action {};
		action.sa_handler = [](int) {};
		sigaction(SIGUSR1, &action, nullptr);
		thread_ = std::thread([this] {
			while (!stop_) {
				rewinddir(tasks);
				for (const dirent *task; (task = readdir(tasks)) != nullptr;)
					if (task->d_name[0] != '.')
						syscall(SYS_tgkill, getpid(), std::atoi(task->d_name),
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
	}

private:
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

// How the numbered messages of a row are given, and so how each reads.
enum class Given {
	warnings,    // GLib's warnings, on standard error
	debug,       // GLib's debug messages, on standard output
	alternately, // a debug message, then a warning, and so on
};

enum class Form { none, warning, debug };

Form formOf(Given given, long number)
{
	switch (given) {
	case Given::warnings:
		return Form::warning;
	case Given::debug:
		return Form::debug;
	case Given::alternately:
		return number % 2 == 0 ? Form::debug : Form::warning;
	}
	return Form::none;
}

// What came out, read as messages: false, with why, if anything but the
// filler, log lines and whole messages came, or out of order.
struct Output {
	std::vector<std::size_t> sizes; // of each message, in order, as written
	int logLines = 0;
	bool cut = false; // a message stopped short, by a full disk
	std::string fault;
};

// line without the colours GLib gives a terminal's messages.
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

// A message given as "msg-N " and m's, as GLib's writer formats a warning or
// a debug message: its form, N, and the text's length, or Form::none if the
// line is none; "…" after a cut.
struct Message {
	Form form = Form::none;
	long number = -1;
	std::size_t textLength = 0;
	bool cut = false;
};

Message readMessage(const std::string &line)
{
	const std::string plain = withoutColours(line);
	Message message;
	const std::string prefix = "(toolkit_tests:";
	const std::size_t start = plain.rfind("** ", 0) == 0 ? 3 : 0;
	const std::size_t level = plain.find("): ");
	if (plain.compare(start, prefix.size(), prefix) != 0 || level == std::string::npos ||
	    plain.find_first_not_of("0123456789", start + prefix.size()) != level)
		return {};
	std::size_t time = level + 3;
	for (const auto &[form, name] : {std::pair{Form::warning, "WARNING **: "}, {Form::debug, "DEBUG: "}})
		if (message.form == Form::none && plain.compare(time, std::strlen(name), name) == 0) {
			message.form = form;
			time += std::strlen(name);
		}
	const std::size_t marker = plain.find(": msg-", time);
	if (message.form == Form::none || marker == std::string::npos ||
	    plain.find_first_not_of("0123456789:.", time) != marker + 1)
		return {};
	const std::size_t digits = marker + 6;
	const std::size_t space = plain.find_first_not_of("0123456789", digits);
	if (space == digits || space == std::string::npos || plain[space] != ' ')
		return {};
	std::string text = plain.substr(space + 1);
	const std::string ellipsis = "…";
	if (text.size() >= ellipsis.size() &&
	    text.compare(text.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
		message.cut = true;
		text.resize(text.size() - ellipsis.size());
	}
	if (text.find_first_not_of('m') != std::string::npos)
		return {};
	message.number = std::stol(plain.substr(digits, space - digits));
	message.textLength = text.size();
	return message;
}

// The messages and log lines in data, each of them whole and on lines of its
// own, the messages in the order and forms given; with cutAllowed, the first
// message may stop short, as a full disk leaves it, provided the next text
// starts on a line of its own.
// between: log lines printed through stdio, as a library prints, which may
// come between two pieces of a message when the reader stalls part-way;
// each must still be whole.
Output readOutput(std::string data, std::size_t textLength, bool cutAllowed, Given given,
                  bool between = false)
{
	Output out;
	const std::string libraryLine = logLineText + "\n";
	for (std::size_t at = 0; between && (at = data.find(libraryLine, at)) != std::string::npos;) {
		data.erase(at, libraryLine.size());
		++out.logLines;
	}
	bool blank = false;
	for (const std::string &line : linesOf(data)) {
		if (line == std::string(63, 'f'))
			continue;
		const Message message = readMessage(line);
		const long number = static_cast<long>(out.sizes.size());
		// GLib's own blank line comes before each warning, and only there.
		const bool warning = formOf(given, number) == Form::warning;
		const bool next =
		        blank == warning && message.number == number && message.form == formOf(given, number);
		const std::size_t size = line.size() + (warning ? 2 : 1);
		if (line.empty() && warning && !blank) {
			blank = true;
		} else if (line == logLineText && !blank) {
			++out.logLines;
		} else if (next &&
		           (message.textLength == textLength ? !message.cut
		                                             : message.cut && size == streams::textLimit)) {
			blank = false;
			out.sizes.push_back(size);
		} else if (next && cutAllowed && !out.cut && !message.cut && out.sizes.empty() &&
		           message.textLength < textLength) {
			blank = false;
			out.cut = true;
			out.sizes.push_back(size);
		} else {
			out.fault = "after " + std::to_string(out.sizes.size()) + " whole messages and " +
			            std::to_string(out.logLines) + " log lines: " + line.substr(0, 80) +
			            (line.size() > 80 ? "..." : "") + " (" + std::to_string(line.size()) +
			            " bytes)";
			return out;
		}
	}
	return out;
}

} // namespace

// GLib's warnings (and debug messages, for standard output) after uiInit, on
// every kind of standard error, in any state its reader may be in, while
// another thread writes log lines as the program's cycler does (or as a
// library prints through stdio); also with standard output on the same file,
// or stalled: each call returns at once; every message and every log line
// comes out whole, on lines of its own (a long message cut to what a pipe
// takes in one piece, with "…"), and the messages in order across both
// streams, once the reader takes them, unless the backlog was full; a
// stalled standard output holds up nothing on standard error, the last word
// included; nothing is written into a descriptor not open for writing; and
// the descriptor's flags stay as its opener left them.
// Each row of the table: standard error (and perhaps standard output) on
// one kind of file, read one way, with one trouble, while GLib's messages
// and log lines are given; every one comes whole and the caller never
// waits.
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
	smallBuffer,         // a socket's send buffer of 2 KiB, which takes a warning in pieces
	noDescriptor,        // none left to reopen standard error with
	noDescriptorSignals, // and signals hit every thread meanwhile
	diskFull,            // the file may grow by 1000 bytes, then by any
	signals,             // signals hit every thread meanwhile
};
enum class Out {
	elsewhere, // standard output where the test runner put it
	same,      // standard output on standard error's file too
	stalled,   // a full pipe nobody reads, with debug messages stuck in it
};
struct Case {
	const char *name;
	Kind kind;
	bool nonblocking; // standard error as whoever started us left it
	Reading reading;
	int count;              // messages given
	std::size_t textLength; // of each one's text
	int logLines;           // written meanwhile by another thread
	Trouble trouble;
	bool stdio = false; // the log lines printed through stdio, as a library would
	Out out = Out::elsewhere;
	Given given = Given::warnings;
};
const Case messageCases[] = {
        {"pipe, a warning too long for one piece", Kind::pipe, false, Reading::steady, 1, 8000, 0,
         Trouble::none},
        {"full non-blocking pipe, draining slowly", Kind::pipe, true, Reading::slow, 20, 3000, 20,
         Trouble::none},
        {"full pipe, then read", Kind::pipe, false, Reading::held, 10, 300, 5, Trouble::none},
        {"full stream socket, draining slowly", Kind::socket, false, Reading::slow, 20, 300, 0,
         Trouble::none},
        {"socket with a small send buffer, draining slowly", Kind::socket, false, Reading::slow, 20, 3000, 50,
         Trouble::smallBuffer},
        {"small socket buffer, a library printing through stdio", Kind::socket, false, Reading::slow, 20,
         3000, 50, Trouble::smallBuffer, true},
        {"terminal left non-blocking, log lines meanwhile", Kind::terminal, true, Reading::slow, 1, 8000, 20,
         Trouble::none},
        {"terminal left non-blocking, no descriptor left to reopen it", Kind::terminal, true, Reading::slow,
         20, 3000, 200, Trouble::noDescriptor},
        {"terminal left non-blocking, signals during the write", Kind::terminal, true, Reading::slow, 1, 8000,
         0, Trouble::signals},
        // A write that blocks, which a signal interrupts before it writes.
        {"slow full terminal, no descriptor left, signals meanwhile", Kind::terminal, false, Reading::slow, 5,
         300, 1000, Trouble::noDescriptorSignals},
        {"full terminal draining slowly", Kind::terminal, false, Reading::slow, 50, 100, 0, Trouble::none},
        {"terminal held with Ctrl-S, then let go", Kind::terminal, false, Reading::held, 5, 100, 5,
         Trouble::none},
        {"terminal held past the backlog", Kind::terminal, false, Reading::held, 40, 3000, 0, Trouble::none},
        {"pipe held past the backlog, log lines meanwhile", Kind::pipe, false, Reading::held, 30, 3000, 20,
         Trouble::none},
        // The second warning goes out in part at once, the rest later.
        {"non-blocking terminal with less room than a warning", Kind::terminal, true, Reading::slow, 3, 3900,
         5, Trouble::none},
        {"file on a full disk that then has room again", Kind::file, false, Reading::steady, 1, 3000, 5,
         Trouble::diskFull},
        {"descriptor open only for reading", Kind::readEnd, false, Reading::steady, 5, 300, 5, Trouble::none},
        {"one slow terminal for both streams, debug messages too", Kind::terminal, false, Reading::slow, 12,
         3900, 200, Trouble::none, false, Out::same, Given::alternately},
        {"one small-buffered socket for both streams, debug messages too", Kind::socket, false, Reading::slow,
         12, 3900, 50, Trouble::smallBuffer, false, Out::same, Given::alternately},
        {"standard output stalled, standard error read", Kind::pipe, false, Reading::steady, 5, 300, 5,
         Trouble::none, false, Out::stalled},
};

void PrintTo(const Case &c, std::ostream *out)
{
	*out << c.name;
}

class Messages : public ::testing::TestWithParam<Case> {
protected:
	void run(const Case &c);
};

void Messages::run(const Case &c)
{
	// Debug messages stuck on a stalled standard output.
	constexpr int stuck = 5;
	SCOPED_TRACE(c.name);
	int reader = -1;
	int writer = -1;
	if (c.kind == Kind::terminal) {
		ASSERT_TRUE(openHoldableTerminal(reader, writer));
	} else if (c.kind == Kind::file) {
		char path[] = "/tmp/velquorin-message-XXXXXX";
		writer = mkstemp(path);
		ASSERT_GE(writer, 0);
		reader = open(path, O_RDONLY | O_CLOEXEC);
		unlink(path);
	} else {
		int fds[2];
		ASSERT_EQ(c.kind == Kind::socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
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
	std::fflush(stdout);
	if (c.out == Out::same)
		dup2(writer, STDOUT_FILENO);
	int stalled[2] = {-1, -1};
	if (c.out == Out::stalled) {
		ASSERT_EQ(pipe(stalled), 0);
		fill(stalled[1], stalled[0], 0);
		dup2(stalled[1], STDOUT_FILENO);
	}
	g_log_set_debug_enabled(c.given != Given::warnings || c.out == Out::stalled);
	rlimit savedFiles{};
	getrlimit(RLIMIT_NOFILE, &savedFiles);
	if (c.trouble == Trouble::noDescriptor || c.trouble == Trouble::noDescriptorSignals) {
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
	std::unique_ptr<Reader> stalledTaken;
	if (c.out == Out::stalled)
		stalledTaken = std::make_unique<Reader>(stalled[0], false, true);
	{
		std::unique_ptr<SignalStorm> storm;
		if (c.trouble == Trouble::signals || c.trouble == Trouble::noDescriptorSignals)
			storm = std::make_unique<SignalStorm>();
		const std::string text(c.textLength, 'm');
		returnsWithoutWaiting([&] {
			for (int i = 0; c.out == Out::stalled && i < stuck; ++i)
				g_debug("msg-%d %s", i, text.c_str());
			for (int i = 0; i < c.count; ++i)
				if (formOf(c.given, i) == Form::warning)
					g_warning("msg-%d %s", i, text.c_str());
				else
					g_debug("msg-%d %s", i, text.c_str());
		});
		if (c.trouble == Trouble::diskFull || c.kind == Kind::readEnd) {
			// Until the toolkit's writer has tried them all, which fails.
			streams::put(STDERR_FILENO, "-- written\n", streams::Wait::last);
			setrlimit(RLIMIT_FSIZE, &savedSize);
		}
		// As the program's cycler writes them, waiting for the reader, or
		// as a library prints through stdio.
		std::thread logger([&] {
			for (int i = 0; i < c.logLines; ++i)
				if (c.stdio)
					std::fprintf(stderr, "%s\n", logLineText.c_str());
				else
					streams::put(STDERR_FILENO, logLineText + "\n", streams::Wait::whole);
		});
		// Log lines given while the reader is held wait for it.
		if (c.reading == Reading::held && c.logLines > 0)
			std::this_thread::sleep_for(100ms);
		if (ctrlS) {
			ASSERT_EQ(write(reader, "\x11", 1), 1);
		}
		taken.letGo();
		// Every warning that fits the backlog, and the log lines.
		const bool pastBacklog = c.count * (c.textLength + 64) > streams::backlogLimit;
		const std::size_t given = c.kind == Kind::readEnd ? 0 : static_cast<std::size_t>(c.count);
		const auto enough = [&](const Output &out) {
			if (out.logLines < (c.kind == Kind::readEnd ? 0 : c.logLines))
				return false;
			if (!pastBacklog)
				return out.sizes.size() == given;
			// At least what the backlog holds; the terminal may have
			// taken more before Ctrl-S took hold.
			return !out.sizes.empty() &&
			       out.sizes.size() >=
			               streams::backlogLimit /
			                       *std::max_element(out.sizes.begin(), out.sizes.end());
		};
		const auto deadline = std::chrono::steady_clock::now() + 20s;
		for (Output out; std::chrono::steady_clock::now() < deadline;
		     std::this_thread::sleep_for(20ms)) {
			out = readOutput(taken.data(), c.textLength, c.trouble == Trouble::diskFull, c.given,
			                 c.stdio);
			if (!out.fault.empty() || enough(out))
				break;
		}
		logger.join();
		setrlimit(RLIMIT_NOFILE, &savedFiles);
		const Output out = readOutput(taken.data(), c.textLength, c.trouble == Trouble::diskFull,
		                              c.given, c.stdio);
		EXPECT_EQ(out.fault, "");
		EXPECT_TRUE(enough(out))
		        << out.sizes.size() << " messages and " << out.logLines << " log lines out";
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
		EXPECT_EQ(out.cut, c.trouble == Trouble::diskFull) << "the message cut short";
	}
	// The toolkit's writer done with this row, a warning past the count
	// included, before standard error moves on to the next; a last word,
	// which nothing stuck on standard output may hold up.
	streams::put(STDERR_FILENO, "-- row done\n", streams::Wait::last);
	const auto done = std::chrono::steady_clock::now() + 20s;
	const auto lastWord = [&] { return taken.data().find("-- row done\n") != std::string::npos; };
	while (c.kind != Kind::readEnd && !lastWord() && std::chrono::steady_clock::now() < done)
		std::this_thread::sleep_for(20ms);
	EXPECT_TRUE(c.kind == Kind::readEnd || lastWord()) << "the last word lost";
	if (stalledTaken) {
		// Once standard output is read again, what was stuck comes out.
		stalledTaken->letGo();
		const auto unstuck = std::chrono::steady_clock::now() + 20s;
		Output out;
		while (out.fault.empty() && out.sizes.size() < stuck &&
		       std::chrono::steady_clock::now() < unstuck) {
			std::this_thread::sleep_for(20ms);
			out = readOutput(stalledTaken->data(), c.textLength, false, Given::debug);
		}
		EXPECT_EQ(out.fault, "");
		EXPECT_EQ(out.sizes.size(), std::size_t{stuck}) << "debug messages on standard output";
		stalledTaken->stop();
	}
	g_log_set_debug_enabled(FALSE);
	EXPECT_EQ(fcntl(writer, F_GETFL) & O_NONBLOCK, c.nonblocking ? O_NONBLOCK : 0) << "flags changed";
	taken.stop();
	close(writer);
	close(reader);
	if (c.out == Out::stalled) {
		close(stalled[0]);
		close(stalled[1]);
	}
}

TEST_P(Messages, ComeWhole)
{
	uiInitOptions options{};
	ASSERT_EQ(uiInit(&options), nullptr);
	const int savedStderr = dup(STDERR_FILENO);
	const int savedStdout = dup(STDOUT_FILENO);
	// The row's failures are reported once both streams are back: standard
	// output, where they go, may be the row's own file, or stalled.
	::testing::TestPartResultArray failures;
	{
		const ::testing::ScopedFakeTestPartResultReporter held(
		        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
		// UndefinedBehaviorSanitizer reads /proc/self/maps the first time
		// it checks a type, and stops the process when it cannot: with no
		// descriptor left, the row's types are checked once before, as
		// the first row runs them (and the first with signals, the storm's).
		const Trouble trouble = GetParam().trouble;
		if (trouble == Trouble::noDescriptor || trouble == Trouble::noDescriptorSignals)
			run(messageCases[0]);
		if (trouble == Trouble::noDescriptorSignals)
			run(*std::find_if(std::begin(messageCases), std::end(messageCases),
			                  [](const Case &c) { return c.trouble == Trouble::signals; }));
		run(GetParam());
	}
	std::fflush(stdout);
	dup2(savedStdout, STDOUT_FILENO);
	dup2(savedStderr, STDERR_FILENO);
	for (int i = 0; i < failures.size(); ++i) {
		const ::testing::TestPartResult &failure = failures.GetTestPartResult(i);
		ADD_FAILURE_AT(failure.file_name() != nullptr ? failure.file_name() : "",
		               failure.line_number())
		        << failure.message();
	}
}

// Each row by its name, in the letters and digits a test's name may have.
INSTANTIATE_TEST_SUITE_P(Rows, Messages, ::testing::ValuesIn(messageCases), [](const auto &info) {
	std::string name;
	bool upper = true;
	for (const char *p = info.param.name; *p != '\0'; ++p) {
		if (std::isalnum(static_cast<unsigned char>(*p))) {
			name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
			upper = false;
		} else {
			upper = true;
		}
	}
	return name;
});

// Standard output and standard error are one file when they are one
// terminal, whichever of its names each was opened by: the controlling
// terminal's /dev/tty and its own /dev/pts/N; another terminal, or a pipe,
// is another file. Seen in a child that the terminal controls.
TEST(Message, OneTerminalByTwoNamesIsOneFile)
{
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		int master = -1;
		int slave = -1;
		int other = -1;
		int otherSlave = -1;
		int fds[2];
		if (setsid() < 0 || openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 ||
		    ioctl(slave, TIOCSCTTY, 0) != 0 ||
		    openpty(&other, &otherSlave, nullptr, nullptr, nullptr) != 0 || pipe(fds) != 0)
			_exit(2);
		const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY);
		if (tty < 0 || dup2(tty, STDOUT_FILENO) < 0 || dup2(slave, STDERR_FILENO) < 0)
			_exit(2);
		int faults = streams::oneFile() ? 0 : 1; // /dev/tty and /dev/pts/N
		dup2(otherSlave, STDERR_FILENO);         // another terminal
		faults |= streams::oneFile() ? 2 : 0;
		dup2(fds[1], STDERR_FILENO); // a pipe
		faults |= streams::oneFile() ? 4 : 0;
		dup2(tty, STDERR_FILENO); // the same name twice
		faults |= streams::oneFile() ? 0 : 8;
		_exit(faults == 0 ? 0 : 10 + faults);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	// 11: /dev/tty and /dev/pts/N counted as two files; 12, 14: another
	// terminal or a pipe counted as the same; 2: the child's set-up failed.
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Until done() holds, 10 s at most: whether it did. The answer is the check
// that ended the wait, since a state seen (a thread asleep) may pass at once.
bool waitFor(const std::function<bool()> &done)
{
	const auto due = std::chrono::steady_clock::now() + 10s;
	while (std::chrono::steady_clock::now() < due) {
		if (done())
			return true;
		std::this_thread::sleep_for(1ms);
	}
	return done();
}

// The standard descriptors as they were, put back when the test ends.
struct SavedStreams {
	int out = dup(STDOUT_FILENO);
	int err = dup(STDERR_FILENO);
	SavedStreams() { std::fflush(stdout); }
	SavedStreams(const SavedStreams &) = delete;
	SavedStreams &operator=(const SavedStreams &) = delete;
	~SavedStreams()
	{
		dup2(out, STDOUT_FILENO);
		dup2(err, STDERR_FILENO);
		close(out);
		close(err);
	}
};

// A message of up to the limit comes as it is; one longer is cut to the
// limit, "…" and its newline at the end.
TEST(Message, AMessageOfTheLimitComesWholeALongerOneCut)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	std::string data;
	{
		const SavedStreams saved;
		dup2(fds[1], STDERR_FILENO);
		Reader reader(fds[0], false, false);
		for (const std::size_t size :
		     {streams::textLimit - 1, streams::textLimit, streams::textLimit + 1})
			streams::put(STDERR_FILENO, std::string(size - 1, 'm') + "\n", streams::Wait::none);
		// A cut that would fall inside a character of two bytes.
		std::string wide = "m";
		while (wide.size() <= streams::textLimit)
			wide += "\xc3\xa9";
		streams::put(STDERR_FILENO, wide + "\n", streams::Wait::none);
		streams::put(STDERR_FILENO, "end\n", streams::Wait::last);
		EXPECT_TRUE(waitFor([&] { return reader.data().find("end\n") != std::string::npos; }));
		data = reader.data();
	}
	const std::vector<std::string> lines = linesOf(data);
	ASSERT_EQ(lines.size(), 5u);
	EXPECT_EQ(lines[0], std::string(streams::textLimit - 2, 'm'));
	EXPECT_EQ(lines[1], std::string(streams::textLimit - 1, 'm'));
	EXPECT_EQ(lines[2], std::string(streams::textLimit - 1 - std::strlen("…"), 'm') + "…");
	EXPECT_TRUE(g_utf8_validate(lines[3].data(), static_cast<gssize>(lines[3].size()), nullptr) &&
	            lines[3].ends_with("\xc3\xa9…") && lines[3].size() == streams::textLimit - 2)
	        << "cut inside a character: " << lines[3].substr(lines[3].size() - 8);
	close(fds[0]);
	close(fds[1]);
}

// A reader that goes away, on a pipe or a socket, on either stream: no
// write of ours, the log's or the toolkit's messages', ends the process
// with SIGPIPE, whatever GLib does with that signal; also each given first
// on a thread of its own, which has never written.
TEST(Message, AReaderGoneEndsNothing)
{
	std::signal(SIGPIPE, SIG_DFL);
	const auto putAll = [](int fd) {
		streams::put(fd, "log line\n", streams::Wait::whole);
		streams::put(fd, "message\n", streams::Wait::none);
		streams::put(fd, "last message\n", streams::Wait::last);
	};
	const auto putEachOnAThreadOfItsOwn = [](int fd) {
		for (const streams::Wait wait :
		     {streams::Wait::none, streams::Wait::last, streams::Wait::whole})
			std::thread([&] { streams::put(fd, "a fresh thread's text\n", wait); }).join();
	};
	for (const bool socket : {false, true})
		for (const int fd : {STDOUT_FILENO, STDERR_FILENO})
			for (const auto &given : {+putEachOnAThreadOfItsOwn, +putAll}) {
				SCOPED_TRACE(std::string(socket ? "socket" : "pipe") + " on " +
				             std::to_string(fd));
				int ends[2];
				ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends), 0);
				close(ends[0]);
				{
					const SavedStreams saved;
					dup2(ends[1], fd);
					given(fd);
				}
				close(ends[1]);
			}
}

// Texts waited for whole, as log lines are, given while messages fill the
// backlog: every one of them comes once the reader takes them.
TEST(Message, LogLinesAreKeptPastTheBacklog)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	fill(fds[1], fds[0], 0);
	std::string data;
	{
		const SavedStreams saved;
		dup2(fds[1], STDERR_FILENO);
		Reader reader(fds[0], false, true);
		for (std::size_t given = 0; given < 2 * streams::backlogLimit; given += 1000)
			streams::put(STDERR_FILENO, std::string(999, 'm') + "\n", streams::Wait::none);
		std::vector<std::thread> loggers;
		for (int i = 0; i < 100; ++i)
			loggers.emplace_back([] {
				streams::put(STDERR_FILENO, logLineText + "\n", streams::Wait::whole);
			});
		std::this_thread::sleep_for(100ms);
		reader.letGo();
		for (std::thread &logger : loggers)
			logger.join();
		streams::put(STDERR_FILENO, "end\n", streams::Wait::whole);
		EXPECT_TRUE(waitFor([&] { return reader.data().ends_with("end\n"); }));
		data = reader.data();
	}
	const std::vector<std::string> lines = linesOf(data);
	EXPECT_EQ(std::count(lines.begin(), lines.end(), logLineText), 100);
	close(fds[0]);
	close(fds[1]);
}

// GLib colours a message only on a terminal of the message's own stream:
// a warning to a piped standard error has no escape codes while standard
// output is a terminal.
TEST(Message, ColoursOnlyOnATerminalOfItsOwnStream)
{
	uiInitOptions options{};
	ASSERT_EQ(uiInit(&options), nullptr);
	int master = -1, slave = -1, fds[2];
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	ASSERT_EQ(pipe(fds), 0);
	std::string data;
	{
		const SavedStreams saved;
		dup2(slave, STDOUT_FILENO);
		dup2(fds[1], STDERR_FILENO);
		Reader reader(fds[0], false, false);
		g_warning("a warning for a pipe");
		streams::put(STDERR_FILENO, "end\n", streams::Wait::last);
		EXPECT_TRUE(waitFor([&] { return reader.data().find("end\n") != std::string::npos; }));
		data = reader.data();
	}
	EXPECT_NE(data.find("a warning for a pipe"), std::string::npos) << data;
	EXPECT_EQ(data.find('\x1b'), std::string::npos) << data;
	for (const int fd : {master, slave, fds[0], fds[1]})
		close(fd);
}

// A child forked while texts of the parent's wait for a stalled reader has
// none of them, and writes its own whole.
TEST(Message, AChildForkedWhileTextsWaitWritesItsOwn)
{
	int stalled[2], own[2];
	ASSERT_EQ(pipe(stalled), 0);
	ASSERT_EQ(pipe(own), 0);
	fill(stalled[1], stalled[0], 0);
	const SavedStreams saved;
	dup2(stalled[1], STDERR_FILENO);
	for (int i = 0; i < 3; ++i)
		streams::put(STDERR_FILENO, "the parent's text\n", streams::Wait::none);
	const pid_t child = fork();
	if (child == 0) {
		dup2(own[1], STDERR_FILENO);
		streams::put(STDERR_FILENO, "the child's text\n", streams::Wait::whole);
		_exit(0);
	}
	ASSERT_GT(child, 0);
	close(own[1]);
	int status = -1;
	const bool ended = waitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
	if (!ended) {
		kill(child, SIGKILL);
		waitpid(child, &status, 0);
	}
	EXPECT_TRUE(ended) << "the child never ended";
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
	char text[64] = "";
	EXPECT_EQ(std::string(text, std::max<ssize_t>(0, read(own[0], text, sizeof text))),
	          "the child's text\n");
	close(own[0]);
	// The parent's texts still come, once its reader takes them.
	Reader drained(stalled[0], false, false);
	EXPECT_TRUE(waitFor([&] {
		return drained.data().ends_with("the parent's text\n"
		                                "the parent's text\n"
		                                "the parent's text\n");
	}));
	close(stalled[1]);
}

// A last message that is written at once is waited for only until then, not
// for the whole of its bound.
TEST(Message, ALastMessageIsWaitedForOnlyUntilWritten)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	{
		const SavedStreams saved;
		dup2(fds[1], STDERR_FILENO);
		Reader reader(fds[0], false, false);
		// Those that took their whole bound: all ten when it is waited out,
		// and a busy machine would have to stall half of them as long.
		int waitedOut = 0;
		for (int i = 0; i < 10; ++i) {
			const auto start = std::chrono::steady_clock::now();
			streams::put(STDERR_FILENO, "last " + std::to_string(i) + "\n", streams::Wait::last);
			waitedOut += std::chrono::steady_clock::now() - start >= streams::lastWriteWait;
		}
		EXPECT_LT(waitedOut, 5) << "of ten last messages, each written at once";
		EXPECT_TRUE(waitFor([&] { return reader.data().find("last 9\n") != std::string::npos; }));
	}
	close(fds[0]);
	close(fds[1]);
}
