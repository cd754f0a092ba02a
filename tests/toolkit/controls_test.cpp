// Controls as a user of the toolkit sees them: values, user changes arriving
// through GTK, layout measured from real allocations, closing and ownership.
#include "fixture.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace tktest;

namespace {

int allocatedX(const void *handle)
{
	GtkAllocation a;
	gtk_widget_get_allocation(widgetOf(handle), &a);
	return a.x;
}

int allocatedWidth(const void *handle)
{
	return gtk_widget_get_allocated_width(widgetOf(handle));
}

int naturalWidth(const void *handle)
{
	int minimum = 0;
	int natural = 0;
	gtk_widget_get_preferred_width(widgetOf(handle), &minimum, &natural);
	return natural;
}

// A key typed on the keyboard, through the X server's test extension, into
// the control after it has taken the focus (unless it has it already, and
// taking it again would select its text).
void typeKey(const void *handle, guint keyval)
{
	GtkWidget *widget = widgetOf(handle);
	if (!gtk_widget_has_focus(widget))
		gtk_widget_grab_focus(widget);
	Display *display = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(widget));
	const KeyCode key = XKeysymToKeycode(display, keyval);
	ASSERT_NE(key, 0);
	XTestFakeKeyEvent(display, key, True, CurrentTime);
	XTestFakeKeyEvent(display, key, False, CurrentTime);
	XFlush(display);
}

// The window manager's close button: WM_DELETE_WINDOW sent to the window.
void closeLikeAWindowManager(uiWindow *w)
{
	GdkWindow *window = gtk_widget_get_window(widgetOf(w));
	Display *display = GDK_WINDOW_XDISPLAY(window);
	XEvent event{};
	event.xclient.type = ClientMessage;
	event.xclient.window = GDK_WINDOW_XID(window);
	event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
	event.xclient.format = 32;
	event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
	event.xclient.data.l[1] = CurrentTime;
	XSendEvent(display, GDK_WINDOW_XID(window), False, NoEventMask, &event);
	XFlush(display);
}

// The widget as GTK draws it now.
std::vector<unsigned char> render(GtkWidget *widget)
{
	const int height = gtk_widget_get_allocated_height(widget);
	cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
	                                                      gtk_widget_get_allocated_width(widget), height);
	cairo_t *cr = cairo_create(surface);
	gtk_widget_draw(widget, cr);
	cairo_destroy(cr);
	cairo_surface_flush(surface);
	const unsigned char *data = cairo_image_surface_get_data(surface);
	std::vector<unsigned char> pixels(data, data + cairo_image_surface_get_stride(surface) * height);
	cairo_surface_destroy(surface);
	return pixels;
}

// Whether a GLib timer is set to call back with this widget, as the pulse's
// is; the widget itself is not touched, so it may be gone.
bool timerFor(const void *widget)
{
	return g_main_context_find_source_by_funcs_user_data(nullptr, &g_timeout_funcs,
	                                                     const_cast<void *>(widget)) != nullptr;
}

struct Changes {
	int count = 0;
	int lastValue = -1;
};

} // namespace

