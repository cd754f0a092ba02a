// What the toolkit's controls share: the record behind a handle, the checks
// that turn misuse into a loud stop, parents, and the ranged controls.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "ui.h"

namespace tk {

// Every kind of control; each record names its own as a static kind.
enum class Kind { Window, Tab, Box, Group, Spinbox, Slider, ProgressBar };

} // namespace tk

// The record behind every handle. Each concrete control starts with one of
// these as its first member, so the C casts of ui.h reach it.
struct uiControl {
	tk::Kind kind;
	GtkWidget *widget;          // held until GTK's destroy, which frees the record
	uiControl *parent;          // the container that owns it, or null
	void (*free)(uiControl *c); // frees the concrete record
};

namespace tk {

// A bug in the caller: one critical line on standard error, then abort.
[[noreturn]] void bug(const char *format, ...) G_GNUC_PRINTF(1, 2);

// How many characters of a quoted value are kept before an ellipsis.
constexpr std::size_t quotedLength = 200;

// value made safe to put before a user: C0 and C1 controls and DEL, line
// and paragraph separators, other characters a terminal does not show as
// themselves (direction overrides, say), quotes, backslashes and invalid
// UTF-8 escaped: \a \b \t \n \v \f \r \e by name, other bytes below 0x80
// and invalid bytes as \xNN, characters up to U+FFFF as \uNNNN and above it
// as \UNNNNNNNN, so no escape can be read as a shorter one and a digit; and
// only the first quotedLength characters kept, then "…".
std::string escaped(const char *value);
// The same in double quotes.
std::string quoted(const char *value);

// GLib's writer (message.cpp): GLib's and GTK's messages formatted as
// GLib's default writer does, on the streams it picks, never waiting for a
// stalled reader.
GLogWriterOutput writeGlibMessage(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer);
// Set on the UI thread while a window that another client destroyed is torn
// down: GTK then warns, in GLib-GObject and GDK, of the frame clock that
// went with it, though nothing is wrong; those are not passed on.
extern thread_local bool tearingDownStaleWindow;

// Watches each X display GDK opens, from its opening (x11.cpp); once.
void watchX11Displays();
// GDK's warning on the thread that asks it of an X error: never returns.
void endGdksAnswer();

// Stops the process unless called on the UI thread after uiInit. function
// is the caller's __func__, as every misuse message names the function.
void checkThread(const char *function);

void bindRecord(uiControl *c, Kind kind, GtkWidget *widget, void (*free)(uiControl *));
uiControl *checkedControl(void *handle, Kind kind, const char *function);

// Binds a new widget to its record: takes the reference, frees the record
// when GTK destroys the widget, and shows every control but a window.
template <typename T>
T *adoptWidget(T *control, GtkWidget *widget)
{
	static_assert(std::is_standard_layout_v<T>, "the C casts need the record first");
	bindRecord(&control->c, T::kind, widget, [](uiControl *c) { delete reinterpret_cast<T *>(c); });
	return control;
}

// The handle as its concrete record, after the thread, null and kind checks.
template <typename T>
T *checked(T *handle, const char *function)
{
	return reinterpret_cast<T *>(checkedControl(handle, T::kind, function));
}

// A container takes a child: its only parent and owner, till parent is null.
void attach(uiControl *parent, uiControl *child, const char *function);

// A title or a name as given, NULL as the empty one.
inline const char *orEmpty(const char *text)
{
	return text != nullptr ? text : "";
}

// A container of one child (a window, a group) takes child in place of the
// one in slot, which it lets go without destroying; child may be null. The
// child's widget goes into holder: the container's widget, or one inside it.
void setOnlyChild(uiControl *container, GtkWidget *holder, uiControl *&slot, uiControl *child,
                  const char *function);

// The conventional 12 px margin around a container's content, set on the
// child by the container that owns it.
void setMargin(GtkWidget *child, bool margined);

constexpr int marginPx = 12;

// The record of a spin box or slider, T, which derives from it: the
// control, then the user's change handler, run on GTK's value-changed and
// held back while a value is set in code, which is not the user's change.
template <typename T>
struct Ranged {
	uiControl c;
	void (*onChanged)(T *control, void *data) = ignore;
	void *onChangedData = nullptr;
	gulong changedSignal = 0;

	static void ignore(T *, void *) {}

	static void onValueChanged(GtkWidget *, gpointer record)
	{
		auto *control = static_cast<T *>(record);
		control->onChanged(control, control->onChangedData);
	}
};

// A new spin box or slider over [min, max], given either way round: make
// builds the widget for the ordered range; the change handler is bound.
template <typename T, typename Make>
T *newRanged(const char *function, int min, int max, Make make)
{
	checkThread(function);
	auto *control = adoptWidget(new T{}, min <= max ? make(min, max) : make(max, min));
	control->changedSignal =
	        g_signal_connect(control->c.widget, "value-changed", G_CALLBACK(T::onValueChanged), control);
	return control;
}

// Sets the value in code, through set, with the change handler held back.
template <typename T, typename Set>
void setQuietly(T *control, const char *function, Set set)
{
	control = checked(control, function);
	g_signal_handler_block(control->c.widget, control->changedSignal);
	set(control->c.widget);
	g_signal_handler_unblock(control->c.widget, control->changedSignal);
}

// With no handler, changes are ignored, so callers never test for one.
template <typename T>
void setChangeHandler(T *control, const char *function, void (*f)(T *control, void *data), void *data)
{
	control = checked(control, function);
	control->onChanged = f != nullptr ? f : T::ignore;
	control->onChangedData = data;
}

} // namespace tk
