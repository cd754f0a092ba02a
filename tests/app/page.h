// The running program's window and page as GTK holds them, for the
// in-process tests and the soak: the widgets behind the bundled toolkit's
// handles, the page's row, and the window manager's close.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "control.h"
#include "mainwindow.h"
#include "splashpage.h"

// The widget behind a handle, read from the bundled toolkit's own record.
inline GtkWidget *widget(const void *handle)
{
	return static_cast<const uiControl *>(handle)->widget;
}

inline GtkWidget *rowChild(int index)
{
	GList *children = gtk_container_get_children(GTK_CONTAINER(widget(hbox)));
	auto *child = static_cast<GtkWidget *>(g_list_nth_data(children, static_cast<guint>(index)));
	g_list_free(children);
	return child;
}

inline int rowLength()
{
	GList *children = gtk_container_get_children(GTK_CONTAINER(widget(hbox)));
	const int length = static_cast<int>(g_list_length(children));
	g_list_free(children);
	return length;
}

// The number in a cycling group's title, or -1.
inline std::int64_t titleNumber(GtkWidget *group)
{
	const std::string title = gtk_frame_get_label(GTK_FRAME(group));
	return title.rfind("Test ", 0) == 0 ? std::stoll(title.substr(5)) : -1;
}

// The window manager's close, delivered at once: GDK's delete event for the
// main window, run through GTK as the event loop would.
inline void closeMainWindow()
{
	GdkEvent *event = gdk_event_new(GDK_DELETE);
	event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget(mainwin))));
	event->any.send_event = TRUE;
	gtk_main_do_event(event);
	gdk_event_free(event);
}
