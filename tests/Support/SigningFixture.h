#pragma once

// Code-signing certificates and signed files for tests, all made at test time with the
// openssl tool and tests/peers/sign-executable.sh:
//   root.pem               trusted test root ("Pellant Test Root")
//   intermediate.pem       CA under the root
//   signer                 code-signing leaf under the root, serial 0x1234 ("Korvan Test Signer")
//   highbit                code-signing leaf whose serial 0xB90A has the high bit set
//   chained                code-signing leaf under the intermediate
//   server                 leaf with only the serverAuth usage
//   expired                code-signing leaf that expired in 2021
//   stranger               code-signing leaf under a root nobody trusts
//   unitonly               code-signing leaf whose subject has no common name
//   rsa2048                code-signing leaf with an RSA 2048 key (the others use EC P-256)
//   serverca               CA under the root whose extended key usage is serverAuth only
//   underserverca          code-signing leaf under serverca
// and for each weakness W of ec224 (EC P-224 key), rsa1024 (RSA 1024 key), sha224 and sha1
// (certificate signed with that digest), one weak certificate in an otherwise strong chain:
//   weaksigner-W           code-signing leaf under the root
//   weakca-W, underweakca-W      CA under the root, code-signing leaf under it
//   weakroot-W, underweakroot-W  a root of its own (trusted where a test names it) and a
//                                code-signing leaf under it
// and under weakroot-sha1, whose self-signature is SHA-1:
//   sha1rootca, undersha1rootca            a CA signed with SHA-256 and a leaf under it
//   sha1rootweakca, undersha1rootweakca    a CA signed with SHA-1 and a leaf under it
// Each leaf NAME has NAME.pem and NAME.key in Folder(). One fixture per test process.
// Blocks the calling thread; use it from the test's own thread.

#include "Support/Peers.h"

#include <string>
#include <vector>

class SigningFixture {
public:
    // Made on first use; the folder goes when the process ends.
    static SigningFixture& Get();

    const std::string& Folder() const { return Dir.Path(); }
    std::string Cert(const std::string& leaf) const { return Folder() + "/" + leaf + ".pem"; }
    std::string Key(const std::string& leaf) const { return Folder() + "/" + leaf + ".key"; }
    std::string RootFile() const { return Folder() + "/root.pem"; }
    std::string IntermediateFile() const { return Folder() + "/intermediate.pem"; }

    // Signs input into output with the leaf's certificate and key; extra arguments go to
    // "openssl cms -sign" (for example {"-nocerts"}). False when signing failed.
    bool Sign(const std::string& input, const std::string& output, const std::string& leaf,
        const std::vector<std::string>& extra = {}) const;

    // A PEM bundle file made of the given files' contents, in order.
    std::string Bundle(const std::string& name, const std::vector<std::string>& files) const;
    // The certificate in file as a "TRUSTED CERTIFICATE" that rejects code signing.
    std::string Distrusted(const std::string& name, const std::string& file) const;

    bool Ok() const { return Made; }

private:
    SigningFixture();
    bool Make();

    TestPeers::TempFolder Dir;
    bool Made = false;
};
