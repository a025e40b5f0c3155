#pragma once
// Bounded looks at the display and the session bus before the window's toolkit connects to
// them without a bound: a peer that accepts and never answers (an ssh -X forward whose far end
// is gone, a stopped X server, a stuck bus) would hold the toolkit's start for ever. Any thread.
#include <chrono>
#include <string>

namespace Platform {

enum class PeerAnswer {
    Answers,      // it answered, whatever it said, or closed the connection: the toolkit finds out
    Silent,       // no connection and no answer within the wait
    Unreachable,  // no connection (refused, no such socket), or an address the probe does not read
};

// display as DISPLAY gives it, connected to as the toolkit connects (xcb: every form of the
// name, the credentials of the authority file) in a child process that is ended at the
// deadline. Answers once the server accepted the connection; Unreachable when it refused or
// the child could not be started. After Answers the child keeps its connection until
// ReleaseDisplayProbe: an X server whose last client leaves resets, and fails a connection made
// meanwhile, such as the toolkit's. Main thread.
PeerAnswer ProbeDisplay(const std::string& display, std::chrono::milliseconds wait);

// Lets the probe's connection go once the toolkit has connected, or has given up. Main thread.
void ReleaseDisplayProbe();

// address as DBUS_SESSION_BUS_ADDRESS gives it: its "unix:path=", "unix:abstract=" and "tcp:"
// entries in order, as a client tries them; the first that takes the connection is asked for its
// authentication mechanisms. Host names are looked up within the same wait.
PeerAnswer ProbeSessionBus(const std::string& address, std::chrono::milliseconds wait);

}  // namespace Platform