TEST_F(ToolkitTest, SettersClampToTheRangeAndRaiseNoChangeEvent)
{
	struct Case {
		int set;
		int expected;
	};
	const Case cases[] = {{60, 60}, {10, 47}, {47, 47}, {100, 100}, {101, 100}, {-5, 47}};
	Changes spinChanges, sliderChanges;
	uiSpinbox *spin = uiNewSpinbox(47, 100);
	uiSlider *slider = uiNewSlider(100, 47); // reversed, so swapped
	uiSpinboxOnChanged(
	        spin, [](uiSpinbox *, void *d) { ++static_cast<Changes *>(d)->count; }, &spinChanges);
	uiSliderOnChanged(
	        slider, [](uiSlider *, void *d) { ++static_cast<Changes *>(d)->count; }, &sliderChanges);
	uiBox *box = uiNewVerticalBox();
	uiBoxAppend(box, uiControl(spin), 0);
	uiBoxAppend(box, uiControl(slider), 0);
	uiWindow *w = showInWindow(uiControl(box));
	EXPECT_EQ(uiSpinboxValue(spin), 47) << "starts at its minimum";
	EXPECT_EQ(uiSliderValue(slider), 47) << "starts at its minimum";
	for (const Case &c : cases) {
		uiSpinboxSetValue(spin, c.set);
		uiSliderSetValue(slider, c.set);
		EXPECT_EQ(uiSpinboxValue(spin), c.expected) << "set " << c.set;
		EXPECT_EQ(uiSliderValue(slider), c.expected) << "set " << c.set;
		EXPECT_EQ(gtk_spin_button_get_value(GTK_SPIN_BUTTON(widgetOf(spin))), c.expected);
	}
	EXPECT_EQ(spinChanges.count, 0);
	EXPECT_EQ(sliderChanges.count, 0);
	uiControlDestroy(uiControl(w));
}

// User changes arrive as GTK delivers them: the widget's adjustment moving
// (as pointer drags, the wheel and assistive technologies do) and real keys.
TEST_F(ToolkitTest, ChangeHandlersRunOnUserChanges)
{
	Changes spinChanges, sliderChanges;
	uiSpinbox *spin = uiNewSpinbox(0, 10);
	uiSlider *slider = uiNewSlider(0, 10);
	uiSpinboxOnChanged(
	        spin,
	        [](uiSpinbox *s, void *d) {
		        auto *changes = static_cast<Changes *>(d);
		        ++changes->count;
		        changes->lastValue = uiSpinboxValue(s);
	        },
	        &spinChanges);
	uiSliderOnChanged(
	        slider,
	        [](uiSlider *s, void *d) {
		        auto *changes = static_cast<Changes *>(d);
		        ++changes->count;
		        changes->lastValue = uiSliderValue(s);
	        },
	        &sliderChanges);
	uiBox *box = uiNewVerticalBox();
	uiBoxAppend(box, uiControl(spin), 0);
	uiBoxAppend(box, uiControl(slider), 0);
	uiWindow *w = showInWindow(uiControl(box));

	gtk_adjustment_set_value(gtk_spin_button_get_adjustment(GTK_SPIN_BUTTON(widgetOf(spin))), 4);
	gtk_adjustment_set_value(gtk_range_get_adjustment(GTK_RANGE(widgetOf(slider))), 7);
	EXPECT_EQ(spinChanges.count, 1);
	EXPECT_EQ(spinChanges.lastValue, 4);
	EXPECT_EQ(sliderChanges.count, 1);
	EXPECT_EQ(sliderChanges.lastValue, 7);

	typeKey(spin, GDK_KEY_Up);
	EXPECT_TRUE(pumpUntil([&] { return spinChanges.count == 2; }));
	EXPECT_EQ(spinChanges.lastValue, 5);
	typeKey(slider, GDK_KEY_Right);
	EXPECT_TRUE(pumpUntil([&] { return sliderChanges.count == 2; }));
	EXPECT_EQ(sliderChanges.lastValue, 8);
	EXPECT_EQ(uiSliderValue(slider), 8);

	// Typed text, committed with Enter.
	gtk_widget_grab_focus(widgetOf(spin));
	gtk_entry_set_text(GTK_ENTRY(widgetOf(spin)), "9");
	typeKey(spin, GDK_KEY_Return);
	EXPECT_TRUE(pumpUntil([&] { return spinChanges.lastValue == 9; }));
	EXPECT_EQ(uiSpinboxValue(spin), 9);

	// It takes digits only: a letter typed is refused, the digit after it
	// is taken.
	GtkEntry *entry = GTK_ENTRY(widgetOf(spin));
	gtk_widget_grab_focus(widgetOf(spin));
	gtk_editable_set_position(GTK_EDITABLE(entry), -1);
	typeKey(spin, GDK_KEY_x);
	typeKey(spin, GDK_KEY_5);
	EXPECT_TRUE(pumpUntil(
	        [&] { return std::string(gtk_entry_get_text(entry)).find('5') != std::string::npos; }));
	EXPECT_STREQ(gtk_entry_get_text(entry), "95");
	uiControlDestroy(uiControl(w));
}

