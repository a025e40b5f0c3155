"""Ends the peers of a test process once that process has ended, however it ended.

Run: /usr/bin/python3 peer_keeper.py   (started by tests/Support/Peers.cpp)
The test process starts the keeper as the leader of a process group of its own and
starts every peer into that group, so a peer is a member from its first instruction
and its own children (nginx's workers, squid's helpers) join too. The keeper's
standard input is a pipe whose only writer is the test process: the kernel closes it
on every end of that process, a sanitizer's halt, an abort or SIGKILL included. At
end of input the keeper sends SIGTERM to the rest of the group, waits a few seconds
and kills what is left. After a normal end the test has stopped its peers already
and the keeper finds nobody.
"""

import os
import signal
import time

# As long as Peer::Stop waits before it kills.
GRACE_SECONDS = 5.0
POLL_SECONDS = 0.05


def members(group, own):
    """Processes of the group other than the keeper; zombies have ended."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == own:
            continue
        try:
            with open("/proc/%s/stat" % name) as stat:
                text = stat.read()
        except OSError:
            continue
        # The command name in parentheses may hold blanks: the fields follow its last ')'.
        fields = text[text.rfind(")") + 2 :].split()
        if len(fields) > 2 and int(fields[2]) == group and fields[0] != "Z":
            found.append(int(name))
    return found


def main():
    # The group's SIGTERM reaches the keeper too.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    while os.read(0, 4096):
        pass
    own = os.getpid()
    group = os.getpgrp()
    if not members(group, own):
        return
    os.killpg(group, signal.SIGTERM)
    end = time.monotonic() + GRACE_SECONDS
    while members(group, own) and time.monotonic() < end:
        time.sleep(POLL_SECONDS)
    for pid in members(group, own):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


if __name__ == "__main__":
    main()
