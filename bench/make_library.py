#!/usr/bin/env python3
"""Writes a deterministic synthetic media library of about N video files.

    bench/make_library.py N OUT_DIR

Films, series with seasons, anime, Cyrillic and Ukrainian names, .nfo files,
sidecar subtitles, skipped folders and symbolic links. Files are empty: the
scan reads names and metadata only.
"""
import os
import random
import sys

WORDS_EN = ["Night", "River", "Empire", "Silent", "Storm", "Garden", "Last", "Journey",
            "Winter", "Shadow", "Crown", "Echo", "Harbor", "Iron", "Golden", "Lost"]
WORDS_RU = ["Брат", "Ночь", "Река", "Зима", "Тень", "Сад", "Путь", "Дом", "Сваты", "Небо"]
WORDS_UK = ["Світанок", "Річка", "Весна", "Тиша", "Дорога", "Місто"]
GROUPS = ["RARBG", "YTS", "LostFilm", "NewStudio", "SubsPlease", "Erai-raws"]
QUAL = ["1080p", "720p", "2160p.HDR", "WEB-DL", "BDRip"]


def title(rng):
    pool = rng.choice([WORDS_EN, WORDS_RU, WORDS_UK])
    return " ".join(rng.choice(pool) for _ in range(rng.randint(1, 3)))


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8"):
        pass


def main():
    n = int(sys.argv[1])
    out = sys.argv[2]
    rng = random.Random(42)
    made = 0
    i = 0
    while made < n:
        i += 1
        kind = rng.random()
        name = f"{title(rng)} {i}"
        year = rng.randint(1950, 2024)
        if kind < 0.45:  # film, sometimes with .nfo and subtitles
            folder = os.path.join(out, "Films", f"{name} ({year})")
            stem = f"{name.replace(' ', '.')}.{year}.{rng.choice(QUAL)}-{rng.choice(GROUPS)}"
            touch(os.path.join(folder, stem + ".mkv"))
            if rng.random() < 0.3:
                with open(os.path.join(folder, "movie.nfo"), "w", encoding="utf-8") as f:
                    f.write(f"<movie><title>{name}</title><tmdbid>{1000 + i}</tmdbid></movie>")
            if rng.random() < 0.4:
                touch(os.path.join(folder, stem + ".rus.srt"))
                touch(os.path.join(folder, stem + ".eng.forced.srt"))
            made += 1
        elif kind < 0.85:  # series with seasons
            show = os.path.join(out, "Series", f"{name} ({year})")
            os.makedirs(show, exist_ok=True)
            with open(os.path.join(show, "tvshow.nfo"), "w", encoding="utf-8") as f:
                f.write(f"<tvshow><title>{name}</title><uniqueid type=\"tmdb\">{5000 + i}</uniqueid></tvshow>")
            for s in range(1, rng.randint(1, 4) + 1):
                season = os.path.join(show, rng.choice([f"Season {s}", f"Сезон {s}", f"S{s:02d}"]))
                for e in range(1, rng.randint(6, 12) + 1):
                    if made >= n:
                        break
                    touch(os.path.join(season, f"{name.replace(' ', '.')}.S{s:02d}E{e:02d}.{rng.choice(QUAL)}.mkv"))
                    made += 1
        else:  # anime with absolute numbering
            folder = os.path.join(out, "Anime", name)
            for e in range(1, rng.randint(12, 26) + 1):
                if made >= n:
                    break
                touch(os.path.join(folder, f"[{rng.choice(GROUPS)}] {name} - {e:02d} (1080p).mkv"))
                made += 1
    # Skipped folders and hidden files the scan must pass over.
    touch(os.path.join(out, "Films", "@eaDir", "thumb.mkv"))
    touch(os.path.join(out, "#recycle", "old.mkv"))
    touch(os.path.join(out, "Films", ".hidden.mkv"))
    # A link inside the root (walked once) and one leading outside (ignored).
    link = os.path.join(out, "Favourites")
    if not os.path.islink(link):
        os.symlink(os.path.join(out, "Anime"), link)
    outside = os.path.join(out, "Outside")
    if not os.path.islink(outside):
        os.symlink("/usr/share", outside)


if __name__ == "__main__":
    main()