TEST_F(ToolkitTest, ProgressBarShowsPercentOrPulses)
{
	uiProgressBar *bar = uiNewProgressBar();
	uiWindow *w = showInWindow(uiControl(bar));
	GtkProgressBar *gtkBar = GTK_PROGRESS_BAR(widgetOf(bar));
	EXPECT_EQ(gtk_progress_bar_get_fraction(gtkBar), 0.0) << "starts empty";
	for (int n : {0, 30, 100}) {
		uiProgressBarSetValue(bar, n);
		EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(gtkBar), n / 100.0);
	}
	// While the value is -1 the bar keeps moving on its own; a value set
	// stops it, and it stays as it is drawn.
	GtkWidget *widget = widgetOf(bar);
	uiProgressBarSetValue(bar, -1);
	pumpFor(std::chrono::milliseconds(150));
	const auto pulsing = render(widget);
	pumpFor(std::chrono::milliseconds(300));
	EXPECT_TRUE(render(widget) != pulsing) << "the bar does not move while the value is -1";
	EXPECT_TRUE(timerFor(widget));
	uiProgressBarSetValue(bar, 42);
	EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(gtkBar), 0.42);
	EXPECT_FALSE(timerFor(widget)) << "the pulse goes on after a value was set";
	pumpFor(std::chrono::milliseconds(150));
	const auto still = render(widget);
	pumpFor(std::chrono::milliseconds(300));
	EXPECT_TRUE(render(widget) == still) << "the bar moves after a value was set";
	// Destroyed while pulsing: the pulse must not outlive it.
	uiProgressBarSetValue(bar, -1);
	EXPECT_TRUE(timerFor(widget));
	uiControlDestroy(uiControl(w));
	EXPECT_FALSE(timerFor(widget)) << "the pulse outlives the bar";
	pumpFor(std::chrono::milliseconds(250));
}

TEST_F(ToolkitTest, StretchyChildrenShareTheSpareWidthOthersKeepTheirNaturalWidth)
{
	uiBox *row = uiNewHorizontalBox();
	uiGroup *first = uiNewGroup("first stretchy");
	uiGroup *fixed = uiNewGroup("not stretchy");
	uiGroup *second = uiNewGroup("second stretchy");
	// A child that wants to expand must not make its non-stretchy group grow.
	uiSlider *eager = uiNewSlider(0, 10);
	gtk_widget_set_hexpand(widgetOf(eager), TRUE);
	uiGroupSetChild(fixed, uiControl(eager));
	uiBoxAppend(row, uiControl(first), 1);
	uiBoxAppend(row, uiControl(fixed), 0);
	uiBoxAppend(row, uiControl(second), 1);
	uiWindow *w = showInWindow(uiControl(row), 500, 200);
	for (int width : {600, 900}) {
		resize(w, width, 200);
		EXPECT_EQ(allocatedWidth(fixed), naturalWidth(fixed)) << "window " << width;
		EXPECT_NEAR(allocatedWidth(first) - naturalWidth(first),
		            allocatedWidth(second) - naturalWidth(second), 1)
		        << "spare width shared equally at " << width;
		EXPECT_EQ(allocatedWidth(first) + allocatedWidth(fixed) + allocatedWidth(second), width)
		        << "across the whole row";
	}
	// Across the row, every child fills it.
	EXPECT_EQ(gtk_widget_get_allocated_height(widgetOf(fixed)),
	          gtk_widget_get_allocated_height(widgetOf(row)));
	uiControlDestroy(uiControl(w));
}

