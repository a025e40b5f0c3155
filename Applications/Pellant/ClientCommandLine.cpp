/*
 * Builds the client's argument vector from the environment, the launcher's own options and the
 * display device scan, and keeps a log text beside it. Every switch passes through AddSwitch,
 * AddValue or AddNumber, which extend Arguments and Text in step. IsUsable filters the proxies and
 * AddProxy writes them. Switches come out in the order they are added, and -launcher is always
 * last.
 */
#include "Pellant/ClientCommandLine.h"

#include <cstring>

#include "Base/CommandLine.h"
#include "Base/Log.h"
#include "Base/TextHelpers.h"
#include "Pellant/Environment.h"
#include "Platform/Ports.h"

namespace {

bool IsUsable(const ProxyEx& proxy)
{
    // A proxy is passed on only if it has a host, a non-zero port and a type other than None.
    if (proxy.Host.Length == 0 || proxy.Port == 0 || proxy.Type == ProxyType::None) return false;
    // The client's switches name a plain proxy by host and port; a SOCKS proxy or one reached
    // over TLS would be spoken to in the wrong protocol there.
    if (strstr(proxy.Host.CStr(), "://")) {
        Log("The client gets no switch for the proxy %s: it takes plain HTTP proxies only\n", proxy.Host.CStr());
        return false;
    }
    return true;
}

void AddProxy(ClientCommandLine& line, const ProxyEx& proxy, const char* hostSwitch, const char* portSwitch,
    const char* authSwitch)
{
    line.AddValue(hostSwitch, proxy.Host.CStr(), false);
    line.AddNumber(portSwitch, proxy.Port);
    // Credentials go only as a pair: a user without a password, or a password without a user, adds
    // no auth switch. The encrypted form is masked in Text.
    if (proxy.User.Length > 0 && proxy.Password.Length > 0) {
        line.AddValue(authSwitch, proxy.GetEncryptedCredentials().CStr(), false, true);
    }
}

}  // namespace

void ClientCommandLine::AddSwitch(const char* name)
{
    Arguments.emplace_back(name);
    // A blank goes between switches but never before the first, so Text never starts with a space.
    if (Text.Length > 0) Text += ' ';
    Text += name;
}

void ClientCommandLine::AddValue(const char* name, const char* value, bool quoted, bool secret)
{
    AddSwitch(name);
    // A null value still takes an argument slot, as an empty string, so each switch stays paired
    // with its value.
    Arguments.emplace_back(value ? value : "");
    Text += ' ';
    if (quoted) Text += '"';
    Text += secret ? MaskedValue : (value ? value : "");
    if (quoted) Text += '"';
}

void ClientCommandLine::AddNumber(const char* name, long value)
{
    AddValue(name, String("%ld", value).CStr(), false);
}

