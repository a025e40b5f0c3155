/*
 * Evaluates a proxy auto-config script in a forked child process running the Duktape engine, then
 * turns its answer into a semicolon-separated proxy list. EvaluatePacScript creates a pipe and
 * forks. The child registers the native dnsResolve and myIpAddress, evaluates the helper script
 * and then the given script, calls FindProxyForURL(url, host), and writes one status byte followed
 * by text into the pipe. The parent reads under a deadline and a size limit, reaps the child on
 * every path through Child, and returns the status byte as an errno-style code, with the rest
 * placed in answer. The child's heap is capped by HeapBudget through the three Budget hooks.
 */
#include "Platform/PacScript.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <duktape.h>

#include "Platform/EndSignals.h"
#include "Platform/Ports.h"

namespace Platform {
namespace {

// The standard helper functions every PAC script may call. dnsResolve and
// myIpAddress are native (below); the rest is plain script so that its
// behaviour is the same on every host.
const char kPacHelpers[] = R"js(
var isPlainHostName, dnsDomainIs, localHostOrDomainIs, isResolvable, isInNet,
    dnsDomainLevels, shExpMatch, weekdayRange, dateRange, timeRange, alert;
(function () {
  var DAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  var MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

  function ipToNumber(text) {
    var parts = String(text).split('.');
    if (parts.length != 4) return null;
    var n = 0;
    for (var i = 0; i < 4; i++) {
      if (!/^\d{1,3}$/.test(parts[i])) return null;
      var v = parseInt(parts[i], 10);
      if (v > 255) return null;
      n = n * 256 + v;
    }
    return n;
  }

  // A trailing "GMT" switches the time helpers from local time to UTC.
  function splitGmt(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && String(list[list.length - 1]).toUpperCase() == 'GMT';
    if (gmt) list.pop();
    return { args: list, gmt: gmt };
  }

  function now(gmt) {
    var d = new Date();
    if (gmt) {
      return { day: d.getUTCDate(), month: d.getUTCMonth(), year: d.getUTCFullYear(), weekday: d.getUTCDay(),
               seconds: d.getUTCHours() * 3600 + d.getUTCMinutes() * 60 + d.getUTCSeconds() };
    }
    return { day: d.getDate(), month: d.getMonth(), year: d.getFullYear(), weekday: d.getDay(),
             seconds: d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds() };
  }

  // Ranges may wrap around (FRI to MON, DEC to FEB).
  function inRange(value, low, high) {
    return low <= high ? (value >= low && value <= high) : (value >= low || value <= high);
  }

  function integer(value) {
    var text = String(value);
    return /^\d+$/.test(text) ? parseInt(text, 10) : null;
  }

  isPlainHostName = function (host) {
    return String(host).indexOf('.') < 0;
  };

  dnsDomainIs = function (host, domain) {
    host = String(host);
    domain = String(domain);
    return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
  };

  localHostOrDomainIs = function (host, hostdom) {
    host = String(host);
    hostdom = String(hostdom);
    return host == hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') == 0);
  };

  isResolvable = function (host) {
    return dnsResolve(host) !== null;
  };

  isInNet = function (host, pattern, mask) {
    var address = ipToNumber(host);
    if (address === null) {
      var resolved = dnsResolve(host);
      if (resolved === null) return false;
      address = ipToNumber(resolved);
    }
    var p = ipToNumber(pattern), m = ipToNumber(mask);
    if (address === null || p === null || m === null) return false;
    return ((address & m) >>> 0) == ((p & m) >>> 0);
  };

  dnsDomainLevels = function (host) {
    return String(host).split('.').length - 1;
  };

  // Index of the ']' that closes the set opened at start, or -1 when the
  // '[' opens none: a ']' right after '[' or '[!' is a member, not the end.
  function setEnd(pattern, start) {
    var j = start + 1;
    if (pattern.charAt(j) == '!' || pattern.charAt(j) == '^') j++;
    if (pattern.charAt(j) == ']') j++;
    return pattern.indexOf(']', j);
  }

  // A shell set ("a-z", "!0-9") as a regular-expression class; ranges stay.
  function setClass(body) {
    var out = '[';
    var k = 0;
    if (body.charAt(0) == '!' || body.charAt(0) == '^') { out += '^'; k = 1; }
    for (; k < body.length; k++) {
      var c = body.charAt(k);
      out += '\\^[]'.indexOf(c) >= 0 ? '\\' + c : c;
    }
    return out + ']';
  }

  shExpMatch = function (str, shexp) {
    shexp = String(shexp);
    var re = '';
    for (var i = 0; i < shexp.length; i++) {
      var c = shexp.charAt(i);
      var end;
      if (c == '*') re += '.*';
      else if (c == '?') re += '.';
      else if (c == '[' && (end = setEnd(shexp, i)) > 0) {
        re += setClass(shexp.substring(i + 1, end));
        i = end;
      }
      else if ('\\^$.|+()[]{}/'.indexOf(c) >= 0) re += '\\' + c;
      else re += c;
    }
    // A set such as "[z-a]" is no valid class: it matches nothing.
    try {
      return new RegExp('^' + re + '$').test(String(str));
    } catch (e) {
      return false;
    }
  };

  weekdayRange = function () {
    var a = splitGmt(arguments);
    if (a.args.length < 1 || a.args.length > 2) return false;
    var first = DAYS.indexOf(String(a.args[0]).toUpperCase());
    var last = a.args.length == 2 ? DAYS.indexOf(String(a.args[1]).toUpperCase()) : first;
    if (first < 0 || last < 0) return false;
    return inRange(now(a.gmt).weekday, first, last);
  };

  // Each argument is a day (1-31), a month name or a year (above 31). One
  // argument matches that value; otherwise the first half is the start and
  // the second half the end, both given with the same fields.
  dateRange = function () {
    var a = splitGmt(arguments);
    var n = a.args.length;
    if (n != 1 && n != 2 && n != 4 && n != 6) return false;
    var fields = [];
    for (var i = 0; i < n; i++) {
      var v = integer(a.args[i]);
      if (v !== null && v >= 1 && v <= 31) fields.push({ kind: 'd', value: v });
      else if (v !== null && v > 31) fields.push({ kind: 'y', value: v });
      else {
        var m = MONTHS.indexOf(String(a.args[i]).toUpperCase());
        if (m < 0) return false;
        fields.push({ kind: 'm', value: m });
      }
    }
    var today = now(a.gmt);
    var current = { d: today.day, m: today.month, y: today.year };
    function key(list) {
      var k = 0, kinds = '';
      var order = ['y', 'm', 'd'];
      for (var o = 0; o < order.length; o++) {
        for (var j = 0; j < list.length; j++) {
          if (list[j].kind == order[o]) { k = k * 10000 + list[j].value; kinds += order[o]; }
        }
      }
      return { key: k, kinds: kinds };
    }
    function keyOfToday(kinds) {
      var k = 0;
      for (var j = 0; j < kinds.length; j++) k = k * 10000 + current[kinds.charAt(j)];
      return k;
    }
    if (n == 1) return current[fields[0].kind] == fields[0].value;
    var half = n / 2;
    var startFields = fields.slice(0, half), endFields = fields.slice(half);
    var start = key(startFields), end = key(endFields);
    var kinds = '';
    for (var s = 0; s < half; s++) kinds += startFields[s].kind;
    var endKinds = '';
    for (var e = 0; e < half; e++) endKinds += endFields[e].kind;
    if (kinds != endKinds || ['d', 'm', 'y', 'dm', 'my', 'dmy'].indexOf(kinds) < 0) return false;
    var value = keyOfToday(start.kinds);
    if (start.kinds.indexOf('y') >= 0) return value >= start.key && value <= end.key;
    return inRange(value, start.key, end.key);
  };

  // Hours and minutes name the start of a period that ends before the end
  // value (timeRange(12, 13) is the hour after noon); with seconds the end
  // second is included.
  timeRange = function () {
    var a = splitGmt(arguments);
    var n = a.args.length;
    var v = [];
    for (var i = 0; i < n; i++) {
      var x = integer(a.args[i]);
      if (x === null) return false;
      v.push(x);
    }
    var seconds = now(a.gmt).seconds;
    if (n == 1) return Math.floor(seconds / 3600) == v[0];
    var start, end, inclusive = false;
    if (n == 2) { start = v[0] * 3600; end = v[1] * 3600; }
    else if (n == 4) { start = v[0] * 3600 + v[1] * 60; end = v[2] * 3600 + v[3] * 60; }
    else if (n == 6) { start = v[0] * 3600 + v[1] * 60 + v[2]; end = v[3] * 3600 + v[4] * 60 + v[5]; inclusive = true; }
    else return false;
    var beforeEnd = inclusive ? seconds <= end : seconds < end;
    if (start <= end) return seconds >= start && beforeEnd;
    return seconds >= start || beforeEnd;
  };

  alert = function () {};
})();
)js";

// Reached by the three allocation hooks through the heap's user data. used counts payload bytes
// handed out, without headers, and cap is the limit. exhausted records that a request was refused,
// so that the error can be reported as out of memory.
struct HeapBudget {
    size_t used = 0;
    size_t cap = 0;
    bool exhausted = false;
};

// Every block carries its size in front so that the budget can follow frees.
constexpr size_t kBlockHeader = 16;

void* BudgetAlloc(void* udata, duk_size_t size)
{
    auto* budget = static_cast<HeapBudget*>(udata);
    // A zero-size request returns null without marking the budget exhausted.
    if (size == 0) return nullptr;
    // size is checked against cap first, so that cap - size cannot wrap. Example: cap 100, used
    // 90, size 20 gives 90 > 80, so the request is refused.
    if (size > budget->cap || budget->used > budget->cap - size) {
        budget->exhausted = true;
        return nullptr;
    }
    // The size is stored at the start of the block, and the caller gets the address just past the
    // header, which BudgetFree and BudgetRealloc step back from.
    auto* block = static_cast<unsigned char*>(malloc(size + kBlockHeader));
    if (!block) {
        budget->exhausted = true;
        return nullptr;
    }
    memcpy(block, &size, sizeof size);
    budget->used += size;
    return block + kBlockHeader;
}

void BudgetFree(void* udata, void* ptr)
{
    if (!ptr) return;
    auto* budget = static_cast<HeapBudget*>(udata);
    // ptr must come from BudgetAlloc or BudgetRealloc, or the header read here is not a size.
    auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
    duk_size_t size;
    memcpy(&size, block, sizeof size);
    budget->used -= size;
    free(block);
}

void* BudgetRealloc(void* udata, void* ptr, duk_size_t size)
{
    // A null pointer means a fresh allocation, and size zero means a free, as the realloc
    // convention has it.
    if (!ptr) return BudgetAlloc(udata, size);
    if (size == 0) {
        BudgetFree(udata, ptr);
        return nullptr;
    }
    auto* budget = static_cast<HeapBudget*>(udata);
    auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
    duk_size_t old;
    memcpy(&old, block, sizeof old);
    // Only growth is checked against the budget; shrinking always passes. Example: old 40, size
    // 60, used 90, cap 100 gives 90 > 80, so the request is refused.
    if (size > old && (size - old > budget->cap || budget->used > budget->cap - (size - old))) {
        budget->exhausted = true;
        return nullptr;
    }
    // If realloc fails, the old block stays valid and its accounting is left unchanged.
    auto* grown = static_cast<unsigned char*>(realloc(block, size + kBlockHeader));
    if (!grown) {
        budget->exhausted = true;
        return nullptr;
    }
    memcpy(grown, &size, sizeof size);
    // Adjusted by the difference, so a shrink lowers used.
    budget->used = budget->used - old + size;
    return grown + kBlockHeader;
}

// The exit status of a child stopped by a fatal engine error; the parent maps it to ENOEXEC when
// no report arrived.
constexpr int kFatalExit = 3;
// The child's report is read in pieces of this size.
constexpr size_t kReportChunk = 4096;
// The first descriptor after standard input, output and error.
constexpr int kFirstOwnDescriptor = STDERR_FILENO + 1;

// Duktape calls this on errors it cannot recover from. Exiting without a report leaves the parent
// an empty pipe and this exit status.
void FatalHandler(void*, const char*)
{
    _exit(kFatalExit);
}

duk_ret_t DnsResolve(duk_context* ctx)
{
    // Any non-string argument, or a failed lookup, gives null, which the helpers isResolvable and
    // isInNet test for.
    if (!duk_is_string(ctx, 0)) {
        duk_push_null(ctx);
        return 1;
    }
    addrinfo hints {};
    hints.ai_family = AF_INET;
    // Only IPv4 is asked for, and the socket type is fixed, so that each address is listed once
    // and not once per socket type; only the first result is used.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(duk_get_string(ctx, 0), nullptr, &hints, &found) != 0 || !found) {
        duk_push_null(ctx);
        return 1;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    duk_push_string(ctx, text);
    return 1;
}

// The first IPv4 address of an interface that is up and not the loopback.
duk_ret_t MyIpAddress(duk_context* ctx)
{
    // Falls back to the loopback text when getifaddrs fails or no interface qualifies.
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            break;
        }
        freeifaddrs(list);
    }
    duk_push_string(ctx, text);
    return 1;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    // Loops over short writes and retries on EINTR; an error or a zero-byte write gives false.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The child's report: one byte of result code, then the answer or the reason.
