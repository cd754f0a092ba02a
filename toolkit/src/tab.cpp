// Tab: a notebook whose pages may each carry a margin.
#include "control.h"

#include <vector>

struct uiTab {
	static constexpr tk::Kind kind = tk::Kind::Tab;
	uiControl c;
	std::vector<uiControl *> pages;
};

namespace {

// Page accessibles look up their tab label also while destruction takes the
// pages out, and GTK complains if an assistive technology listens; with the
// tabs hidden first they do not look.
void onDestroy(GtkWidget *notebook, gpointer)
{
	gtk_notebook_set_show_tabs(GTK_NOTEBOOK(notebook), FALSE);
}

} // namespace

extern "C" {

uiTab *uiNewTab(void)
{
	tk::checkThread(__func__);
	auto *t = tk::adoptWidget(new uiTab{}, gtk_notebook_new());
	// Runs before GTK's own destroy handler, which removes the pages.
	g_signal_connect(t->c.widget, "destroy", G_CALLBACK(onDestroy), nullptr);
	return t;
}

void uiTabAppend(uiTab *t, const char *name, uiControl *c)
{
	t = tk::checked(t, __func__);
	if (c == nullptr)
		tk::bug("%s: the page control is NULL", __func__);
	tk::attach(&t->c, c, __func__);
	t->pages.push_back(c);
	gtk_notebook_append_page(GTK_NOTEBOOK(t->c.widget), c->widget, gtk_label_new(tk::orEmpty(name)));
}

void uiTabSetMargined(uiTab *t, int page, int margined)
{
	t = tk::checked(t, __func__);
	if (page < 0 || static_cast<std::size_t>(page) >= t->pages.size())
		tk::bug("%s: page %d out of range; the tab has %zu", __func__, page, t->pages.size());
	tk::setMargin(t->pages[static_cast<std::size_t>(page)]->widget, margined != 0);
}

} // extern "C"
