"""Differential answer test: the bytes this server writes for what handlers set, read by h11.

Generates answers as handlers might set them (any status, content type, field names and values,
body, a Content-Length or a Connection of their own, the framing names in any letter case, CR,
LF, NUL and DEL among the bytes), has tests/fuzz/answer_oracle.cpp write each, and reads the
bytes with h11 as the client of a GET or a HEAD, followed by a second, fixed answer. Each answer
must be exactly one answer to h11: the handler's as written (status, field lines in order, body)
when the oracle wrote it, the 500 when the oracle refused it, and the next answer must follow.

Run through tests/fuzz/differential, which builds the oracle.
"""

import argparse
import random
import subprocess
import sys

import h11

NAMES = [b"Content-Length", b"content-length", b"CONTENT-length", b"Transfer-Encoding",
         b"transfer-encoding", b"Connection", b"Date", b"Set-Cookie", b"Location", b"X-A",
         b"Content-Type", b"Vary"]
STATUSES = [200, 201, 204, 205, 301, 304, 404, 418, 500, 599, 199, 100, 101, 600, 1000, 0, -1]
VALUE_BYTES = b"aZ09 \t,;=/:\"\r\n\x00\x7f\x80\xff\x01"
SERVERS = {b"content-length", b"connection", b"date"}
NEXT = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
        b"Connection: keep-alive\r\n\r\nnext")


def random_bytes(rng, alphabet, most):
    return bytes(rng.choice(alphabet) for _ in range(rng.randint(0, most)))


def generate(rng):
    """One answer as a handler sets it; about half of them keep to the rules."""
    clean = rng.random() < 0.5
    head = rng.random() < 0.3
    if clean:
        status = rng.choice([s for s in STATUSES if 200 <= s <= 599])
    else:
        status = rng.choice(STATUSES) if rng.random() < 0.8 else rng.randint(-5, 700)
    content_type = rng.choice([b"text/plain", b"", b"application/json; charset=utf-8",
                               b"text/plain" if clean else random_bytes(rng, VALUE_BYTES, 12)])
    body = random_bytes(rng, b"abc\r\n", 30)
    fields = []
    for _ in range(rng.randint(0, 5)):
        if rng.random() < 0.7:
            name = rng.choice([n for n in NAMES if not clean or b"transfer" not in n.lower()])
        elif clean or rng.random() < 0.7:
            name = random_bytes(rng, b"aZ-_!#~'", 8) or b"X"
        else:
            name = random_bytes(rng, b"aZ-_!#:; \r\n\x00", 8)
        if clean or rng.random() < 0.9:
            value = random_bytes(rng, b"aZ09 \t,;=/\x80", 16)
        else:
            value = random_bytes(rng, VALUE_BYTES, 16)
        if name.lower() == b"content-length" and (clean or rng.random() < 0.5):
            value = str(len(body) if clean or rng.random() < 0.7 else rng.randint(0, 99)).encode()
        if name.lower() == b"connection" and rng.random() < 0.5:
            value = rng.choice([b"close", b"keep-alive", b"Upgrade, Close"])
        fields.append((name, value))
    return head, status, content_type, body, fields


def hexed(data):
    return data.hex() if data else "-"


def line_of(case):
    head, status, content_type, body, fields = case
    items = ["H" if head else "G", str(status), hexed(content_type), hexed(body)]
    for name, value in fields:
        items += [hexed(name), hexed(value)]
    return " ".join(items)


def strip(value):
    return value.strip(b" \t")


def read_one(conn, method, target, data):
    """The Response and body h11 reads for one request, and whether it ends the connection."""
    conn.send(h11.Request(method=method, target=target, headers=[(b"Host", b"x")]))
    conn.send(h11.EndOfMessage())
    if data:  # no bytes would tell h11 that the connection closed
        conn.receive_data(data)
    response = conn.next_event()
    if not isinstance(response, h11.Response):
        raise AssertionError("no response but %r" % (response,))
    body = b""
    while True:
        event = conn.next_event()
        if isinstance(event, h11.Data):
            body += event.data
        elif isinstance(event, h11.EndOfMessage):
            break
        else:
            raise AssertionError("the answer does not end: %r" % (event,))
    return response, body


def check(case, verdict, written):
    head, status, content_type, body, fields = case
    conn = h11.Connection(h11.CLIENT)
    response, got_body = read_one(conn, b"HEAD" if head else b"GET", b"/", written + NEXT)
    items = list(response.headers.raw_items())
    carries = not head and status not in (204, 205, 304)
    if verdict == "F":
        assert response.status_code == 500, response.status_code
        assert got_body == (b"" if head else b"Internal Server Error")
    else:
        assert response.status_code == status, (response.status_code, status)
        expected = ([(b"Content-Type", strip(content_type))] if content_type else [])
        expected += [(n, strip(v)) for n, v in fields if n.lower() not in (b"content-length",
                                                                         b"connection")]
        handler_dated = any(n.lower() == b"date" for n, _ in fields)
        got = [(n, v) for n, v in items
               if n.lower() not in SERVERS or (n.lower() == b"date" and handler_dated)]
        assert got == expected, (got, expected)
        assert got_body == (body if carries else b""), (got_body, body)
    if conn.their_state is h11.MUST_CLOSE or conn.our_state is h11.MUST_CLOSE:
        return
    conn.start_next_cycle()
    response, got_body = read_one(conn, b"GET", b"/next", b"")
    assert response.status_code == 200 and got_body == b"next", (response, got_body)
    leftover, closed = conn.trailing_data
    assert leftover == b"" and not closed, leftover


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--oracle", required=True, help="the built answer_oracle")
    parser.add_argument("--answers", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    cases = [generate(rng) for _ in range(args.answers)]
    run = subprocess.run([args.oracle], input="\n".join(map(line_of, cases)) + "\n",
                         capture_output=True, text=True, check=True)
    lines = run.stdout.splitlines()
    assert len(lines) == len(cases), "the oracle answered %d of %d" % (len(lines), len(cases))
    failures = 0
    refused = 0
    for case, line in zip(cases, lines):
        verdict, data = line.split(" ", 1)
        written = b"" if data == "-" else bytes.fromhex(data)
        refused += verdict == "F"
        try:
            if verdict not in ("W", "F"):
                raise AssertionError(line)
            check(case, verdict, written)
        except (AssertionError, h11.ProtocolError) as error:
            failures += 1
            if failures <= 5:
                print("answer %s (%s): %s\n  as written: %r" % (line_of(case), verdict, error,
                                                               written), file=sys.stderr)
    print("answers: %d read by h11, %d of them refused by the server as handler errors, "
          "%d disagreements" % (len(cases), refused, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
