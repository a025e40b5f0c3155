/*
 * Implements the shared dialog steps. RunModal creates the window from its template and runs the
 * modal loop, while OnInit and RunModal both set Window so that the handlers and helpers can reach
 * the open window. OnDestroy and the end of RunModal clear Window again. The icon, background,
 * text and colour helpers all write through Window, so they work only while a window is open, such
 * as from OnInitDialog.
 */
#include "Pellant/ModalDialog.h"

#include <memory>

#include "Base/String.h"
#include "Pellant/DialogImages.h"
#include "Pellant/Resources.h"

void ModalDialog::OnInit(Ui::Window& window)
{
    Window = &window;
    OnInitDialog();
}

void ModalDialog::OnDestroy(Ui::Window&)
{
    Window = nullptr;
}

int ModalDialog::RunModal(const Ui::WindowTemplate& layout)
{
    std::unique_ptr<Ui::Window> window = Ui::CreateWindow(layout, *this);
    // With no window, OnInitDialog never runs and the dialog counts as cancelled.
    if (!window) return Ui::IDCANCEL;
    Window = window.get();
    int result = window->RunModal();
    Window = nullptr;
    return result;
}

Ui::WindowTemplate ModalDialog::DialogTemplate(int width, int height, bool captioned)
{
    Ui::WindowTemplate t;
    Ui::Rect client = Ui::DialogUnitsToPixels(0, 0, width, height);
    t.Width = client.Width();
    t.Height = client.Height();
    t.Captioned = captioned;
    t.Centred = true;
    t.DefaultFont = Ui::Font {"MS Shell Dlg", 80};
    return t;
}

void ModalDialog::SetDialogIcon()
{
    Window->SetIcon(LoadPngResourceBitmap(IconResourceId));
}

void ModalDialog::SetBackground(uint16_t pictureId, bool tiled)
{
    Window->SetBackgroundImage(LoadPngResourceBitmap(pictureId), tiled);
    Window->Invalidate();
}

void ModalDialog::ShowOnDialogBackground(bool tiled)
{
    SetDialogIcon();
    SetBackground(DialogBackgroundResourceId, tiled);
}

void ModalDialog::SetLocalizedTexts(std::initializer_list<std::pair<int, LocalizedTextId>> texts)
{
    for (const auto& [id, text] : texts) Window->SetText(id, Utf8(GetLocalizedText(text)));
}

void ModalDialog::SetBlackText(std::initializer_list<int> ids)
{
    for (int id : ids) Window->SetTextColour(id, Ui::Rgb(0, 0, 0));
}

std::string ModalDialog::Utf8(const char16_t* text)
{
    // A null slot, such as 50 or 51, becomes an empty text instead of being converted.
    return text ? String::FromWide(text).CStr() : "";
}
