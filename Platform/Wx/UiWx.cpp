#include "Platform/UiWx.h"

#include "Platform/UiControls.h"
#include "XDisplayLoss.h"

#include <wx/artprov.h>
#include <wx/dcbuffer.h>
#include <wx/dcscreen.h>
#include <wx/dirdlg.h>
#include <wx/display.h>
#include <wx/hyperlink.h>
#include <wx/valtext.h>
#include <wx/wx.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

namespace {

class PellantWxApp : public wxApp {
public:
    bool OnInit() override { return true; }
    // Our windows decide when the program ends, not the last closed frame.
    int OnExit() override { return 0; }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(PellantWxApp);

namespace Ui {

namespace {

// A drawn push button's frame and face, and the text of a disabled control.
constexpr Colour ButtonFrameColour = Rgb(96, 96, 96);
constexpr Colour ButtonFaceColour = Rgb(225, 225, 225);
constexpr Colour DisabledTextColour = Rgb(109, 109, 109);
// A message box: the space around its icon and text, around its buttons, and the width
// its text wraps at.
constexpr int MessageBoxMargin = 12;
constexpr int MessageButtonMargin = 6;
constexpr int MessageTextWrap = 420;

class WxBackend;
class WxWindow;
class MessageDialog;

WxBackend* theBackend = nullptr;

wxString FromUtf8(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}
std::string ToUtf8(const wxString& text)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

wxColour ToColour(Colour c)
{
    return wxColour((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

// With alpha, a picture that kept its alpha is drawn over what lies below it
// (its colours taken back out of the composition), not over the colour it was
// composed with. A scale below 1 makes it as much smaller.
wxBitmap ToWxBitmap(const BitmapHandle& bitmap, bool withAlpha = false, double scale = 1.0)
{
    if (!bitmap || bitmap->Width <= 0 || bitmap->Height <= 0) return wxNullBitmap;
    wxImage image(bitmap->Width, bitmap->Height, false);
    unsigned char* rgb = image.GetData();
    for (uint32_t pixel : bitmap->Pixels) {
        *rgb++ = (pixel >> 16) & 0xFF;
        *rgb++ = (pixel >> 8) & 0xFF;
        *rgb++ = pixel & 0xFF;
    }
    if (withAlpha && bitmap->Alpha.size() == bitmap->Pixels.size()) {
        image.SetAlpha();
        unsigned char* alpha = image.GetAlpha();
        rgb = image.GetData();
        const int under[3] = {static_cast<int>((bitmap->ComposedOver >> 16) & 0xFF),
            static_cast<int>((bitmap->ComposedOver >> 8) & 0xFF), static_cast<int>(bitmap->ComposedOver & 0xFF)};
        for (uint8_t a : bitmap->Alpha) {
            *alpha++ = a;
            for (int c = 0; c < 3; ++c, ++rgb) {
                if (a == 0 || a == 255) continue;
                int value = (*rgb * 255 - under[c] * (255 - a) + a / 2) / a;
                *rgb = static_cast<unsigned char>(std::clamp(value, 0, 255));
            }
        }
    }
    if (scale < 1.0) {
        int width = std::max(1, static_cast<int>(std::lround(bitmap->Width * scale)));
        int height = std::max(1, static_cast<int>(std::lround(bitmap->Height * scale)));
        image.Rescale(width, height, wxIMAGE_QUALITY_HIGH);
    }
    return wxBitmap(image);
}

// The dialog faces of the templates are not on this system: Liberation Sans
// has the same metrics as Arial.
wxFont ToWxFont(const Font& font)
{
    wxString face = FromUtf8(font.Face);
    if (face == "Arial" || face == "MS Shell Dlg" || face == "MS Shell Dlg 2" || face == "Microsoft Sans Serif" ||
        face == "Tahoma" || face.empty())
        face = "Liberation Sans";
    return wxFont(wxFontInfo(font.TenthsOfPoint / 10.0).FaceName(face));
}

// Lines of text as they fit into width: paragraphs at line breaks, words at
// blanks; a word wider than width (a path) is broken after its slashes, and
// one that has none where it would help, between characters.
std::vector<wxString> WrapLines(const wxDC& dc, const wxString& text, int width)
{
    auto wide = [&](const wxString& s) { return dc.GetTextExtent(s).x > width; };
    std::vector<wxString> lines;
    for (const wxString& paragraph : wxSplit(text, '\n', '\0')) {
        wxString line;
        for (wxString word : wxSplit(paragraph, ' ', '\0')) {
            wxString candidate = line.empty() ? word : line + " " + word;
            if (!wide(candidate)) {
                line = candidate;
                continue;
            }
            if (!line.empty()) {
                // The word starts a line of its own unless it is too wide even there.
                if (!wide(word)) {
                    lines.push_back(line);
                    line = word;
                    continue;
                }
                line += " ";
            }
            // Break the word: as much of it as fits on the line, after a slash where one does.
            while (!word.empty()) {
                // The longest start of the word that fits, and the last slash within it.
                size_t fit = 0;
                for (size_t low = 1, high = word.length(); low <= high;) {
                    size_t n = (low + high) / 2;
                    if (wide(line + word.Left(n))) {
                        high = n - 1;
                    } else {
                        fit = n;
                        low = n + 1;
                    }
                }
                size_t slash = 0;
                for (size_t n = fit; n > 0 && !slash; --n)
                    if (word[n - 1] == '/' || word[n - 1] == '\\') slash = n;
                if (fit == word.length()) {
                    line += word;
                    break;
                }
                size_t take = slash ? slash : fit;
                if (take == 0 && line.empty()) take = 1;  // not even one character fits
                if (take == 0) {
                    lines.push_back(line.Trim());
                    line.clear();
                    continue;
                }
                lines.push_back(line + word.Left(take));
                line.clear();
                word = word.Mid(take);
            }
        }
        lines.push_back(line);
    }
    return lines;
}

wxString WithoutLinkTags(const std::string& text)
{
    wxString s = FromUtf8(text);
    s.Replace("<a>", "");
    s.Replace("</a>", "");
    return s;
}

// A control that takes style rules of ours over the GTK theme's. The
// templates give controls tight sizes in dialog units, which leave almost no
// room for padding: with the theme's padding a short button hides its label
// and a radio or check box squeezes its mark.
template <typename Control>
class Styled : public Control {
public:
    using Control::Control;
    void ApplyCss(const char* css)
    {
        this->GTKApplyCssStyle(css);
        this->InvalidateBestSize();
    }
};

constexpr const char* CompactButtonCss = "* { padding: 0 2px; min-width: 0; min-height: 0; }";
constexpr const char* CompactMarkCss = "* { padding-top: 0; padding-bottom: 0; }";

// A push button that can tell what GTK needs to show its label whole.
class PushButton : public Styled<wxButton> {
public:
    PushButton(wxWindow* parent, const wxString& label, const wxPoint& pos = wxDefaultPosition,
        const wxSize& size = wxDefaultSize)
        : Styled<wxButton>(parent, wxID_ANY, label, pos, size)
    { }

    // GTK's natural size of the button: its label whole plus padding and border.
    wxSize NaturalSize() const { return GTKGetPreferredSize(m_widget); }
};

ButtonLabelFit FitOf(int id, const PushButton& button)
{
    ButtonLabelFit fit;
    fit.Id = id;
    wxString label = button.GetLabelText();
    fit.Label = ToUtf8(label);
    fit.Face = ToUtf8(button.GetFont().GetFaceName());
    fit.Shown = button.IsShownOnScreen();
    wxSize text = button.GetTextExtent(label);
    wxSize natural = button.NaturalSize();
    wxSize actual = button.GetSize();
    fit.TextWidth = text.x;
    fit.TextHeight = text.y;
    // What the button keeps for itself at its natural size, it keeps at any size.
    fit.RoomWidth = actual.x - (natural.x - text.x);
    fit.RoomHeight = actual.y - (natural.y - text.y);
    return fit;
}

// Centred over another window when that one is shown, else on the screen;
// kept on the display either way.
void CentreOver(wxTopLevelWindow& window, const wxWindow* over)
{
    if (!over || !over->IsShown()) {
        window.CentreOnScreen();
        return;
    }
    wxRect target = over->GetScreenRect();
    wxSize size = window.GetSize();
    int x = target.x + (target.width - size.x) / 2;
    int y = target.y + (target.height - size.y) / 2;
    int display = wxDisplay::GetFromWindow(over);
    if (display != wxNOT_FOUND) {
        wxRect area = wxDisplay(display).GetClientArea();
        x = std::max(area.x, std::min(x, area.GetRight() + 1 - size.x));
        y = std::max(area.y, std::min(y, area.GetBottom() + 1 - size.y));
    }
    window.Move(x, y);
}

bool Painted(const ControlTemplate& t)
{
    return t.Kind == ControlKind::Static || t.Kind == ControlKind::Picture ||
        (t.Kind == ControlKind::Button && (t.Style & StyleBitmap));
}

// A combo box keeps its items and selection in its widget, not in the state.
// Bounds is where the control stands after the window made room for its text;
// Placed is where the dialog put it, in the dialog's coordinates, and Target
// the same in the window's pixels (smaller where the window was shrunk to fit
// its screen).
struct WxControl : ControlState {
    wxBitmap ImageBitmap;
    wxWindow* Widget = nullptr;  // null for the controls the canvas paints
    Rect Placed;
    Rect Target;
    // The window's pixels for one of the dialog's (below 1 in a shrunk window).
    double Scale = 1.0;
    // A text that cannot get more room is drawn this much smaller (tenths of a point); 0: in its font.
    int FitTenths = 0;

    // Its font at the window's scale.
    Font ShownFont() const
    {
        Font font = ControlFont;
        font.TenthsOfPoint = static_cast<int>(std::lround(font.TenthsOfPoint * Scale));
        return font;
    }
    Font DrawnFont() const
    {
        Font font = ShownFont();
        if (FitTenths > 0) font.TenthsOfPoint = FitTenths;
        return font;
    }
};

// Fields the user types into or picks from.
bool Entry(ControlKind kind)
{
    return kind == ControlKind::Edit || kind == ControlKind::PasswordEdit || kind == ControlKind::DigitsEdit ||
        kind == ControlKind::ComboBox;
}

// A text that takes the room it needs from the space around it.
bool Label(ControlKind kind)
{
    return kind == ControlKind::Static || kind == ControlKind::Radio || kind == ControlKind::CheckBox ||
        kind == ControlKind::Hyperlink;
}

// The controls whose content the layout fits: texts, marks, links and push
// buttons with a label, and fields (as tall as their text, digits fields as
// wide as the longest port).
bool Fitted(const WxControl& c)
{
    if (Entry(c.Template.Kind)) return true;
    if (Label(c.Template.Kind)) return !c.Text.empty();
    return c.Template.Kind == ControlKind::Button && !c.Text.empty() && !(c.Template.Style & StyleBitmap);
}

// What a row of a dialog lines up on: its fields and push buttons.
bool RowField(const WxControl& c)
{
    return Entry(c.Template.Kind) || (c.Template.Kind == ControlKind::Button && !(c.Template.Style & StyleBitmap));
}

// A static without text is a coloured area (a bar) that texts may lie over.
bool Obstacle(const WxControl& c)
{
    return !(c.Template.Kind == ControlKind::Static && c.Text.empty());
}

bool Overlap(const Rect& a, const Rect& b)
{
    return a.Left < b.Right && b.Left < a.Right && a.Top < b.Bottom && b.Top < a.Bottom;
}

// Whether q, placed at where, ends the free space a text with this room may
// grow into: any other control but one placed on it already (a label over a bar).
bool Blocks(const WxControl& q, const Rect& where, const WxControl& c, const Rect& room)
{
    return &q != &c && !Overlap(where, room);
}

// What the longest value of a digits field shows.
constexpr const char* WidestDigits = "99999";
// What a field needs around its line of text: its frame and a little space above and below.
constexpr int EntryFrame = 6;
// A one-line label wider than this share of the screen wraps instead.
constexpr int WidestLabelShare = 2;
// Pixels between a grown text and the control beside or below it.
constexpr int TextGap = 4;
// The smallest line a text is drawn in when its window cannot grow: a 6 pt line at the usual
// 96 dots an inch. Counted in pixels, so that a desktop with larger text may go below 6 pt.
constexpr int SmallestLinePixels = 10;

struct Axis {
    bool X;
    int Lo(const Rect& r) const { return X ? r.Left : r.Top; }
    int Hi(const Rect& r) const { return X ? r.Right : r.Bottom; }
    // Overlap on the other axis: the two share a row (or a column).
    bool Across(const Rect& a, const Rect& b) const
    {
        return X ? a.Top < b.Bottom && b.Top < a.Bottom : a.Left < b.Right && b.Left < a.Right;
    }
};

// Room made along one axis: every coordinate at or past At moves by By.
struct Insertion {
    int At;
    int By;
};

int Shifted(const std::vector<Insertion>& insertions, int v)
{
    int shifted = v;
    for (const Insertion& i : insertions)
        if (v >= i.At) shifted += i.By;
    return shifted;
}

int ScreenWidth(const wxWindow* window)
{
    int display = wxDisplay::GetFromWindow(window);
    return wxDisplay(display == wxNOT_FOUND ? 0 : display).GetClientArea().width;
}

// The screen's room for windows on the display that holds the point.
wxRect ScreenArea(const wxPoint& point)
{
    int display = wxDisplay::GetFromPoint(point);
    return wxDisplay(display == wxNOT_FOUND ? 0 : display).GetClientArea();
}

class Canvas;

class WxWindow final : public Window {
public:
    WxWindow(WxBackend& backend, const WindowTemplate& layout, WindowEvents& events);
    ~WxWindow() override;

    void SetTitle(const std::string& title) override { dialog_->SetTitle(FromUtf8(title)); }
    std::string GetTitle() const override { return ToUtf8(dialog_->GetTitle()); }
    void SetIcon(BitmapHandle icon) override
    {
        wxBitmap bitmap = ToWxBitmap(icon);
        if (bitmap.IsOk()) {
            wxIcon wxicon;
            wxicon.CopyFromBitmap(bitmap);
            dialog_->SetIcon(wxicon);
        }
    }
    void SetBackgroundImage(BitmapHandle picture, bool tiled) override;
    Rect GetWindowRect() const override
    {
        wxRect r = dialog_->GetScreenRect();
        return MakeRect(r.x, r.y, r.width, r.height);
    }
    void MoveWindow(const Rect& rect, bool repaint) override
    {
        dialog_->SetSize(rect.Left, rect.Top, rect.Width(), rect.Height());
        if (repaint) dialog_->Refresh();
    }
    void Invalidate() override;
    void InvalidateRect(const Rect& clientRect) override;
    void SetCursor(Cursor cursor) override;
    void BringToFront() override { dialog_->Raise(); }

    bool HasControl(int id) const override { return Find(id) != nullptr; }
    void SetText(int id, const std::string& text) override;
    std::string GetText(int id) const override;
    // Where the dialog placed it: the dialog computes in its own coordinates.
    Rect GetControlRect(int id) const override
    {
        const WxControl* c = Find(id);
        return c ? c->Placed : Rect {};
    }
    void MoveControl(int id, const Rect& clientRect, bool repaint) override;
    void ShowControl(int id, bool visible) override;
    bool IsControlVisible(int id) const override
    {
        const WxControl* c = Find(id);
        return c && c->Visible;
    }
    void EnableControl(int id, bool enabled) override;
    bool IsControlEnabled(int id) const override
    {
        const WxControl* c = Find(id);
        return c && c->Enabled;
    }
    void SetFont(int id, const Font& font) override;
    void SetTextColour(int id, Colour colour) override;
    void SetBackgroundColour(int id, Colour colour) override;
    void SetImage(int id, BitmapHandle picture) override;
    void SetCheck(int id, bool checked) override;
    bool GetCheck(int id) const override;
    int AddItem(int id, const std::string& text) override;
    void SetSelection(int id, int index) override;
    int GetSelection(int id) const override;
    void SetTimer(int timerId, unsigned milliseconds) override;
    void KillTimer(int timerId) override;
    int RunModal() override;
    void EndModal(int result) override;

    wxDialog* Dialog() const { return dialog_; }
    std::vector<ButtonLabelFit> Buttons() const;
    LayoutView View() const;
    WindowEvents& Events() { return events_; }
    std::vector<WxControl>& Controls() { return controls_; }
    const wxBitmap& Background() const { return background_; }
    bool Tiled() const { return tiled_; }
    void Clicked(int id);

private:
    class Timer : public wxTimer {
    public:
        Timer(WxWindow& owner, int id) : owner_(owner), id_(id) { }
        void Notify() override
        {
            // After a quit request no timer runs a handler: the program is ending.
            if (!QuitRequested()) owner_.events_.OnTimer(owner_, id_);
        }

    private:
        WxWindow& owner_;
        int id_;
    };

    WxControl* Find(int id);
    const WxControl* Find(int id) const;
    void Create(WxControl& control);
    void Centre();
    void RefreshControl(const WxControl& control);
    // Gives the texts the room they need; from the first call on (once the
    // dialog has set its texts) again after each change that may need more.
    void Layout();
    void Relayout()
    {
        if (laidOut_) Layout();
    }
    wxSize TextNeed(const WxControl& control, int width, const Font& font) const;
    int FitFont(const WxControl& control) const;
    // A rectangle of the dialog's coordinates in the window's pixels.
    int ToWindow(int v) const { return static_cast<int>(std::lround(v * scale_)); }
    Rect ToWindow(const Rect& r) const
    {
        return {ToWindow(r.Left), ToWindow(r.Top), ToWindow(r.Right), ToWindow(r.Bottom)};
    }

    WxBackend& backend_;
    WindowTemplate layout_;
    WindowEvents& events_;
    wxDialog* dialog_ = nullptr;
    Canvas* canvas_ = nullptr;
    // Hidden first radio of the window's group: checking it unchecks the others.
    wxRadioButton* noRadio_ = nullptr;
    std::vector<WxControl> controls_;
    std::map<int, std::unique_ptr<Timer>> timers_;
    BitmapHandle backgroundHandle_;
    wxBitmap background_;
    bool tiled_ = false;
    bool laidOut_ = false;
    // A window drawn for its size that is larger than its screen is shrunk to fit, pictures
    // and texts with it: the window's pixels for one of the dialog's, and its size before
    // any text grows it.
    double scale_ = 1.0;
    int width_ = 0;
    int height_ = 0;
    ModalRun run_;
};

// Paints the background picture and the controls that GTK cannot draw as our
// dialogs show them (transparent and coloured statics, pictures, image
// buttons), and turns the mouse over them into clicks, hovers and drags.
class Canvas : public wxPanel {
public:
    void BackgroundChanged() { stretched_ = wxNullBitmap; }

    explicit Canvas(WxWindow& owner) : wxPanel(owner.Dialog(), wxID_ANY), owner_(owner)
    {
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        Bind(wxEVT_PAINT, &Canvas::OnPaint, this);
        Bind(wxEVT_LEFT_DOWN, &Canvas::OnLeftDown, this);
        Bind(wxEVT_LEFT_UP, &Canvas::OnLeftUp, this);
        Bind(wxEVT_MOTION, &Canvas::OnMotion, this);
        Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent&) { SetHot(0); });
    }

private:
    WxControl* ButtonAt(wxPoint p)
    {
        for (WxControl& c : owner_.Controls()) {
            if (c.Template.Kind == ControlKind::Button && !c.Widget && c.Visible && c.Enabled &&
                c.Bounds.Contains({p.x, p.y}))
                return &c;
        }
        return nullptr;
    }

    void SetHot(int id)
    {
        if (id == hot_) return;
        int old = hot_;
        hot_ = id;
        if (old) owner_.Events().OnHover(owner_, old, false);
        if (id) owner_.Events().OnHover(owner_, id, true);
    }

    static Point Screen(const wxMouseEvent&)
    {
        wxPoint p = wxGetMousePosition();
        return {p.x, p.y};
    }

    void OnLeftDown(wxMouseEvent& event)
    {
        if (WxControl* button = ButtonAt(event.GetPosition())) {
            pressed_ = button->Template.Id;
            return;
        }
        owner_.Events().OnMouseDown(owner_, Screen(event));
    }

    void OnLeftUp(wxMouseEvent& event)
    {
        int pressed = pressed_;
        pressed_ = 0;
        WxControl* button = ButtonAt(event.GetPosition());
        if (pressed && button && button->Template.Id == pressed) {
            owner_.Clicked(pressed);
            return;
        }
        owner_.Events().OnMouseUp(owner_, Screen(event));
    }

    void OnMotion(wxMouseEvent& event)
    {
        WxControl* button = ButtonAt(event.GetPosition());
        SetHot(button ? button->Template.Id : 0);
        owner_.Events().OnMouseMove(owner_, Screen(event));
    }

    void OnPaint(wxPaintEvent&)
    {
        wxAutoBufferedPaintDC dc(this);
        dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
        dc.Clear();
        const wxBitmap& background = owner_.Background();
        if (background.IsOk()) {
            wxSize size = GetClientSize();
            if (owner_.Tiled()) {
                for (int y = 0; y < size.y; y += background.GetHeight())
                    for (int x = 0; x < size.x; x += background.GetWidth()) dc.DrawBitmap(background, x, y);
            } else if (size.x > background.GetWidth() || size.y > background.GetHeight()) {
                // A window grown for its texts past its picture: the picture is stretched to cover it.
                wxSize cover(std::max(size.x, background.GetWidth()), std::max(size.y, background.GetHeight()));
                if (!stretched_.IsOk() || stretched_.GetSize() != cover)
                    stretched_ = wxBitmap(background.ConvertToImage().Scale(cover.x, cover.y, wxIMAGE_QUALITY_HIGH));
                dc.DrawBitmap(stretched_, 0, 0);
            } else {
                dc.DrawBitmap(background, 0, 0);
            }
        }
        for (const WxControl& c : owner_.Controls()) {
            if (c.Widget || !c.Visible) continue;
            wxRect r(c.Bounds.Left, c.Bounds.Top, c.Bounds.Width(), c.Bounds.Height());
            if (c.BackgroundColour != NoColour) {
                dc.SetPen(*wxTRANSPARENT_PEN);
                dc.SetBrush(wxBrush(ToColour(c.BackgroundColour)));
                dc.DrawRectangle(r);
            }
            if (c.ImageBitmap.IsOk()) {
                wxDCClipper clip(dc, r);
                dc.DrawBitmap(c.ImageBitmap, r.x, r.y, true);
                continue;
            }
            if (c.Template.Kind == ControlKind::Button) {
                dc.SetPen(wxPen(ToColour(ButtonFrameColour)));
                dc.SetBrush(wxBrush(ToColour(ButtonFaceColour)));
                dc.DrawRectangle(r);
            }
            DrawText(dc, c, r);
        }
    }

    // Static text as the platform draws it: words wrapped inside the rectangle,
    // top-aligned, greyed when disabled.
    static void DrawText(wxDC& dc, const WxControl& c, const wxRect& r)
    {
        if (c.Text.empty()) return;
        dc.SetFont(ToWxFont(c.DrawnFont()));
        wxColour colour = !c.Enabled   ? ToColour(DisabledTextColour)
            : c.TextColour != NoColour ? ToColour(c.TextColour)
                                       : *wxBLACK;
        dc.SetTextForeground(colour);
        std::vector<wxString> lines = WrapLines(dc, FromUtf8(c.Text), r.width);
        wxDCClipper clip(dc, r);
        int y = r.y;
        int lineHeight = dc.GetCharHeight();
        bool centred = c.Template.Kind == ControlKind::Button || (c.Template.Style & StyleCentre);
        if (c.Template.Kind == ControlKind::Button)
            y = r.y + (r.height - lineHeight * static_cast<int>(lines.size())) / 2;
        for (const wxString& line : lines) {
            int width = dc.GetTextExtent(line).x;
            int x = r.x;
            if (centred)
                x = r.x + (r.width - width) / 2;
            else if (c.Template.Style & StyleRight)
                x = r.x + r.width - width;
            dc.DrawText(line, x, y);
            y += lineHeight;
        }
    }

    WxWindow& owner_;
    wxBitmap stretched_;
    int hot_ = 0;
    int pressed_ = 0;
};

// A message box with the buttons of its type (MessageBoxButtons); closing it
// without a button gives ClosedAnswer.
class MessageDialog : public wxDialog {
public:
    MessageDialog(wxWindow* parent, const std::string& text, const std::string& caption, unsigned type)
        : wxDialog(parent, wxID_ANY, FromUtf8(caption), wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
          type_(type)
    {
        // The dialogs' face, not the desktop's: every window of the launcher looks alike.
        SetFont(ToWxFont(Font {}));
        auto* top = new wxBoxSizer(wxHORIZONTAL);
        wxArtID art;
        switch (type & MB_ICONMASK) {
        case MB_ICONERROR: art = wxART_ERROR; break;
        case MB_ICONQUESTION: art = wxART_QUESTION; break;
        case MB_ICONWARNING: art = wxART_WARNING; break;
        case MB_ICONINFORMATION: art = wxART_INFORMATION; break;
        default: break;
        }
        if (!art.empty())
            top->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(art, wxART_MESSAGE_BOX)), 0,
                wxALL | wxALIGN_TOP, MessageBoxMargin);
        text_ = new wxStaticText(this, wxID_ANY, FromUtf8(text));
        text_->SetFont(GetFont());
        text_->Wrap(MessageTextWrap);
        // GTK measures the label in its theme's font until the window is shown,
        // which would size and centre the box for a wider text.
        wxClientDC dc(text_);
        dc.SetFont(text_->GetFont());
        text_->SetMinSize(dc.GetMultiLineTextExtent(text_->GetLabel()));
        top->Add(text_, 1, wxALL | wxEXPAND, MessageBoxMargin);
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->AddStretchSpacer();
        bool first = true;
        for (int answer : MessageBoxButtons(type)) {
            auto* button = new PushButton(this, FromUtf8(ButtonLabel(answer)));
            button->SetFont(GetFont());
            buttons_.emplace_back(answer, button);
            button->Bind(wxEVT_BUTTON, [this, answer](wxCommandEvent&) { EndModal(answer); });
            if (first) {
                button->SetDefault();
                button->SetFocus();
                first = false;
            }
            buttons->Add(button, 0, wxALL, MessageButtonMargin);
        }
        auto* all = new wxBoxSizer(wxVERTICAL);
        all->Add(top, 1, wxEXPAND);
        all->Add(buttons, 0, wxEXPAND | wxALL, MessageButtonMargin);
        SetSizerAndFit(all);
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(ClosedAnswer(type_)); });
        Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
            if (event.GetKeyCode() == WXK_ESCAPE)
                EndModal(ClosedAnswer(type_));
            else
                event.Skip();
        });
        CentreOver(*this, parent);
    }