[[noreturn]] void Report(int fd, int code, const char* text, size_t length)
{
    // The code is cut to one byte, and the parent reads it back as unsigned. The exit status is 0
    // whether or not the write worked; a missing report shows as an empty pipe.
    char status = static_cast<char>(code);
    if (WriteAll(fd, &status, 1)) WriteAll(fd, text, length);
    // _exit skips the atexit handlers and stdio flushing inherited from the parent's copy of the
    // process.
    _exit(0);
}

[[noreturn]] void ReportError(int fd, const HeapBudget& budget, duk_context* ctx)
{
    // A refused allocation usually surfaces as a script error, so the exhausted flag decides the
    // code, whatever message sits on the stack.
    int code = budget.exhausted ? ENOMEM : ENOEXEC;
    const char* reason = budget.exhausted ? "out of memory" : duk_safe_to_string(ctx, -1);
    Report(fd, code, reason, strlen(reason));
}

[[noreturn]] void RunChild(
    int fd, const std::string& script, const std::string& url, const std::string& host, size_t maxHeapBytes)
{
    HeapBudget budget;
    budget.cap = maxHeapBytes;
    // budget lives on this stack frame for the whole life of the heap, since RunChild never
    // returns.
    duk_context* ctx = duk_create_heap(BudgetAlloc, BudgetRealloc, BudgetFree, &budget, FatalHandler);
    if (!ctx) Report(fd, ENOMEM, "", 0);
    duk_push_c_function(ctx, DnsResolve, 1);
    duk_put_global_string(ctx, "dnsResolve");
    duk_push_c_function(ctx, MyIpAddress, 0);
    duk_put_global_string(ctx, "myIpAddress");
    // The helpers are evaluated before the script, so that the script's top-level code can already
    // call them.
    if (duk_peval_lstring(ctx, kPacHelpers, sizeof kPacHelpers - 1) != 0) ReportError(fd, budget, ctx);
    // Drops the evaluation result so that the global looked up next sits at index -1.
    duk_pop(ctx);
    if (duk_peval_lstring(ctx, script.data(), script.size()) != 0) ReportError(fd, budget, ctx);
    duk_pop(ctx);
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
        static const char reason[] = "FindProxyForURL is not a function";
        Report(fd, ENOEXEC, reason, sizeof reason - 1);
    }
    duk_push_lstring(ctx, url.data(), url.size());
    duk_push_lstring(ctx, host.data(), host.size());
    // Calls the function under its two arguments; on failure, the error value replaces them at the
    // top of the stack.
    if (duk_pcall(ctx, 2) != 0) ReportError(fd, budget, ctx);
    if (!duk_is_string(ctx, -1)) {
        static const char reason[] = "FindProxyForURL did not return a string";
        Report(fd, ENOEXEC, reason, sizeof reason - 1);
    }
    duk_size_t length = 0;
    // The explicit length keeps any NUL bytes inside the answer.
    const char* answer = duk_get_lstring(ctx, -1, &length);
    Report(fd, 0, answer, length);
}

