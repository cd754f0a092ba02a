// What every control of the toolkit shares: the record behind a handle, the
// checks that turn misuse into a loud stop, and parent bookkeeping.
#pragma once

#include <gtk/gtk.h>

#include <type_traits>

#include "ui.h"

namespace tk {

enum class Kind { Window, Tab, Box, Group, Spinbox, Slider, ProgressBar };

} // namespace tk

// The record behind every handle. Each concrete control starts with one of
// these as its first member, so the C casts of ui.h reach it.
struct uiControl {
	tk::Kind kind;
	// Held with a strong reference until GTK's destroy signal: GTK then
	// asks every holder to let go, and the record goes with it.
	GtkWidget *widget;
	// The container that owns this control, or null.
	uiControl *parent;
	// Frees the concrete record; set once by adoptWidget.
	void (*free)(uiControl *c);
};

namespace tk {

// A bug in the caller: one critical line on standard error, then abort.
[[noreturn]] void bug(const char *format, ...) G_GNUC_PRINTF(1, 2);

// Stops the process unless called on the UI thread after uiInit.
void checkThread(const char *function);

// Binds a new widget to its record: takes the reference, frees the record
// when GTK destroys the widget, and shows every control but a window.
template <typename T>
T *adoptWidget(T *control, Kind kind, GtkWidget *widget);

// The handle as its concrete record, after the thread, null and kind checks.
template <typename T>
T *checked(T *handle, Kind kind, const char *function);

// A container takes a child: it becomes its only parent and owner.
void attach(uiControl *parent, uiControl *child, const char *function);
// The container lets the child go; the child lives on without a parent.
void detach(uiControl *child);

// The conventional 12 px margin around a container's content, set on the
// child by the container that owns it.
void setMargin(GtkWidget *child, bool margined);

constexpr int marginPx = 12;

// --- template definitions ---

void bindRecord(uiControl *c, Kind kind, GtkWidget *widget, void (*free)(uiControl *));
uiControl *checkedControl(void *handle, Kind kind, const char *function);

template <typename T>
T *adoptWidget(T *control, Kind kind, GtkWidget *widget)
{
	static_assert(std::is_standard_layout_v<T>, "the C casts need the record first");
	bindRecord(&control->c, kind, widget, [](uiControl *c) { delete reinterpret_cast<T *>(c); });
	return control;
}

template <typename T>
T *checked(T *handle, Kind kind, const char *function)
{
	return reinterpret_cast<T *>(checkedControl(handle, kind, function));
}

} // namespace tk
