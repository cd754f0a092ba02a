// Programming errors stop the process with one critical line naming them.
#include "fixture.h"

#include <thread>

namespace {

// The test calls act through a plain function pointer, so the lambdas below can capture nothing
// and each must build the controls it misuses. The message goes into the middle of a longer
// pattern, so literal dots and parentheses in it need escaping.
struct Misuse {
	const char *name;
	void (*act)();
	const char *message; // a regular expression
};

void start()
{
	// A failed uiInit ends the child with status 10 instead of a signal, so it cannot pass for the
	// expected abort.
	uiInitOptions options{};
	if (uiInit(&options) != nullptr)
		std::exit(10);
}

const Misuse misuses[] = {
        {"DestroyWithParent",
         [] {
	         uiBox *box = uiNewHorizontalBox();
	         uiGroup *g = uiNewGroup("child");
	         uiBoxAppend(box, uiControl(g), 0);
	         // The box still owns g here. The message prints the control's address, which differs
	         // between runs, hence the hexadecimal pattern.
	         uiControlDestroy(uiControl(g));
         },
         "You cannot destroy a uiControl while it still has a parent\\. \\(control: 0x[0-9a-f]+\\)"},
        {"SecondParent",
         [] {
	         uiGroup *g = uiNewGroup("child");
	         uiBoxAppend(uiNewHorizontalBox(), uiControl(g), 0);
	         uiBoxAppend(uiNewVerticalBox(), uiControl(g), 0);
         },
         "uiBoxAppend: the control already has a parent"},
        {"SecondParentThroughGroup",
         [] {
	         uiSpinbox *s = uiNewSpinbox(0, 1);
	         uiGroupSetChild(uiNewGroup("a"), uiControl(s));
	         // The first parent is a group and the second a tab, so the parent must be noticed
	         // across different kinds of container.
	         uiTabAppend(uiNewTab(), "b", uiControl(s));
         },
         "uiTabAppend: the control already has a parent"},
        {"WindowAsChild", [] { uiBoxAppend(uiNewHorizontalBox(), uiControl(uiNewWindow("w", 1, 1, 0)), 0); },
         "uiBoxAppend: a uiWindow cannot be put inside another control"},
        {"BoxIndexPastTheEnd",
         [] {
	         uiBox *box = uiNewHorizontalBox();
	         uiBoxAppend(box, uiControl(uiNewGroup("only")), 0);
	         // One child makes 0 the only valid index, so 1 is the first one past the end.
	         uiBoxDelete(box, 1);
         },
         "uiBoxDelete: index 1 out of range; the box has 1 children"},
        {"BoxIndexNegative", [] { uiBoxDelete(uiNewVerticalBox(), -1); },
         "uiBoxDelete: index -1 out of range"},
        {"TabPageOutOfRange", [] { uiTabSetMargined(uiNewTab(), 0, 1); },
         "uiTabSetMargined: page 0 out of range; the tab has 0"},
        {"ProgressAbove100", [] { uiProgressBarSetValue(uiNewProgressBar(), 101); },
         "uiProgressBarSetValue: value 101 out of range"},
        {"ProgressBelowMinus1", [] { uiProgressBarSetValue(uiNewProgressBar(), -2); },
         "uiProgressBarSetValue: value -2 out of range"},
        {"Menubar", [] { uiNewWindow("w", 1, 1, 1); }, "uiNewWindow: this toolkit builds no menus"},
        {"WrongKindThroughACast", [] { uiBoxAppend(uiBox(uiNewGroup("g")), uiControl(uiNewGroup("h")), 0); },
         "uiBoxAppend: expected a uiBox, got a uiGroup"},
        {"SliderTakenForASpinbox", [] { uiSpinboxValue(uiSpinbox(uiNewSlider(0, 1))); },
         "uiSpinboxValue: expected a uiSpinbox, got a uiSlider"},
        {"OffTheUiThread",
         [] {
	         std::thread other([] { uiNewGroup("from another thread"); });
	         // Joining keeps act from returning before the other thread has made its call.
	         // Destroying a joinable std::thread would also raise SIGABRT, through std::terminate,
	         // but without the expected line.
	         other.join();
         },
         "uiNewGroup called off the UI thread"},
        {"InitTwice",
         [] {
	         uiInitOptions options{};
	         // start() has already initialised the toolkit, so this is the second call.
	         uiInit(&options);
         },
         "uiInit called twice"},
        {"NullHandle", [] { uiBoxSetPadded(nullptr, 1); }, "uiBoxSetPadded: the uiBox is NULL"},
        {"ShowNull", [] { uiControlShow(nullptr); }, "uiControlShow: the control is NULL"},
        {"DestroyNull", [] { uiControlDestroy(nullptr); }, "uiControlDestroy: the control is NULL"},
        {"BoxNullChild", [] { uiBoxAppend(uiNewHorizontalBox(), nullptr, 0); },
         "uiBoxAppend: the child is NULL"},
        {"TabNullPage", [] { uiTabAppend(uiNewTab(), "page", nullptr); },
         "uiTabAppend: the page control is NULL"},
        {"NullJob", [] { uiQueueMain(nullptr, nullptr); }, "uiQueueMain: the job function is NULL"},
        {"QuitOffTheUiThread",
         [] {
	         std::thread other([] { uiQuit(); });
	         other.join();
         },
         "uiQuit called off the UI thread"},
};

// Names the case in test output rather than dumping its bytes.
void PrintTo(const Misuse &m, std::ostream *os)
{
	*os << m.name;
}

class ToolkitMisuse : public ::testing::TestWithParam<Misuse> {};

} // namespace

TEST_P(ToolkitMisuse, WritesOneCriticalLineAndAborts)
{
	// This style runs the test binary anew for the child instead of only forking, and must be set
	// before EXPECT_EXIT.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const Misuse &m = GetParam();
	// If act returns, the child exits with 0 and the signal check fails. The anchors allow exactly
	// one line on stderr, while [^\n]* accepts whatever follows the message on it, so an entry may
	// give just the start.
	EXPECT_EXIT(
	        {
		        start();
		        m.act();
		        std::exit(0);
	        },
	        ::testing::KilledBySignal(SIGABRT),
	        std::string("^ui-CRITICAL \\*\\*: ") + m.message + "[^\n]*\n$");
}

// The name becomes the last part of the test's name, as in
// Toolkit/ToolkitMisuse.WritesOneCriticalLineAndAborts/Menubar, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Toolkit, ToolkitMisuse, ::testing::ValuesIn(misuses),
                         [](const auto &info) { return std::string(info.param.name); });

// This case stays out of the table because every entry there runs after start().
TEST(ToolkitMisuseBeforeInit, CallsBeforeInitStop)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(uiNewGroup("too early"), ::testing::KilledBySignal(SIGABRT),
	            "^ui-CRITICAL \\*\\*: uiNewGroup called before uiInit\n$");
}
