// Name lookups in these scripts stay on /etc/hosts: a failing lookup uses the
// empty name, which fails without asking a name server.
#include "Platform/PacScript.h"
#include "Platform/ProcessTree.h"
#include "Support/RefusedCalls.h"
#include "Support/ScratchRoot.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Platform::EvaluatePacScript;

namespace {

// Returns the script's answer on success, or "error N: message" otherwise, so a failing EXPECT_EQ
// shows both the code and the text. Pass code to get the raw return value as well.
std::string Evaluate(const std::string& script, int* code = nullptr,
    const std::string& url = "http://www.example.org/a", const std::string& host = "www.example.org")
{
    std::string answer;
    int rc = EvaluatePacScript(script, url, host, answer);
    if (code) *code = rc;
    return rc == 0 ? answer : "error " + std::to_string(rc) + ": " + answer;
}

// Wraps a list of boolean expressions into a script that names the first
// one that does not hold.
std::string Checks(const std::vector<std::string>& expressions)
{
    // Each expression goes into the condition as it stands; only its double quotes are escaped for
    // the string literal. For x == "y" the line becomes: if (!(x == "y")) return "failed: x ==
    // \"y\"";
    std::string body = "function FindProxyForURL(url, host) {\n";
    for (const std::string& e : expressions) {
        std::string quoted;
        for (char c : e) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        body += "  if (!(" + e + ")) return \"failed: " + quoted + "\";\n";
    }
    // The script reaches "ok" only when every check holds, so each test compares against "ok", and
    // a failure names the first expression that failed.
    return body + "  return \"ok\";\n}\n";
}

}  // namespace

TEST(PacScriptTest, PassesUrlAndHostAndReturnsTheAnswer)
{
    // The url and host given to EvaluatePacScript arrive as the two arguments, and the returned
    // string is passed back unchanged.
    EXPECT_EQ(Evaluate("function FindProxyForURL(url, host) { return 'PROXY ' + host + ':1; ' + url; }"),
        "PROXY www.example.org:1; http://www.example.org/a");
}

TEST(PacScriptTest, HostHelpers)
{
    // In shExpMatch only '*', '?' and bracket classes are special; '.', '(' and '|' match
    // themselves. '[!' negates a class, a ']' first in a class is literal, an unclosed '[' is a
    // literal character, and a reversed range like 'z-a' matches nothing.
    EXPECT_EQ(Evaluate(Checks({
                  "isPlainHostName('www')",
                  "!isPlainHostName('www.example.org')",
                  "dnsDomainIs('www.example.org', '.example.org')",
                  "!dnsDomainIs('www.example.com', '.example.org')",
                  "!dnsDomainIs('org', '.example.org')",
                  "localHostOrDomainIs('www.example.org', 'www.example.org')",
                  "localHostOrDomainIs('www', 'www.example.org')",
                  "!localHostOrDomainIs('www.other.org', 'www.example.org')",
                  "!localHostOrDomainIs('home', 'www.example.org')",
                  "dnsDomainLevels('www') == 0",
                  "dnsDomainLevels('www.example.org') == 2",
                  "shExpMatch('http://home.example.org/x/y.html', '*/x/*')",
                  "shExpMatch('a.b', 'a?b')",
                  "!shExpMatch('axb', 'a.b')",
                  "!shExpMatch('abc', 'a(b|x)c')",
                  "shExpMatch('a(b|x)c', 'a(b|x)c')",
                  "!shExpMatch('www.example.org', '*.example.com')",
                  "shExpMatch('10.3.1.1', '10.[0-9].*')",
                  "!shExpMatch('10.33.1.1', '10.[0-9].*')",
                  "shExpMatch('x.example.org', '[!a-c].example.org')",
                  "!shExpMatch('b.example.org', '[!a-c].example.org')",
                  "shExpMatch(']x', '[]]x') && shExpMatch('a-', 'a[_-]') && shExpMatch('^', '[x^]')",
                  "shExpMatch('[x', '[x') && !shExpMatch('x', '[x')",
                  "!shExpMatch('a', '[z-a]')",
              })),
        "ok");
}

