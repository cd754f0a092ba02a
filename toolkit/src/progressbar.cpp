// Progress bar: a percentage, or a pulse while the amount is unknown.
#include "control.h"

namespace {

constexpr guint pulseMs = 100;

gboolean pulse(gpointer widget)
{
	gtk_progress_bar_pulse(GTK_PROGRESS_BAR(widget));
	return G_SOURCE_CONTINUE;
}

// The timer that keeps an indeterminate bar moving, removed with the
// record, so that it never outlives the widget.
struct PulseTimer {
	guint source = 0;

	~PulseTimer() { stop(); }
	void stop()
	{
		if (source != 0)
			g_source_remove(source);
		source = 0;
	}
};

} // namespace

struct uiProgressBar {
	static constexpr tk::Kind kind = tk::Kind::ProgressBar;
	uiControl c;
	PulseTimer pulsing;
};

extern "C" {

uiProgressBar *uiNewProgressBar(void)
{
	tk::checkThread(__func__);
	return tk::adoptWidget(new uiProgressBar{}, gtk_progress_bar_new());
}

void uiProgressBarSetValue(uiProgressBar *p, int n)
{
	p = tk::checked(p, __func__);
	if (n == -1) {
		if (p->pulsing.source == 0)
			p->pulsing.source = g_timeout_add(pulseMs, pulse, p->c.widget);
		gtk_progress_bar_pulse(GTK_PROGRESS_BAR(p->c.widget));
		return;
	}
	if (n < 0 || n > 100)
		tk::bug("%s: value %d out of range; use 0 to 100, or -1 for indeterminate", __func__, n);
	p->pulsing.stop();
	gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(p->c.widget), n / 100.0);
}

} // extern "C"