    unsigned Type() const { return type_; }

    MessageBoxView View() const
    {
        MessageBoxView view;
        wxRect r = GetScreenRect();
        view.Bounds = MakeRect(r.x, r.y, r.width, r.height);
        view.TextFace = ToUtf8(text_->GetFont().GetFaceName());
        for (const auto& [answer, button] : buttons_) view.Buttons.push_back(FitOf(answer, *button));
        return view;
    }

private:
    unsigned type_;
    wxStaticText* text_ = nullptr;
    std::vector<std::pair<int, PushButton*>> buttons_;
};

class WxBackend final : public Backend {
public:
    WxBackend()
    {
        theBackend = this;
        SetBackend(this);
    }
    ~WxBackend() override
    {
        SetBackend(nullptr);
        theBackend = nullptr;
        wxEntryCleanup();
    }

    std::unique_ptr<Window> CreateWindow(const WindowTemplate& layout, WindowEvents& events) override
    {
        return std::make_unique<WxWindow>(*this, layout, events);
    }

    int ShowMessageBox(WindowId owner, const std::string& text, const std::string& caption, unsigned type) override
    {
        MessageDialog box(ParentFor(owner), text, caption, type);
        boxes_.push_back(&box);
        int answer = QuitRequested() ? ClosedAnswer(type) : box.ShowModal();
        std::erase(boxes_, &box);
        return answer;
    }

