// Group: a bold title at the start edge above one child, with no frame
// drawn around it, as GNOME's guidelines draw a group; optionally margined.
#include "control.h"

struct uiGroup {
	static constexpr tk::Kind kind = tk::Kind::Group;
	uiControl c;
	uiControl *child;
	bool margined;
};

extern "C" {

uiGroup *uiNewGroup(const char *title)
{
	tk::checkThread(__func__);
	// Still a frame, so that assistive technologies find a panel named by
	// its title; only its border is gone.
	GtkWidget *frame = gtk_frame_new(tk::orEmpty(title));
	gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_NONE);
	GtkWidget *label = gtk_frame_get_label_widget(GTK_FRAME(frame));
	PangoAttrList *bold = pango_attr_list_new();
	pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
	gtk_label_set_attributes(GTK_LABEL(label), bold);
	pango_attr_list_unref(bold);
	return tk::adoptWidget(new uiGroup{}, frame);
}

void uiGroupSetMargined(uiGroup *g, int margined)
{
	g = tk::checked(g, __func__);
	g->margined = margined != 0;
	if (g->child != nullptr)
		tk::setMargin(g->child->widget, g->margined);
}

void uiGroupSetChild(uiGroup *g, uiControl *child)
{
	g = tk::checked(g, __func__);
	// The margin is the group's, not the child's: it goes with the child.
	if (g->child != nullptr)
		tk::setMargin(g->child->widget, false);
	tk::setOnlyChild(&g->c, g->c.widget, g->child, child, __func__);
	if (g->child != nullptr)
		tk::setMargin(g->child->widget, g->margined);
}

} // extern "C"
