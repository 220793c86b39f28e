#!/usr/bin/env python3
"""A stand-in for the TMDB web API for benchmarks, on 127.0.0.1 only.

    bench/fake_tmdb.py CATALOGUE.json PORT_FILE [LOG_FILE]

Answers /3/search/movie, /3/search/tv, /3/movie/{id}/alternative_titles,
/3/{movie,tv}/{id} and /3/configuration from the catalogue that
make_id_library.py wrote. Search works like the service's: every word of the
query must begin a word of one of the work's names (its Russian title,
original title or alternative titles); the year narrows films to releases
within TMDB_YEAR_SLACK (default 1) years of it (regional release dates) and
series to that first air year, while works whose name equals the query come
back in any year, as the service's ranking puts them first; at most 20 rows.
Beyond TMDB_RATE (default 40) requests in any second it answers 429 with
Retry-After: 1. Writes its port to PORT_FILE, one line per request to
LOG_FILE, and answers GET /__stats with its counts.
"""
import collections
import json
import os
import re
import sys
import threading
import time
import unicodedata
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

LIMIT = int(os.environ.get("TMDB_RATE", "40"))  # requests in any one second window
# How far a film's year may lie from the searched one (regional release dates).
YEAR_SLACK = int(os.environ.get("TMDB_YEAR_SLACK", "1"))


def norm(text):
    text = unicodedata.normalize("NFKC", text).casefold().replace("ё", "е")
    return re.sub(r"[^\w]+", " ", text).split()


class Catalogue:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        self.works = {w["id"]: w for w in data["works"]}
        self.by_word = collections.defaultdict(set)  # (kind, first word) -> ids
        self.names = {}
        for w in data["works"]:
            names = [norm(n) for n in [w["title"], w["original"], *w["alt"]]]
            self.names[w["id"]] = names
            for n in names:
                for word in n:
                    self.by_word[(w["kind"], word)].add(w["id"])

    def search(self, kind, query, year):
        q = norm(query)
        if not q:
            return []
        pool = set()
        # Candidates: works having a word that the first query word begins.
        first = q[0]
        for (k, word), ids in self.by_prefix(kind, first):
            pool |= ids
        exact, close = [], []
        for wid in sorted(pool):
            w = self.works[wid]
            names = self.names[wid]
            if not any(all(any(x.startswith(t) for x in n) for t in q) for n in names):
                continue
            if any(n == q for n in names):
                exact.append(w)
            elif year is None or abs(w["year"] - year) <= (YEAR_SLACK if kind == "movie" else 0):
                close.append(w)
        if year is not None:
            tol = YEAR_SLACK if kind == "movie" else 0
            exact.sort(key=lambda w: abs(w["year"] - year) > tol)
        return (exact + close)[:20]

    def by_prefix(self, kind, first):
        cache = getattr(self, "_prefix", None)
        if cache is None:
            cache = self._prefix = collections.defaultdict(list)
            for (k, word), ids in self.by_word.items():
                for i in range(1, len(word) + 1):
                    cache[(k, word[:i])].append(((k, word), ids))
        return cache.get((kind, first), [])


def row(w):
    date = f"{w['year']}-0{w['id'] % 9 + 1}-1{w['id'] % 9}"
    if w["kind"] == "movie":
        return {"id": w["id"], "title": w["title"], "original_title": w["original"],
                "release_date": date, "popularity": 1.0}
    return {"id": w["id"], "name": w["title"], "original_name": w["original"],
            "first_air_date": date, "popularity": 1.0}


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.window = collections.deque()
        self.counts = collections.Counter()
        self.limited = 0
        self.first = None
        self.last = None
        self.empty = collections.Counter()  # searches without rows, by query


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=()):
        data = json.dumps(body, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json;charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlsplit(self.path)
        path = unquote(url.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        stats, cat = self.server.stats, self.server.catalogue
        if path == "/__stats":
            with stats.lock:
                body = {"counts": dict(stats.counts), "limited": stats.limited,
                        "first": stats.first, "last": stats.last,
                        "empty": stats.empty.most_common(15),
                        "emptyTotal": sum(stats.empty.values())}
            return self.send(200, body)
        kind = re.sub(r"(?<=/3/)(movie|tv)/\d+", r"\1/{id}", path)
        now = time.monotonic()
        with stats.lock:
            while stats.window and now - stats.window[0] >= 1.0:
                stats.window.popleft()
            limited = len(stats.window) >= LIMIT
            if limited:
                stats.limited += 1
            else:
                stats.window.append(now)
                stats.counts[kind] += 1
                stats.first = stats.first or time.time()
                stats.last = time.time()
        if self.server.log:
            with stats.lock:
                self.server.log.write(f"{time.time():.3f} {'429' if limited else '-'} {self.path}\n")
        if limited:
            return self.send(429, {"status_code": 25, "status_message": "rate limit"},
                             [("Retry-After", "1")])
        if "api_key" not in query and "authorization" not in self.headers:
            return self.send(401, {"status_code": 7})
        if path == "/3/configuration":
            return self.send(200, {"images": {}, "change_keys": []})
        m = re.fullmatch(r"/3/search/(movie|tv)", path)
        if m:
            year_text = query.get("year" if m[1] == "movie" else "first_air_date_year")
            year = int(year_text) if year_text and year_text.isdigit() else None
            rows = cat.search(m[1], query.get("query", ""), year)
            if not rows:
                with stats.lock:
                    stats.empty[f"{m[1]}: {query.get('query', '')} ({year_text})"] += 1
            return self.send(200, {"page": 1, "results": [row(w) for w in rows],
                                   "total_results": len(rows), "total_pages": 1})
        m = re.fullmatch(r"/3/movie/(\d+)/alternative_titles", path)
        if m:
            w = cat.works.get(int(m[1]))
            if not w or w["kind"] != "movie":
                return self.send(404, {"status_code": 34})
            return self.send(200, {"id": w["id"], "titles": [
                {"iso_3166_1": "US", "title": t, "type": ""} for t in w["alt"]]})
        m = re.fullmatch(r"/3/(movie|tv)/(\d+)", path)
        if m:
            w = cat.works.get(int(m[2]))
            if not w or w["kind"] != m[1]:
                return self.send(404, {"status_code": 34})
            return self.send(200, row(w))
        return self.send(404, {"status_code": 34})


def main():
    catalogue, port_file = sys.argv[1], sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.catalogue = Catalogue(catalogue)
    server.stats = Stats()
    server.log = open(sys.argv[3], "w", buffering=1, encoding="utf-8") if len(sys.argv) > 3 else None
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
