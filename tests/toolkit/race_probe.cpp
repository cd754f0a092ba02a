// Proves that the thread-sanitized build still sees races on the project's
// own data under the checked-in suppressions. With "handover" a value is
// written and then handed over with uiQueueMain: no report. With "race" it
// is written only after queueing, so the job's read races with the write
// and ThreadSanitizer must say so. With "messages" two threads give GLib
// messages at once, which GLib stamps with the time: no report.
#include <glib.h>
#include <ui.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

int shared = 0;
int seen = -1;

void readShared(void *)
{
	seen = shared;
	uiQuit();
}

} // namespace

int main(int argc, char **argv)
{
	const bool race = argc > 1 && std::strcmp(argv[1], "race") == 0;
	uiInitOptions options{};
	if (uiInit(&options) != nullptr)
		return 2;
	if (argc > 1 && std::strcmp(argv[1], "messages") == 0) {
		const auto give = [] {
			for (int i = 0; i < 50; ++i)
				g_message("race probe %d", i);
		};
		std::thread first(give);
		std::thread second(give);
		first.join();
		second.join();
		return 0;
	}
	std::thread other([race] {
		if (race) {
			uiQueueMain(readShared, nullptr);
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			shared = 1;
		} else {
			shared = 1;
			uiQueueMain(readShared, nullptr);
		}
	});
	uiMain();
	other.join();
	return race || seen == 1 ? 0 : 1;
}