    std::string PickFolder(WindowId owner, const std::string& startFolder) override
    {
        wxDirDialog picker(ParentFor(owner), wxDirSelectorPromptStr, FromUtf8(startFolder));
        picker.ShowModal();
        return ToUtf8(picker.GetPath());
    }

    Point GetCursorPos() const override
    {
        wxPoint p = wxGetMousePosition();
        return {p.x, p.y};
    }

    void WakeUiThread() override
    {
        if (wxTheApp) wxTheApp->CallAfter([] { Dispatch(); });
    }

    void EndAllLoops() override
    {
        for (MessageDialog* box : boxes_)
            if (box->IsModal()) box->EndModal(ClosedAnswer(box->Type()));
        for (WxWindow* window : modal_) window->EndModal(QuitResult);
    }

    wxWindow* ParentFor(WindowId owner)
    {
        for (WxWindow* window : windows_)
            if (window->Id() == owner) return window->Dialog();
        return modal_.empty() ? nullptr : modal_.back()->Dialog();
    }

    std::vector<WxWindow*> windows_;
    std::vector<WxWindow*> modal_;
    std::vector<MessageDialog*> boxes_;
};

WxWindow::WxWindow(WxBackend& backend, const WindowTemplate& layout, WindowEvents& events)
    : backend_(backend), layout_(layout), events_(events)
{
    long style = layout.Captioned ? (wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) : wxBORDER_NONE;
    wxWindow* parent = backend_.modal_.empty() ? nullptr : backend_.modal_.back()->Dialog();
    dialog_ = new wxDialog(parent, wxID_ANY, FromUtf8(layout.Title), wxDefaultPosition, wxDefaultSize, style);
    dialog_->SetClientSize(layout.Width, layout.Height);
    const wxRect area = ScreenArea(wxPoint(layout.X, layout.Y));
    if (layout.FixedSize && layout.Width > 0 && layout.Height > 0) {
        wxSize frame = dialog_->GetSize() - dialog_->GetClientSize();
        scale_ = std::min({1.0, static_cast<double>(area.width - frame.x) / layout.Width,
            static_cast<double>(area.height - frame.y) / layout.Height});
        scale_ = std::max(scale_, 0.1);
    }
    width_ = ToWindow(layout.Width);
    height_ = ToWindow(layout.Height);
    dialog_->SetClientSize(width_, height_);
    if (layout.Centred) {
        dialog_->CentreOnScreen();
    } else {
        // Whole on the screen where it is placed.
        wxSize size = dialog_->GetSize();
        dialog_->Move(std::clamp(layout.X, area.x, std::max(area.x, area.GetRight() + 1 - size.x)),
            std::clamp(layout.Y, area.y, std::max(area.y, area.GetBottom() + 1 - size.y)));
    }
    canvas_ = new Canvas(*this);
    canvas_->SetFont(ToWxFont(layout.DefaultFont));
    for (const ControlTemplate& t : layout.Controls) {
        WxControl c;
        static_cast<ControlState&>(c) = InitialControlState(t, layout.DefaultFont);
        c.Placed = c.Bounds;
        c.Scale = scale_;
        c.Target = ToWindow(c.Placed);
        c.Bounds = c.Target;
        controls_.push_back(std::move(c));
    }
    for (WxControl& c : controls_) Create(c);
    dialog_->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { events_.OnCancel(*this); });
    dialog_->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        int key = event.GetKeyCode();
        wxWindow* focus = wxWindow::FindFocus();
        auto* text = dynamic_cast<wxTextCtrl*>(focus);
        if (key == WXK_ESCAPE) {
            events_.OnCancel(*this);
        } else if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !(text && text->IsMultiLine())) {
            events_.OnOk(*this);
        } else {
            event.Skip();
        }
    });
    backend_.windows_.push_back(this);
    RegisterWindow(this, &events_);
}

