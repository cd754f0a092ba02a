/* The floor for the benchmark: the same window, page, controls, cycle and
 * log lines as velquorin, written straight on GTK 3 with one thread and
 * GLib timeouts, and no toolkit layer. What GTK itself costs for the work. */
#include <gtk/gtk.h>

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static GtkWidget *row;
static GtkWidget *spin;
static GtkWidget *slider;
static GtkWidget *bar;
/* Null while no cycling group is on the page; tick reads it to choose between adding and removing. */
static GtkWidget *group;
static long long serial;
static gulong spinChanged;
static gulong sliderChanged;

/* b may be null, which leaves out the second item. Stamp and items must fit in 256 bytes, since
   snprintf returns the untruncated length: a 31-character title after "name=" makes 58 with the
   stamp's 20. */
static void logLine(const char *a, const char *b)
{
	char line[256];
	time_t now = time(NULL);
	struct tm local;
	size_t n;

	localtime_r(&now, &local);
	n = strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
	n += (size_t) snprintf(line + n, sizeof line - n, b ? "%s %s\n" : "%s\n", a, b);
	if (write(STDERR_FILENO, line, n) < 0)
		return;
}

static void onSpinChanged(GtkSpinButton *s, gpointer data)
{
	int v = gtk_spin_button_get_value_as_int(s);
	(void) data;
	/* GTK emits value-changed for values set in code too, so the slider's handler is held off;
	   showValue is not blocked and still refreshes the tooltip. */
	g_signal_handler_block(slider, sliderChanged);
	gtk_range_set_value(GTK_RANGE(slider), v);
	g_signal_handler_unblock(slider, sliderChanged);
	gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), v / 100.0);
}

static void onSliderChanged(GtkRange *r, gpointer data)
{
	/* The cast truncates, so a half is added first to round to the nearest: 52.6 gives 53. */
	int v = (int) (gtk_range_get_value(r) + 0.5);
	(void) data;
	/* The spin button's range starts at 47, the slider's at 21. With the spin button at 60 and the
	   slider moved to 30, the spin button clamps to 47 while the bar shows 0.30; unblocked, its
	   handler would then push the slider up to 47. */
	g_signal_handler_block(spin, spinChanged);
	gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), v);
	g_signal_handler_unblock(spin, spinChanged);
	gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), v / 100.0);
}

/* The slider's value is in its tooltip, as in the program. */
static void showValue(GtkRange *r, gpointer data)
{
	char text[16];
	(void) data;
	snprintf(text, sizeof text, "%d", (int) (gtk_range_get_value(r) + 0.5));
	gtk_widget_set_tooltip_text(GTK_WIDGET(r), text);
}

/* A group as the program draws one: a bold title, no frame. */
static GtkWidget *newGroup(const char *title)
{
	GtkWidget *frame = gtk_frame_new(title);
	PangoAttrList *bold = pango_attr_list_new();

	gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_NONE);
	pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
	gtk_label_set_attributes(GTK_LABEL(gtk_frame_get_label_widget(GTK_FRAME(frame))), bold);
	pango_attr_list_unref(bold);
	return frame;
}

static void margin(GtkWidget *w)
{
	gtk_widget_set_margin_start(w, 12);
	gtk_widget_set_margin_end(w, 12);
	gtk_widget_set_margin_top(w, 12);
	gtk_widget_set_margin_bottom(w, 12);
}

/* A plain sleep between ticks, as in the program: the next one is armed
 * when this one is done. */
static gboolean tick(gpointer data)
{
	(void) data;
	logLine("sleep", NULL);
	if (group != NULL) {
		/* Destroying the widget also takes it out of the row; the pointer is cleared so that the
		   next tick adds. */
		gtk_widget_destroy(group);
		group = NULL;
	} else {
		char title[32];
		snprintf(title, sizeof title, "Test %lld", serial);
		logLine("name=", title);
		group = newGroup(title);
		/* Created after main's gtk_widget_show_all, so it has to be shown by itself. */
		gtk_widget_show(group);
		gtk_box_pack_start(GTK_BOX(row), group, FALSE, TRUE, 0);
		serial++;
	}
	/* G_SOURCE_REMOVE ends the timeout that fired, so this new one is the only tick pending, its
	   300 ms counted from the end of the work. */
	g_timeout_add(300, tick, NULL);
	return G_SOURCE_REMOVE;
}

/* After the first second, the first tick's own 300 ms. */
static gboolean firstWait(gpointer data)
{
	(void) data;
	g_timeout_add(300, tick, NULL);
	return G_SOURCE_REMOVE;
}

static gboolean onDelete(GtkWidget *w, GdkEvent *e, gpointer data)
{
	(void) e;
	(void) data;
	gtk_main_quit();
	gtk_widget_destroy(w);
	/* TRUE stops GTK's default handling, which would destroy the window a second time. */
	return TRUE;
}

int main(void)
{
	GtkWidget *window, *tabs, *numbers, *column;

	if (!gtk_init_check(NULL, NULL)) {
		fputs("floor: cannot open a display\n", stderr);
		return 1;
	}
	window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
	gtk_window_set_title(GTK_WINDOW(window), "Velquorin");
	gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
	gtk_container_set_border_width(GTK_CONTAINER(window), 12);
	g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), NULL);
	tabs = gtk_notebook_new();
	gtk_container_add(GTK_CONTAINER(window), tabs);

	row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
	margin(row);
	numbers = newGroup("Numbers");
	gtk_widget_set_hexpand(numbers, TRUE);
	gtk_box_pack_start(GTK_BOX(row), numbers, TRUE, TRUE, 0);
	column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	margin(column);
	gtk_container_add(GTK_CONTAINER(numbers), column);
	spin = gtk_spin_button_new_with_range(47, 100, 1);
	slider = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 21, 100, 1);
	gtk_scale_set_digits(GTK_SCALE(slider), 0);
	gtk_scale_set_draw_value(GTK_SCALE(slider), FALSE);
	/* Called once by hand, as no change has been signalled yet: the tooltip starts at 21. */
	showValue(GTK_RANGE(slider), NULL);
	g_signal_connect(slider, "value-changed", G_CALLBACK(showValue), NULL);
	bar = gtk_progress_bar_new();
	/* Connected once all three widgets exist, as each handler sets the other control and the bar. */
	spinChanged = g_signal_connect(spin, "value-changed", G_CALLBACK(onSpinChanged), NULL);
	sliderChanged = g_signal_connect(slider, "value-changed", G_CALLBACK(onSliderChanged), NULL);
	gtk_box_pack_start(GTK_BOX(column), spin, FALSE, TRUE, 0);
	gtk_box_pack_start(GTK_BOX(column), slider, FALSE, TRUE, 0);
	gtk_box_pack_start(GTK_BOX(column), bar, FALSE, TRUE, 0);
	gtk_notebook_append_page(GTK_NOTEBOOK(tabs), row, gtk_label_new("QOB Splash"));

	gtk_widget_show_all(window);
	gtk_window_present(GTK_WINDOW(window));
	/* firstWait runs at about 1000 ms and arms the first tick for about 1300 ms. */
	g_timeout_add(1000, firstWait, NULL);
	gtk_main();
	return 0;
}
