// Slider: a horizontal integer scale over [min, max] that says its value in
// its tooltip rather than drawing it.
#include "control.h"

#include <cmath>

struct uiSlider : tk::Ranged<uiSlider> {
	static constexpr tk::Kind kind = tk::Kind::Slider;
};

namespace {

int valueOf(GtkWidget *widget)
{
	return static_cast<int>(std::lround(gtk_range_get_value(GTK_RANGE(widget))));
}

// The tooltip follows every change, the setter's too, so it is bound apart
// from the change handler, which the setter holds back.
void showValue(GtkWidget *widget, gpointer)
{
	char text[16];
	g_snprintf(text, sizeof text, "%d", valueOf(widget));
	// A new tooltip on a shown widget makes GTK look for the pointer, a
	// critical on a display with no seat (a headless compositor), where no
	// tooltip can show: an assistive technology is told the value instead.
	const bool seatless = gdk_display_get_default_seat(gtk_widget_get_display(widget)) == nullptr;
	if (seatless && gtk_widget_get_visible(widget)) {
		atk_object_set_description(gtk_widget_get_accessible(widget), text);
		g_object_set_data(G_OBJECT(widget), "tk-described", widget);
		return;
	}
	gtk_widget_set_tooltip_text(widget, text);
	// Once told, the description no longer falls back on the tooltip.
	if (g_object_get_data(G_OBJECT(widget), "tk-described") != nullptr)
		atk_object_set_description(gtk_widget_get_accessible(widget), text);
}

} // namespace

extern "C" {

uiSlider *uiNewSlider(int min, int max)
{
	return tk::newRanged<uiSlider>(__func__, min, max, [](int low, int high) {
		GtkWidget *widget = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, low, high, 1);
		gtk_scale_set_digits(GTK_SCALE(widget), 0);
		gtk_scale_set_draw_value(GTK_SCALE(widget), FALSE);
		// A drag moves in whole steps, so that the knob, the value and the
		// controls that follow it agree; GtkScale rounds only while it
		// draws its value.
		gtk_range_set_round_digits(GTK_RANGE(widget), 0);
		g_signal_connect(widget, "value-changed", G_CALLBACK(showValue), nullptr);
		showValue(widget, nullptr);
		return widget;
	});
}

int uiSliderValue(uiSlider *s)
{
	return valueOf(tk::checked(s, __func__)->c.widget);
}

void uiSliderSetValue(uiSlider *s, int value)
{
	tk::setQuietly(s, __func__, [&](GtkWidget *w) { gtk_range_set_value(GTK_RANGE(w), value); });
}

void uiSliderOnChanged(uiSlider *s, void (*f)(uiSlider *s, void *data), void *data)
{
	tk::setChangeHandler(s, __func__, f, data);
}

} // extern "C"
