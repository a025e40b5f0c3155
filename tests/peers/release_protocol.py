"""The release server's protocol, shared by the scripted test peer (release_server.py beside
this file) and the bundled release's server (demo/release_server.py). Standard library only.

What the launcher asks for, under the server's document root:
  VERSION_SCRIPT?startsWith=P&endsWith=S[&curVer=V]   the name of the release to fetch
  LAUNCHER_SCRIPT                                     the newest launcher file
  STATISTICS_SCRIPT?...                               one statistics record
Release files lie in ROOT/CLIENT_FOLDER: launchers Pellant_<version>.exe, full client
archives Client_<version>.7z and deltas Client_<version>_base_<old>.7z.
"""

import os

CLIENT_FOLDER = "tavrin/deve/client"
VERSION_SCRIPT = "/" + CLIENT_FOLDER + "/getlatestversion.php"
LAUNCHER_SCRIPT = "/" + CLIENT_FOLDER + "/downloadlatestpcpellant.php"
STATISTICS_SCRIPT = "/write.php"
LAUNCHER_PREFIX = "Pellant_"
LAUNCHER_SUFFIX = ".exe"
CLIENT_SUFFIX = ".7z"
DELTA_MARK = "_base_"


def version_query(raw_query):
    """startsWith, endsWith and curVer of a version query, "" where absent. The launcher sends
    the values unencoded, so they are taken as they stand."""
    fields = dict(p.partition("=")[::2] for p in raw_query.split("&") if p)
    return fields.get("startsWith", ""), fields.get("endsWith", ""), fields.get("curVer", "")


def released_names(root, prefix, suffix):
    """The file names in ROOT's client folder that start with prefix and end with suffix."""
    try:
        names = os.listdir(os.path.join(root, CLIENT_FOLDER))
    except OSError:
        return []
    return [n for n in names if n.startswith(prefix) and n.endswith(suffix)]


def release_path(name):
    """The request path of a file in the client folder."""
    return "/" + CLIENT_FOLDER + "/" + name


def version_of(name, prefix, suffix):
    """The version a release file name carries; a delta's is the version it leads to."""
    core = name[len(prefix):len(name) - len(suffix)]
    return core.split(DELTA_MARK)[0]


def newest_release(root, prefix, suffix):
    """The full release (no delta) with the greatest version, or None when there is none."""
    full = [n for n in released_names(root, prefix, suffix) if DELTA_MARK not in n]
    if not full:
        return None
    return max(full, key=lambda n: version_of(n, prefix, suffix).encode())


def offered_name(root, prefix, suffix, current):
    """The version script's answer: the newest release, or the delta from current to it when
    one is released; client archive names come quoted. None when nothing is released."""
    newest = newest_release(root, prefix, suffix)
    if newest is None:
        return None
    answer = newest
    if current:
        delta = "%s%s%s%s%s" % (prefix, version_of(newest, prefix, suffix), DELTA_MARK, current, suffix)
        if delta in released_names(root, prefix, suffix):
            answer = delta
    if suffix == CLIENT_SUFFIX:
        answer = '"%s"' % answer
    return answer
