/*
 * Builds a set of test certificate chains once per process by running the openssl tool. It then
 * offers helpers to sign files with them, join them into bundles and mark one as distrusted. Make
 * runs its steps in order and stops at the first failure. Each issuer is made before the
 * certificates it signs, so the order of steps in Make matters. All openssl output goes to
 * openssl.log in the fixture folder, which the constructor names when making fails.
 */
#include "Support/SigningFixture.h"

#include <gtest/gtest.h>

using TestPeers::RunCommand;
using TestPeers::WriteFile;

namespace {

const char* const OpenSsl = "/usr/bin/openssl";

// Each bracketed section is chosen by issue's section argument through -extensions. codesign and
// server produce leaves; ca and serverca produce CAs that may sign certificates.
const char* const Extensions = "[codesign]\n"
                               "basicConstraints = CA:FALSE\n"
                               "keyUsage = critical, digitalSignature\n"
                               "extendedKeyUsage = codeSigning\n"
                               "[server]\n"
                               "basicConstraints = CA:FALSE\n"
                               "extendedKeyUsage = serverAuth\n"
                               "[ca]\n"
                               "basicConstraints = critical, CA:TRUE\n"
                               "keyUsage = critical, keyCertSign, cRLSign\n"
                               "[serverca]\n"
                               "basicConstraints = critical, CA:TRUE\n"
                               "keyUsage = critical, keyCertSign, cRLSign\n"
                               "extendedKeyUsage = serverAuth\n";

}  // namespace

SigningFixture& SigningFixture::Get()
{
    // A function-local static is built once, on the first call, and lives until the process ends.
    // A failed build is reported once, and Ok() stays false from then on.
    static SigningFixture fixture;
    return fixture;
}

SigningFixture::SigningFixture()
{
    Made = Make();
    // ADD_FAILURE marks as failed whichever test is running when Get is first called, without
    // stopping that test.
    if (!Made) ADD_FAILURE() << "making the signing fixture failed, see " << Folder() << "/openssl.log";
}