WxWindow::~WxWindow()
{
    UnregisterWindow(this);
    timers_.clear();
    std::erase(backend_.windows_, this);
    delete dialog_;
}

WxControl* WxWindow::Find(int id)
{
    for (WxControl& c : controls_)
        if (c.Template.Id == id) return &c;
    return nullptr;
}

const WxControl* WxWindow::Find(int id) const
{
    for (const WxControl& c : controls_)
        if (c.Template.Id == id) return &c;
    return nullptr;
}

void WxWindow::Create(WxControl& c)
{
    if (Painted(c.Template)) return;
    const ControlTemplate& t = c.Template;
    wxPoint pos(c.Bounds.Left, c.Bounds.Top);
    wxSize size(c.Bounds.Width(), c.Bounds.Height());
    wxString text = FromUtf8(t.Text);
    int id = t.Id;
    switch (t.Kind) {
    case ControlKind::Button: {
        auto* button = new PushButton(canvas_, text, pos, size);
        button->ApplyCss(CompactButtonCss);
        button->Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) { Clicked(id); });
        button->Bind(wxEVT_ENTER_WINDOW, [this, id](wxMouseEvent& e) {
            events_.OnHover(*this, id, true);
            e.Skip();
        });
        button->Bind(wxEVT_LEAVE_WINDOW, [this, id](wxMouseEvent& e) {
            events_.OnHover(*this, id, false);
            e.Skip();
        });
        if (t.Style & StyleDefault) button->SetDefault();
        c.Widget = button;
        break;
    }
    case ControlKind::Edit:
    case ControlKind::PasswordEdit:
    case ControlKind::DigitsEdit: {
        long style = t.Kind == ControlKind::PasswordEdit ? wxTE_PASSWORD : 0;
        auto* edit = new wxTextCtrl(canvas_, wxID_ANY, text, pos, size, style);
        // Typed characters other than digits are refused; a paste is taken as it is.
        if (t.Kind == ControlKind::DigitsEdit) edit->SetValidator(wxTextValidator(wxFILTER_DIGITS));
        c.Widget = edit;
        break;
    }
    case ControlKind::ComboBox:
        c.Widget = new wxComboBox(canvas_, wxID_ANY, text, pos, size, 0, nullptr, wxCB_DROPDOWN);
        break;
    case ControlKind::Radio: {
        // One GTK group per window; a lone GTK radio could never be unchecked.
        if (!noRadio_) {
            noRadio_ = new wxRadioButton(canvas_, wxID_ANY, "", wxPoint(0, 0), wxSize(1, 1), wxRB_GROUP);
            noRadio_->Hide();
            noRadio_->SetValue(true);
        }
        auto* radio = new Styled<wxRadioButton>(canvas_, wxID_ANY, text, pos, size);
        radio->ApplyCss(CompactMarkCss);
        radio->Bind(wxEVT_RADIOBUTTON, [this, id](wxCommandEvent&) { Clicked(id); });
        c.Widget = radio;
        break;
    }
    case ControlKind::CheckBox: {
        auto* box = new Styled<wxCheckBox>(canvas_, wxID_ANY, text, pos, size);
        box->ApplyCss(CompactMarkCss);
        box->Bind(wxEVT_CHECKBOX, [this, id](wxCommandEvent&) { Clicked(id); });
        c.Widget = box;
        break;
    }
    case ControlKind::Hyperlink: {
        wxString label = WithoutLinkTags(t.Text);
        auto* link = new wxHyperlinkCtrl(canvas_, wxID_ANY, label.empty() ? wxString(" ") : label, "about:blank", pos,
            size, wxHL_ALIGN_LEFT | wxNO_BORDER);
        // Handled here, so the link opens nothing by itself.
        link->Bind(wxEVT_HYPERLINK, [this, id](wxHyperlinkEvent&) { Clicked(id); });
        c.Widget = link;
        break;
    }
    case ControlKind::TextView:
        c.Widget = new wxTextCtrl(canvas_, wxID_ANY, text, pos, size, wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL);
        break;
    default: return;
    }
    c.Widget->SetFont(ToWxFont(c.ShownFont()));
    c.Widget->Show(c.Visible);
    c.Widget->Enable(c.Enabled);
}

