/*
 * Keeps each window's controls as plain records built from the window template, so a window with
 * no display can still be set up and read back. The constructor copies every template control into
 * controls_ in template order, taking its text, bounds and the window's default font, and turning
 * the hidden and disabled styles into Visible and Enabled. Each setter then looks the control up
 * by id and changes one field, and each getter reads it back. An unknown id is ignored by setters
 * and gives an empty, false or -1 answer from getters.
 */
#include "Platform/UiControls.h"

namespace Ui {

// Visible and Enabled start true unless the style carries StyleHidden or StyleDisabled; every
// other field keeps its default.
ControlState InitialControlState(const ControlTemplate& control, const Font& font)
{
    ControlState state;
    state.Template = control;
    state.Text = control.Text;
    state.Bounds = control.Bounds;
    state.Visible = !(control.Style & StyleHidden);
    state.Enabled = !(control.Style & StyleDisabled);
    state.ControlFont = font;
    return state;
}

StateWindow::StateWindow(const WindowTemplate& layout)
{
    for (const ControlTemplate& t : layout.Controls) controls_.push_back(InitialControlState(t, layout.DefaultFont));
}

// A linear search: if two controls share an id, the first one in template order always wins, here
// and in Find.
const ControlState* StateWindow::Control(int id) const
{
    for (const ControlState& c : controls_)
        if (c.Template.Id == id) return &c;
    return nullptr;
}

ControlState* StateWindow::Find(int id)
{
    for (ControlState& c : controls_)
        if (c.Template.Id == id) return &c;
    return nullptr;
}

void StateWindow::SetText(int id, const std::string& text)
{
    if (ControlState* c = Find(id)) c->Text = text;
}

std::string StateWindow::GetText(int id) const
{
    const ControlState* c = Control(id);
    return c ? c->Text : std::string();
}

Rect StateWindow::GetControlRect(int id) const
{
    const ControlState* c = Control(id);
    return c ? c->Bounds : Rect {};
}

void StateWindow::MoveControl(int id, const Rect& clientRect, bool)
{
    if (ControlState* c = Find(id)) c->Bounds = clientRect;
}

void StateWindow::ShowControl(int id, bool visible)
{
    if (ControlState* c = Find(id)) c->Visible = visible;
}

bool StateWindow::IsControlVisible(int id) const
{
    const ControlState* c = Control(id);
    return c && c->Visible;
}

void StateWindow::EnableControl(int id, bool enabled)
{
    if (ControlState* c = Find(id)) c->Enabled = enabled;
}

bool StateWindow::IsControlEnabled(int id) const
{
    const ControlState* c = Control(id);
    return c && c->Enabled;
}

void StateWindow::SetFont(int id, const Font& font)
{
    if (ControlState* c = Find(id)) c->ControlFont = font;
}

void StateWindow::SetTextColour(int id, Colour colour)
{
    if (ControlState* c = Find(id)) c->TextColour = colour;
}

void StateWindow::SetBackgroundColour(int id, Colour colour)
{
    if (ControlState* c = Find(id)) c->BackgroundColour = colour;
}

void StateWindow::SetImage(int id, BitmapHandle picture)
{
    if (ControlState* c = Find(id)) c->Image = std::move(picture);
}

void StateWindow::SetCheck(int id, bool checked)
{
    if (ControlState* c = Find(id)) c->Checked = checked;
}

bool StateWindow::GetCheck(int id) const
{
    const ControlState* c = Control(id);
    return c && c->Checked;
}

// Returns the new item's index, so the first item added gets 0, the second 1; -1 when no control
// has the id.
int StateWindow::AddItem(int id, const std::string& text)
{
    ControlState* c = Find(id);
    if (!c) return -1;
    c->Items.push_back(text);
    return static_cast<int>(c->Items.size()) - 1;
}

// An index out of range clears the selection to -1 but leaves Text as it was. An index in range
// also copies that item into Text: with items {"a","b"}, index 1 gives Text "b".
void StateWindow::SetSelection(int id, int index)
{
    ControlState* c = Find(id);
    if (!c) return;
    if (index < 0 || index >= static_cast<int>(c->Items.size())) {
        c->Selection = -1;
        return;
    }
    c->Selection = index;
    c->Text = c->Items[index];
}

int StateWindow::GetSelection(int id) const
{
    const ControlState* c = Control(id);
    return c ? c->Selection : -1;
}

}  // namespace Ui