TEST_F(ToolkitTest, PaddingAndMarginsAreGtksConventionalSizes)
{
	uiBox *row = uiNewHorizontalBox();
	uiBox *column = uiNewVerticalBox();
	uiBoxSetPadded(row, 1);
	uiBoxSetPadded(column, 1);
	uiGroup *a = uiNewGroup("a");
	uiGroup *b = uiNewGroup("b");
	uiSpinbox *top = uiNewSpinbox(0, 1);
	uiSpinbox *bottom = uiNewSpinbox(0, 1);
	uiBoxAppend(column, uiControl(top), 0);
	uiBoxAppend(column, uiControl(bottom), 0);
	uiGroupSetMargined(a, 1);
	uiGroupSetChild(a, uiControl(column));
	uiBoxAppend(row, uiControl(a), 1);
	uiBoxAppend(row, uiControl(b), 0);
	uiTab *tab = uiNewTab();
	uiTabAppend(tab, "page", uiControl(row));
	uiTabSetMargined(tab, 0, 1);
	uiWindow *w = uiNewWindow("margins", 400, 300, 0);
	uiWindowSetChild(w, uiControl(tab));
	uiWindowSetMargined(w, 1);
	uiControlShow(uiControl(w));
	waitForLayout(w);

	EXPECT_EQ(allocatedX(b) - (allocatedX(a) + allocatedWidth(a)), 12) << "horizontal padding";
	GtkAllocation topA, bottomA, columnA, tabA;
	gtk_widget_get_allocation(widgetOf(top), &topA);
	gtk_widget_get_allocation(widgetOf(bottom), &bottomA);
	gtk_widget_get_allocation(widgetOf(column), &columnA);
	gtk_widget_get_allocation(widgetOf(tab), &tabA);
	EXPECT_EQ(bottomA.y - (topA.y + topA.height), 6) << "vertical padding";
	EXPECT_EQ(gtk_widget_get_margin_start(widgetOf(column)), 12) << "group margin";
	EXPECT_EQ(allocatedX(a) - allocatedX(row), 0);
	EXPECT_EQ(gtk_widget_get_margin_top(widgetOf(row)), 12) << "tab page margin";
	EXPECT_EQ(tabA.x, 12) << "window margin";
	EXPECT_EQ(tabA.y, 12) << "window margin";
	uiControlDestroy(uiControl(w));
}

// A deleted child keeps living without a parent: it can go into another
// container or be destroyed, and the children after it move down.
TEST_F(ToolkitTest, BoxDeleteDetachesWithoutDestroying)
{
	uiBox *row = uiNewHorizontalBox();
	uiBox *other = uiNewHorizontalBox();
	uiGroup *g0 = uiNewGroup("0");
	uiGroup *g1 = uiNewGroup("1");
	uiGroup *g2 = uiNewGroup("2");
	uiBoxAppend(row, uiControl(g0), 0);
	uiBoxAppend(row, uiControl(g1), 0);
	uiBoxAppend(row, uiControl(g2), 0);
	uiBox *page = uiNewVerticalBox();
	uiBoxAppend(page, uiControl(row), 0);
	uiBoxAppend(page, uiControl(other), 0);
	uiWindow *w = showInWindow(uiControl(page));

	GtkWidget *deleted = widgetOf(g1);
	g_object_add_weak_pointer(G_OBJECT(deleted), reinterpret_cast<gpointer *>(&deleted));
	uiBoxDelete(row, 1);
	ASSERT_NE(deleted, nullptr) << "deleting must not destroy";
	EXPECT_EQ(gtk_widget_get_parent(deleted), nullptr);
	GList *children = gtk_container_get_children(GTK_CONTAINER(widgetOf(row)));
	EXPECT_EQ(g_list_length(children), 2u);
	EXPECT_EQ(g_list_nth_data(children, 1), widgetOf(g2)) << "the next child moved down";
	g_list_free(children);

	uiBoxAppend(other, uiControl(g1), 0);
	EXPECT_EQ(gtk_widget_get_parent(deleted), widgetOf(other));
	EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(deleted); }));
	uiBoxDelete(other, 0);
	uiControlDestroy(uiControl(g1));
	EXPECT_EQ(deleted, nullptr) << "destroy frees it";

	// Deleting the last child, and then the first.
	uiBoxDelete(row, 1);
	uiControlDestroy(uiControl(g2));
	uiBoxDelete(row, 0);
	uiControlDestroy(uiControl(g0));
	uiControlDestroy(uiControl(w));
}

