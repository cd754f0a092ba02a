// Shared set-up for the toolkit tests: a live toolkit on the test's X
// server, a way to let the loop run, and a check that nothing was printed.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "control.h"
#include "streams.h"
#include "ui.h"

namespace tktest {

// The widget behind a handle, to look at it as GTK draws it.
inline GtkWidget *widgetOf(const void *handle)
{
	return static_cast<const uiControl *>(handle)->widget;
}

// Runs the default main context until done() or the timeout; true if done.
inline bool pumpUntil(const std::function<bool()> &done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		g_main_context_iteration(nullptr, FALSE);
		g_usleep(1000);
	}
	return true;
}

inline void pumpFor(std::chrono::milliseconds duration)
{
	pumpUntil([] { return false; }, duration);
}

// uiMain, ended with a failure if the loop has not ended within the timeout:
// a job never run would otherwise hold the test until CTest's own limit.
inline void runMainAtMost(std::chrono::seconds timeout = std::chrono::seconds(5))
{
	static bool fired = false;
	fired = false;
	const guint watchdog = g_timeout_add_seconds(
	        static_cast<guint>(timeout.count()),
	        [](gpointer) -> gboolean {
		        ADD_FAILURE() << "the loop did not end in time";
		        fired = true;
		        gtk_main_quit();
		        return G_SOURCE_REMOVE;
	        },
	        nullptr);
	uiMain();
	if (!fired)
		g_source_remove(watchdog);
}

// Standard error, diverted to a file for the length of a test.
class StderrCapture {
public:
	StderrCapture()
	{
		std::fflush(stderr);
		saved_ = dup(2);
		file_ = std::tmpfile();
		dup2(fileno(file_), 2);
	}
	StderrCapture(const StderrCapture &) = delete;
	StderrCapture &operator=(const StderrCapture &) = delete;
	~StderrCapture() { restore(); }

	// Puts standard error back and returns what was written to it.
	std::string restore()
	{
		if (file_ == nullptr)
			return text_;
		text_ += take();
		dup2(saved_, 2);
		close(saved_);
		std::fclose(file_);
		file_ = nullptr;
		return text_;
	}

	// What was written to it so far, which is then forgotten.
	std::string take()
	{
		std::fflush(stderr);
		std::rewind(file_);
		std::string text;
		char buffer[4096];
		std::size_t n = 0;
		while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
			text.append(buffer, n);
		std::rewind(file_);
		if (ftruncate(fileno(file_), 0) != 0)
			ADD_FAILURE() << "standard error's file cannot be emptied";
		return text;
	}

private:
	int saved_ = -1;
	std::FILE *file_ = nullptr;
	std::string text_;
};

// A started toolkit; at the end, standard error must have stayed empty.
class ToolkitTest : public ::testing::Test {
protected:
	// The toolkit starts once per process (a second uiInit is a misuse), so
	// each test runs in a process of its own: CTest starts every test apart.
	// By hand, run one at a time with --gtest_filter.
	void SetUp() override
	{
		uiInitOptions options{};
		const char *error = uiInit(&options);
		ASSERT_EQ(error, nullptr) << error;
	}

	void TearDown() override
	{
		// What GTK has pending runs first; a line waited for whole then
		// comes after all that the toolkit said.
		while (g_main_context_iteration(nullptr, FALSE)) {
		}
		streams::put(STDERR_FILENO, "-- test over\n", streams::Wait::whole);
		EXPECT_EQ(stderr_.restore(), "-- test over\n") << "the toolkit printed something";
	}

	// A shown window of that size holding child, once GTK has laid it out.
	uiWindow *showInWindow(uiControl *child, int width = 300, int height = 200)
	{
		uiWindow *w = uiNewWindow("toolkit test", width, height, 0);
		uiWindowSetChild(w, child);
		uiControlShow(uiControl(w));
		waitForLayout(w);
		return w;
	}

	// Lets GTK map the window and lay it out at the size it has on the
	// screen, with nothing left to lay out.
	void waitForLayout(uiWindow *w)
	{
		GtkWidget *widget = widgetOf(w);
		EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(widget) && laidOut(widget); }));
	}

	void resize(uiWindow *w, int width, int height)
	{
		gtk_window_resize(GTK_WINDOW(widgetOf(w)), width, height);
		GtkWidget *widget = widgetOf(w);
		EXPECT_TRUE(pumpUntil([&] {
			return gtk_widget_get_allocated_width(widget) == width &&
			       gtk_widget_get_allocated_height(widget) == height && laidOut(widget);
		}));
	}

	// Whether a window's allocation is the size its X window has, and no
	// event or layout for it is still to come.
	static bool laidOut(GtkWidget *widget)
	{
		GdkWindow *window = gtk_widget_get_window(widget);
		return window != nullptr &&
		       gdk_window_get_width(window) == gtk_widget_get_allocated_width(widget) &&
		       gdk_window_get_height(window) == gtk_widget_get_allocated_height(widget) &&
		       !g_main_context_pending(nullptr);
	}

	// What was printed so far, which the check at the end then leaves out.
	std::string printed() { return stderr_.take(); }

private:
	StderrCapture stderr_;
};

} // namespace tktest
