#!/usr/bin/env python3
"""The library's layers use only those below them: every include of a product source names a
file of its own layer or of a lower one. The one arrow upwards is the server's: http/dispatch.cpp
defines HttpServer::process_request and HttpServer::send_http_response, declared with the server.
Usage: layers.py ROOT
"""
import pathlib
import re
import sys

# From the bottom; a path is in the layer of the first pattern it starts with.
LAYERS = [
    ("base", ["base/"]),
    ("options and logging", ["server/options.h", "logging/"]),
    ("event loop", ["server/epoll_socket.", "server/loop_inbox.", "server/unix_listener."]),
    ("transport", ["transport/"]),
    ("connection I/O", ["server/connection_io.", "server/deadlines.", "server/descriptor_link.",
                        "server/memory_budget.", "server/proxy_protocol."]),
    ("HTTP connection", ["http/", "routing/"]),
    ("server", ["server/http_server.", "server/server_probe."]),
    ("processes", ["server/supervisor.", "server/service_manager.", "processes/"]),
    ("program", ["app/", "main.cpp"]),
]
ALLOWED_UPWARDS = {("http/dispatch.cpp", "server/http_server.h")}
INCLUDE = re.compile(r'^#include [<"](?:hs/)?([^>"]+)[>"]', re.M)


def layer_of(path):
    for number, (_, prefixes) in enumerate(LAYERS):
        if any(path.startswith(prefix) for prefix in prefixes):
            return number
    return None


def upward_includes(root):
    for source in sorted(root.rglob("*")):
        relative = source.relative_to(root).as_posix()
        if source.suffix not in (".h", ".cpp") or relative.startswith(("build/", "tests/",
                                                                       "bench/", "examples/")):
            continue
        own = layer_of(relative)
        if own is None:
            yield f"{relative}: in no layer"
            continue
        for included in INCLUDE.findall(source.read_text()):
            if relative.startswith("app/") and "/" not in included:
                included = "app/" + included  # the program's own headers, beside it
            theirs = layer_of(included)
            if theirs is None or not (root / included).exists():
                continue  # a system header
            if theirs > own and (relative, included) not in ALLOWED_UPWARDS:
                yield (f"{relative} ({LAYERS[own][0]}) includes {included} "
                       f"({LAYERS[theirs][0]})")


def main():
    problems = list(upward_includes(pathlib.Path(sys.argv[1]).resolve()))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
