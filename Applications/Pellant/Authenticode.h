#pragma once
// Checks of the signatures that executables carry (Platform/CodeSignature.h)
// and of who signed them. No state: any thread; the launcher calls them on the
// UI thread, in the install mode and at start-up.
#include "Base/String.h"

// True when path carries a valid signature, trusted by the deployment's
// code-signing roots, whose signer matches: the serial equals expectedSerial
// or the deployment's signer serial, and the subject equals expectedSubject.
// An empty expectation is not compared. Logs why a check fails.
bool VerifyFileSignature(const String& path, const String& expectedSerial, const String& expectedSubject);

// Reads the signer certificate of path: serial (lower-case hex), issuer and
// subject display names. serial is emptied first; issuer and subject are
// appended to. False when the file carries no signature or the signer's
// certificate is not embedded; outputs not reached stay untouched.
bool GetSignerCertificate(const String& path, String& serial, String& issuer, String& subject);