TEST(PacScriptTest, AddressHelpersStayOnLoopback)
{
    EXPECT_EQ(Evaluate(Checks({
                  "dnsResolve('localhost') == '127.0.0.1'",
                  "isResolvable('localhost')",
                  "dnsResolve('') === null",
                  "!isResolvable('')",
                  "isInNet('127.0.0.1', '127.0.0.0', '255.0.0.0')",
                  "isInNet('localhost', '127.0.0.0', '255.0.0.0')",
                  "!isInNet('10.1.2.3', '10.2.0.0', '255.255.0.0')",
                  "isInNet('10.2.200.3', '10.2.0.0', '255.255.0.0')",
                  "isInNet('192.168.1.1', '0.0.0.0', '0.0.0.0')",
                  "!isInNet('', '0.0.0.0', '0.0.0.0')",
                  "!isInNet('10.0.0.256', '10.0.0.0', '255.0.0.0')",
                  "/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())",
              })),
        "ok");
}

// The time helpers are checked against the engine's own clock, built from
// today's values so that the test holds on any day.
TEST(PacScriptTest, TimeHelpers)
{
    // Today's weekday, month, date, year and hour come from the engine's own Date, so every check
    // is relative to now. Adding 6 modulo 7, or 11 modulo 12, gives the previous value without
    // going negative: on a Sunday, getDay() is 0 and (0 + 6) % 7 = 6 gives 'SAT'.
    std::string prelude =
        "var DAYS = ['SUN','MON','TUE','WED','THU','FRI','SAT'];"
        "var MONTHS = ['JAN','FEB','MAR','APR','MAY','JUN','JUL','AUG','SEP','OCT','NOV','DEC'];"
        "var d = new Date();"
        "var wd = DAYS[d.getDay()], next = DAYS[(d.getDay() + 1) % 7], prev = DAYS[(d.getDay() + 6) % 7];"
        "var utcWd = DAYS[d.getUTCDay()], utcNext = DAYS[(d.getUTCDay() + 1) % 7];"
        "var mon = MONTHS[d.getMonth()], nextMon = MONTHS[(d.getMonth() + 1) % 12];"
        "var prevMon = MONTHS[(d.getMonth() + 11) % 12];"
        "var day = d.getDate(), year = d.getFullYear(), h = d.getHours();"
        "var sec = h * 3600 + d.getMinutes() * 60 + d.getSeconds();\n";
    // A range whose start is after its end wraps around. At hour 23, timeRange(0, 0, 0, 23, 59,
    // 59) covers the whole day, and timeRange(0, 0, 0, 23, 59, 59) with the hours shifted by one
    // becomes 0..23, which still holds.
    EXPECT_EQ(Evaluate(prelude +
                  Checks({
                      "weekdayRange(wd)",
                      "!weekdayRange(next)",
                      "weekdayRange(prev, next)",
                      "!weekdayRange(next, next)",
                      "weekdayRange(next, wd)",  // wraps round the week
                      "weekdayRange(utcWd, 'GMT')",
                      "!weekdayRange(utcNext, 'GMT')",
                      "!weekdayRange('XYZ')",
                      "dateRange(day)",
                      "dateRange(mon)",
                      "!dateRange(nextMon)",
                      "dateRange(year)",
                      "!dateRange(year + 1)",
                      "dateRange(prevMon, nextMon)",
                      "dateRange(nextMon, mon)",  // wraps round the year
                      "!dateRange(year + 1, year + 2)",
                      "dateRange(year - 1, year + 1)",
                      "dateRange(mon, year, mon, year)",
                      "!dateRange(mon, year + 1, mon, year + 1)",
                      "dateRange(1, mon, year, 31, mon, year)",
                      "!dateRange(1, 'JAN', year - 2, 31, 'DEC', year - 1)",
                      "!dateRange(mon, 1)",  // start and end in different forms
                      "timeRange(h)",
                      "!timeRange((h + 1) % 24)",
                      "timeRange(h, (h + 1) % 24)",
                      "!timeRange((h + 1) % 24, (h + 2) % 24) || h == 23",
                      "timeRange(0, 0, 0, 23, 59, 59)",
                      "timeRange((h + 1) % 24, 0, 0, h, 59, 59)",  // wraps round midnight
                      "!timeRange('x')",
                  })),
        "ok");
}

