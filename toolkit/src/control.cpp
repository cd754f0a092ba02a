// What all controls share: misuse checks, records bound to widgets, parents.
#include "control.h"

#include <cstdarg>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "streams.h"

namespace tk {

namespace {

// The handle type's name, as a caller knows it from ui.h.
const char *kindName(Kind kind)
{
	static constexpr const char *names[] = {"uiWindow",  "uiTab",    "uiBox",        "uiGroup",
	                                        "uiSpinbox", "uiSlider", "uiProgressBar"};
	return names[static_cast<int>(kind)];
}

void onWidgetDestroyed(GtkWidget *widget, gpointer data)
{
	auto *c = static_cast<uiControl *>(data);
	g_signal_handlers_disconnect_by_data(widget, c);
	c->free(c);
	g_object_unref(widget);
}

} // namespace

void bug(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	g_autofree char *what = g_strdup_vprintf(format, args);
	va_end(args);
	streams::put(STDERR_FILENO, std::string("ui-CRITICAL **: ") + what + "\n", streams::Wait::last);
	std::abort();
}

void bindRecord(uiControl *c, Kind kind, GtkWidget *widget, void (*free)(uiControl *))
{
	*c = uiControl{kind, widget, nullptr, free};
	// The record owns the widget until a container adopts it too, so that a
	// control never given a parent is destroyed without GTK's complaint.
	g_object_ref_sink(widget);
	g_signal_connect(widget, "destroy", G_CALLBACK(onWidgetDestroyed), c);
	if (kind != Kind::Window)
		gtk_widget_show(widget);
}

uiControl *checkedControl(void *handle, Kind kind, const char *function)
{
	checkThread(function);
	auto *c = static_cast<uiControl *>(handle);
	if (c == nullptr)
		bug("%s: the %s is NULL", function, kindName(kind));
	if (c->kind != kind)
		bug("%s: expected a %s, got a %s (control: %p)", function, kindName(kind), kindName(c->kind),
		    handle);
	return c;
}

void attach(uiControl *parent, uiControl *child, const char *function)
{
	if (child->kind == Kind::Window)
		bug("%s: a %s cannot be put inside another control (control: %p)", function,
		    kindName(Kind::Window), static_cast<void *>(child));
	if (child->parent != nullptr)
		bug("%s: the control already has a parent; a control can have only one (control: %p)",
		    function, static_cast<void *>(child));
	child->parent = parent;
}

void setOnlyChild(uiControl *container, GtkWidget *holder, uiControl *&slot, uiControl *child,
                  const char *function)
{
	if (slot != nullptr) {
		gtk_container_remove(GTK_CONTAINER(holder), slot->widget);
		slot->parent = nullptr;
		slot = nullptr;
	}
	if (child == nullptr)
		return;
	attach(container, child, function);
	slot = child;
	gtk_container_add(GTK_CONTAINER(holder), child->widget);
}

void setMargin(GtkWidget *child, bool margined)
{
	const int px = margined ? marginPx : 0;
	gtk_widget_set_margin_start(child, px);
	gtk_widget_set_margin_end(child, px);
	gtk_widget_set_margin_top(child, px);
	gtk_widget_set_margin_bottom(child, px);
}

} // namespace tk

extern "C" {

void uiControlShow(uiControl *c)
{
	tk::checkThread(__func__);
	if (c == nullptr)
		tk::bug("%s: the control is NULL", __func__);
	gtk_widget_show(c->widget);
	if (c->kind == tk::Kind::Window)
		gtk_window_present(GTK_WINDOW(c->widget));
}

void uiControlDestroy(uiControl *c)
{
	tk::checkThread(__func__);
	if (c == nullptr)
		tk::bug("%s: the control is NULL", __func__);
	if (c->parent != nullptr)
		tk::bug("You cannot destroy a uiControl while it still has a parent. (control: %p)",
		        static_cast<void *>(c));
	// With the children; each record goes in its widget's destroy signal.
	gtk_widget_destroy(c->widget);
}

} // extern "C"