// Over the main window, where the user looks, else over the window this one
// was opened from.
void WxWindow::Centre()
{
    wxWindow* over = nullptr;
    for (WxWindow* window : backend_.windows_)
        if (window != this && window->Id() == MainWindow() && window->dialog_->IsShown()) over = window->dialog_;
    if (!over) over = dialog_->GetParent();
    CentreOver(*dialog_, over);
}

std::vector<ButtonLabelFit> WxWindow::Buttons() const
{
    std::vector<ButtonLabelFit> fits;
    for (const WxControl& c : controls_) {
        if (c.Template.Kind != ControlKind::Button) continue;
        if (auto* button = dynamic_cast<PushButton*>(c.Widget)) {
            fits.push_back(FitOf(c.Template.Id, *button));
        } else if (!c.Widget && !c.ImageBitmap.IsOk()) {
            // A button we paint shows its text in its whole rectangle.
            wxClientDC dc(canvas_);
            dc.SetFont(ToWxFont(c.ShownFont()));
            ButtonLabelFit fit;
            fit.Id = c.Template.Id;
            fit.Label = c.Text;
            fit.Face = ToUtf8(dc.GetFont().GetFaceName());
            fit.Shown = c.Visible && dialog_->IsShown();
            wxSize text = dc.GetMultiLineTextExtent(FromUtf8(c.Text));
            fit.TextWidth = text.x;
            fit.TextHeight = text.y;
            fit.RoomWidth = c.Bounds.Width();
            fit.RoomHeight = c.Bounds.Height();
            fits.push_back(fit);
        }
    }
    return fits;
}

LayoutView WxWindow::View() const
{
    LayoutView view;
    wxSize client = dialog_->GetClientSize();
    view.ClientWidth = client.x;
    view.ClientHeight = client.y;
    int display = wxDisplay::GetFromWindow(dialog_);
    wxRect area = wxDisplay(display == wxNOT_FOUND ? 0 : display).GetClientArea();
    view.Screen = MakeRect(area.x, area.y, area.width, area.height);
    for (const WxControl& c : controls_) {
        ControlFit fit;
        fit.Id = c.Template.Id;
        fit.Kind = c.Template.Kind;
        fit.Text = c.Text;
        fit.Visible = c.Visible;
        fit.TenthsOfPoint = c.DrawnFont().TenthsOfPoint;
        if (c.Widget) {
            wxRect r = c.Widget->GetRect();
            fit.Bounds = MakeRect(r.x, r.y, r.width, r.height);
        } else {
            fit.Bounds = c.Bounds;
        }
        wxSize need = TextNeed(c, fit.Bounds.Width(), c.DrawnFont());
        fit.NeedWidth = need.x;
        fit.NeedHeight = need.y;
        view.Controls.push_back(fit);
    }
    return view;
}

