#!/usr/bin/env python3
"""What `make install` wrote, and its removal by `make uninstall`.

  record --cmake-manifest FILE --prefix P [--destdir D] --output MANIFEST
      After cmake --install: every file CMake lists, each checked to lie
      under D+P and to be a regular file, with its size and SHA-256, into
      a manifest of our own (CMake rewrites its list on every install, the
      tests' included).
  uninstall MANIFEST [--prefix P] [--destdir D]
      Removes exactly those files, each only if it still has the recorded
      size and digest. The uninstalling user is often root and the build
      tree may be shared, so nothing outside D+P is touched, no symbolic
      link in any directory of a path is followed (each directory is opened
      with O_NOFOLLOW relative to the one before), and a manifest that
      names anything else, or that others could have written, is refused
      whole, before anything is removed.

Exit status: 0 when everything recorded is gone, 1 otherwise, with the
reason on standard error.
"""
import argparse
import grp
import hashlib
import os
import pwd
import stat
import sys

FORMAT_LINE = "# brisand install manifest 1"
READ_BLOCK_BYTES = 1 << 20


class Refusal(Exception):
    pass


def fail(message):
    sys.stderr.write("install_manifest: %s\n" % message)
    return 1


def clean_absolute(path, what):
    """An absolute path as written, without "..", "." or doubled slashes."""
    if not path.startswith("/") or os.path.normpath(path) != path or path.startswith("//"):
        raise Refusal("%s %r is not a plain absolute path" % (what, path))
    return path


def clean_relative(path, what):
    parts = path.split("/")
    if not path or path.startswith("/") or any(p in ("", ".", "..") for p in parts):
        raise Refusal("%s %r is not a plain relative path" % (what, path))
    if any(ord(c) < 0x20 or c == "\x7f" for c in path):
        raise Refusal("%s %r holds a control character" % (what, path))
    return path


def base_of(destdir, prefix):
    """The directory every installed file lies under: DESTDIR then PREFIX."""
    return os.path.normpath(destdir + prefix) if destdir else prefix


def components(path):
    return [p for p in path.split("/") if p]


def open_directory_chain(names):
    """The directory /names[0]/names[1]/..., no symbolic link followed."""
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for name in names:
            try:
                next_fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                  dir_fd=fd)
            except OSError as err:
                raise OSError(err.errno, "%s (directory %r)" % (err.strerror, name)) from None
            os.close(fd)
            fd = next_fd
        return fd
    except BaseException:
        os.close(fd)
        raise


def digest_of_fd(fd):
    h = hashlib.sha256()
    while True:
        block = os.read(fd, READ_BLOCK_BYTES)
        if not block:
            return h.hexdigest()
        h.update(block)


def look_at(directory_fd, name):
    """(stat, sha256) of a regular file in the directory, link not followed."""
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, dir_fd=directory_fd)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise OSError(0, "not a regular file")
        return info, digest_of_fd(fd)
    finally:
        os.close(fd)


# --- record -----------------------------------------------------------------

def relative_to_install(path, destdir, prefix):
    """A path of CMake's list under the prefix, or None. CMake lists the
    paths without DESTDIR; a list with it is taken too."""
    for base in ([base_of(destdir, prefix)] if destdir else []) + [prefix]:
        head = base.rstrip("/") + "/"
        if path.startswith(head):
            return path[len(head):]
    return None


def record(args):
    prefix = clean_absolute(args.prefix, "prefix")
    destdir = os.path.abspath(args.destdir) if args.destdir else ""
    base = base_of(destdir, prefix)
    with open(args.cmake_manifest, encoding="utf-8", errors="surrogateescape") as f:
        installed = [line.rstrip("\n") for line in f if line.strip()]
    if not installed:
        raise Refusal("%s lists no file" % args.cmake_manifest)
    lines = [FORMAT_LINE, "destdir\t" + destdir, "prefix\t" + prefix]
    for number, path in enumerate(installed, 1):
        where = "%s line %d" % (args.cmake_manifest, number)
        relative = relative_to_install(path, destdir, prefix)
        if relative is None:
            raise Refusal("%s: %r is not under %s (another install rewrote it?)" % (where, path, prefix))
        clean_relative(relative, where + ": path")
        directory_fd = open_directory_chain(components(base) + components(relative)[:-1])
        try:
            info, digest = look_at(directory_fd, components(relative)[-1])
        finally:
            os.close(directory_fd)
        lines.append("file\t%s\t%d\t%s" % (digest, info.st_size, relative))
    text = "\n".join(lines) + "\n"
    temporary = args.output + ".new"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        os.fchmod(fd, 0o644)
        os.write(fd, text.encode("utf-8", "surrogateescape"))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temporary, args.output)
    return 0


# --- uninstall --------------------------------------------------------------

def group_has_others(gid, owner_uid):
    """Whether a user other than the owner is in the group: by membership,
    or by having it as their own group. A user's private group (umask 002
    makes build trees group-writable there) has none."""
    try:
        owner = pwd.getpwuid(owner_uid).pw_name
        if any(member != owner for member in grp.getgrgid(gid).gr_mem):
            return True
    except KeyError:
        return True
    return any(user.pw_gid == gid and user.pw_uid != owner_uid for user in pwd.getpwall())


