#!/usr/bin/env python3
"""Client side of bench/hls_bench.sh. first and ffmpeg-first print one JSON line.

  sign DB REL...            the signed master playlist path of each relative
                            path, one a line, once its file is indexed and probed
  first URL                 one HLS start: master, stream, init and the first
                            media segment on one keep-alive connection
  ffmpeg-first DIR FILE CMD...
                            runs ffmpeg's own fMP4 HLS muxer on FILE into DIR
                            (CMD is the command prefix, e.g. taskset -c 0,1) and
                            times the first complete segment
  play PID SPEED URL...     one client per URL reads its presentation segment by
                            segment at SPEED times real time (after a 30 s head
                            start), while PID's memory and CPU, and those of its
                            children, are sampled; prints a summary, exit 1 when
                            a client failed

Loopback only; every wait has a deadline.
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.parse

TICK = os.sysconf("SC_CLK_TCK")
HEAD_START = 30.0  # seconds of media a player fetches before it paces itself


def now_ms():
    return time.perf_counter() * 1000.0


def sign(db_path, rels):
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    key = db.execute("SELECT value FROM secrets WHERE name = 'signing'").fetchone()
    if not key:
        return None
    out = []
    for rel in rels:
        row = db.execute(
            "SELECT f.id FROM files f JOIN probes p ON p.id = f.id AND p.size = f.size "
            "AND p.mtime = f.mtime WHERE f.rel = ?", (rel,)).fetchone()
        if not row:
            return None
        exp = int(time.time()) + 6 * 3600
        mac = hmac.new(key[0], f"hls:{row[0]}.{exp}".encode(), hashlib.sha256).digest()
        sig = base64.urlsafe_b64encode(mac).decode().rstrip("=")
        out.append(f"/api/v1/hls/{row[0]}/master.m3u8?exp={exp}&sig={sig}")
    return out


class Client:
    """One keep-alive connection to one 127.x server."""

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        if not re.fullmatch(r"127\.\d+\.\d+\.\d+", u.hostname or ""):
            raise SystemExit(f"not a 127.x URL: {url}")
        self.base = url
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)

    def get(self, url):
        u = urllib.parse.urlsplit(urllib.parse.urljoin(self.base, url))
        target = u.path + ("?" + u.query if u.query else "")
        self.conn.request("GET", target)
        res = self.conn.getresponse()
        body = res.read()
        if res.status != 200:
            raise RuntimeError(f"GET {u.path}: {res.status} {body[:200]!r}")
        return body

    def close(self):
        self.conn.close()


def media_playlist(master_url, master):
    """The stream playlist's URL from a master playlist."""
    lines = [ln.strip() for ln in master.decode().splitlines()]
    uris = [ln for ln in lines if ln and not ln.startswith("#")]
    if not uris:  # a media playlist already
        return master_url
    return urllib.parse.urljoin(master_url, uris[0])


def segments_of(stream_url, playlist):
    """(init URL, [(segment URL, seconds)]) of a media playlist."""
    init = None
    segments = []
    duration = None
    for ln in playlist.decode().splitlines():
        ln = ln.strip()
        if ln.startswith("#EXT-X-MAP:"):
            m = re.search(r'URI="([^"]*)"', ln)
            init = urllib.parse.urljoin(stream_url, m.group(1))
        elif ln.startswith("#EXTINF:"):
            duration = float(ln[8:].split(",")[0])
        elif ln and not ln.startswith("#"):
            segments.append((urllib.parse.urljoin(stream_url, ln), duration or 0.0))
            duration = None
    return init, segments


def first(url):
    c = Client(url)
    t0 = now_ms()
    master = c.get(url)
    stream_url = media_playlist(url, master)
    playlist = c.get(stream_url)
    t_playlist = now_ms()
    init, segments = segments_of(stream_url, playlist)
    init_bytes = c.get(init) if init else b""
    t_init = now_ms()
    seg = c.get(segments[0][0])
    t_seg = now_ms()
    c.close()
    return {"ms": round(t_seg - t0, 1), "playlistMs": round(t_playlist - t0, 1),
            "initMs": round(t_init - t0, 1), "initBytes": len(init_bytes),
            "segmentBytes": len(seg), "segmentSec": segments[0][1], "segments": len(segments)}


def ffmpeg_first(out_dir, media, prefix):
    os.makedirs(out_dir)
    playlist = os.path.join(out_dir, "out.m3u8")
    second = os.path.join(out_dir, "seg1.m4s")
    cmd = prefix + ["ffmpeg", "-nostdin", "-v", "error", "-i", media, "-c", "copy",
                    "-f", "hls", "-hls_segment_type", "fmp4", "-hls_time", "4",
                    "-hls_list_size", "0", "-hls_fmp4_init_filename", "init.mp4",
                    "-hls_segment_filename", os.path.join(out_dir, "seg%d.m4s"), playlist]
    t0 = now_ms()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = None
    deadline = t0 + 20000
    while now_ms() < deadline:
        # The first segment is complete once ffmpeg opens the second one or
        # names the first in its playlist.
        if os.path.exists(second):
            took = now_ms() - t0
            break
        try:
            with open(playlist, "rb") as f:
                if b"seg0.m4s" in f.read():
                    took = now_ms() - t0
                    break
        except FileNotFoundError:
            pass
        if p.poll() is not None:
            break
        time.sleep(0.0005)
    p.kill()
    err = p.communicate()[1]
    if took is None:
        raise SystemExit(f"ffmpeg wrote no first segment: {err[-300:]!r}")
    return {"ms": round(took, 1), "segmentBytes": os.path.getsize(os.path.join(out_dir, "seg0.m4s"))}


