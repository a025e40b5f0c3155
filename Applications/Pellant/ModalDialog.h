#pragma once
// What the launcher's modal dialogs share: creating the window from a
// template, running it modally, keeping the open window for the handlers and
// the first steps of setting it up. A dialog derives from it, builds its
// controls in OnInitDialog and keeps its own DoModal, which decides what the
// loop's result means to its caller. UI thread only.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "Pellant/LocalizedTexts.h"
#include "Platform/Ui.h"

class ModalDialog : public Ui::WindowEvents {
public:
    ~ModalDialog() override = default;
    ModalDialog(const ModalDialog&) = delete;
    ModalDialog& operator=(const ModalDialog&) = delete;

    // Ui::WindowEvents: keeps the window and calls OnInitDialog; the window
    // is forgotten when it goes.
    void OnInit(Ui::Window& window) override;
    void OnDestroy(Ui::Window& window) override;

protected:
    ModalDialog() = default;

    // Sets up the open window's controls; Window is set.
    virtual bool OnInitDialog() = 0;

    // Creates the window from layout and runs its modal loop; the loop's
    // result, or Ui::IDCANCEL when no window could be made.
    int RunModal(const Ui::WindowTemplate& layout);
    // The loop's result as a dialog with OK and Cancel gives it.
    static int OkOrCancel(int result) { return result == Ui::IDOK ? Ui::IDOK : Ui::IDCANCEL; }
    // The DoModal of a dialog with OK and Cancel.
    int RunOkOrCancel(const Ui::WindowTemplate& layout) { return OkOrCancel(RunModal(layout)); }

    // A centred template of width by height dialog units in the dialog face.
    static Ui::WindowTemplate DialogTemplate(int width, int height, bool captioned);
    // The launcher's icon on the open window.
    void SetDialogIcon();
    // A picture resource behind the open window's controls, at the top left
    // or tiled.
    void SetBackground(uint16_t pictureId, bool tiled);
    // The opening of the dialogs that stand on the dialog picture: the icon, then the
    // picture behind the controls, at the top left or tiled.
    void ShowOnDialogBackground(bool tiled);
    // Each control's text from the localized table.
    void SetLocalizedTexts(std::initializer_list<std::pair<int, LocalizedTextId>> texts);
    // Black text for controls that stand on the picture.
    void SetBlackText(std::initializer_list<int> ids);
    // A localized text as the window takes it; "" for a null slot.
    static std::string Utf8(const char16_t* text);

    Ui::Window* Window = nullptr;  // the open window, null outside DoModal
};
