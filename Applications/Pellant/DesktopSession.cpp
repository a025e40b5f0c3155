#include "Pellant/DesktopSession.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Base/Log.h"
#include "Base/String.h"
#include "Pellant/LocalizedTexts.h"
#include "Pellant/PellantApp.h"
#include "Platform/PeerProbe.h"

namespace {

// The session bus that gave no answer at the start: the client's start asks it again.
std::string SilentBus;

int WaitSeconds()
{
    return static_cast<int>(PeerAnswerWait.count());
}

// The display systems the toolkit may try, as the user's GDK_BACKEND allows them.
struct DisplaySystems {
    bool X = true;
    bool Wayland = true;
};

DisplaySystems AllowedDisplaySystems()
{
    const char* backends = getenv("GDK_BACKEND");
    if (!backends || !*backends) return {};
    DisplaySystems allowed {false, false};
    std::string list = backends;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        std::string name = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name == "*") return {};
        allowed.X = allowed.X || name == "x11";
        allowed.Wayland = allowed.Wayland || name == "wayland";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return allowed;
}

// Why there is no window, for the user: TextDisplaySilent and the like, formatted with the display
// and the seconds waited or the reason.
void SayWhy(bool sayWhy, int text, const std::string& display, const std::string& reason = "")
{
    if (!sayWhy) return;
    String format = String::FromWide(GetLocalizedText(text));
    String line;
    if (text == TextDisplayRefused)
        line.Format(format.CStr(), display.c_str(), reason.c_str());
    else if (text == TextWindowNotOpened)
        line.Format(format.CStr(), display.c_str());
    else
        line.Format(format.CStr(), display.c_str(), WaitSeconds());
    fprintf(stderr, "%s\n", line.CStr());
}

// The accessibility bridge asks the session bus at the toolkit's start; without it the window
// works as before. Without any session bus the libraries would start one for the window (an
// autolaunched bus, shared by every program of the X display): it would outlive the run, and
// ending it would end the programs that took it up since, the client among them. The window goes
// without the bridge then.
void ChooseAccessibilityBridge()
{
    std::string bus = Platform::SessionBusAddress();
    if (bus.empty()) {
        Platform::SetOwnVariable("NO_AT_BRIDGE", "1");
        Log("No session bus (no DBUS_SESSION_BUS_ADDRESS, no bus in XDG_RUNTIME_DIR): the window goes without the "
            "accessibility bridge, which would start a bus that outlives the run\n");
        return;
    }
    if (Platform::ProbeSessionBus(bus, PeerAnswerWait) != Platform::PeerAnswer::Silent) return;
    SilentBus = bus;
    Platform::SetOwnVariable("NO_AT_BRIDGE", "1");
    Log("WARNING: the session bus %s gives no answer within %d s; the window goes without the accessibility "
        "bridge\n",
        LoggedElement(bus).CStr(), WaitSeconds());
}

}  // namespace

std::unique_ptr<Ui::Backend> StartWindowToolkit(const char* program, Ui::DisplayLostAction onLost, bool sayWhy)
{
    const char* xName = getenv("DISPLAY");
    const char* waylandName = getenv("WAYLAND_DISPLAY");
    if (!xName && !waylandName) {
        Log("No display (neither DISPLAY nor WAYLAND_DISPLAY is set): this run goes on without a window\n");
        return nullptr;
    }
    DisplaySystems allowed = AllowedDisplaySystems();
    std::string x = allowed.X && xName ? xName : "";
    std::string wayland = allowed.Wayland ? Platform::WaylandSocketPath(waylandName, getenv("XDG_RUNTIME_DIR")) : "";
    String xShown = LoggedElement(x), waylandShown = LoggedElement(wayland);
    if (!x.empty() && !wayland.empty())
        Log("Checking the display %s and the Wayland display %s (up to %d s)\n", xShown.CStr(), waylandShown.CStr(),
            WaitSeconds());
    else if (!x.empty() || !wayland.empty())
        Log("Checking the %sdisplay %s (up to %d s)\n", x.empty() ? "Wayland " : "",
            (x.empty() ? waylandShown : xShown).CStr(), WaitSeconds());
    Platform::DisplayAnswers answers = Platform::ProbeDisplays(x, wayland, PeerAnswerWait);
    bool xSilent = !x.empty() && answers.X == Platform::PeerAnswer::Silent;
    bool waylandSilent = !wayland.empty() && answers.Wayland == Platform::PeerAnswer::Silent;
    // The toolkit tries Wayland first and X after it: a silent one that it would reach holds it.
    bool onWayland = xSilent && answers.Wayland == Platform::PeerAnswer::Answers;
    bool onX = waylandSilent && !x.empty() && !xSilent;
    if ((xSilent && !onWayland) || (waylandSilent && !onX)) {
        if (xSilent)
            Log("WARNING: the display %s gives no answer within %d s; this run goes on without a window\n",
                xShown.CStr(), WaitSeconds());
        if (waylandSilent)
            Log("WARNING: the Wayland display %s gives no answer within %d s; this run goes on without a window\n",
                waylandShown.CStr(), WaitSeconds());
        if (xSilent) SayWhy(sayWhy, TextDisplaySilent, x);
        if (waylandSilent) SayWhy(sayWhy, TextWaylandDisplaySilent, wayland);
        Platform::ReleaseDisplayProbe();
        return nullptr;
    }
    if (onWayland) {
        Log("WARNING: the display %s gives no answer within %d s; the window goes on the Wayland display %s\n",
            xShown.CStr(), WaitSeconds(), waylandShown.CStr());
        Platform::SetOwnVariable("GDK_BACKEND", "wayland");
    }
    if (onX) {
        Log("WARNING: the Wayland display %s gives no answer within %d s; the window goes on the display %s\n",
            waylandShown.CStr(), WaitSeconds(), xShown.CStr());
        Platform::SetOwnVariable("GDK_BACKEND", "x11");
    }
    ChooseAccessibilityBridge();
    // The launcher's arguments are its own: none of them is the toolkit's.
    char* arguments[] = {const_cast<char*>(program), nullptr};
    std::unique_ptr<Ui::Backend> backend = Ui::CreateWxBackend(program ? 1 : 0, arguments, onLost);
    Platform::ReleaseDisplayProbe();
    if (backend) return backend;
    // The toolkit said why on standard error; the log says it too.
    if (!answers.XRefusal.empty()) {
        Log("WARNING: the display %s refuses the connection (%s); this run goes on without a window\n", xShown.CStr(),
            LoggedElement(answers.XRefusal).CStr());
        SayWhy(sayWhy, TextDisplayRefused, x, answers.XRefusal);
    } else {
        std::string named = xName ? xName : waylandName;
        Log("WARNING: the window cannot be opened on the display %s; this run goes on without a window\n",
            LoggedElement(named).CStr());
        SayWhy(sayWhy, TextWindowNotOpened, named);
    }
    return nullptr;
}

void ChooseClientEnvironment(Platform::SpawnOptions& options)
{
    options.UserEnvironment = true;
    if (SilentBus.empty()) return;
    String shown = LoggedElement(SilentBus);
    if (Platform::ProbeSessionBus(SilentBus, PeerAnswerWait) == Platform::PeerAnswer::Silent) {
        options.Variables.push_back("NO_AT_BRIDGE=1");
        Log("WARNING: the session bus %s still gives no answer within %d s; the client goes without the "
            "accessibility bridge\n",
            shown.CStr(), WaitSeconds());
        return;
    }
    Log("The session bus %s answers now; the client keeps the accessibility bridge\n", shown.CStr());
}
