// What the toolkit says on standard error: outside input escaped so that it
// reads back unambiguously, and messages written whole or not at all,
// without waiting, to every kind of descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "message.h"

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

// What a reader gets from fd, for up to the timeout or until it has want.
std::string readAll(int fd, std::size_t want, std::chrono::milliseconds timeout = 2s)
{
	std::string data;
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (data.size() < want && std::chrono::steady_clock::now() < deadline) {
		pollfd ready{fd, POLLIN, 0};
		if (poll(&ready, 1, 20) != 1)
			continue;
		char buffer[65536];
		const ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - data.size()));
		if (n <= 0)
			break;
		data.append(buffer, static_cast<std::size_t>(n));
	}
	return data;
}

// Fills fd without waiting until only about room bytes are left, with
// lines of "f"; the bytes written.
std::size_t fill(int fd, int reader, std::size_t room)
{
	const int flags = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	const std::string line = std::string(63, 'f') + "\n";
	std::size_t written = 0;
	for (ssize_t n; (n = write(fd, line.data(), line.size())) > 0;)
		written += static_cast<std::size_t>(n);
	fcntl(fd, F_SETFL, flags);
	if (room > 0) {
		const std::string drained = readAll(reader, room, 200ms);
		written -= drained.size();
		// A terminal frees its room a moment after the read, on a kernel
		// worker: wait until the writer sees it.
		pollfd ready{fd, POLLOUT, 0};
		for (int tries = 0; tries < 250 && poll(&ready, 1, 20) != 1; ++tries) {
		}
	}
	return written;
}

std::chrono::milliseconds timed(const std::function<void()> &f)
{
	const auto started = std::chrono::steady_clock::now();
	f();
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
	                                                             started);
}

} // namespace

// A message that does not fit is left out whole, at once; one that fits
// goes whole; the line written after either starts a line of its own.
TEST(Message, PipesAndSocketsGetTheWholeMessageOrNothingAndNeverWait)
{
	struct Case {
		const char *name;
		bool socket;
		bool nonblocking;   // the descriptor as its opener left it
		std::size_t room;   // left free before the message; 0: full
		std::size_t length; // the message's, newline included
		bool fits;
	};
	const Case cases[] = {
	        {"empty pipe, long message", false, false, SIZE_MAX, 8001, true},
	        {"nearly full pipe, long message", false, false, 4096, 8001, false},
	        {"full pipe, short message", false, false, 0, 40, false},
	        {"full non-blocking pipe", false, true, 0, 40, false},
	        {"nearly full stream socket, long message", true, false, 4096, 100000, false},
	        {"empty stream socket", true, false, SIZE_MAX, 2000, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		int fds[2];
		if (c.socket)
			ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		else
			ASSERT_EQ(pipe(fds), 0);
		const int reader = fds[0];
		const int writer = fds[1];
		const std::size_t filled = c.room == SIZE_MAX ? 0 : fill(writer, reader, c.room);
		if (c.nonblocking)
			fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
		const std::string message = std::string(c.length - 1, 'm') + "\n";
		EXPECT_LT(timed([&] { tk::writeWithoutWaiting(writer, message); }), 100ms);
		EXPECT_EQ(fcntl(writer, F_GETFL) & O_NONBLOCK, c.nonblocking ? O_NONBLOCK : 0)
		        << "flags changed";

		std::thread next([&] {
			const std::string line = "2026/12/21 10:00:00 sleep\n";
			fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) & ~O_NONBLOCK);
			ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
			close(writer);
		});
		const std::string data = readAll(reader, SIZE_MAX, 5s);
		next.join();
		close(reader);
		ASSERT_GE(data.size(), filled);
		const std::string after = data.substr(filled);
		const std::string expected =
		        (c.fits ? message : std::string()) + "2026/12/21 10:00:00 sleep\n";
		EXPECT_TRUE(after == expected)
		        << after.size() << " bytes after the filler, not " << expected.size() << "; they end "
		        << after.substr(after.size() - std::min<std::size_t>(after.size(), 60));
	}
}

// A terminal says only whether it takes anything: one held with Ctrl-S
// gets nothing, at once; a busy one gets the whole message, though it had
// room for part of it only, and the caller does not wait for it; a line
// written meanwhile never lands inside the message.
TEST(Message, TerminalsGetTheWholeMessageOrNothingAndNeverWait)
{
	for (const bool held : {true, false}) {
		SCOPED_TRACE(held ? "held with Ctrl-S" : "busy");
		int master = -1;
		int terminal = -1;
		ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
		termios mode{};
		tcgetattr(terminal, &mode);
		cfmakeraw(&mode);
		mode.c_iflag |= IXON; // Ctrl-S and Ctrl-Q hold and let go
		tcsetattr(terminal, TCSANOW, &mode);
		std::size_t filled = 0;
		if (held) {
			ASSERT_EQ(write(master, "\x13", 1), 1);
			readAll(master, SIZE_MAX, 100ms);
		} else {
			filled = fill(terminal, master, 4096);
		}
		const std::string message = std::string(8000, 'm') + "\n";
		EXPECT_LT(timed([&] { tk::writeWithoutWaiting(terminal, message); }), 100ms);

		std::thread next([&] {
			const std::string line = "2026/12/21 10:00:00 sleep\n";
			ASSERT_EQ(write(terminal, line.data(), line.size()),
			          static_cast<ssize_t>(line.size()));
		});
		if (held) {
			ASSERT_EQ(write(master, "\x11", 1), 1);
		}
		// The caller does not wait for the toolkit's thread, so the line may
		// come first; either way each comes out whole.
		const std::string line = "2026/12/21 10:00:00 sleep\n";
		const std::string expected = (held ? std::string() : message) + line;
		const std::string data = readAll(master, filled + expected.size(), 5s);
		next.join();
		ASSERT_GE(data.size(), filled);
		const std::string after = data.substr(filled);
		EXPECT_TRUE(after == expected || (!held && after == line + message))
		        << after.size() << " bytes after the filler, not " << expected.size() << "; they end "
		        << after.substr(after.size() - std::min<std::size_t>(after.size(), 60));
		// The toolkit's thread is done with the terminal once a last message,
		// waited for, has come out behind the others; then it may go.
		tk::writeWithoutWaiting(terminal, "last\n", 5s);
		EXPECT_EQ(readAll(master, 5, 5s), "last\n");
		close(terminal);
		close(master);
	}
}