bool SigningFixture::Make()
{
    const std::string dir = Folder();
    const std::string log = dir + "/openssl.log";
    const std::string ext = dir + "/extensions.cnf";
    // extensions.cnf must exist before any issue call, because issue passes it with -extfile.
    if (!WriteFile(ext, Extensions)) return false;

    const std::vector<std::string> p256 = {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
    const std::vector<std::string> p224 = {"ec", "-pkeyopt", "ec_paramgen_curve:secp224r1"};
    // Makes a self-signed CA with a new key, EC P-256 unless key names another. The key is written
    // unencrypted (-nodes) as NAME.key, and the CA constraints and certificate-signing usage are
    // added directly with -addext.
    auto selfSigned = [&](const std::string& name, const std::string& subject, const std::vector<std::string>& key = {},
                          const std::string& digest = "-sha256") {
        std::vector<std::string> argv = {OpenSsl, "req", "-x509", digest, "-newkey"};
        argv.insert(argv.end(), key.empty() ? p256.begin() : key.begin(), key.empty() ? p256.end() : key.end());
        argv.insert(argv.end(),
            {"-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "30", "-subj",
                subject, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
        return RunCommand(argv, log) == 0;
    };
    // Makes a new key and a certificate request NAME.csr for subject. The request is signed later,
    // either by issue or by openssl ca.
    auto request = [&](const std::string& name, const std::string& subject, const std::vector<std::string>& key) {
        std::vector<std::string> argv = {OpenSsl, "req", "-new", "-newkey"};
        argv.insert(argv.end(), key.begin(), key.end());
        argv.insert(argv.end(),
            {"-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", subject});
        return RunCommand(argv, log) == 0;
    };
    auto issue = [&](const std::string& name, const std::string& subject, const std::string& issuer,
                     const std::string& serial, const std::string& section, const std::vector<std::string>& key = {},
                     const std::string& digest = "-sha256") {
        // Creates the request, then signs it with issuer.pem and issuer.key, using the fixed
        // serial and the named extension section. key and digest apply only to this certificate,
        // not to its issuer.
        return request(name, subject, key.empty() ? p256 : key) &&
            RunCommand({OpenSsl, "x509", "-req", digest, "-in", dir + "/" + name + ".csr", "-CA",
                           dir + "/" + issuer + ".pem", "-CAkey", dir + "/" + issuer + ".key", "-set_serial", serial,
                           "-days", "30", "-extfile", ext, "-extensions", section, "-out", dir + "/" + name + ".pem"},
                log) == 0;
    };

    // Issuers come first: root before intermediate, intermediate before chained, strangeroot
    // before stranger, serverca before underserverca.
    if (!selfSigned("root", "/O=Korvan Test/CN=Pellant Test Root") || !selfSigned("strangeroot", "/CN=Stranger Root") ||
        !issue("intermediate", "/CN=Pellant Test Intermediate", "root", "0x51", "ca") ||
        !issue("signer", "/C=DE/O=Korvan Test/OU=Builds/CN=Korvan Test Signer", "root", "0x1234", "codesign") ||
        !issue("highbit", "/O=Korvan Test/CN=Korvan High Serial", "root", "0xB90A", "codesign") ||
        !issue("chained", "/O=Korvan Test/CN=Korvan Chained Signer", "intermediate", "0x77", "codesign") ||
        !issue("server", "/CN=Korvan Server Only", "root", "0x78", "server") ||
        !issue("stranger", "/CN=Stranger Signer", "strangeroot", "0x79", "codesign") ||
        !issue("unitonly", "/O=Korvan Org/OU=Korvan Unit", "root", "0x7A", "codesign") ||
        !issue("rsa2048", "/CN=Korvan RSA", "root", "0x7C", "codesign", {"rsa:2048"}) ||
        !issue("serverca", "/CN=Pellant Server CA", "root", "0x52", "serverca") ||
        !issue("underserverca", "/CN=Korvan Signer Under Server CA", "serverca", "0x7E", "codesign"))
        return false;

    // One weak certificate in an otherwise strong chain, at each place of it.
    struct Weakness {
        std::string name;
        std::vector<std::string> key;
        std::string digest;
    } const weaknesses[] = {{"ec224", p224, "-sha256"}, {"rsa1024", {"rsa:1024"}, "-sha256"},
        {"sha224", p256, "-sha224"}, {"sha1", p256, "-sha1"}};
    // Only the certificate named for the weakness gets the weak key or digest. The leaves under
    // weakca-W and weakroot-W keep the default P-256 key and SHA-256. weakroot-sha1 made here is
    // the issuer of the SHA-1 root chain that follows.
    for (const Weakness& w : weaknesses) {
        const std::string ca = "weakca-" + w.name;
        const std::string root = "weakroot-" + w.name;
        if (!issue("weaksigner-" + w.name, "/CN=Korvan Weak Signer " + w.name, "root", "0x80", "codesign", w.key,
                w.digest) ||
            !issue(ca, "/CN=Pellant Weak CA " + w.name, "root", "0x53", "ca", w.key, w.digest) ||
            !issue("under" + ca, "/CN=Korvan Signer Under Weak CA", ca, "0x81", "codesign") ||
            !selfSigned(root, "/CN=Pellant Weak Root " + w.name, w.key, w.digest) ||
            !issue("under" + root, "/CN=Korvan Signer Under Weak Root", root, "0x82", "codesign"))
            return false;
    }
    // A root whose self-signature is SHA-1, as stores still hold, under which a strong CA and
    // a SHA-1 signed CA each have a code-signing leaf.
    if (!issue("sha1rootca", "/CN=Pellant CA Under SHA-1 Root", "weakroot-sha1", "0x54", "ca") ||
        !issue("undersha1rootca", "/CN=Korvan Signer Under SHA-1 Root", "sha1rootca", "0x83", "codesign") ||
        !issue(
            "sha1rootweakca", "/CN=Pellant SHA-1 CA Under SHA-1 Root", "weakroot-sha1", "0x55", "ca", p256, "-sha1") ||
        !issue("undersha1rootweakca", "/CN=Korvan Signer Under SHA-1 CA", "sha1rootweakca", "0x84", "codesign"))
        return false;

    // "openssl x509" cannot date a certificate into the past; "openssl ca" can.
    const std::string caConfig = dir + "/ca.cnf";
    // openssl ca needs a database file (empty at first), a serial file with the next serial in
    // hex, and a config naming both. The policy requires a common name, and unique_subject = no
    // lets the same subject be issued again.
    if (!WriteFile(dir + "/index.txt", "") || !WriteFile(dir + "/serial", "1000\n") ||
        !WriteFile(caConfig,
            "[ca]\ndefault_ca = test\n[test]\ndatabase = " + dir + "/index.txt\nnew_certs_dir = " + dir +
                "\nserial = " + dir +
                "/serial\ndefault_md = sha256\npolicy = any\n"
                "unique_subject = no\n[any]\ncommonName = supplied\n"
                "organizationName = optional\n"))
        return false;
    // The root signs this request with start and end dates both fixed in the past, so the
    // certificate is always already expired. It gets the same codesign extensions as the other
    // leaves.
    return request("expired", "/CN=Korvan Expired Signer", p256) &&
        RunCommand({OpenSsl, "ca", "-batch", "-notext", "-config", caConfig, "-cert", RootFile(), "-keyfile",
                       dir + "/root.key", "-in", dir + "/expired.csr", "-out", dir + "/expired.pem", "-startdate",
                       "20200101000000Z", "-enddate", "20210101000000Z", "-extfile", ext, "-extensions", "codesign"},
            log) == 0;
}

bool SigningFixture::Sign(const std::string& input, const std::string& output, const std::string& leaf,
    const std::vector<std::string>& extra) const
{
    // The script receives input, output, the leaf's certificate and the leaf's key in that order,
    // followed by extra. Its output goes to sign.log.
    std::vector<std::string> argv = {
        "/bin/sh", TestPeers::PeersFolder() + "/sign-executable.sh", input, output, Cert(leaf), Key(leaf)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunCommand(argv, Folder() + "/sign.log") == 0;
}

std::string SigningFixture::Bundle(const std::string& name, const std::vector<std::string>& files) const
{
    std::string text;
    // The files' contents are joined exactly as read, with no separator added between them.
    for (const std::string& file : files) text += TestPeers::ReadFile(file);
    std::string path = Folder() + "/" + name;
    // An empty path means the bundle could not be written.
    return WriteFile(path, text) ? path : std::string();
}

std::string SigningFixture::Distrusted(const std::string& name, const std::string& file) const
{
    std::string path = Folder() + "/" + name;
    // -addreject codeSigning adds a rejection of the code-signing purpose to the certificate's
    // trust settings. -trustout writes the certificate with those settings as a TRUSTED
    // CERTIFICATE block.
    int rc = RunCommand({OpenSsl, "x509", "-in", file, "-addreject", "codeSigning", "-trustout", "-out", path},
        Folder() + "/openssl.log");
    // An empty path means openssl failed; its output is in openssl.log.
    return rc == 0 ? path : std::string();
}