ClientCommandLine BuildClientCommandLine(Environment& environment, const String& releaseBaseUrl)
{
    ClientCommandLine line;
    line.AddSwitch("-silent-crashes");
    line.AddValue("-updateurl", releaseBaseUrl.CStr(), false);
    line.AddValue("-backend", environment.BackendUrl.CStr(), true);
    // The port is added only for an HTTPS back end on a port other than the HTTPS default; an HTTP
    // back end never gets it.
    if (StartsWithNoCase(environment.BackendUrl.CStr(), "https://") && environment.BackendPort != Platform::HttpsPort) {
        line.AddNumber("-backendport", environment.BackendPort);
    }

    const ProxyEx& http = environment.WorkingHttpProxy;
    const ProxyEx& https = environment.WorkingHttpsProxy;
    bool useHttps = IsUsable(https);
    // Proxy::operator!= compares host, port and type.
    bool useHttp = IsUsable(http) && http != https;
    // Two distinct usable proxies get separate switch sets, with HTTP on the plain switches and
    // HTTPS on the ssl ones. A single usable proxy takes the plain switches, and when both are
    // equal the HTTPS one is that proxy.
    if (useHttps && useHttp) {
        AddProxy(line, http, "-proxyhost", "-proxyport", "-proxyauth");
        AddProxy(line, https, "-proxyhostssl", "-proxyportssl", "-proxyauthssl");
    } else if (useHttps) {
        AddProxy(line, https, "-proxyhost", "-proxyport", "-proxyauth");
    } else if (useHttp) {
        AddProxy(line, http, "-proxyhost", "-proxyport", "-proxyauth");
    }

    if (environment.SkipDirectConnection) line.AddSwitch("-SkipDirectConnection");
    if (environment.JoinSessionId > 0) line.AddNumber("-join", environment.JoinSessionId);
    if (const char* value = GetCommandLineValue("KorvanProxy", nullptr)) line.AddValue("-KorvanProxy", value, true);

    const DisplayDevice& device = environment.GetPreferredDisplayDevice();
    Log("GPU driver details: %s, %s, %s [%s]\n", device.Vendor.CStr(), device.Name.CStr(), device.DriverDate.CStr(),
        device.DriverVersion.CStr());
    // A problematic driver forces D3D9 whatever the options say. Otherwise the first of
    // force-d3d9, force-d3d11 and force-glcore found is passed, so at most one graphics switch is
    // added.
    if (environment.RequiresDX9()) {
        Log("Detected problematic display driver, forcing D3D9 mode\n");
        line.AddSwitch("-force-d3d9");
    } else if (HasCommandLineOption("force-d3d9")) {
        line.AddSwitch("-force-d3d9");
    } else if (HasCommandLineOption("force-d3d11")) {
        line.AddSwitch("-force-d3d11");
    } else if (HasCommandLineOption("force-glcore")) {
        line.AddSwitch("-force-glcore");
    }

    const char* mediaPath = GetCommandLineValue("mediapath", nullptr);
    // The environment's media path wins; the option is used only when the environment's is empty
    // and the option itself is not.
    if (environment.MediaPath.Length > 0) {
        line.AddValue("-mediapath", environment.MediaPath.CStr(), true);
    } else if (mediaPath && *mediaPath) {
        line.AddValue("-mediapath", mediaPath, true);
    }

    if (HasCommandLineOption("nolog")) {
        line.AddSwitch("-nolog");
    } else {
        line.AddValue("-logFile", environment.ClientLogFile.CStr(), true);
    }

    long autoJoin = GetCommandLineInt("autojoin", -1);
    // autoclose is passed only with a positive autojoin, and autoJoinFirstAvailable only when no
    // positive autojoin was given.
    if (autoJoin > 0) {
        line.AddNumber("-autojoin", autoJoin);
        if (HasCommandLineOption("autoclose")) line.AddSwitch("-autoclose");
    } else if (HasCommandLineOption("autoJoinFirstAvailable")) {
        line.AddSwitch("-autoJoinFirstAvailable");
    }

    const char* user = GetCommandLineValue("user", nullptr);
    const char* password = GetCommandLineValue("pw", nullptr);
    // Both user and pw must be present and non-empty; the password is masked in Text.
    if (user && *user && password && *password) {
        line.AddValue("-user", user, true);
        line.AddValue("-pw", password, true, true);
    }

    long width = GetCommandLineInt("resX", -1);
    long height = GetCommandLineInt("resY", -1);
    // Full screen is requested only when both dimensions are positive, so resX 1920 with no resY
    // adds nothing.
    if (width > 0 && height > 0) {
        line.AddNumber("-screen-fullscreen", 1);
        line.AddNumber("-screen-width", width);
        line.AddNumber("-screen-height", height);
    }

    if (const char* value = GetCommandLineValue("defaultWebcam", nullptr)) line.AddValue("-defaultWebcam", value, true);
    if (HasCommandLineOption("verbose")) line.AddSwitch("-verbose");
    if (HasCommandLineOption("enableeditor")) line.AddSwitch("-EnableEditor");
    if (HasCommandLineOption("EnableSSOLogin")) line.AddSwitch("-EnableSSOLogin");
    if (HasCommandLineOption("nographics")) {
        line.AddSwitch("-nographics");
        line.AddSwitch("-batchmode");
    }
    if (HasCommandLineOption("NoPopups")) line.AddSwitch("-NoPopups");
    if (HasCommandLineOption("AllowAnySessionCertificate")) {
        Log("*************************************\n");
        Log("WARNING: The application has been started with the \"-AllowAnySessionCertificate\" parameter, this is "
            "insecure and should only be used in special situations with extreme care!\n");
        Log("*************************************\n\n");
        line.AddSwitch("-AllowAnySessionCertificate");
    }
    if (HasCommandLineOption("CipherSuiteCompatibilityMode")) line.AddSwitch("-CipherSuiteCompatibilityMode");
    int reduceWebcam = GetCommandLineInt("ReduceWebcam", 0);
    if (reduceWebcam > 0) line.AddNumber("-ReduceWebcam", reduceWebcam);
    if (HasCommandLineOption("IsRecordingClient")) line.AddSwitch("-IsRecordingClient");
    if (const char* value = GetCommandLineValue("RecordingFolder", nullptr)) {
        line.AddValue("-RecordingFolder", value, true);
    }
    if (HasCommandLineOption("DisableRendering")) line.AddSwitch("-DisableRendering");
    if (HasCommandLineOption("HideAvatar")) line.AddSwitch("-HideAvatar");
    if (HasCommandLineOption("SkipDirectConnection")) line.AddSwitch("-SkipDirectConnection");
    // The path of the launcher's own executable, built from its folder and its name.
    line.AddValue("-launcher", (String(ExecutableDirectory) + ExecutableName).CStr(), true);
    return line;
}