// A window's or a group's child set over another: the old one is taken out,
// not destroyed, with nothing of its container's left on it (a parent, a
// margin), and can go elsewhere; the new one is in place.
TEST_F(ToolkitTest, AChildSetOverAnotherIsTakenOutWhole)
{
	uiGroup *group = uiNewGroup("group");
	uiGroupSetMargined(group, 1);
	uiWindow *w = uiNewWindow("replaced", 300, 200, 0);
	uiBox *box = uiNewVerticalBox();
	for (const bool inWindow : {false, true}) {
		SCOPED_TRACE(inWindow ? "window" : "group");
		uiProgressBar *old = uiNewProgressBar();
		uiProgressBar *replacement = uiNewProgressBar();
		const auto set = [&](uiProgressBar *child) {
			if (inWindow)
				uiWindowSetChild(w, uiControl(child));
			else
				uiGroupSetChild(group, uiControl(child));
		};
		set(old);
		GtkWidget *holder = gtk_widget_get_parent(widgetOf(old));
		set(replacement);
		EXPECT_EQ(gtk_widget_get_parent(widgetOf(old)), nullptr);
		EXPECT_EQ(gtk_widget_get_parent(widgetOf(replacement)), holder);
		EXPECT_EQ(gtk_widget_get_margin_start(widgetOf(old)), 0);
		EXPECT_EQ(gtk_widget_get_margin_top(widgetOf(old)), 0);
		uiBoxAppend(box, uiControl(old), 0); // it has no parent now
		uiBoxDelete(box, 0);
		uiControlDestroy(uiControl(old));
	}
	uiControlDestroy(uiControl(box));
	uiControlDestroy(uiControl(group));
	uiControlDestroy(uiControl(w));
}

TEST_F(ToolkitTest, ControlsThatNeverHadAParentAreDestroyedQuietly)
{
	uiControlDestroy(uiControl(uiNewGroup("alone")));
	uiControlDestroy(uiControl(uiNewSpinbox(1, 2)));
	uiControlDestroy(uiControl(uiNewSlider(1, 2)));
	uiControlDestroy(uiControl(uiNewProgressBar()));
	uiControlDestroy(uiControl(uiNewTab()));
	uiControlDestroy(uiControl(uiNewHorizontalBox()));
	uiControlDestroy(uiControl(uiNewWindow("never shown", 10, 10, 0)));
	uiBox *withChildren = uiNewVerticalBox();
	uiBoxAppend(withChildren, uiControl(uiNewGroup("child")), 1);
	uiControlDestroy(uiControl(withChildren));
}

TEST_F(ToolkitTest, WindowStartsHiddenAndShowingPresentsIt)
{
	uiWindow *w = uiNewWindow("shown", 320, 240, 0);
	uiGroup *g = uiNewGroup("inside");
	uiWindowSetChild(w, uiControl(g));
	EXPECT_FALSE(gtk_widget_get_visible(widgetOf(w)));
	EXPECT_TRUE(gtk_widget_get_visible(widgetOf(g))) << "other controls are visible from creation";
	uiControlShow(uiControl(w));
	waitForLayout(w);
	EXPECT_TRUE(gtk_widget_get_mapped(widgetOf(g)));
	EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(widgetOf(w))), "shown");
	EXPECT_GE(gtk_widget_get_allocated_width(widgetOf(w)), 320);
	EXPECT_GE(gtk_widget_get_allocated_height(widgetOf(w)), 240);
	uiControlDestroy(uiControl(w));
}

