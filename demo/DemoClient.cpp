// The demo client of the bundled release: it stands in for the real client,
// records the command line the launcher gave it and shows it in a window.
// The record goes to $DEMO_CLIENT_OUTPUT, else to "command-line.txt" in the
// working folder: one argument per line, '\' written as "\\" and a line break
// as "\n". Without a display, or with DEMO_CLIENT_NO_WINDOW set, it only
// prints the arguments and ends.
#include <wx/wx.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Arguments;

std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Written beside the target and renamed into place, so that a reader never sees half a record.
bool WriteRecord()
{
    const char* path = getenv("DEMO_CLIENT_OUTPUT");
    std::string target = path && *path ? path : "command-line.txt";
    std::string partial = target + ".partial";
    FILE* file = fopen(partial.c_str(), "w");
    if (!file) return false;
    for (const std::string& argument : Arguments) fprintf(file, "%s\n", Escape(argument).c_str());
    if (fclose(file) != 0) return false;
    return rename(partial.c_str(), target.c_str()) == 0;
}

// The window's size and the space around its parts.
const wxSize FrameSize(760, 420);
constexpr int Margin = 8;
// A window nobody closes ends after this long, so that a run without a user finishes.
constexpr std::chrono::seconds SelfCloseDelay {60};

class ClientFrame : public wxFrame {
public:
    ClientFrame() : wxFrame(nullptr, wxID_ANY, "Korvan tavrin demo client", wxDefaultPosition, FrameSize)
    {
        auto* panel = new wxPanel(this);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(
            new wxStaticText(panel, wxID_ANY, "Started by the launcher with these arguments:"), 0, wxALL, Margin);
        auto* list = new wxListBox(panel, wxID_ANY);
        for (size_t i = 0; i < Arguments.size(); i++) list->Append(wxString::Format("%zu: %s", i, Arguments[i]));
        sizer->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT, Margin);
        auto* close = new wxButton(panel, wxID_CLOSE, "Close");
        close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(); });
        sizer->Add(close, 0, wxALL | wxALIGN_RIGHT, Margin);
        panel->SetSizer(sizer);
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Close(); });
        timer_.StartOnce(static_cast<int>(std::chrono::milliseconds(SelfCloseDelay).count()));
    }

private:
    wxTimer timer_;
};

class ClientApp : public wxApp {
public:
    bool OnInit() override
    {
        (new ClientFrame())->Show();
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(ClientApp);

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) Arguments.emplace_back(argv[i]);
    bool written = WriteRecord();
    for (size_t i = 0; i < Arguments.size(); i++) printf("%zu: %s\n", i, Arguments[i].c_str());
    fflush(stdout);
    if (!written) fprintf(stderr, "demo client: the command line could not be recorded\n");
    bool display =
        (getenv("DISPLAY") && *getenv("DISPLAY")) || (getenv("WAYLAND_DISPLAY") && *getenv("WAYLAND_DISPLAY"));
    if (!display || getenv("DEMO_CLIENT_NO_WINDOW")) return written ? 0 : 1;
    // The launcher's switches are the client's, not the toolkit's.
    int toolkitArgc = 1;
    return wxEntry(toolkitArgc, argv);
}
