#!/usr/bin/python3
"""A FUSE file system that passes everything through to a folder but cannot sync.

  nosync_fs.py SOURCE TARGET ERROR

Mounts the folder SOURCE at the folder TARGET (root; python3-fusepy). Every operation goes to
SOURCE, but fsync and fsyncdir answer ERROR: EOPNOTSUPP or EINVAL, as some FUSE and network
file systems do, or EIO, as a failing disk does. Prints "ready" once mounted; SIGTERM unmounts TARGET and ends it.
"""

import errno
import os
import sys

from fusepy import FUSE, FuseOSError, Operations

STAT_FIELDS = ("st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime", "st_ctime",
               "st_blocks")
STATVFS_FIELDS = ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree", "f_favail",
                  "f_flag", "f_namemax")


class NoSync(Operations):
    def __init__(self, source, error):
        self.source = source
        self.error = error

    def __call__(self, op, *args):
        # Failures of the folder below go to the caller as they are.
        try:
            return super().__call__(op, *args)
        except OSError as failure:
            if isinstance(failure, FuseOSError):
                raise
            raise FuseOSError(failure.errno or errno.EIO)

    def real(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def init(self, path):
        print("ready", flush=True)

    def access(self, path, mode):
        if not os.access(self.real(path), mode, follow_symlinks=False):
            raise FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        info = os.lstat(self.real(path))
        return {name: getattr(info, name) for name in STAT_FIELDS}

    def statfs(self, path):
        info = os.statvfs(self.real(path))
        return {name: getattr(info, name) for name in STATVFS_FIELDS}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def mknod(self, path, mode, dev):
        os.mknod(self.real(path), mode, dev)

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))

    def symlink(self, target, source):
        os.symlink(source, self.real(target))

    def link(self, target, source):
        os.link(self.real(source), self.real(target))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid, follow_symlinks=False)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self.real(path), length)

    def utimens(self, path, times=None):
        os.utime(self.real(path), times, follow_symlinks=False)

    def open(self, path, flags):
        return os.open(self.real(path), flags & ~os.O_CREAT)

    def create(self, path, mode, fi=None):
        return os.open(self.real(path), os.O_RDWR | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0

    def fsync(self, path, datasync, fh):
        raise FuseOSError(self.error)

    def fsyncdir(self, path, datasync, fh):
        raise FuseOSError(self.error)


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("EOPNOTSUPP", "EINVAL", "EIO"):
        sys.exit(__doc__)
    source, target = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    FUSE(NoSync(source, getattr(errno, sys.argv[3])), target, foreground=True, allow_other=True, fsname="nosyncfs")


if __name__ == "__main__":
    main()