// Owns one descriptor. Reset closes it early, and the destructor closes whatever is left. A
// negative value means none, so a failed open stays harmless.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) { }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }
    void Reset()
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// Reaps the child in every case, killing it first unless it already ended.
struct Child {
    pid_t pid;
    bool reaped = false;
    int status = 0;
    explicit Child(pid_t p) : pid(p) { }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        // Reached when EvaluatePacScript returns early, on a timeout, a read error or an answer
        // that is too long. On the normal path, Wait has already run.
        if (!reaped) {
            kill(pid, SIGKILL);
            Wait();
        }
    }
    void Wait()
    {
        // Retries on EINTR only. Any other failure still marks the child reaped, so the destructor
        // does not wait again.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        reaped = true;
    }
};

// The characters accepted in an unbracketed proxy host name or IPv4 address.
bool IsProxyListChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_';
}

std::string Trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    // Text made only of blanks gives an empty string.
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Returns 0 with the answer on success, or the child's code with its reason, or errno from the
// parent's own failures. ETIME and EFBIG mark the deadline and size limit.
int EvaluatePacScript(const std::string& script, const std::string& url, const std::string& host, std::string& answer,
    const PacLimits& limits)
{
    answer.clear();
    int fds[2];
    // O_CLOEXEC keeps both ends out of programs started by other threads of this process.
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    // Opened before the fork so that the child can replace its standard descriptors. If the open
    // fails, the value is -1 and the child keeps them.
    Fd nothing(open("/dev/null", O_RDWR | O_CLOEXEC));
    // Read before the fork, so that the child has the parent's id to pass to EndWithParent.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        // The end signals as a started program finds them, not blocked and handled for the
        // parent's end-signal thread, which this copy lacks: an end signal ends it.
        ResetEndSignals();
        // A script that runs for ever ends with the program all the same.
        if (!EndWithParent(parent)) _exit(1);
        // Hold no descriptor of the parent's, so that no pipe of another
        // thread waits for this child to end, nor the program's caller on its output. Not
        // close_range: kernels before 5.9 lack it, and closefrom then walks /proc/self/fd.
        int fd = writeEnd.fd;
        // Done only when both descriptors are above 2, since a dup2 onto a standard number would
        // otherwise overwrite the pipe end or /dev/null itself.
        if (nothing.fd > STDERR_FILENO && fd > STDERR_FILENO)
            for (int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(nothing.fd, standard);
        // Together with closefrom, leaves only the standard descriptors and the pipe's write end;
        // the extra /dev/null descriptor is closed here too.
        for (int other = kFirstOwnDescriptor; other < fd; ++other) close(other);
        closefrom(fd + 1);
        RunChild(fd, script, url, host, limits.MaxHeapBytes);
    }
    Child child(pid);
    // The parent drops its copy of the write end, so that read sees end of file once the child
    // exits; otherwise the loop would wait until the deadline.
    writeEnd.Reset();

    auto deadline = std::chrono::steady_clock::now() + limits.Timeout;
    std::string report;
    char buffer[kReportChunk];
    for (;;) {
        // Time left is rounded down to milliseconds, so less than 1 ms counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            answer = "evaluation timed out";
            return ETIME;
        }
        pollfd p {readEnd.fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        // A zero result means the poll timed out; the loop recomputes the time left and reports
        // the timeout.
        if (ready == 0) continue;
        ssize_t n = read(readEnd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // End of file means every write end is closed, which happens when the child exits.
        if (n == 0) break;
        report.append(buffer, static_cast<size_t>(n));
        // One extra byte is allowed for the status byte: with MaxAnswerBytes 100, a 101-byte
        // report passes and 102 bytes fails. Returning here kills the child through Child.
        if (report.size() > limits.MaxAnswerBytes + 1) {
            answer = "answer too long";
            return EFBIG;
        }
    }
    child.Wait();
    if (report.empty()) {
        answer = "script engine ended without an answer";
        // An empty report means the child ended before writing. Its fatal-error status maps to
        // ENOEXEC; any other end, such as a signal or exit 1, maps to EIO.
        return WIFEXITED(child.status) && WEXITSTATUS(child.status) == kFatalExit ? ENOEXEC : EIO;
    }
    // The first byte is the result code, and the rest is the answer or the reason.
    answer = report.substr(1);
    return static_cast<unsigned char>(report[0]);
}

std::string PacAnswerToProxyList(const std::string& answer)
{
    // The kinds of entry a script may answer with, and how each is written in the list form.
    struct Kind {
        const char* Name;
        const char* Prefix;  // the proxy scheme in front of the host; none for plain HTTP
        uint16_t DefaultPort;
    };
    static const Kind kinds[] = {
        {"PROXY", "", HttpPort},
        {"HTTP", "", HttpPort},
        {"HTTPS", "https://", HttpsPort},
        {"SOCKS", "socks4://", SocksPort},
        {"SOCKS4", "socks4://", SocksPort},
        // As browsers do, a SOCKS5 proxy is given the names to resolve.
        {"SOCKS5", "socks5h://", SocksPort},
    };
    std::string list;
    size_t start = 0;
    // Using <= handles the last piece after the final ';', or the whole answer when it has no ';'.
    // A trailing ';' yields an empty piece, which is skipped.
    while (start <= answer.size()) {
        size_t end = answer.find(';', start);
        if (end == std::string::npos) end = answer.size();
        std::string entry = Trimmed(answer.substr(start, end - start));
        start = end + 1;

        size_t blank = entry.find_first_of(" \t");
        if (blank == std::string::npos) continue;
        std::string name = entry.substr(0, blank);
        // Kind names are matched regardless of case.
        for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        const Kind* kind = nullptr;
        for (const Kind& k : kinds)
            if (name == k.Name) kind = &k;
        if (!kind) continue;
        std::string address = Trimmed(entry.substr(blank));

        // The host: an IPv6 literal in brackets, or a name or IPv4 address.
        size_t hostEnd = 0;
        bool valid = !address.empty();
        if (valid && address[0] == '[') {
            hostEnd = address.find(']');
            in6_addr ipv6;
            valid =
                hostEnd != std::string::npos && inet_pton(AF_INET6, address.substr(1, hostEnd - 1).c_str(), &ipv6) == 1;
            // hostEnd moves past the ']', so that what follows must be a port or nothing.
            if (valid) ++hostEnd;
        } else {
            // find returns npos when there is no colon, and min clamps it to the end of the
            // address.
            hostEnd = std::min(address.find(':'), address.size());
            valid = hostEnd > 0;
            for (size_t i = 0; i < hostEnd && valid; ++i) valid = IsProxyListChar(address[i]);
        }
        if (!valid) continue;
        // A port outside 1-65535 would be read as another host by the list parser.
        if (hostEnd < address.size() && (address[hostEnd] != ':' || !IsValidProxyPort(address.substr(hostEnd + 1))))
            continue;
        // Entries with a scheme prefix get that scheme's default port when none is given; plain
        // HTTP entries are kept without one.
        if (hostEnd == address.size() && *kind->Prefix) address += ":" + std::to_string(kind->DefaultPort);
        if (!list.empty()) list += ';';
        list += kind->Prefix + address;
    }
    return list;
}

bool IsValidProxyPort(const std::string& port)
{
    // At most five digits keeps strtol far from overflow. "08080" passes as 8080, while "0" and
    // values above HighestPort fail.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    long value = strtol(port.c_str(), nullptr, 10);
    return value > 0 && value <= HighestPort;
}

std::string HostOfUrl(const std::string& url)
{
    size_t begin = url.find("://");
    begin = begin == std::string::npos ? 0 : begin + 3;
    size_t end = url.find_first_of("/?#", begin);
    std::string authority = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    size_t at = authority.rfind('@');
    // The last '@' is used, so an '@' inside the user part does not end up in the host.
    if (at != std::string::npos) authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        // An unclosed '[' yields everything after it.
        return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace Platform
