#pragma once
// Proxy credentials leave the launcher only enciphered: AES-128-CBC with one
// fixed key pair per use, carried as Base64 text. The pairs belong to the
// deployment (deployment.cfg). Every function keeps no state: any thread.
#include "Base/String.h"

// Which key pair a value is enciphered with.
enum CredentialKeyPair {
    HttpProxyUserKeyPair = 1,       // config file: WorkingHttpProxy user name
    HttpProxyPasswordKeyPair = 2,   // config file: WorkingHttpProxy password
    HttpsProxyUserKeyPair = 3,      // config file: WorkingHttpsProxy user name
    HttpsProxyPasswordKeyPair = 4,  // config file: WorkingHttpsProxy password
    ClientProxyAuthKeyPair = 5,     // the client's user:password proxy argument
};

// key and iv are texts of exactly 16 printable ASCII characters, taken as the
// key and IV bytes as they stand. Empty for an empty text, a text of 1024 bytes
// or more, a key or IV of another form, and any cipher failure.
String EncryptString(const String& text, const char* key, const char* iv);
// Empty for an empty text and on any failure (wrong key, damaged or foreign
// text); the result ends at the first zero byte.
String DecryptString(const String& text, const char* key, const char* iv);

// The same with the deployment's pair; empty while the deployment lacks it.
String EncryptString(const String& text, CredentialKeyPair pair);
String DecryptString(const String& text, CredentialKeyPair pair);