TEST(PacScriptTest, BrokenScriptsAreReportedAsScriptErrors)
{
    struct Case {
        const char* script;
        const char* reason;
    } cases[] = {
        {"function FindProxyForURL(url, host) { return 'DIRECT' ", "SyntaxError"},
        {"function FindProxyForURL(url, host) { throw new Error('nope'); }", "nope"},
        {"var x = 1;", "FindProxyForURL is not a function"},
        {"var FindProxyForURL = 'DIRECT';", "FindProxyForURL is not a function"},
        {"function FindProxyForURL(url, host) { return 42; }", "did not return a string"},
        {"function FindProxyForURL(url, host) { return null; }", "did not return a string"},
        {"undefinedFunction();", "ReferenceError"},
    };
    // Every kind of failure must give ENOEXEC: a syntax error, a thrown error, a missing or
    // non-function FindProxyForURL, a non-string answer, or an error while the script loads. The
    // engine's message must name the reason.
    for (const Case& c : cases) {
        std::string answer;
        EXPECT_EQ(EvaluatePacScript(c.script, "http://a/", "a", answer), ENOEXEC) << c.script;
        EXPECT_NE(answer.find(c.reason), std::string::npos) << c.script << " -> " << answer;
    }
}

TEST(PacScriptTest, EngineHasNoWayOut)
{
    // The global scope may hold a Duktape object, but no module loader, network request or print.
    EXPECT_EQ(Evaluate(Checks({
                  "typeof require == 'undefined'",
                  "typeof XMLHttpRequest == 'undefined'",
                  "typeof print == 'undefined'",
                  "typeof Duktape == 'undefined' || typeof Duktape.modSearch == 'undefined'",
              })),
        "ok");
}

TEST(PacScriptTest, EndlessScriptIsStoppedAtTheDeadline)
{
    Platform::PacLimits limits;
    // A 300 ms deadline; an evaluation that runs past it returns ETIME.
    limits.Timeout = std::chrono::milliseconds(300);
    std::string answer;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        EvaluatePacScript("function FindProxyForURL(u, h) { for (;;) {} }", "http://a/", "a", answer, limits), ETIME);
    auto took = std::chrono::steady_clock::now() - start;
    // Without the deadline it would never end; the bound leaves room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(30));
    // An endless loop at load time is stopped the same way.
    EXPECT_EQ(EvaluatePacScript("while (true) {}", "http://a/", "a", answer, limits), ETIME);
}

// The evaluating child holds none of the program's descriptors (a pipe of another thread would
// wait for it), also on kernels before 5.9, which have no close_range.
TEST(PacScriptTest, ChildHoldsNoDescriptorOfTheProgram)
{
    // The second round runs with close_range refused (ENOSYS), so descriptors must be closed
    // another way. RunInChild keeps the filter out of the test process. A filter that cannot be
    // installed yields a non-empty report, which fails.
    for (bool closeRange : {true, false}) {
        std::string report = TestPeers::RunInChild([&]() -> std::string {
            if (!closeRange) {
                std::string why = TestPeers::RefuseCalls({SYS_close_range}, ENOSYS);
                if (!why.empty()) return "no filter: " + why;
            }
            // An open pipe in the program that the evaluating child must not inherit.
            int held[2];
            if (pipe(held) != 0) return "no pipe";
            Platform::PacLimits limits;
            limits.Timeout = std::chrono::milliseconds(TestWait::GenerousMs);
            int rc = 0;
            std::string answer;
            // An endless script with a long deadline keeps the child alive while its descriptors
            // are inspected.
            std::thread evaluation(
                [&] { rc = EvaluatePacScript("while (true) {}", "http://a/", "a", answer, limits); });
            std::vector<pid_t> children;
            std::string failures;
            // children keeps the list from the last poll; exactly one descendant is expected.
            if (!TestWait::Until([&] { return (children = Platform::DescendantProcessIds(getpid())).size() == 1; }))
                failures = "no evaluating child; ";
            // Its own pipe only, once it has closed the rest.
            auto ownDescriptors = [&] {
                std::error_code error;
                int count = 0;
                // Counts descriptors above stderr in /proc/<pid>/fd. A read error gives false, so
                // Until keeps trying.
                for (const auto& entry :
                    std::filesystem::directory_iterator("/proc/" + std::to_string(children[0]) + "/fd", error))
                    count += std::stoi(entry.path().filename().string()) > STDERR_FILENO;
                return !error && count == 1;
            };
            if (failures.empty() && !TestWait::Until(ownDescriptors)) failures += "descriptors of the program held; ";
            // Killing the child ends the evaluation long before its deadline; the thread must then
            // report failure, not rc 0.
            if (!children.empty()) kill(children[0], SIGKILL);
            evaluation.join();
            if (rc == 0) failures += "a killed evaluation answered; ";
            close(held[0]);
            close(held[1]);
            return failures;
        });
        EXPECT_EQ(report, "") << (closeRange ? "with close_range" : "without close_range");
    }
}

