// Slider: a horizontal integer scale over [min, max] that shows its value.
#include "control.h"

#include <cmath>
#include <utility>

struct uiSlider {
	uiControl c;
	void (*onChanged)(uiSlider *s, void *data);
	void *onChangedData;
	gulong changedHandler;
};

namespace {

void ignoreChange(uiSlider *, void *) {}

void onValueChanged(GtkRange *, gpointer data)
{
	auto *s = static_cast<uiSlider *>(data);
	s->onChanged(s, s->onChangedData);
}

} // namespace

extern "C" {

uiSlider *uiNewSlider(int min, int max)
{
	tk::checkThread("uiNewSlider");
	if (min > max)
		std::swap(min, max);
	GtkWidget *widget = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, min, max, 1);
	// No decimals; this also makes GTK round what the user drags to whole steps.
	gtk_scale_set_digits(GTK_SCALE(widget), 0);
	gtk_scale_set_draw_value(GTK_SCALE(widget), TRUE);
	auto *s = tk::adoptWidget(new uiSlider{}, tk::Kind::Slider, widget);
	s->onChanged = ignoreChange;
	s->changedHandler = g_signal_connect(widget, "value-changed", G_CALLBACK(onValueChanged), s);
	return s;
}

int uiSliderValue(uiSlider *s)
{
	s = tk::checked(s, tk::Kind::Slider, "uiSliderValue");
	return static_cast<int>(std::lround(gtk_range_get_value(GTK_RANGE(s->c.widget))));
}

void uiSliderSetValue(uiSlider *s, int value)
{
	s = tk::checked(s, tk::Kind::Slider, "uiSliderSetValue");
	// A value set in code is not the user's change: hold the handler back.
	g_signal_handler_block(s->c.widget, s->changedHandler);
	gtk_range_set_value(GTK_RANGE(s->c.widget), value);
	g_signal_handler_unblock(s->c.widget, s->changedHandler);
}

void uiSliderOnChanged(uiSlider *s, void (*f)(uiSlider *s, void *data), void *data)
{
	s = tk::checked(s, tk::Kind::Slider, "uiSliderOnChanged");
	s->onChanged = f != nullptr ? f : ignoreChange;
	s->onChangedData = data;
}

} // extern "C"