namespace {

struct Closing {
	int result;
	int asked = 0;
	GtkWidget *child = nullptr; // weak: cleared when GTK destroys it
	bool childGoneBeforeNextJob = false;
	bool jobRan = false;
};

// What the toolkit says of X errors: all of it, once it has said something
// and 200 ms more have passed, in which a second line would come.
std::string saidOfXErrors(const std::function<std::string()> &printed)
{
	std::string said;
	const auto take = [&] { said += printed(); };
	pumpUntil([&] {
		take();
		return !said.empty();
	});
	pumpFor(std::chrono::milliseconds(200));
	take();
	return said;
}

} // namespace

// The handler's answer decides; on yes the window and its tree are gone
// within the event, before any job queued from the handler runs.
TEST_F(ToolkitTest, ClosingHandlerDecidesAndDestructionHappensInsideTheEvent)
{
	for (int answer : {0, 1}) {
		Closing closing{answer};
		uiWindow *w = uiNewWindow("closing", 200, 100, 0);
		uiGroup *g = uiNewGroup("content");
		uiWindowSetChild(w, uiControl(g));
		closing.child = widgetOf(g);
		g_object_add_weak_pointer(G_OBJECT(closing.child),
		                          reinterpret_cast<gpointer *>(&closing.child));
		uiWindowOnClosing(
		        w,
		        [](uiWindow *, void *data) {
			        auto *c = static_cast<Closing *>(data);
			        ++c->asked;
			        uiQueueMain(
			                [](void *d) {
				                auto *cc = static_cast<Closing *>(d);
				                cc->childGoneBeforeNextJob = cc->child == nullptr;
				                cc->jobRan = true;
			                },
			                c);
			        return c->result;
		        },
		        &closing);
		uiControlShow(uiControl(w));
		waitForLayout(w);
		closeLikeAWindowManager(w);
		EXPECT_TRUE(pumpUntil([&] { return closing.asked == 1 && closing.jobRan; }))
		        << "answer " << answer;
		if (answer == 0) {
			EXPECT_NE(closing.child, nullptr);
			EXPECT_TRUE(gtk_widget_get_mapped(widgetOf(w))) << "a zero answer keeps it open";
			g_object_remove_weak_pointer(G_OBJECT(closing.child),
			                             reinterpret_cast<gpointer *>(&closing.child));
			uiControlDestroy(uiControl(w));
		} else {
			EXPECT_TRUE(closing.childGoneBeforeNextJob);
		}
	}
}

namespace {

// Another client destroys a window: XDestroyWindow on a connection of its
// own, done when this returns.
void destroyFromAnotherClient(Display *display, Window window)
{
	Display *other = XOpenDisplay(DisplayString(display));
	ASSERT_NE(other, nullptr);
	XDestroyWindow(other, window);
	XSync(other, False);
	XCloseDisplay(other);
}

// The lines said, but empty ones and GDK's own on the window it lost.
std::vector<std::string> linesBut(const std::string &said, const std::string &gdks)
{
	std::vector<std::string> lines;
	for (std::size_t at = 0, end = 0; at < said.size(); at = end + 1) {
		end = std::min(said.find('\n', at), said.size());
		if (end > at && said.find(gdks, at) > end) // GLib puts an empty line before a warning
			lines.push_back(said.substr(at, end - at));
	}
	return lines;
}

} // namespace

