#!/usr/bin/python3
"""Writes a catalogue in the tool's own compact form (bench/gen_catalogue.awk's output, on standard
input) again in a form another center's JSON library gives, with Python's json module:

  catalogue_form.py spaced   < compact.json > appcenter.json
      json.dumps with its default separators (", " and ": "); the same fields in the same order
  catalogue_form.py foreign  < compact.json > appcenter.json
      compact separators, but every entry (applications and categories) with fields the tool does
      not know (a rating, tags, screenshots) and its keys shuffled (a fixed seed: the same input
      gives the same bytes)

The applications are read and written one at a time, so a catalogue of 200,000 costs its text and
one entry of memory, not a whole tree of objects. The output is what json.dumps of the whole
catalogue would give.
"""
import json
import random
import sys

APPS = '"apps":['


def reshape(entry, rng, n):
    """The entry with fields no reader of this tool knows, and its keys in another order."""
    entry = dict(entry)
    entry["rating"] = round(1 + (n % 40) / 10, 1)
    entry["tags"] = ["tag-%d" % (n % 7), "tag-%d" % (n % 11)]
    entry["screenshots"] = [{"url": "https://pkgcenter.test/shots/%d-%d.png" % (n, k), "width": 1280} for k in (1, 2)]
    keys = list(entry)
    rng.shuffle(keys)
    return {k: entry[k] for k in keys}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("spaced", "foreign"):
        sys.exit("usage: catalogue_form.py spaced|foreign < compact.json > appcenter.json")
    form = sys.argv[1]
    rng = random.Random(30)
    if form == "spaced":
        dumps = json.dumps
        item, member = ", ", ": "
    else:
        encoder = json.JSONEncoder(separators=(",", ":"))
        dumps = encoder.encode
        item, member = ",", ":"

    text = sys.stdin.read()
    # The head: every member before the applications (the generator writes them last).
    at = text.index(APPS)
    head = json.loads(text[:at].rstrip(",") + "}")
    if form == "foreign":
        head["categories"] = [reshape(c, rng, n) for n, c in enumerate(head["categories"])]
    out = sys.stdout
    out.write(dumps(head)[:-1] + item + '"apps"' + member + "[")

    decoder = json.JSONDecoder()
    pos = at + len(APPS)
    n = 0
    chunk = []
    while text[pos] != "]":
        entry, pos = decoder.raw_decode(text, pos)
        if text[pos] == ",":
            pos += 1
        if form == "foreign":
            entry = reshape(entry, rng, n)
        chunk.append(dumps(entry))
        n += 1
        if len(chunk) == 1000:
            out.write((item if n > 1000 else "") + item.join(chunk))
            chunk = []
    if chunk:
        out.write((item if n > len(chunk) else "") + item.join(chunk))
    if text[pos:].strip() != "]}":
        sys.exit("catalogue_form.py: the applications are not the catalogue's last member")
    out.write("]}")


if __name__ == "__main__":
    main()
