#!/usr/bin/env python3
"""Writes a deterministic library for the identification benchmark and the
catalogue its fake TMDB answers from.

    bench/make_id_library.py OUT_DIR CATALOGUE.json [FILMS SERIES EPISODES]

Defaults: 2,000 films and 300 series with 8,000 episodes in season folders,
all empty files. Film names come as scene releases, as Russian titles with a
year in brackets, as a Russian film under its English title, and as both names
in one. Series live in "Name (Year)/Season N" folders, some Cyrillic, some
without a year. The catalogue holds every work (its Russian title, original
title, alternative titles, year) plus remakes under the same title in other
years, which the fake returns as decoys.
"""
import json
import os
import random
import sys

OUT = ""

# English word, its Russian rendering: films and series are named from these.
PAIRS = [
    ("Night", "Ночь"), ("River", "Река"), ("Empire", "Империя"), ("Silent", "Тихий"),
    ("Storm", "Шторм"), ("Garden", "Сад"), ("Last", "Последний"), ("Journey", "Путешествие"),
    ("Winter", "Зима"), ("Shadow", "Тень"), ("Crown", "Корона"), ("Echo", "Эхо"),
    ("Harbor", "Гавань"), ("Iron", "Железо"), ("Golden", "Золотой"), ("Lost", "Потерянный"),
    ("Brother", "Брат"), ("House", "Дом"), ("Sky", "Небо"), ("Road", "Дорога"),
    ("City", "Город"), ("Spring", "Весна"), ("Silence", "Тишина"), ("Dawn", "Рассвет"),
    ("Wolf", "Волк"), ("Island", "Остров"), ("Fire", "Огонь"), ("Mirror", "Зеркало"),
    ("Stranger", "Незнакомец"), ("Summer", "Лето"), ("Forest", "Лес"), ("Ghost", "Призрак"),
    ("Hunter", "Охотник"), ("Station", "Станция"), ("Bridge", "Мост"), ("Captain", "Капитан"),
    ("Doctor", "Доктор"), ("Sea", "Море"), ("Tower", "Башня"), ("Letter", "Письмо"),
    ("Soldier", "Солдат"), ("Train", "Поезд"), ("Heart", "Сердце"), ("Stone", "Камень"),
    ("Moon", "Луна"), ("Star", "Звезда"), ("King", "Король"), ("Queen", "Королева"),
    ("Black", "Чёрный"), ("White", "Белый"), ("Red", "Красный"), ("Blue", "Синий"),
    ("Old", "Старый"), ("Young", "Молодой"), ("Long", "Долгий"), ("Dark", "Тёмный"),
    ("North", "Север"), ("South", "Юг"), ("Secret", "Тайна"), ("Promise", "Обещание"),
    ("Voice", "Голос"), ("Dream", "Сон"), ("Field", "Поле"), ("Window", "Окно"),
]
GROUPS = ["RARBG", "YTS", "LostFilm", "NewStudio", "SPARKS", "GECKOS", "FGT", "NTb"]
QUAL = ["1080p.BluRay.x264", "720p.WEB-DL", "2160p.HDR.WEB-DL", "BDRip", "1080p.WEB-DL.HEVC"]


ANSWERS = {}  # path relative to the library -> the TMDB id it should get


def touch(path, wid=None):
    if wid is not None:
        ANSWERS[os.path.relpath(path, OUT)] = wid
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8"):
        pass


def words(rng, lo, hi):
    return rng.sample(PAIRS, rng.randint(lo, hi))


def en(ws):
    return " ".join(w[0] for w in ws)


def ru(ws):
    text = " ".join(w[1] for w in ws)
    return text[:1] + text[1:].lower()


def unique(rng, taken, lo, hi, kind):
    """Word lists whose English and Russian names are new for `kind` in the
    chosen year (two works of one name and year cannot be told apart)."""
    while True:
        ws = words(rng, lo, hi)
        year = rng.randint(1950, 2024)
        # Series names are unique outright: a folder without a year holds one.
        key = (kind, en(ws), year if kind == "movie" else None)
        if key not in taken:
            taken.add(key)
            return ws, year


