// Slider: a horizontal integer scale over [min, max] that shows its value.
#include "control.h"

#include <cmath>

struct uiSlider : tk::Ranged<uiSlider> {};

extern "C" {

uiSlider *uiNewSlider(int min, int max)
{
	return tk::newRanged<uiSlider>(__func__, min, max, [](int low, int high) {
		GtkWidget *widget = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, low, high, 1);
		// No decimals; this also makes GTK round what the user drags to
		// whole steps.
		gtk_scale_set_digits(GTK_SCALE(widget), 0);
		gtk_scale_set_draw_value(GTK_SCALE(widget), TRUE);
		return widget;
	});
}

int uiSliderValue(uiSlider *s)
{
	const double value = gtk_range_get_value(GTK_RANGE(tk::checked(s, __func__)->c.widget));
	return static_cast<int>(std::lround(value));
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
