/*
 * Shows the privacy notice dialog and turns its RTF notice resource into plain text for the notice
 * view. ApplyTexts reads the resource of the current localization through StreamRtfResource in
 * fixed chunks, tracking the read position in StreamedBytes, then converts the whole text with
 * RtfToText and refills the localized captions. The language radios call InitLocalization before
 * ApplyTexts, so the shared text table changes while the dialog is open, and OnDestroy sets it
 * back to the language read at construction. The start button stays disabled until the
 * confirmation box is checked.
 */
#include "Pellant/PrivacyNoticeDlg.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Pellant/Environment.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/Resources.h"

namespace {

constexpr const char16_t* ProductName = u"Korvan tavrin \u00AE";
constexpr const char16_t* CompanyName = u"COMPANY_NAME NOT SET";
// A control word's parameter is read no higher than this.
constexpr long RtfParameterCap = 1000000;
// The notice resource is read in pieces of this size.
constexpr long NoticeChunkSize = 4096;

// Encodes c as UTF-8 by range: one byte below 0x80, two below 0x800, three below 0x10000,
// otherwise four. For example, 0x20AC gives E2 82 AC. Callers pass at most 0x10FFFF, the largest
// value a surrogate pair can form.
void AppendCodePoint(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Only bytes 0x80 to 0x9F are looked up in the 32-entry table; every other byte keeps its own
// value as the code point.
uint32_t FromWindows1252(unsigned char b)
{
    static const uint16_t high[32] = {0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030,
        0x0160, 0x2039, 0x0152, 0x8D, 0x017D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D, 0x017E, 0x0178};
    return b >= 0x80 && b < 0xA0 ? high[b - 0x80] : b;
}

// Control words whose group holds no readable text. RtfToText marks the group they appear in as
// skipped, so the rest of that group emits nothing, nested groups included, because those groups
// inherit the flag.
bool IsSkippedDestination(const std::string& word)
{
    static const char* const skipped[] = {"fonttbl", "colortbl", "stylesheet", "info", "pict", "listtable",
        "listoverridetable", "rsidtbl", "generator", "themedata", "colorschememapping", "latentstyles", "datastore",
        "xmlnstbl", "header", "footer", "object", "fldinst"};
    for (const char* name : skipped) {
        if (word == name) return true;
    }
    return false;
}

// Returns the value of one hex digit, accepting letters in either case, or -1 for any other
// character so the caller can reject a malformed \'hh.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

std::string RtfToText(const std::string& rtf)
{
    struct State {
        bool Skip = false;
        int FallbackCount = 1;  // \ucN: characters that follow a \uN for readers without Unicode
    };
    std::vector<State> stack {State {}};
    std::string out;
    int pendingFallback = 0;
    // Holds a high surrogate until the next emitted character: a following low surrogate joins it,
    // and anything else discards it.
    uint32_t highSurrogate = 0;
    auto emit = [&](uint32_t c) {
        // A skipped group emits nothing and leaves any held high surrogate untouched.
        if (stack.back().Skip) return;
        if (c >= 0xD800 && c <= 0xDBFF) {
            highSurrogate = c;
            return;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) {
            if (highSurrogate) AppendCodePoint(out, 0x10000 + ((highSurrogate - 0xD800) << 10) + (c - 0xDC00));
            highSurrogate = 0;
            return;
        }
        highSurrogate = 0;
        AppendCodePoint(out, c);
    };
    auto emitFallbackable = [&](uint32_t c) {
        if (pendingFallback > 0) {
            --pendingFallback;
            return;
        }
        emit(c);
    };

    size_t i = 0;
    const size_t n = rtf.size();
    while (i < n) {
        char c = rtf[i];
        if (c == '{') {
            stack.push_back(stack.back());
            ++i;
        } else if (c == '}') {
            if (stack.size() > 1) stack.pop_back();
            pendingFallback = 0;
            ++i;
        } else if (c == '\r' || c == '\n') {
            ++i;
        } else if (c != '\\') {
            emitFallbackable(FromWindows1252(static_cast<unsigned char>(c)));
            ++i;
        } else if (i + 1 >= n) {
            ++i;
        } else {
            // Control symbols other than those handled below are consumed and produce nothing.
            char next = rtf[i + 1];
            i += 2;
            if (std::isalpha(static_cast<unsigned char>(next))) {
                std::string word(1, next);
                while (i < n && std::isalpha(static_cast<unsigned char>(rtf[i]))) word += rtf[i++];
                bool hasParameter = false;
                long parameter = 0;
                bool negative = i < n && rtf[i] == '-';
                if (negative) ++i;
                while (i < n && std::isdigit(static_cast<unsigned char>(rtf[i]))) {
                    hasParameter = true;
                    parameter = parameter * 10 + (rtf[i++] - '0');
                    if (parameter > RtfParameterCap) parameter = RtfParameterCap;
                }
                if (negative) parameter = -parameter;
                // A single space after a control word only delimits it and is not text.
                if (i < n && rtf[i] == ' ') ++i;
                pendingFallback = 0;
                if (IsSkippedDestination(word)) {
                    stack.back().Skip = true;
                } else if (word == "par" || word == "line") {
                    emit('\n');
                } else if (word == "tab") {
                    emit('\t');
                } else if (word == "uc" && hasParameter) {
                    stack.back().FallbackCount = static_cast<int>(parameter);
                } else if (word == "u" && hasParameter) {
                    emit(static_cast<uint32_t>(parameter < 0 ? parameter + 65536 : parameter) & 0xFFFF);
                    pendingFallback = stack.back().FallbackCount;
                } else if (word == "emdash") {
                    emit(0x2014);
                } else if (word == "endash") {
                    emit(0x2013);
                } else if (word == "bullet") {
                    emit(0x2022);
                } else if (word == "lquote") {
                    emit(0x2018);
                } else if (word == "rquote") {
                    emit(0x2019);
                } else if (word == "ldblquote") {
                    emit(0x201C);
                } else if (word == "rdblquote") {
                    emit(0x201D);
                }
            } else if (next == '*') {
                // \* makes its group an ignorable destination, so the group is skipped whatever
                // control word follows.
                stack.back().Skip = true;
            } else if (next == '\'') {
                // Both digits must be valid; otherwise nothing is emitted and the two characters
                // are read again as plain text. For example, \'e9 emits U+00E9, written as C3 A9.
                int hi = i < n ? HexValue(rtf[i]) : -1;
                int lo = i + 1 < n ? HexValue(rtf[i + 1]) : -1;
                if (hi >= 0 && lo >= 0) {
                    i += 2;
                    emitFallbackable(FromWindows1252(static_cast<unsigned char>(hi * 16 + lo)));
                }
            } else if (next == '\\' || next == '{' || next == '}') {
                emitFallbackable(static_cast<unsigned char>(next));
            } else if (next == '~') {
                emit(0xA0);
            } else if (next == '_') {
                emit('-');
            } else if (next == '\n' || next == '\r') {
                // A backslash before a line break counts as \par.
                emit('\n');
            }
        }
    }
    return out;
}

// Holds one notice file name per language radio, in the order of the radios array in OnInitDialog.
const char* const PrivacyNoticeDlg::NoticeFileNames[NoticeLanguageCount] = {"null.txt", "null.txt", "null.txt"};

// Keeps the language current at construction, which OnDestroy restores after any switch.
PrivacyNoticeDlg::PrivacyNoticeDlg() : NoticeLanguage(GetLanguage()) { }

Ui::WindowTemplate PrivacyNoticeDlg::Template()
{
    using Ui::ControlKind;
    // Positions are written in dialog units and converted to pixels for each control.
    auto du = [](int x, int y, int w, int h) { return Ui::DialogUnitsToPixels(x, y, w, h); };
    Ui::WindowTemplate t = DialogTemplate(535, 376, true);
    t.Title = "Privacy notice";
    // The start button is created disabled and as the default button; only checking IDC_CONFIRM
    // enables it.
    t.Controls = {
        {IDC_NOTICE, ControlKind::TextView, "", du(7, 7, 521, 300), 0},
        {IDC_LANGUAGE_LABEL, ControlKind::Static, "Language:", du(7, 316, 40, 8), 0},
        {IDC_GERMAN, ControlKind::Radio, "De", du(50, 315, 30, 10), 0},
        {IDC_ENGLISH, ControlKind::Radio, "En", du(85, 315, 30, 10), 0},
        {IDC_CHINESE, ControlKind::Radio, "Chinese", du(120, 315, 50, 10), Ui::StyleDisabled},
        {IDC_MAKER_LINK, ControlKind::Hyperlink, "<a>SysLink3</a>", du(300, 316, 228, 8), 0},
        {IDC_COMPANY_LINK, ControlKind::Hyperlink, "<a>SysLink2</a>", du(300, 328, 228, 8), 0},
        {IDC_CONFIRM, ControlKind::CheckBox, "Yes, I'm aware of all the above details.", du(7, 330, 280, 18), 0},
        {IDC_QUIT, ControlKind::Button, "Quit", du(7, 355, 80, 14), 0},
        {IDC_START, ControlKind::Button, "Korvan tavrin", du(448, 355, 80, 14), Ui::StyleDefault | Ui::StyleDisabled},
    };
    return t;
}

int PrivacyNoticeDlg::DoModal()
{
    return RunOkOrCancel(Template());
}

bool PrivacyNoticeDlg::OnInitDialog()
{
    Ui::Window& window = *Window;
    SetDialogIcon();
    // Checks the radio of the stored language; any other value leaves all three unchecked.
    if (NoticeLanguage == LanguageGerman)
        window.SetCheck(IDC_GERMAN, true);
    else if (NoticeLanguage == LanguageEnglish)
        window.SetCheck(IDC_ENGLISH, true);
    else if (NoticeLanguage == LanguageChinese)
        window.SetCheck(IDC_CHINESE, true);
    const int radios[NoticeLanguageCount] = {IDC_GERMAN, IDC_ENGLISH, IDC_CHINESE};
    for (int i = 0; i < NoticeLanguageCount; ++i) {
        const char* name = NoticeFileNames[i];
        // A radio is enabled only when its file name is non-empty and not "null.txt". This
        // overrides the disabled style set in the template.
        window.EnableControl(radios[i], name[0] != 0 && strcmp(name, "null.txt") != 0);
    }
    ApplyTexts();
    return true;
}

unsigned PrivacyNoticeDlg::StreamRtfResource(
    PrivacyNoticeDlg* dialog, unsigned char* buffer, long requested, long* given)
{
    *given = 0;
    const unsigned char* data;
    size_t size;
    // The id is looked up on every call, so the current localization decides which notice is read.
    // A missing id or resource returns with given at 0, which ends the caller's loop.
    int id = GetLocalizedResourceId(ResourcePrivacyNotice);
    if (id <= 0 || !FindResourceData(static_cast<uint16_t>(id), data, size)) return 0;
    // StreamedBytes is the read position, so a caller must set it to 0 before asking for the first
    // chunk.
    size_t offset = static_cast<size_t>(dialog->StreamedBytes);
    if (offset >= size || requested <= 0) return 0;
    // For example, a 10000-byte resource read in 4096-byte requests yields 4096, 4096, 1808 and
    // then 0.
    size_t count = std::min(static_cast<size_t>(requested), size - offset);
    memcpy(buffer, data + offset, count);
    dialog->StreamedBytes += static_cast<int>(count);
    *given = static_cast<long>(count);
    // Returns 0 on every path; callers stop on given alone.
    return 0;
}

void PrivacyNoticeDlg::ApplyTexts()
{
    if (!Window) return;
    Ui::Window& window = *Window;
    window.SetTitle(Utf8(GetLocalizedText(TextPrivacyTitle)));

    // The position must start at 0 again after a language switch. Otherwise reading would start at
    // the previous notice's end offset and yield nothing or only a tail.
    StreamedBytes = 0;
    window.SetText(IDC_NOTICE, "");
    std::string rtf;
    unsigned char chunk[NoticeChunkSize];
    long given = 0;
    // Chunks are concatenated until given comes back 0, and the RTF is converted only once
    // complete, so a control word split across two chunks is still read whole.
    while (StreamRtfResource(this, chunk, sizeof chunk, &given) == 0 && given > 0)
        rtf.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(given));
    window.SetText(IDC_NOTICE, RtfToText(rtf));

    window.SetText(IDC_START, Utf8(GetFormattedText(TextStartProduct, ProductName)));
    window.SetText(IDC_QUIT, Utf8(GetLocalizedText(TextQuit)));
    window.SetText(IDC_CONFIRM, Utf8(GetLocalizedText(TextReadConfirmation)));
    // The company link gets its text but is hidden right after.
    window.SetText(IDC_COMPANY_LINK, Utf8(GetFormattedText(TextCompanyPrivacyLink, CompanyName)));
    window.SetText(IDC_MAKER_LINK, Utf8(GetLocalizedText(TextMakerPrivacyLink)));
    // The language label has no id the texts could address, so it keeps "Language:".
    window.ShowControl(IDC_COMPANY_LINK, false);
}

void PrivacyNoticeDlg::SwitchLanguage(int language)
{
    // Switches the shared localization before ApplyTexts reloads the notice and captions;
    // OnDestroy undoes it when the window goes.
    InitLocalization(language);
    ApplyTexts();
}

void PrivacyNoticeDlg::OnCommand(Ui::Window& window, int id)
{
    switch (id) {
    case IDC_GERMAN: SwitchLanguage(LanguageGerman); break;
    case IDC_ENGLISH: SwitchLanguage(LanguageEnglish); break;
    case IDC_CHINESE: SwitchLanguage(LanguageChinese); break;
    // The start button follows the checkbox on every click, so unchecking locks it again.
    case IDC_CONFIRM: window.EnableControl(IDC_START, window.GetCheck(IDC_CONFIRM)); break;
    // Quit takes the same path as Escape.
    case IDC_QUIT: OnCancel(window); break;
    case IDC_START: window.EndModal(Ui::IDOK); break;
    // Opens the localized address of the maker's privacy page.
    case IDC_MAKER_LINK: OpenForUser(Utf8(GetLocalizedText(TextMakerPrivacyPage)).c_str()); break;
    default: break;
    }
}

void PrivacyNoticeDlg::OnOk(Ui::Window& window)
{
    // Enter presses the start button, which is locked until the notice is confirmed.
    if (window.IsControlEnabled(IDC_START)) window.EndModal(Ui::IDOK);
}

void PrivacyNoticeDlg::OnDestroy(Ui::Window& window)
{
    // Restores the localization before the base class tears the window down.
    InitLocalization(NoticeLanguage);
    ModalDialog::OnDestroy(window);
}