TEST(PacScriptTest, GreedyScriptHitsTheMemoryCap)
{
    Platform::PacLimits limits;
    // A heap cap of 8 MiB; a script that keeps growing an array must end with ENOMEM.
    limits.MaxHeapBytes = 8u << 20;
    std::string answer;
    EXPECT_EQ(EvaluatePacScript("function FindProxyForURL(u, h) { var a = []; for (;;) a.push('x' + a.length); }",
                  "http://a/", "a", answer, limits),
        ENOMEM);
}

TEST(PacScriptTest, AnswerBecomesProxyList)
{
    struct Case {
        const char* answer;
        const char* list;
    } cases[] = {
        {"PROXY proxy1:8080; DIRECT", "proxy1:8080"},
        {"PROXY a:1;PROXY b:2", "a:1;b:2"},
        {"  proxy  A.example.org:3128  ;  http b:81 ", "A.example.org:3128;b:81"},
        {"DIRECT", ""},
        {"", ""},
        {"PROXY a", "a"},
        // Every kind of proxy libcurl speaks to passes with its scheme, and its port when it has none.
        {"SOCKS s:1081; SOCKS4 s; SOCKS5 s:1082; https t; PROXY c:3",
            "socks4://s:1081;socks4://s:1080;socks5h://s:1082;https://t:443;c:3"},
        {"FTP f:21; SOCKS6 s:1; PROXY c:3", "c:3"},
        // An IPv6 literal keeps its brackets; one that is no address, or has no brackets, is dropped.
        {"PROXY [::1]:8080; SOCKS5 [fe80::1]; PROXY [::g]:1; PROXY [::1:2; PROXY ::1; PROXY d:4",
            "[::1]:8080;socks5h://[fe80::1]:1080;d:4"},
        {"PROXY [::1]x; PROXY [::1]:0", ""},
        {"PROXY http=evil:1; PROXY e:5", "e:5"},
        {"PROXY f:99999x; PROXY g:", ""},
        {"PROXY", ""},
        {"PROXY a:1, PROXY b:2", ""},
        {"PROXY a:0; PROXY b:99999; PROXY c:65536; PROXY d:65535; PROXY e:1; PROXY f:00080", "d:65535;e:1;f:00080"},
    };
    for (const Case& c : cases) EXPECT_EQ(Platform::PacAnswerToProxyList(c.answer), c.list) << c.answer;
}

TEST(PacScriptTest, HostOfUrl)
{
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://www.example.org/path?q", "www.example.org"},
        {"https://Host:8443/x", "Host"},
        {"http://user:pw@h.example/x", "h.example"},
        {"http://[::1]:8080/", "::1"},
        {"http://h.example", "h.example"},
        {"h.example/path", "h.example"},
    };
    // The scheme, user info, port and path are removed, and the brackets of an IPv6 literal are
    // dropped. Letter case is kept, and a URL with no scheme still works.
    for (const Case& c : cases) EXPECT_EQ(Platform::HostOfUrl(c.url), c.host) << c.url;
}
