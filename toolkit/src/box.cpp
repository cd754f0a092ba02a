// Box: a row or column; stretchy children share the spare length equally.
#include "control.h"

#include <vector>

struct uiBox {
	static constexpr tk::Kind kind = tk::Kind::Box;
	uiControl c;
	std::vector<uiControl *> children;
	bool vertical;
};

namespace {

uiBox *newBox(GtkOrientation orientation, const char *function)
{
	tk::checkThread(function);
	auto *b = tk::adoptWidget(new uiBox{}, gtk_box_new(orientation, 0));
	b->vertical = orientation == GTK_ORIENTATION_VERTICAL;
	return b;
}

} // namespace

extern "C" {

uiBox *uiNewHorizontalBox(void)
{
	return newBox(GTK_ORIENTATION_HORIZONTAL, __func__);
}

uiBox *uiNewVerticalBox(void)
{
	return newBox(GTK_ORIENTATION_VERTICAL, __func__);
}

void uiBoxSetPadded(uiBox *b, int padded)
{
	b = tk::checked(b, __func__);
	const int spacing = b->vertical ? 6 : 12;
	gtk_box_set_spacing(GTK_BOX(b->c.widget), padded != 0 ? spacing : 0);
}

void uiBoxAppend(uiBox *b, uiControl *child, int stretchy)
{
	b = tk::checked(b, __func__);
	if (child == nullptr)
		tk::bug("%s: the child is NULL", __func__);
	tk::attach(&b->c, child, __func__);
	b->children.push_back(child);
	// Set outright, so that an expanding grandchild cannot make a child that
	// was asked not to stretch take spare room after all.
	(b->vertical ? gtk_widget_set_vexpand : gtk_widget_set_hexpand)(child->widget, stretchy != 0);
	// Added, not packed: only the add signal has the box's accessible
	// announce the child, and later its removal, to assistive technologies.
	gtk_container_add(GTK_CONTAINER(b->c.widget), child->widget);
	gtk_container_child_set(GTK_CONTAINER(b->c.widget), child->widget, "expand",
	                        static_cast<gboolean>(stretchy != 0), nullptr);
}

void uiBoxDelete(uiBox *b, int index)
{
	b = tk::checked(b, __func__);
	if (index < 0 || static_cast<std::size_t>(index) >= b->children.size())
		tk::bug("%s: index %d out of range; the box has %zu children", __func__, index,
		        b->children.size());
	const auto at = b->children.begin() + index;
	uiControl *child = *at;
	b->children.erase(at);
	// The record's own reference keeps the widget alive once the box lets go.
	gtk_container_remove(GTK_CONTAINER(b->c.widget), child->widget);
	gtk_widget_set_hexpand_set(child->widget, FALSE);
	gtk_widget_set_vexpand_set(child->widget, FALSE);
	child->parent = nullptr; // it lives on without one
}

} // extern "C"
