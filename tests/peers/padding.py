"""Padding of listing answers for the dense-answer tests, shared by the S3 store
(s3store.py) and the file-management service (fileservice_server.py). Standard library only."""


def pad_between(entries, size, filler, before=True):
    """The entries with copies of filler between and after them (and before them, unless told
    not), and blanks for the rest, to size characters in all."""
    room = size - sum(len(e) for e in entries)
    gaps = len(entries) + (1 if before else 0)
    copies = room // len(filler) // gaps
    pad = filler * copies
    padded = [pad] if before else []
    for entry in entries:
        padded += [entry, pad]
    padded.append(" " * (room - copies * len(filler) * gaps))
    return padded
