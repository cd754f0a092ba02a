// Top-level window: hidden until shown, closed through its closing handler.
#include "control.h"

struct uiWindow {
	static constexpr tk::Kind kind = tk::Kind::Window;
	uiControl c;
	GtkWidget *content; // what holds the child: see holdAtLeastMinimum
	uiControl *child;
	int (*onClosing)(uiWindow *w, void *data);
	void *onClosingData;
};

namespace {

// With no closing handler, the window stays open.
constexpr int (*keepOpen)(uiWindow *, void *) = [](uiWindow *, void *) { return 0; };

// Closing from outside asks the handler; a nonzero answer destroys the
// window and its tree right here, inside the event.
gboolean onDeleteEvent(GtkWidget *widget, GdkEvent *, gpointer data)
{
	auto *w = static_cast<uiWindow *>(data);
	if (w->onClosing(w, w->onClosingData) != 0)
		gtk_widget_destroy(widget);
	return TRUE;
}

// Another client destroyed the window (XDestroyWindow): the handler hears
// of it as of a close, but the tree cannot outlive it whatever it answers.
gboolean onDestroyEvent(GtkWidget *widget, GdkEvent *, gpointer data)
{
	auto *w = static_cast<uiWindow *>(data);
	w->onClosing(w, w->onClosingData);
	tk::tearingDownStaleWindow = true;
	gtk_widget_destroy(widget);
	tk::tearingDownStaleWindow = false;
	return TRUE;
}

// A window made smaller than its minimum (by a tiling window manager)
// allocates its child less than that, and GTK's notebook reports a
// critical. A row in a column gives the child at least its minimum both
// ways, and fills a larger window; the boxes draw nothing.
GtkWidget *holdAtLeastMinimum(GtkWidget *window)
{
	GtkWidget *column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
	GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
	gtk_box_pack_start(GTK_BOX(column), row, TRUE, TRUE, 0);
	gtk_container_add(GTK_CONTAINER(window), column);
	gtk_widget_show_all(column);
	return row;
}

} // namespace

extern "C" {

uiWindow *uiNewWindow(const char *title, int width, int height, int hasMenubar)
{
	tk::checkThread(__func__);
	if (hasMenubar != 0)
		tk::bug("%s: this toolkit builds no menus, so hasMenubar must be 0", __func__);
	GtkWidget *widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
	gtk_window_set_title(GTK_WINDOW(widget), tk::orEmpty(title));
	gtk_window_set_default_size(GTK_WINDOW(widget), width, height);
	// The icon theme's icon named as the application ID, as the desktop
	// names it; GTK says nothing if it is not installed.
	gtk_window_set_icon_name(GTK_WINDOW(widget), g_get_prgname());
	auto *w = tk::adoptWidget(new uiWindow{}, widget);
	w->content = holdAtLeastMinimum(widget);
	w->onClosing = keepOpen;
	g_signal_connect(widget, "delete-event", G_CALLBACK(onDeleteEvent), w);
	g_signal_connect(widget, "destroy-event", G_CALLBACK(onDestroyEvent), w);
	return w;
}

void uiWindowOnClosing(uiWindow *w, int (*f)(uiWindow *w, void *data), void *data)
{
	w = tk::checked(w, __func__);
	w->onClosing = f != nullptr ? f : keepOpen;
	w->onClosingData = data;
}

void uiWindowSetChild(uiWindow *w, uiControl *child)
{
	w = tk::checked(w, __func__);
	tk::setOnlyChild(&w->c, w->content, w->child, child, __func__);
}

void uiWindowSetMargined(uiWindow *w, int margined)
{
	w = tk::checked(w, __func__);
	gtk_container_set_border_width(GTK_CONTAINER(w->c.widget), margined != 0 ? tk::marginPx : 0);
}

} // extern "C"
