"""Shared pieces of the run-*-bench scripts in this folder.

The maps they read, each made once into a maps folder (a 21600 x 10800 source with
realistic detail from view_bench make-map, and what is made from it: the plain JPEG,
the maps each build's mundoscope-prepare writes, TIFFs in strips), and the measures they
take of a process (CPU time of all its threads from /proc, peak memory) with the medians
of per-round ratios. Making all maps takes some minutes and a few GB of disk; measuring
costs a few /proc reads.
"""
import os
import shutil
import statistics
import subprocess

W, H = 21600, 10800      # the full-resolution map
VW, VH = 627, 572        # the viewer's map view at its built-in size


def _make_once(path, write, what):
    """Calls write(part) to make `path` through a ".part" name, unless it exists."""
    if os.path.exists(path):
        return path
    part = path + ".part"
    if os.path.isdir(part):
        shutil.rmtree(part)
    elif os.path.exists(part):
        os.remove(part)
    print("making %s ..." % what, flush=True)
    write(part)
    os.rename(part, path)
    return path


def source_jpeg(maps, view_bench):
    """The source every other map is made from: a baseline JPEG, a restart marker every
    MCU row (view_bench make-map)."""
    os.makedirs(maps, exist_ok=True)
    return _make_once(os.path.join(maps, "map.jpg"),
                      lambda p: subprocess.check_call([view_bench, "make-map", p]), "the source map")


def plain_jpeg(maps, view_bench):
    """The same picture as a plain baseline JPEG without restart markers, as world maps
    are published."""
    os.makedirs(maps, exist_ok=True)
    return _make_once(os.path.join(maps, "plain.jpg"),
                      lambda p: subprocess.check_call([view_bench, "make-map", p, "plain"]),
                      "the plain JPEG map")


def prepared_bundle(maps, build, who, view_bench, fmt="jpeg", codec=None):
    """The pair of maps that the mundoscope-prepare of `build` writes from the source
    (JPEG: --reencode, so that the tool encodes the map itself), as a bundle folder
    maps/bundle-<fmt>[-<codec>]-<who>. Returns its Contents/Resources folder."""
    src = source_jpeg(maps, view_bench)
    name = "bundle-" + fmt + ("-" + codec if codec else "") + "-" + who
    cmd = [os.path.join(build, "mundoscope-prepare"), "--format=" + fmt, "--quiet"]
    cmd += ["--reencode"] if fmt == "jpeg" else []
    cmd += ["--compression=" + codec] if codec else []
    bundle = _make_once(os.path.join(maps, name), lambda p: subprocess.check_call(cmd + [src, p]),
                        "%s (%s's mundoscope-prepare)" % (name, who))
    return os.path.join(bundle, "Contents", "Resources")


def strip_tiff(maps, view_bench, rows):
    """The source as an 8-bit RGB TIFF in Deflate strips of `rows` rows (level 1 and the
    horizontal predictor, as mundoscope-prepare wrote strips); rows = H gives the whole
    map in one strip."""
    src = source_jpeg(maps, view_bench)
    name = "onestrip.tif" if rows == H else "strips%d.tif" % rows
    return _make_once(os.path.join(maps, name),
                      lambda p: subprocess.check_call([view_bench, "convert", src, p, "strips",
                                                       str(rows), "deflate"]),
                      "the TIFF in %d-row Deflate strips" % rows)


def read_through(*paths):
    """Reads files once, so that every side of a comparison finds them in the page cache."""
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass


def cpu_ns(pid):
    """CPU time of all threads of a live process so far, in nanoseconds (schedstat)."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def peak_kb(pid):
    """The peak resident set of a live process (VmHWM), in kB; 0 when unknown."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def median_ratio(pairs):
    """The median of per-round ratios a / b over (a, b) pairs; None without a usable pair."""
    ratios = [a / b for a, b in pairs if a is not None and b]
    return statistics.median(ratios) if ratios else None
