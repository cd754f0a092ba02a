// Top-level window: hidden until shown, closed through its closing handler.
#include "control.h"

struct uiWindow {
	uiControl c;
	uiControl *child;
	int (*onClosing)(uiWindow *w, void *data);
	void *onClosingData;
};

namespace {

// With no closing handler, the window stays open.
int keepOpen(uiWindow *, void *)
{
	return 0;
}

// Closing from outside asks the handler; a nonzero answer destroys the
// window and its tree right here, inside the event.
gboolean onDeleteEvent(GtkWidget *widget, GdkEvent *, gpointer data)
{
	auto *w = static_cast<uiWindow *>(data);
	if (w->onClosing(w, w->onClosingData) != 0)
		gtk_widget_destroy(widget);
	return TRUE;
}

} // namespace

extern "C" {

uiWindow *uiNewWindow(const char *title, int width, int height, int hasMenubar)
{
	tk::checkThread(__func__);
	if (hasMenubar != 0)
		tk::bug("%s: this toolkit builds no menus, so hasMenubar must be 0", __func__);
	GtkWidget *widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
	gtk_window_set_title(GTK_WINDOW(widget), title);
	gtk_window_set_default_size(GTK_WINDOW(widget), width, height);
	// The application's icon from the icon theme, named by the program's
	// name (its application ID), as the desktop names it; when it is not
	// installed, GTK draws and says nothing.
	gtk_window_set_icon_name(GTK_WINDOW(widget), g_get_prgname());
	auto *w = tk::adoptWidget(new uiWindow{}, widget);
	w->onClosing = keepOpen;
	g_signal_connect(widget, "delete-event", G_CALLBACK(onDeleteEvent), w);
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
	tk::setOnlyChild(&w->c, w->child, child, __func__);
}

void uiWindowSetMargined(uiWindow *w, int margined)
{
	w = tk::checked(w, __func__);
	gtk_container_set_border_width(GTK_CONTAINER(w->c.widget), margined != 0 ? tk::marginPx : 0);
}

} // extern "C"