def check_manifest_is_ours(path):
    """Refuses a manifest, or its directory, that another user could have
    written: a line they add would be a file removed as root."""
    me = os.geteuid()
    for place in (path, os.path.dirname(os.path.abspath(path))):
        info = os.lstat(place)
        if stat.S_ISLNK(info.st_mode):
            raise Refusal("%s is a symbolic link" % place)
        if info.st_uid not in (me, 0):
            raise Refusal("%s belongs to user %d, not to this user or root" % (place, info.st_uid))
        group_writes = info.st_mode & stat.S_IWGRP and group_has_others(info.st_gid, info.st_uid)
        if info.st_mode & stat.S_IWOTH or group_writes:
            raise Refusal("%s can be written by other users" % place)


def read_manifest(path):
    """(destdir, prefix, [(line number, relative path, size, digest)])."""
    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise Refusal("%s is not UTF-8 text" % path)
    if not text.endswith("\n"):
        raise Refusal("%s does not end with a newline: cut short?" % path)
    lines = text[:-1].split("\n")
    if len(lines) < 3 or lines[0] != FORMAT_LINE:
        raise Refusal("%s line 1: not a manifest of this installer" % path)
    header = {}
    for number in (2, 3):
        key, _, value = lines[number - 1].partition("\t")
        if key not in ("destdir", "prefix") or key in header:
            raise Refusal("%s line %d: expected destdir, then prefix" % (path, number))
        header[key] = value
    destdir = header["destdir"] and clean_absolute(header["destdir"], "%s line 2: destdir" % path)
    prefix = clean_absolute(header["prefix"], "%s line 3: prefix" % path)
    files, seen = [], set()
    for number, line in enumerate(lines[3:], 4):
        where = "%s line %d" % (path, number)
        fields = line.split("\t")
        if len(fields) != 4 or fields[0] != "file":
            raise Refusal("%s: not a file line: %r" % (where, line))
        _, digest, size, relative = fields
        if len(digest) != 64 or any(c not in "0123456789abcdef" for c in digest) or not size.isdigit():
            raise Refusal("%s: the size or digest is malformed: %r" % (where, line))
        clean_relative(relative, where + ": path")
        if relative in seen:
            raise Refusal("%s: %s is named twice" % (where, relative))
        seen.add(relative)
        files.append((number, relative, int(size), digest))
    return destdir, prefix, files


def check_file(base, relative, size, digest):
    """None when the file is as installed; else why not (or "absent")."""
    names = components(base) + components(relative)
    try:
        directory_fd = open_directory_chain(names[:-1])
    except FileNotFoundError:
        return "absent"
    except OSError as err:
        return "its directory cannot be opened without following a link: %s" % err.strerror
    try:
        info, found = look_at(directory_fd, names[-1])
    except FileNotFoundError:
        return "absent"
    except OSError as err:
        return "not the installed file: %s" % (err.strerror or err)
    finally:
        os.close(directory_fd)
    if info.st_size != size or found != digest:
        return "changed since the install (size %d, recorded %d)" % (info.st_size, size)
    return None


def remove_file(base, relative, size, digest):
    """Unlinks the entry in the directory reached without links, after one
    more look through that same directory."""
    names = components(base) + components(relative)
    directory_fd = open_directory_chain(names[:-1])
    try:
        info, found = look_at(directory_fd, names[-1])
        if info.st_size != size or found != digest:
            raise OSError(0, "changed while uninstalling")
        entry = os.stat(names[-1], dir_fd=directory_fd, follow_symlinks=False)
        if (entry.st_dev, entry.st_ino) != (info.st_dev, info.st_ino):
            raise OSError(0, "replaced while uninstalling")
        os.unlink(names[-1], dir_fd=directory_fd)
    finally:
        os.close(directory_fd)


def uninstall(args):
    check_manifest_is_ours(args.manifest)
    destdir, prefix, files = read_manifest(args.manifest)
    given_destdir = os.path.abspath(args.destdir) if args.destdir else ""
    if args.destdir is not None and given_destdir != destdir:
        raise Refusal("the install went to DESTDIR %r, not %r" % (destdir, given_destdir))
    if args.prefix is not None and args.prefix != prefix:
        raise Refusal("the install went to prefix %r, not %r" % (prefix, args.prefix))
    base = base_of(destdir, prefix)
    problems, present = [], []
    for number, relative, size, digest in files:
        why = check_file(base, relative, size, digest)
        if why == "absent":
            sys.stderr.write("install_manifest: %s: already absent\n" % os.path.join(base, relative))
        elif why:
            problems.append("%s line %d: %s: %s" % (args.manifest, number, os.path.join(base, relative), why))
        else:
            present.append((relative, size, digest))
    if problems:
        for problem in problems:
            fail(problem)
        return fail("nothing removed: the files above are not what the install wrote")
    status = 0
    for relative, size, digest in present:
        try:
            remove_file(base, relative, size, digest)
            print("removed %s" % os.path.join(base, relative))
        except OSError as err:
            status = fail("%s: not removed: %s" % (os.path.join(base, relative), err.strerror or err))
    if status == 0:
        os.unlink(args.manifest)
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    rec = commands.add_parser("record")
    rec.add_argument("--cmake-manifest", required=True)
    rec.add_argument("--prefix", required=True)
    rec.add_argument("--destdir", default="")
    rec.add_argument("--output", required=True)
    uni = commands.add_parser("uninstall")
    uni.add_argument("manifest")
    uni.add_argument("--prefix")
    uni.add_argument("--destdir")
    args = parser.parse_args()
    try:
        return record(args) if args.command == "record" else uninstall(args)
    except Refusal as refusal:
        return fail(str(refusal))
    except OSError as err:
        return fail("%s: %s" % (err.filename or "", err.strerror or err))


if __name__ == "__main__":
    sys.exit(main())
