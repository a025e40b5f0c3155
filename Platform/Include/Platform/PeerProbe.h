#pragma once
// Bounded looks at the display and the session bus before the window's toolkit connects to
// them without a bound: a peer that accepts and never answers (an ssh -X forward whose far end
// is gone, a stopped X server, a hung compositor, a stuck bus) would hold the toolkit's start for
// ever. Any thread, but for the display's probes.
#include <chrono>
#include <string>

namespace Platform {

enum class PeerAnswer {
    Answers,      // it answered, whatever it said, or closed the connection: the toolkit finds out
    Silent,       // no connection and no answer within the wait
    Unreachable,  // no connection (refused, no such socket), or an address the probe does not read
};

// The Wayland socket the toolkit connects to, as libwayland finds it: WAYLAND_DISPLAY (or
// "wayland-0" when that is unset or empty) in the runtime folder, or WAYLAND_DISPLAY itself when
// it is an absolute path. Empty where the toolkit does not try Wayland: no runtime folder, or a
// relative name and a runtime folder that is not absolute.
std::string WaylandSocketPath(const char* waylandDisplay, const char* runtimeDir);

struct DisplayAnswers {
    PeerAnswer X = PeerAnswer::Unreachable;
    PeerAnswer Wayland = PeerAnswer::Unreachable;
    // What the X server said when it refused the connection (a wrong or missing cookie); empty
    // when it took it or said nothing.
    std::string XRefusal;
};

// The X display and the Wayland socket, looked at together within one wait; an empty name is not
// looked at (Unreachable).
// X: display as DISPLAY gives it, connected to as the toolkit connects (xcb: every form of the
// name, the credentials of the authority file) in a child process that is ended at the deadline
// and ends with the program. Answers once the server accepted the connection; Unreachable when it
// refused or the child could not be started. After Answers the child keeps its connection until
// ReleaseDisplayProbe: an X server whose last client leaves resets, and fails a connection made
// meanwhile, such as the toolkit's.
// Wayland: the socket is asked for a round trip (wl_display.sync); Unreachable when it takes no
// connection, as the toolkit then turns to X at once.
// Main thread: the child ends with the thread that started it.
DisplayAnswers ProbeDisplays(
    const std::string& display, const std::string& waylandSocket, std::chrono::milliseconds wait);

// The X display alone. Main thread.
PeerAnswer ProbeDisplay(const std::string& display, std::chrono::milliseconds wait);

// Lets the probe's connection go once the toolkit has connected, or has given up. Main thread.
void ReleaseDisplayProbe();

// For an end of the program during a probe or while the probe holds its connection: its child is
// killed at once. The program must end right after: a probe that finishes meanwhile waits for
// that. Async-signal-safe.
void EndDisplayProbe();

// The session bus the libraries take: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in
// XDG_RUNTIME_DIR. Empty when there is neither: a library would then start a bus of its own (an
// autolaunched bus, shared by the programs of the X display), which outlives the program.
std::string SessionBusAddress();

// The address that keeps a program's libraries from starting a bus of their own: they fail to
// connect at once.
inline constexpr const char* NoSessionBusAddress = "disabled:";

// address as DBUS_SESSION_BUS_ADDRESS gives it: its "unix:path=", "unix:abstract=" and "tcp:"
// entries in order, as a client tries them; the first that takes the connection is asked for its
// authentication mechanisms. Host names are looked up within the same wait.
PeerAnswer ProbeSessionBus(const std::string& address, std::chrono::milliseconds wait);

}  // namespace Platform
