"""File systems that behave otherwise than the local disk, made for a test and gone after it: a folder mounted
through FUSE whose locks are refused (flock and record locks answer ENOLCK, as a lock service that does not
answer makes them), and NTFS and exFAT volumes on images of their own. Each is a context manager that yields the
mounted folder, or raises Unavailable with the reason where this machine cannot make it.

Run as a program, this file is the FUSE server of the lock-refusing folder: `file_systems.py SOURCE MOUNTPOINT`
serves SOURCE at MOUNTPOINT in the foreground until it is unmounted."""
import contextlib
import ctypes
import errno
import os
import shutil
import subprocess
import sys
import time


class Unavailable(Exception):
    """The file system cannot be made on this machine; the text says why."""


def _wait_mounted(path, server=None, timeout=30):
    deadline = time.monotonic() + timeout
    while not os.path.ismount(path):
        if server is not None and server.poll() is not None:
            raise Unavailable(f"the FUSE server ended at once: {server.stderr.read().strip()[-500:]}")
        if time.monotonic() > deadline:
            raise Unavailable(f"{path} was not mounted within {timeout} s")
        time.sleep(0.02)


def _unmount(path):
    for command in (["umount", path], ["fusermount3", "-u", path], ["fusermount", "-u", path], ["umount", "-l", path]):
        try:
            if subprocess.run(command, capture_output=True).returncode == 0:
                return
        except OSError:
            pass  # a program this machine does not have


def _need(*programs):
    if not os.path.exists("/dev/fuse"):
        raise Unavailable("there is no /dev/fuse")
    for program in programs:
        if shutil.which(program) is None:
            raise Unavailable(f"{program} is not installed (scripts/install-deps installs it)")