def main():
    global OUT
    out, catalogue_path = sys.argv[1], sys.argv[2]
    OUT = out
    films, series, episodes = (int(a) for a in (sys.argv[3:6] or ["2000", "300", "8000"]))
    rng = random.Random(2004)
    taken = set()
    works = []  # the catalogue
    expected = {"films": films, "series": series, "episodes": episodes}
    next_id = 10000

    def add(kind, title, original, year, alt=()):
        nonlocal next_id
        next_id += 1
        works.append({"id": next_id, "kind": kind, "title": title, "original": original,
                      "year": year, "alt": list(alt)})
        return next_id

    for i in range(films):
        ws, year = unique(rng, taken, 1, 3, "movie")
        form = rng.random()
        russian = form >= 0.60 and form < 0.85
        if russian:  # a Russian film: localised and original titles are Russian
            wid = add("movie", ru(ws), ru(ws), year, [en(ws)])
        else:  # a foreign film: TMDB's ru-RU title is the translation
            wid = add("movie", ru(ws), en(ws), year, [ru(ws).upper()])
        if rng.random() < 0.15:  # a remake or namesake in another year
            other = year + rng.choice([-12, -7, -1, 1, 3, 9])
            if ("movie", en(ws), other) not in taken and 1900 < other < 2026:
                taken.add(("movie", en(ws), other))
                add("movie", ru(ws) if not russian else ru(ws),
                    ru(ws) if russian else en(ws), other)
        dots = en(ws).replace(" ", ".")
        q, g = rng.choice(QUAL), rng.choice(GROUPS)
        if form < 0.40:
            touch(os.path.join(out, "Films", f"{dots}.{year}.{q}-{g}.mkv"), wid)
        elif form < 0.55:
            folder = os.path.join(out, "Films", f"{en(ws)} ({year})")
            touch(os.path.join(folder, f"{dots}.{year}.{q}-{g}.mkv"), wid)
        elif form < 0.60:  # a foreign film under its Russian title
            touch(os.path.join(out, "Фильмы", f"{ru(ws)} ({year}).mkv"), wid)
        elif form < 0.80:
            touch(os.path.join(out, "Фильмы", f"{ru(ws)} ({year}).mkv"), wid)
        elif form < 0.85:  # a Russian film under its English title
            touch(os.path.join(out, "Films", f"{dots}.{year}.{q}-{g}.mkv"), wid)
        elif form < 0.92:  # both names in one
            touch(os.path.join(out, "Фильмы", f"{ru(ws).replace(' ', '.')}.{dots}.{year}.BDRip.mkv"), wid)
        else:
            folder = os.path.join(out, "Films", f"{en(ws)} ({year}) [{q.split('.')[0]}]")
            touch(os.path.join(folder, f"{en(ws)} ({year}).mkv"), wid)

    per = [episodes // series + (1 if s < episodes % series else 0) for s in range(series)]
    for s in range(series):
        ws, year = unique(rng, taken, 1, 3, "tv")
        form = rng.random()
        if form < 0.20:  # a Russian series
            wid = add("tv", ru(ws), ru(ws), year)
            name, top, season_word, folder_year = ru(ws), "Сериалы", "Сезон {}", True
        else:
            wid = add("tv", ru(ws), en(ws), year)
            name, top, season_word, folder_year = en(ws), "Series", "Season {}", form < 0.85
        show = os.path.join(out, top, f"{name} ({year})" if folder_year else name)
        seasons = rng.randint(1, 4)
        left = per[s]
        for season in range(1, seasons + 1):
            count = left if season == seasons else max(1, per[s] // seasons)
            left -= count
            folder = os.path.join(show, season_word.format(season) if rng.random() < 0.8
                                  else f"S{season:02d}")
            for e in range(1, count + 1):
                q = rng.choice(QUAL)
                touch(os.path.join(folder, f"{name.replace(' ', '.')}.S{season:02d}E{e:02d}.{q}.mkv"), wid)
            if left <= 0:
                break

    with open(catalogue_path, "w", encoding="utf-8") as f:
        json.dump({"expected": expected, "works": works, "answers": ANSWERS}, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