// Requests on a window of ours that another client has destroyed, as GTK
// makes until it reads of the loss, bring back X errors of four kinds
// (BadWindow, BadDrawable, BadPixmap for a pixmap asked for on it, which
// was never made, Render's BadPicture) that end nothing and are not said:
// outside any trap of GDK's, inside one that GDK holds for later requests,
// and after an error that is said. Before the loss, those kinds are said.
TEST_F(ToolkitTest, ErrorsOverAWindowAnotherClientDestroyedEndNothingAndAreUnsaid)
{
	uiWindow *w = showInWindow(uiControl(uiNewProgressBar()));
	uiWindow *lost = showInWindow(uiControl(uiNewProgressBar()));
	GdkDisplay *gdkDisplay = gtk_widget_get_display(widgetOf(w));
	Display *display = GDK_DISPLAY_XDISPLAY(gdkDisplay);
	const Window gone = GDK_WINDOW_XID(gtk_widget_get_window(widgetOf(lost)));
	XFreeColormap(display, XAllocID(display));
	XMapWindow(display, XAllocID(display)); // BadWindow, no window lost yet
	XRenderPictFormat *format =
	        XRenderFindVisualFormat(display, DefaultVisual(display, DefaultScreen(display)));
	ASSERT_NE(format, nullptr);
	const Picture picture = XRenderCreatePicture(display, gone, format, 0, nullptr);
	GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
	XSync(display, False);
	destroyFromAnotherClient(display, gone);
	XMapWindow(display, gone);                     // BadWindow
	XFillRectangle(display, gone, gc, 0, 0, 1, 1); // BadDrawable
	const XRenderColor black{0, 0, 0, 0xffff};
	XRenderFillRectangle(display, PictOpSrc, picture, &black, 0, 0, 1, 1); // BadPicture
	const Pixmap neverMade =
	        XCreatePixmap(display, gone, 1, 1, DefaultDepth(display, DefaultScreen(display)));
	XFreePixmap(display, neverMade); // BadPixmap
	XSync(display, False);           // the errors come back, and are handled, here
	XMapWindow(display, gone);
	gdk_x11_display_error_trap_push(gdkDisplay);
	XSync(display, False); // and here, inside a trap that does not take it
	gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
	XFreeGC(display, gc);
	const std::vector<std::string> said =
	        linesBut(saidOfXErrors([this] { return printed(); }), " unexpectedly destroyed");
	ASSERT_EQ(said.size(), 2U) << testing::PrintToString(said);
	EXPECT_NE(said[0].find(": X error BadColor"), std::string::npos) << said[0];
	EXPECT_NE(said[1].find(": X error BadWindow (invalid Window parameter) from the request X_MapWindow"),
	          std::string::npos)
	        << said[1];
	uiControlDestroy(uiControl(w));
}

// A window that another client destroyed is torn down without GTK's warnings
// on its frame clock; those of the windows still there are said.
TEST_F(ToolkitTest, AfterADestroyedWindowsTeardownWarningsAreSaid)
{
	uiWindow *w = showInWindow(uiControl(uiNewProgressBar()));
	uiWindow *lost = showInWindow(uiControl(uiNewProgressBar()));
	GtkWidget *lostWidget = widgetOf(lost);
	g_object_add_weak_pointer(G_OBJECT(lostWidget), reinterpret_cast<gpointer *>(&lostWidget));
	Display *display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widgetOf(w)));
	destroyFromAnotherClient(display, GDK_WINDOW_XID(gtk_widget_get_window(lostWidget)));
	ASSERT_TRUE(pumpUntil([&] { return lostWidget == nullptr; })) << "the lost window was kept";
	printed();
	for (const char *domain : {"Gdk", "GLib-GObject"})
		g_log(domain, G_LOG_LEVEL_WARNING, "a warning of the window still there");
	const std::vector<std::string> said = linesBut(printed(), " unexpectedly destroyed");
	EXPECT_EQ(said.size(), 2U) << testing::PrintToString(said);
	for (const std::string &line : said)
		EXPECT_NE(line.find("a warning of the window still there"), std::string::npos) << line;
	uiControlDestroy(uiControl(w));
}