void WxWindow::Clicked(int id)
{
    WxControl* c = Find(id);
    if (!c) return;
    if (c->Template.Kind == ControlKind::Radio) {
        for (WxControl& other : controls_) {
            if (other.Template.Kind == ControlKind::Radio && other.Widget)
                static_cast<wxRadioButton*>(other.Widget)->SetValue(other.Template.Id == id);
        }
    }
    events_.OnCommand(*this, id);
}

void WxWindow::RefreshControl(const WxControl& c)
{
    if (c.Widget)
        c.Widget->Refresh();
    else
        canvas_->RefreshRect(wxRect(c.Bounds.Left, c.Bounds.Top, c.Bounds.Width(), c.Bounds.Height()));
}

wxSize WxWindow::TextNeed(const WxControl& c, int width, const Font& font) const
{
    if (!Fitted(c)) return {0, 0};
    switch (c.Template.Kind) {
    case ControlKind::Static:
    case ControlKind::Button: {
        if (c.Widget) {
            // A push button: GTK's own size for its label, padding and border.
            if (auto* button = dynamic_cast<PushButton*>(c.Widget)) return button->NaturalSize();
            return c.Widget->GetBestSize();
        }
        wxClientDC dc(canvas_);
        dc.SetFont(ToWxFont(font));
        wxString text = FromUtf8(c.Text);
        int lineHeight = dc.GetCharHeight();
        // A label placed for one line keeps to one line where the window can grow for it.
        bool wraps = c.Template.Kind == ControlKind::Static &&
            (layout_.FixedSize || c.Target.Height() >= 2 * lineHeight ||
                dc.GetMultiLineTextExtent(text).x > ScreenWidth(dialog_) / WidestLabelShare);
        std::vector<wxString> lines = WrapLines(dc, text, wraps ? std::max(width, 1) : INT_MAX);
        int widest = 0;
        for (const wxString& line : lines) widest = std::max(widest, dc.GetTextExtent(line).x);
        return {widest, lineHeight * static_cast<int>(lines.size())};
    }
    case ControlKind::Edit:
    case ControlKind::PasswordEdit:
    case ControlKind::ComboBox: return {0, c.Widget->GetCharHeight() + EntryFrame};
    case ControlKind::DigitsEdit: {
        auto* edit = static_cast<wxTextCtrl*>(c.Widget);
        return {edit->GetSizeFromTextSize(edit->GetTextExtent(WidestDigits).x).x, edit->GetCharHeight() + EntryFrame};
    }
    default: c.Widget->InvalidateBestSize(); return c.Widget->GetBestSize();
    }
}

// The size a painted text is drawn in so that it fits its rectangle: its own
// where it does, else the largest smaller one that does (0: its own).
int WxWindow::FitFont(const WxControl& c) const
{
    if (c.Widget || c.Template.Kind != ControlKind::Static || c.Text.empty()) return 0;
    auto fits = [&](const Font& font) {
        wxSize need = TextNeed(c, c.Bounds.Width(), font);
        return need.x <= c.Bounds.Width() && need.y <= c.Bounds.Height();
    };
    Font font = c.ShownFont();
    if (fits(font)) return 0;
    wxClientDC dc(canvas_);
    while (font.TenthsOfPoint > 5) {
        Font smaller = font;
        smaller.TenthsOfPoint -= 5;
        dc.SetFont(ToWxFont(smaller));
        if (dc.GetCharHeight() < SmallestLinePixels) break;
        font = smaller;
        if (fits(font)) break;
    }
    return font.TenthsOfPoint;
}

