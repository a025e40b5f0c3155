#!/usr/bin/python3
"""A one-file FUSE file system that answers flock as a network file system does.

  lock_fs.py FILE MODE [ro]

Mounts itself over FILE, an existing regular file, with the kernel's FUSE protocol spoken
directly on /dev/fuse (standard library only; needs root). The file is empty, owned by root,
mode 0644, shared with every user. The kernel hands each flock to this process, which answers
as MODE says:
  nfs     exclusive locks between open files as NFSv4 keeps them, refused with EBADF on a file
          open read-only (flock(2) on NFS); a conflicting lock is refused with EAGAIN
  nolock  every lock refused with ENOLCK (an NFS mount whose lock service does not answer)
"ro" mounts it read-only. Prints "ready" once mounted. A child of its own unmounts FILE once
this process has gone, however it ended, and then prints "unmounted": the file system's own
process cannot do that safely while the kernel may still wait for its answers.
"""

import ctypes
import errno
import os
import signal
import struct
import sys

FUSE_ROOT_ID = 1
OP = {"LOOKUP": 1, "FORGET": 2, "GETATTR": 3, "SETATTR": 4, "OPEN": 14, "READ": 15, "RELEASE": 18,
      "FLUSH": 25, "INIT": 26, "GETLK": 31, "SETLK": 32, "SETLKW": 33, "INTERRUPT": 36, "DESTROY": 38,
      "BATCH_FORGET": 42}
NO_REPLY = {OP["FORGET"], OP["INTERRUPT"], OP["BATCH_FORGET"]}
FUSE_FLOCK_LOCKS = 1 << 10
FUSE_RELEASE_FLOCK_UNLOCK = 1 << 1
F_WRLCK, F_UNLCK = 1, 2
IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
MS_RDONLY, MS_NOSUID, MS_NODEV = 1, 2, 4
MNT_DETACH = 2

libc = ctypes.CDLL(None, use_errno=True)


def attr_out():
    # attr_valid 0: the kernel asks again each time; then ino, size, blocks, three times
    # and their nanoseconds, mode, nlink, uid, gid, rdev, blksize, flags.
    return struct.pack("<QII", 0, 0, 0) + struct.pack("<QQQQQQIIIIIIIIII", 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0o100644, 1, 0, 0, 0, 4096, 0)


class LockFs:
    def __init__(self, target, mode, read_only):
        self.target = target
        self.mode = mode
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        options = "fd=%d,rootmode=100644,user_id=0,group_id=0,allow_other,default_permissions" % self.fd
        flags = MS_NOSUID | MS_NODEV | (MS_RDONLY if read_only else 0)
        if libc.mount(b"lockfs", target.encode(), b"fuse.lockfs", flags, options.encode()) != 0:
            raise OSError(ctypes.get_errno(), "mount " + target)
        self.access = {}   # open file handle -> O_ACCMODE of its open
        self.holder = None  # lock owner that holds the exclusive lock
        self.next_fh = 1

    def unmount_when_gone(self):
        """Forks the child that unmounts the file once this process has ended."""
        alive_read, alive_write = os.pipe()
        if os.fork() == 0:
            os.close(alive_write)
            os.close(self.fd)  # the connection must end with the server
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            os.read(alive_read, 1)  # end of file once the server has gone
            libc.umount2(self.target.encode(), MNT_DETACH)
            os.write(1, b"unmounted\n")  # the test unmounts nothing itself once it reads this
            os._exit(0)
        os.close(alive_read)
        self.alive = alive_write

    def reply(self, unique, error=0, payload=b""):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique) + payload)
        except OSError:
            pass  # the request was interrupted meanwhile

    def lock(self, body):
        fh, owner, _start, _end, kind, _pid, _flags, _pad = struct.unpack_from("<QQQQIIII", body)
        if self.mode == "nolock":
            return 0 if kind == F_UNLCK else errno.ENOLCK
        if kind == F_UNLCK:
            if self.holder == owner:
                self.holder = None
            return 0
        if kind == F_WRLCK and self.access.get(fh, os.O_RDONLY) == os.O_RDONLY:
            return errno.EBADF
        if self.holder not in (None, owner):
            return errno.EAGAIN
        self.holder = owner
        return 0

    def serve(self):
        while True:
            try:
                request = os.read(self.fd, 1 << 20)
            except OSError as error:
                if error.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # ENODEV: unmounted
            _len, opcode, unique, _node, _uid, _gid, _pid, _ext, _pad = IN_HEADER.unpack_from(request)
            body = request[IN_HEADER.size:]
            if opcode in NO_REPLY:
                continue
            if opcode == OP["INIT"]:
                major, minor, readahead, flags = struct.unpack_from("<IIII", body)
                out = struct.pack("<IIIIHHIIHHII", 7, min(minor, 31), readahead, flags & FUSE_FLOCK_LOCKS, 16, 12,
                                  1 << 17, 1, 0, 0, 0, 0) + bytes(24)
                self.reply(unique, 0, out)
            elif opcode in (OP["GETATTR"], OP["SETATTR"]):
                self.reply(unique, 0, attr_out())
            elif opcode == OP["OPEN"]:
                (flags,) = struct.unpack_from("<I", body)
                fh = self.next_fh
                self.next_fh += 1
                self.access[fh] = flags & os.O_ACCMODE
                self.reply(unique, 0, struct.pack("<QII", fh, 0, 0))
            elif opcode == OP["READ"]:
                self.reply(unique, 0, b"")
            elif opcode == OP["FLUSH"]:
                self.reply(unique)
            elif opcode == OP["RELEASE"]:
                fh, _flags, release_flags, owner = struct.unpack_from("<QIIQ", body)
                self.access.pop(fh, None)
                if release_flags & FUSE_RELEASE_FLOCK_UNLOCK and self.holder == owner:
                    self.holder = None
                self.reply(unique)
            elif opcode in (OP["SETLK"], OP["SETLKW"]):
                self.reply(unique, self.lock(body))
            elif opcode == OP["GETLK"]:
                self.reply(unique, 0, struct.pack("<QQII", 0, 0, F_UNLCK, 0))
            elif opcode == OP["DESTROY"]:
                self.reply(unique)
                return
            else:
                self.reply(unique, errno.ENOSYS)


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("nfs", "nolock"):
        sys.exit(__doc__)
    fs = LockFs(os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3:] == ["ro"])
    fs.unmount_when_gone()
    # SIGTERM keeps its default action: the kernel ends this process at once, while a handler
    # of Python's would wait for the interpreter to come back from a read of /dev/fuse.
    print("ready", flush=True)
    fs.serve()


if __name__ == "__main__":
    main()