// An error that no window destroyed by another client explains, such as a
// library's request on a colormap that does not exist: one line that names
// it as GDK would, once, and the program goes on.
TEST_F(ToolkitTest, AnXErrorNoDestroyedWindowExplainsIsSaidAndEndsNothing)
{
	uiWindow *w = showInWindow(uiControl(uiNewProgressBar()));
	Display *display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widgetOf(w)));
	XFreeColormap(display, XAllocID(display));
	XSync(display, False);
	const std::string said = saidOfXErrors([this] { return printed(); });
	EXPECT_FALSE(said.empty()) << "nothing said";
	// One line, the error's name and its request's as Xlib's database says
	// them, and the codes of the protocol.
	EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
	EXPECT_NE(said.find(": X error BadColor"), std::string::npos) << said;
	EXPECT_NE(said.find(" from the request X_FreeColormap (serial "), std::string::npos) << said;
	EXPECT_NE(said.find(", error code 12, request code 79, minor code 0); going on\n"), std::string::npos)
	        << said;
	uiControlDestroy(uiControl(w));
}

TEST_F(ToolkitTest, WindowWithoutClosingHandlerStaysOpen)
{
	uiWindow *w = showInWindow(uiControl(uiNewGroup("g")));
	// GTK's "event" comes before the toolkit's delete-event handler.
	static bool deleteArrived = false;
	g_signal_connect(widgetOf(w), "event",
	                 G_CALLBACK(+[](GtkWidget *, GdkEvent *event, gpointer) -> gboolean {
		                 deleteArrived = deleteArrived || event->type == GDK_DELETE;
		                 return FALSE;
	                 }),
	                 nullptr);
	closeLikeAWindowManager(w);
	EXPECT_TRUE(pumpUntil([] { return deleteArrived; })) << "no delete event came";
	while (g_main_context_iteration(nullptr, FALSE)) {
	}
	EXPECT_TRUE(gtk_widget_get_mapped(widgetOf(w)));
	uiControlDestroy(uiControl(w));
}

TEST_F(ToolkitTest, TabPagesCarryTheirLabels)
{
	uiTab *tab = uiNewTab();
	uiTabAppend(tab, "one", uiControl(uiNewGroup("1")));
	uiTabAppend(tab, "two", uiControl(uiNewGroup("2")));
	uiWindow *w = showInWindow(uiControl(tab));
	GtkNotebook *notebook = GTK_NOTEBOOK(widgetOf(tab));
	ASSERT_EQ(gtk_notebook_get_n_pages(notebook), 2);
	EXPECT_STREQ(gtk_notebook_get_tab_label_text(notebook, gtk_notebook_get_nth_page(notebook, 1)),
	             "two");
	EXPECT_EQ(gtk_notebook_get_current_page(notebook), 0);
	uiControlDestroy(uiControl(w));
}

// A NULL title or page name is the empty one: nothing drawn for it, and
// nothing said.
TEST_F(ToolkitTest, NullTitlesAreEmpty)
{
	uiTab *tab = uiNewTab();
	uiTabAppend(tab, nullptr, uiControl(uiNewGroup(nullptr)));
	uiWindow *w = uiNewWindow(nullptr, 300, 200, 0);
	uiWindowSetChild(w, uiControl(tab));
	uiControlShow(uiControl(w));
	waitForLayout(w);
	GtkNotebook *notebook = GTK_NOTEBOOK(widgetOf(tab));
	GtkWidget *page = gtk_notebook_get_nth_page(notebook, 0);
	EXPECT_STREQ(gtk_notebook_get_tab_label_text(notebook, page), "");
	EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(widgetOf(w))), "");
	const char *group = gtk_frame_get_label(GTK_FRAME(page));
	EXPECT_TRUE(group == nullptr || *group == '\0') << group;
	uiControlDestroy(uiControl(w));
}