// The dialogs place their controls at fixed pixels for an 8 pt face; a
// larger text (the desktop's text scale, a longer translation, a long path)
// needs more. Each text that needs more room takes free space beside and
// below it first; the rest is made by moving everything right of (or below)
// its edge by what is missing, so rows and columns stay aligned, and the
// window grows by the same. A window drawn for its size keeps it: its texts
// take only free space, then are drawn smaller.
void WxWindow::Layout()
{
    laidOut_ = true;
    const bool fixed = layout_.FixedSize;
    std::vector<WxControl*> shown;
    for (WxControl& c : controls_)
        if (c.Visible && c.Target.Width() > 0 && c.Target.Height() > 0) shown.push_back(&c);
    // What the dialog keeps free at its right and bottom edges, and texts leave free.
    int marginX = width_;
    int marginY = height_;
    for (const WxControl* c : shown) {
        marginX = std::min(marginX, std::max(width_ - c->Target.Right, 0));
        marginY = std::min(marginY, std::max(height_ - c->Target.Bottom, 0));
    }

    // A text's room ends where another control that starts inside it begins.
    std::map<const WxControl*, Rect> room;
    for (WxControl* c : shown) {
        Rect r = c->Target;
        if (Fitted(*c) && Label(c->Template.Kind)) {
            for (const WxControl* q : shown) {
                if (q == c || !Obstacle(*q)) continue;
                const Rect& o = q->Target;
                if (o.Left > r.Left && o.Left < r.Right && o.Top < r.Bottom && r.Top < o.Bottom) r.Right = o.Left;
                if (o.Top > r.Top && o.Top < r.Bottom && o.Left < r.Right && r.Left < o.Right) r.Bottom = o.Top;
            }
        }
        room[c] = r;
    }

    struct Span {
        int Lo;
        int Hi;
    };
    // The rows of a dialog: fields side by side share the line and height of the first of
    // them, and a one-line text beside them stands in the middle of that line. A row grows
    // as one, so that its fields keep one height and its texts stay beside them.
    std::map<const WxControl*, Span> rows;
    if (!fixed) {
        std::vector<WxControl*> fields;
        for (WxControl* c : shown)
            if (RowField(*c)) fields.push_back(c);
        std::stable_sort(fields.begin(), fields.end(),
            [](const WxControl* a, const WxControl* b) { return a->Target.Left < b->Target.Left; });
        // Whether the middle of a lies within b's height.
        auto centredIn = [](const Rect& a, const Rect& b) {
            return a.Top + a.Bottom > 2 * b.Top && a.Top + a.Bottom < 2 * b.Bottom;
        };
        for (size_t i = 0; i < fields.size(); ++i) {
            const Rect& first = fields[i]->Target;
            if (rows.count(fields[i])) continue;
            rows[fields[i]] = {first.Top, first.Bottom};
            for (size_t j = i + 1; j < fields.size(); ++j) {
                const Rect& other = fields[j]->Target;
                if (!rows.count(fields[j]) && centredIn(other, first) && centredIn(first, other))
                    rows[fields[j]] = {first.Top, first.Bottom};
            }
        }
        for (WxControl* c : shown) {
            if (!Label(c->Template.Kind) || c->Text.empty()) continue;
            for (WxControl* f : fields) {
                const Span& row = rows[f];
                const Rect line {f->Target.Left, row.Lo, f->Target.Right, row.Hi};
                if (c->Target.Height() <= line.Height() && centredIn(c->Target, line)) {
                    rows[c] = row;
                    break;
                }
            }
        }
    }

    // Where each control stands before the texts grow: as placed, on its row's line.
    std::map<const WxControl*, Rect> at;
    for (WxControl* c : shown) {
        Rect r = c->Target;
        if (rows.count(c)) {
            r.Top = rows[c].Lo;
            r.Bottom = rows[c].Hi;
        }
        at[c] = r;
    }

    // One axis: the new span of each fitted control (placed coordinates) and the room made.
    std::map<const WxControl*, Span> spans;
    auto grow = [&](const Axis& axis, int extent, int margin, auto need) {
        std::vector<Insertion> insertions;
        std::vector<WxControl*> order;
        for (WxControl* c : shown) {
            spans[c] = {axis.Lo(room[c]), axis.Hi(room[c])};
            if (!axis.X && rows.count(c)) spans[c] = rows[c];
            if (Fitted(*c)) order.push_back(c);
        }
        std::sort(order.begin(), order.end(),
            [&](const WxControl* a, const WxControl* b) { return spans[a].Hi < spans[b].Hi; });
        for (WxControl* c : order) {
            Span& span = spans[c];
            const Rect& r = room[c];
            int needed = need(*c);
            if (needed <= span.Hi - span.Lo) continue;
            ControlKind kind = c->Template.Kind;
            unsigned style = c->Template.Style;
            bool alignedLeft = !(style & (StyleCentre | StyleRight));
            // A row grows as one, at its foot.
            bool forward = axis.X ? (kind == ControlKind::Static && alignedLeft) || kind == ControlKind::Radio ||
                    kind == ControlKind::CheckBox || kind == ControlKind::Hyperlink
                                  : (kind == ControlKind::Static || kind == ControlKind::Hyperlink) && !rows.count(c);
            bool backward = fixed && axis.X && kind == ControlKind::Static && (style & StyleRight);
            // A text that outgrows its room keeps a gap to the control beside (or below) it.
            if (forward) needed += TextGap;
            // What the span lacks, with the room already made inside it or at its end (where
            // another text of its row made room first).
            auto lacking = [&] { return needed - (Shifted(insertions, span.Hi) - Shifted(insertions, span.Lo)); };
            int missing = lacking();
            if (missing <= 0) continue;
            if (forward) {
                int free = std::max(extent - margin, span.Hi);
                for (const WxControl* q : shown)
                    if (Blocks(*q, at[q], *c, r) && axis.Lo(at[q]) >= span.Hi && axis.Across(at[q], r))
                        free = std::min(free, axis.Lo(at[q]));
                span.Hi = std::min(free, span.Hi + missing);
                missing = lacking();
            }
            if (backward && missing > 0) {
                int free = std::min(margin, span.Lo);
                for (const WxControl* q : shown)
                    if (Blocks(*q, at[q], *c, r) && axis.Hi(at[q]) <= span.Lo && axis.Across(at[q], r))
                        free = std::max(free, axis.Hi(at[q]));
                span.Lo = std::max(free, span.Lo - missing);
                missing = lacking();
            }
            if (missing > 0 && !fixed) insertions.push_back({span.Hi, missing});
        }
        return insertions;
    };

    // A window that cannot grow first gives a text one line as wide as there is room for.
    std::vector<Insertion> across = grow(Axis {true}, width_, marginX, [&](const WxControl& c) {
        bool oneLine = fixed && c.Template.Kind == ControlKind::Static;
        return TextNeed(c, oneLine ? INT_MAX : room[&c].Width(), c.ShownFont()).x;
    });
    std::map<const WxControl*, Span> spansX = spans;
    auto width = [&](const WxControl& c) {
        const Span& s = spansX[&c];
        return Shifted(across, s.Hi) - Shifted(across, s.Lo);
    };
    std::vector<Insertion> down = grow(
        Axis {false}, height_, marginY, [&](const WxControl& c) { return TextNeed(c, width(c), c.ShownFont()).y; });

    bool repaint = false;
    for (WxControl& c : controls_) {
        Rect r;
        if (spans.count(&c)) {
            const Span& x = spansX[&c];
            const Span& y = spans[&c];
            r = {Shifted(across, x.Lo), Shifted(down, y.Lo), Shifted(across, x.Hi), Shifted(down, y.Hi)};
            if (rows.count(&c) && Label(c.Template.Kind)) {
                // In the middle of its row's line, as tall as its text.
                int need = TextNeed(c, r.Width(), c.ShownFont()).y;
                int height = std::min(r.Height(), need > 0 ? need : c.Target.Height());
                r.Top += (r.Height() - height) / 2;
                r.Bottom = r.Top + height;
            }
        } else {
            const Rect& p = c.Target;
            r = {Shifted(across, p.Left), Shifted(down, p.Top), Shifted(across, p.Right), Shifted(down, p.Bottom)};
        }
        if (r != c.Bounds && !c.Widget) {
            repaint = true;
        }
        c.Bounds = r;
        int fit = fixed ? FitFont(c) : 0;
        if (fit != c.FitTenths) repaint = true;
        c.FitTenths = fit;
        if (c.Widget && c.Widget->GetRect() != wxRect(r.Left, r.Top, r.Width(), r.Height()))
            c.Widget->SetSize(r.Left, r.Top, r.Width(), r.Height());
    }

    wxSize client(Shifted(across, width_), Shifted(down, height_));
    wxSize before = dialog_->GetClientSize();
    if (client != before) {
        wxPoint at = dialog_->GetPosition();
        dialog_->SetClientSize(client);
        canvas_->SetSize(client);
        // A centred window stays centred where it stands.
        if (layout_.Centred) dialog_->Move(at.x - (client.x - before.x) / 2, at.y - (client.y - before.y) / 2);
        repaint = true;
    }
    if (repaint) canvas_->Refresh();
}

void WxWindow::SetBackgroundImage(BitmapHandle picture, bool tiled)
{
    backgroundHandle_ = std::move(picture);
    background_ = ToWxBitmap(backgroundHandle_, false, scale_);
    tiled_ = tiled;
    canvas_->BackgroundChanged();
    canvas_->Refresh();
}

void WxWindow::Invalidate()
{
    canvas_->Refresh();
}

void WxWindow::InvalidateRect(const Rect& clientRect)
{
    // A pixel more around it where the window is shrunk: its edges may round outwards.
    const int more = scale_ < 1.0 ? 1 : 0;
    Rect r = ToWindow(clientRect);
    canvas_->RefreshRect(wxRect(r.Left - more, r.Top - more, r.Width() + 2 * more, r.Height() + 2 * more));
}

void WxWindow::SetCursor(Cursor cursor)
{
    wxCursor c = cursor == Cursor::Hand ? wxCursor(wxCURSOR_HAND)
        : cursor == Cursor::SizeAll     ? wxCursor(wxCURSOR_SIZING)
                                        : wxNullCursor;
    canvas_->SetCursor(c);
    dialog_->SetCursor(c);
}

void WxWindow::SetText(int id, const std::string& text)
{
    WxControl* c = Find(id);
    if (!c) return;
    c->Text = text;
    if (auto* edit = dynamic_cast<wxTextCtrl*>(c->Widget))
        edit->ChangeValue(FromUtf8(text));
    else if (auto* combo = dynamic_cast<wxComboBox*>(c->Widget))
        combo->ChangeValue(FromUtf8(text));
    else if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(c->Widget))
        link->SetLabel(WithoutLinkTags(text));
    else if (c->Widget)
        c->Widget->SetLabel(FromUtf8(text));
    else
        RefreshControl(*c);
    if (Fitted(*c) && !Entry(c->Template.Kind)) Relayout();
}

std::string WxWindow::GetText(int id) const
{
    const WxControl* c = Find(id);
    if (!c) return {};
    if (auto* edit = dynamic_cast<wxTextCtrl*>(c->Widget)) return ToUtf8(edit->GetValue());
    if (auto* combo = dynamic_cast<wxComboBox*>(c->Widget)) return ToUtf8(combo->GetValue());
    return c->Text;
}

void WxWindow::MoveControl(int id, const Rect& r, bool repaint)
{
    WxControl* c = Find(id);
    if (!c) return;
    if (!c->Widget && c->Visible) RefreshControl(*c);
    c->Placed = r;
    c->Target = ToWindow(r);
    // A control without text in a window that keeps its size moves alone (the progress bar, often).
    if (laidOut_ && (!layout_.FixedSize || Fitted(*c))) {
        Layout();
        if (!c->Widget && repaint && c->Visible) RefreshControl(*c);
        return;
    }
    c->Bounds = c->Target;
    const Rect& at = c->Bounds;
    if (c->Widget)
        c->Widget->SetSize(at.Left, at.Top, at.Width(), at.Height());
    else if (repaint && c->Visible)
        RefreshControl(*c);
}

