#pragma once
// Controls kept as state, for the back ends: what every back end remembers of
// a control, and a window whose controls are that state only, so that a
// dialog reads back what it set though nothing is drawn. UI thread only, as
// every window (Platform/Ui.h).
#include <string>
#include <vector>

#include "Platform/Ui.h"

namespace Ui {

struct ControlState {
    ControlTemplate Template;
    std::string Text;
    Rect Bounds;
    bool Visible = true;
    bool Enabled = true;
    Font ControlFont;
    Colour TextColour = NoColour;        // NoColour: the default
    Colour BackgroundColour = NoColour;  // NoColour: transparent
    BitmapHandle Image;
    bool Checked = false;
    std::vector<std::string> Items;
    int Selection = -1;
};

// A control as its template creates it, in the window's font.
ControlState InitialControlState(const ControlTemplate& control, const Font& font);

class StateWindow : public Window {
public:
    // Inspection; null for an unknown id.
    const ControlState* Control(int id) const;

    bool HasControl(int id) const override { return Control(id) != nullptr; }
    void SetText(int id, const std::string& text) override;
    std::string GetText(int id) const override;
    Rect GetControlRect(int id) const override;
    void MoveControl(int id, const Rect& clientRect, bool repaint) override;
    void ShowControl(int id, bool visible) override;
    bool IsControlVisible(int id) const override;
    void EnableControl(int id, bool enabled) override;
    bool IsControlEnabled(int id) const override;
    void SetFont(int id, const Font& font) override;
    void SetTextColour(int id, Colour colour) override;
    void SetBackgroundColour(int id, Colour colour) override;
    void SetImage(int id, BitmapHandle picture) override;
    void SetCheck(int id, bool checked) override;
    bool GetCheck(int id) const override;
    int AddItem(int id, const std::string& text) override;
    void SetSelection(int id, int index) override;
    int GetSelection(int id) const override;

protected:
    explicit StateWindow(const WindowTemplate& layout);
    ControlState* Find(int id);

    std::vector<ControlState> controls_;
};

}  // namespace Ui