@contextlib.contextmanager
def folder_without_locks(root):
    """A folder below `root` whose file system refuses every lock (ENOLCK)."""
    _need()
    try:
        import fusepy  # noqa: F401
    except ImportError:
        raise Unavailable("python3-fusepy is not installed (scripts/install-deps installs it)") from None
    source, mountpoint = os.path.join(root, "nolock-source"), os.path.join(root, "nolock")
    os.makedirs(source)
    os.makedirs(mountpoint)
    server = subprocess.Popen([sys.executable, __file__, source, mountpoint], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        _wait_mounted(mountpoint, server)
        yield mountpoint
    finally:
        _unmount(mountpoint)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def _image(root, kind, make):
    image = os.path.join(root, kind + ".img")
    with open(image, "wb") as file:
        file.truncate(32 << 20)
    made = subprocess.run([*make, image], capture_output=True, text=True)
    if made.returncode != 0:
        raise Unavailable(f"{make[0]} failed: {made.stderr.strip()[-500:]}")
    mountpoint = os.path.join(root, kind)
    os.makedirs(mountpoint)
    return image, mountpoint


@contextlib.contextmanager
def ntfs_volume(root):
    """An NTFS volume (ntfs-3g, on an image file) mounted below `root`."""
    _need("mkntfs", "ntfs-3g")
    image, mountpoint = _image(root, "ntfs", ["mkntfs", "-F", "-Q", "-q"])
    mounted = subprocess.run(["ntfs-3g", image, mountpoint], capture_output=True, text=True)
    if mounted.returncode != 0:
        raise Unavailable(f"ntfs-3g could not mount the image: {mounted.stderr.strip()[-500:]}")
    try:
        _wait_mounted(mountpoint)
        yield mountpoint
    finally:
        _unmount(mountpoint)


@contextlib.contextmanager
def exfat_volume(root):
    """An exFAT volume (exfat-fuse, which takes a block device: the image through a loop device) mounted below
    `root`."""
    _need("mkfs.exfat", "mount.exfat-fuse", "losetup")
    image, mountpoint = _image(root, "exfat", ["mkfs.exfat"])
    attached = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
    if attached.returncode != 0:
        raise Unavailable(f"no loop device for the image: {attached.stderr.strip()[-500:]}")
    device = attached.stdout.strip()
    try:
        mounted = subprocess.run(["mount.exfat-fuse", device, mountpoint], capture_output=True, text=True)
        if mounted.returncode != 0:
            raise Unavailable(f"exfat-fuse could not mount {device}: {mounted.stderr.strip()[-500:]}")
        try:
            _wait_mounted(mountpoint)
            yield mountpoint
        finally:
            _unmount(mountpoint)
    finally:
        subprocess.run(["losetup", "-d", device], capture_output=True)


def _serve_without_locks(source, mountpoint):
    """Serves `source` at `mountpoint`, passing everything through but locks, which it refuses."""
    import fusepy

    # The library's table of operations as this fusepy declares it ends before the flock operation; without it
    # the kernel would keep flock locks to itself. The table is declared again with the entries that follow.
    class Operations(ctypes.Structure):
        _fields_ = list(fusepy.fuse_operations._fields_) + [
            ("poll", ctypes.c_void_p),
            ("write_buf", ctypes.c_void_p),
            ("read_buf", ctypes.c_void_p),
            ("flock", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(fusepy.fuse_file_info),
                                       ctypes.c_int)),
        ]
    fusepy.fuse_operations = Operations

    class Server(fusepy.FUSE):
        def flock(self, path, info, operation):
            return self.operations("flock", path.decode(self.encoding), info.contents.fh, operation)

    class Passthrough(fusepy.Operations):
        use_ns = True

        def __init__(self, root):
            self.root = root

        def _path(self, path):
            return os.path.join(self.root, path.lstrip("/"))

        def __call__(self, operation, path, *args):
            try:
                return super().__call__(operation, self._path(path) if path is not None else None, *args)
            except OSError as error:
                raise fusepy.FuseOSError(error.errno or errno.EIO) from None

        def flock(self, path, fh, operation):
            raise fusepy.FuseOSError(errno.ENOLCK)

        def lock(self, path, fh, cmd, lock):
            raise fusepy.FuseOSError(errno.ENOLCK)

        def access(self, path, mode):
            if not os.access(path, mode):
                raise fusepy.FuseOSError(errno.EACCES)

        def getattr(self, path, fh=None):
            info = os.lstat(path) if fh is None else os.fstat(fh)
            return {"st_mode": info.st_mode, "st_nlink": info.st_nlink, "st_uid": info.st_uid, "st_gid": info.st_gid,
                    "st_size": info.st_size, "st_atime": info.st_atime_ns, "st_mtime": info.st_mtime_ns,
                    "st_ctime": info.st_ctime_ns}

        def readdir(self, path, fh):
            return [".", ".."] + os.listdir(path)

        def statfs(self, path):
            info = os.statvfs(path)
            return {key: getattr(info, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                         "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

        def chmod(self, path, mode):
            os.chmod(path, mode)

        def chown(self, path, uid, gid):
            os.chown(path, uid, gid)

        def mkdir(self, path, mode):
            os.mkdir(path, mode)

        def rmdir(self, path):
            os.rmdir(path)

        def unlink(self, path):
            os.unlink(path)

        def rename(self, old, new):
            os.rename(old, self._path(new))

        def link(self, target, source):
            os.link(self._path(source), target)

        def symlink(self, target, source):
            os.symlink(source, target)

        def readlink(self, path):
            return os.readlink(path)

        def utimens(self, path, times=None):
            os.utime(path, ns=times)

        def truncate(self, path, length, fh=None):
            if fh is None:
                os.truncate(path, length)
            else:
                os.ftruncate(fh, length)

        def open(self, path, flags):
            return os.open(path, flags)

        def create(self, path, mode, fi=None):
            # The flags of the caller's open are not handed on: the file is opened for all that a caller may do.
            return os.open(path, os.O_RDWR | os.O_CREAT, mode)

        def read(self, path, size, offset, fh):
            return os.pread(fh, size, offset)

        def write(self, path, data, offset, fh):
            return os.pwrite(fh, data, offset)

        def flush(self, path, fh):
            pass

        def fsync(self, path, datasync, fh):
            os.fsync(fh)

        def release(self, path, fh):
            os.close(fh)

    Server(Passthrough(source), mountpoint, foreground=True, nothreads=False, allow_other=True,
           default_permissions=True)


if __name__ == "__main__":
    _serve_without_locks(sys.argv[1], sys.argv[2])