void WxWindow::ShowControl(int id, bool visible)
{
    WxControl* c = Find(id);
    if (!c) return;
    c->Visible = visible;
    if (c->Widget)
        c->Widget->Show(visible);
    else
        RefreshControl(*c);
    Relayout();
}

void WxWindow::EnableControl(int id, bool enabled)
{
    WxControl* c = Find(id);
    if (!c) return;
    c->Enabled = enabled;
    if (c->Widget)
        c->Widget->Enable(enabled);
    else
        RefreshControl(*c);
}

void WxWindow::SetFont(int id, const Font& font)
{
    WxControl* c = Find(id);
    if (!c) return;
    c->ControlFont = font;
    if (c->Widget) c->Widget->SetFont(ToWxFont(c->ShownFont()));
    RefreshControl(*c);
    Relayout();
}

void WxWindow::SetTextColour(int id, Colour colour)
{
    WxControl* c = Find(id);
    if (!c) return;
    c->TextColour = colour;
    if (c->Widget && colour != NoColour) c->Widget->SetForegroundColour(ToColour(colour));
    RefreshControl(*c);
}

void WxWindow::SetBackgroundColour(int id, Colour colour)
{
    WxControl* c = Find(id);
    if (!c) return;
    c->BackgroundColour = colour;
    if (c->Widget && colour != NoColour) c->Widget->SetBackgroundColour(ToColour(colour));
    RefreshControl(*c);
}

void WxWindow::SetImage(int id, BitmapHandle picture)
{
    WxControl* c = Find(id);
    if (!c) return;
    c->Image = std::move(picture);
    c->ImageBitmap = ToWxBitmap(c->Image, true, scale_);
    if (auto* button = dynamic_cast<wxButton*>(c->Widget)) {
        if (c->ImageBitmap.IsOk()) button->SetBitmap(c->ImageBitmap);
    }
    RefreshControl(*c);
}

void WxWindow::SetCheck(int id, bool checked)
{
    WxControl* c = Find(id);
    if (!c) return;
    c->Checked = checked;
    if (auto* radio = dynamic_cast<wxRadioButton*>(c->Widget)) {
        if (checked)
            radio->SetValue(true);
        else if (radio->GetValue() && noRadio_)
            noRadio_->SetValue(true);
    }
    if (auto* box = dynamic_cast<wxCheckBox*>(c->Widget)) box->SetValue(checked);
}

bool WxWindow::GetCheck(int id) const
{
    const WxControl* c = Find(id);
    if (!c) return false;
    if (auto* radio = dynamic_cast<wxRadioButton*>(c->Widget)) return radio->GetValue();
    if (auto* box = dynamic_cast<wxCheckBox*>(c->Widget)) return box->GetValue();
    return c->Checked;
}

int WxWindow::AddItem(int id, const std::string& text)
{
    WxControl* c = Find(id);
    auto* combo = c ? dynamic_cast<wxComboBox*>(c->Widget) : nullptr;
    return combo ? combo->Append(FromUtf8(text)) : -1;
}

void WxWindow::SetSelection(int id, int index)
{
    WxControl* c = Find(id);
    auto* combo = c ? dynamic_cast<wxComboBox*>(c->Widget) : nullptr;
    if (!combo) return;
    if (index >= 0 && index < static_cast<int>(combo->GetCount()))
        combo->SetSelection(index);
    else
        combo->SetSelection(wxNOT_FOUND);
}

int WxWindow::GetSelection(int id) const
{
    const WxControl* c = Find(id);
    auto* combo = c ? dynamic_cast<wxComboBox*>(c->Widget) : nullptr;
    return combo ? combo->GetSelection() : -1;
}

void WxWindow::SetTimer(int timerId, unsigned milliseconds)
{
    auto& timer = timers_[timerId];
    if (!timer) timer = std::make_unique<Timer>(*this, timerId);
    timer->Start(static_cast<int>(milliseconds));
}

void WxWindow::KillTimer(int timerId)
{
    timers_.erase(timerId);
}

int WxWindow::RunModal()
{
    if (!run_.Begin()) return QuitResult;
    if (layout_.Centred) Centre();
    backend_.modal_.push_back(this);
    events_.OnInit(*this);
    Layout();
    if (layout_.Centred) Centre();
    int result;
    if (run_.Ended())
        result = run_.Result();
    else if (QuitRequested())
        result = QuitResult;
    else
        result = dialog_->ShowModal();
    if (run_.Ended()) result = run_.Result();
    events_.OnDestroy(*this);
    timers_.clear();
    dialog_->Hide();
    run_.Finish();
    std::erase(backend_.modal_, this);
    return result;
}

void WxWindow::EndModal(int result)
{
    if (run_.End(result) && dialog_->IsModal()) dialog_->EndModal(result);
}

}  // namespace

std::unique_ptr<Backend> CreateWxBackend(int argc, char** argv, DisplayLostAction onLost)
{
    if (!wxEntryStart(argc, argv)) return nullptr;
    if (!wxTheApp || !wxTheApp->CallOnInit()) {
        wxEntryCleanup();
        return nullptr;
    }
    // The toolkit has opened its display and set its own handler, which this one replaces.
    WatchDisplayLoss(onLost);
    wxInitAllImageHandlers();
    return std::make_unique<WxBackend>();
}

bool AnswerOpenMessageBox(int answer)
{
    if (!theBackend || theBackend->boxes_.empty()) return false;
    MessageDialog* box = theBackend->boxes_.back();
    if (!box->IsModal()) return false;
    if (answer == 0) {
        box->Close();
        return true;
    }
    std::vector<int> buttons = MessageBoxButtons(box->Type());
    if (std::find(buttons.begin(), buttons.end(), answer) == buttons.end()) return false;
    box->EndModal(answer);
    return true;
}

bool DescribeOpenMessageBox(MessageBoxView& out)
{
    if (!MessageBoxOpen()) return false;
    out = theBackend->boxes_.back()->View();
    return true;
}

std::vector<ButtonLabelFit> DescribeButtons(const Window& window)
{
    auto* wx = dynamic_cast<const WxWindow*>(&window);
    return wx ? wx->Buttons() : std::vector<ButtonLabelFit> {};
}

LayoutView DescribeLayout(const Window& window)
{
    auto* wx = dynamic_cast<const WxWindow*>(&window);
    return wx ? wx->View() : LayoutView {};
}

bool MessageBoxOpen()
{
    return theBackend && !theBackend->boxes_.empty() && theBackend->boxes_.back()->IsModal();
}

bool CaptureWindow(const Window& window, Bitmap& out)
{
    auto* wx = dynamic_cast<const WxWindow*>(&window);
    if (!wx) return false;
    wxRect r = wx->Dialog()->GetScreenRect();
    if (r.width <= 0 || r.height <= 0) return false;
    wxBitmap shot(r.width, r.height, 24);
    {
        wxScreenDC screen;
        wxMemoryDC memory(shot);
        if (!memory.Blit(0, 0, r.width, r.height, &screen, r.x, r.y)) return false;
    }
    wxImage image = shot.ConvertToImage();
    if (!image.IsOk()) return false;
    out.Width = r.width;
    out.Height = r.height;
    out.Pixels.resize(static_cast<size_t>(r.width) * r.height);
    const unsigned char* rgb = image.GetData();
    for (uint32_t& pixel : out.Pixels) {
        pixel = 0xFF000000u | (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
        rgb += 3;
    }
    return true;
}

}  // namespace Ui
