"""A FUSE file system whose one file answers `stat` at once but whose `open`
waits until a line (or the end) arrives on standard input: a real stand-in
for a file on a stalled network share. Run with Debian's python3
(python3-fusepy):

    stuckfs.py MOUNTPOINT

It prints "mounted" once the mount answers; the caller unmounts it."""

import errno
import os
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

released = threading.Event()
CONTENT = b"stuck bytes\n"


class Stuck(Operations):
    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_mtime=now, st_ctime=now, st_atime=now)
        if path == "/stuck.txt":
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=len(CONTENT), st_mtime=now,
                        st_ctime=now, st_atime=now)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "stuck.txt"]

    def open(self, path, flags):
        released.wait()
        return 0

    def read(self, path, size, offset, fh):
        return CONTENT[offset:offset + size]


def main():
    mountpoint = sys.argv[1]

    def announce():
        while not os.path.exists(os.path.join(mountpoint, "stuck.txt")):
            time.sleep(0.02)
        print("mounted", flush=True)
        sys.stdin.readline()
        released.set()

    threading.Thread(target=announce, daemon=True).start()
    FUSE(Stuck(), mountpoint, foreground=True, nothreads=False)


if __name__ == "__main__":
    main()