def proc_stat(pid):
    """(ppid, utime+stime, cutime+cstime) in seconds, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            s = f.read()
    except OSError:
        return None
    fields = s[s.rindex(")") + 2:].split()
    # fields[0] is the state (stat field 3)
    return int(fields[1]), (int(fields[11]) + int(fields[12])) / TICK, \
        (int(fields[13]) + int(fields[14])) / TICK


def kib(path, key):
    try:
        with open(path) as f:
            for ln in f:
                if ln.startswith(key):
                    return int(ln.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid):
    return kib(f"/proc/{pid}/status", "VmRSS:")


def pss_kib(pid):
    """The proportional set size: shared library pages split between the processes."""
    return kib(f"/proc/{pid}/smaps_rollup", "Pss:")


def children_of(pid):
    kids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(int(name))
            if st and st[0] == pid:
                kids.append(int(name))
    return kids


def play(server_pid, speed, urls):
    results = [None] * len(urls)

    def reader(i, url):
        out = {"segments": 0, "mediaSec": 0.0, "bytes": 0, "error": None}
        results[i] = out
        try:
            c = Client(url)
            stream_url = media_playlist(url, c.get(url))
            init, segments = segments_of(stream_url, c.get(stream_url))
            if init:
                out["bytes"] += len(c.get(init))
            t0 = time.monotonic()
            for seg_url, sec in segments:
                # The player keeps HEAD_START seconds ahead of its clock.
                wait = (out["mediaSec"] - HEAD_START) / speed - (time.monotonic() - t0)
                if wait > 0:
                    time.sleep(wait)
                out["bytes"] += len(c.get(seg_url))
                out["segments"] += 1
                out["mediaSec"] += sec
            c.close()
        except Exception as e:  # reported, never hidden
            out["error"] = str(e)[:200]

    start = proc_stat(server_pid)
    peak = {"server": 0, "children": 0, "childrenPss": 0, "total": 0, "workers": 0}
    child_cpu = {}
    threads = [threading.Thread(target=reader, args=(i, u)) for i, u in enumerate(urls)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    deadline = t0 + 600 / speed + 120
    while any(t.is_alive() for t in threads) and time.monotonic() < deadline:
        server = rss_kib(server_pid)
        kids = children_of(server_pid)
        kids_rss = 0
        kids_pss = 0
        for k in kids:
            kids_rss += rss_kib(k)
            kids_pss += pss_kib(k)
            st = proc_stat(k)
            if st:
                child_cpu[k] = st[1]
        peak["server"] = max(peak["server"], server)
        peak["children"] = max(peak["children"], kids_rss)
        peak["childrenPss"] = max(peak["childrenPss"], kids_pss)
        peak["total"] = max(peak["total"], server + kids_pss)
        peak["workers"] = max(peak["workers"], len(kids))
        time.sleep(0.05)
    took = time.monotonic() - t0
    for t in threads:
        t.join(timeout=1)
    time.sleep(0.5)  # let the last exits be reaped
    # Children still alive are counted from their own stat; those that ended
    # (and were reaped) through the server's cutime and cstime.
    end_kids = {k: proc_stat(k) for k in children_of(server_pid)}
    end = proc_stat(server_pid)
    alive_cpu = sum(st[1] for st in end_kids.values() if st)
    media_sec = sum(r["mediaSec"] for r in results if r)
    return {
        "clients": len(urls), "seconds": round(took, 1), "mediaSec": round(media_sec, 1),
        "bytes": sum(r["bytes"] for r in results if r),
        "errors": [r["error"] for r in results if r and r["error"]],
        "peakRssKiB": peak, "serverCpuSec": round(end[1] - start[1], 3),
        "ffmpegCpuSec": round(end[2] - start[2] + alive_cpu, 3),
        "workersSeen": len(child_cpu),
    }


def summary(r, pid):
    peak = r["peakRssKiB"]
    media = max(r["mediaSec"], 1e-9)
    n = r["clients"]
    return "\n".join([
        f"  {n} clients read {r['mediaSec']} s of media ({r['bytes'] >> 20} MiB) in "
        f"{r['seconds']} s; at most {peak['workers']} ffmpeg at once, {r['workersSeen']} in all",
        f"  peak RSS: server {peak['server']} KiB (now {rss_kib(pid)} KiB); ffmpeg children "
        f"{peak['children']} KiB RSS, {peak['childrenPss']} KiB PSS; server RSS and children "
        f"PSS together {peak['total']} KiB",
        f"  CPU: ffmpeg {r['ffmpegCpuSec']} s, server {r['serverCpuSec']} s: "
        f"{1000 * r['ffmpegCpuSec'] / media:.2f} ms and {1000 * r['serverCpuSec'] / media:.2f} ms "
        f"per media second; {r['ffmpegCpuSec'] / n:.3f} s and {r['serverCpuSec'] / n:.3f} s "
        f"per session",
    ])


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "sign" and len(argv) > 3:
        try:
            out = sign(argv[2], argv[3:])
        except sqlite3.Error:
            out = None
        if out is None:
            return 1
        print("\n".join(out))
    elif cmd == "first" and len(argv) == 3:
        print(json.dumps(first(argv[2])))
    elif cmd == "ffmpeg-first" and len(argv) > 3:
        print(json.dumps(ffmpeg_first(argv[2], argv[3], argv[4:])))
    elif cmd == "play" and len(argv) > 4:
        out = play(int(argv[2]), float(argv[3]), argv[4:])
        print(summary(out, int(argv[2])))
        if out["errors"]:
            print(f"client errors: {out['errors']}", file=sys.stderr)
            return 1
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
