"""Differential framing test: this server's framer against two independent HTTP/1.1 readers.

Generates request streams (pipelined requests, Content-Length and chunked bodies, every refusal
the framer has, byte-level mutations) and frames each with three readers:
  ours  tests/fuzz/frame_oracle.cpp, the framer itself, fed in one read, byte by byte and in
        random reads (it must give one verdict whatever the cuts);
  h11   the h11 package, in process;
  node  the parser of Node's HTTP server (llhttp), through tests/fuzz/differential_node.js.
For each stream and each other reader it compares where each request ends, its decoded body, and
whether the stream is refused for its framing. They must agree, or ours must be the stricter:
refusing what the other accepts is fine, accepting what the other refuses is a disagreement,
unless ALLOWANCES below lists it: as a deliberate, safe leniency, or as a known fault of ours
(`fault`), reported on every run but not failing it until it is fixed; then its entry goes.

Run through tests/fuzz/differential, which builds the oracle and installs what is missing.
"""

import argparse
import ast
import multiprocessing
import os
import random
import re
import struct
import subprocess
import sys
import time
import zlib
from dataclasses import dataclass, field

import h11

FLUSH = struct.pack("<I", 0xFFFFFFFF)

# ---------------------------------------------------------------------------------------------
# Verdicts

REFUSED, END, UPGRADE = "refused", "end", "upgrade"


@dataclass
class Verdict:
    ends: list            # (end offset, decoded body length, body CRC-32 as 8 hex digits)
    stop: str             # REFUSED, END (the stream ran out) or UPGRADE (node stops there)
    reason: str = ""      # REFUSED: the reader's own words (ours: the status)
    framing: bool = True  # REFUSED: whether the refusal is about where a message ends
    at: int = -1          # REFUSED by node: offset of the byte it refused


def parse_ours(line):
    """Returns the verdict of one oracle line, or the fault it reports (a line starting with !)."""
    if line.startswith("!"):
        return line
    tokens = line.split()
    ends = []
    for token in tokens[:-1]:
        end, body, crc = token.split("/")
        ends.append((int(end), int(body), crc))
    term = tokens[-1]
    if term[0] == "R":
        return Verdict(ends, REFUSED, term[1:])
    return Verdict(ends, END, reason=term[1:])


# h11 refusals that do not bear on where a message ends. Ours holds the request line, the field
# lines and the one-Host rule on the wire as strictly as h11 does, so only a missing Host stays:
# ours serves a request without one (a chosen departure, see docs/clients.md). Any other refusal
# is taken as a framing refusal, which ours must share.
H11_NOT_FRAMING = re.compile(r"^Missing mandatory Host")


def h11_frame(stream):
    """Frames `stream` with h11. Each request is read by a fresh connection: h11 closes after a
    request that asks for it, and refuses the empty lines between requests that RFC 9112 section
    2.2 lets a server skip (ours skips CR LF pairs); both would end the comparison early. So
    requests after one that closes are framed as a new connection would frame them, and CR LF
    pairs before a request are skipped here, as ours skips them."""
    ends = []
    pos = 0
    size = len(stream)
    while True:
        while stream.startswith(b"\r\n", pos):
            pos += 2
        if pos >= size:
            return Verdict(ends, END)
        conn = h11.Connection(h11.SERVER)
        conn.receive_data(stream[pos:] if pos else stream)
        body = []
        while True:
            try:
                event = conn.next_event()
            except h11.RemoteProtocolError as error:
                reason = str(error)
                return Verdict(ends, REFUSED, reason, not H11_NOT_FRAMING.match(reason))
            kind = type(event)
            if kind is h11.Data:
                body.append(event.data)
            elif kind is h11.EndOfMessage:
                break
            elif event is h11.NEED_DATA:
                return Verdict(ends, END)
        data = b"".join(body)
        pos = size - len(conn.trailing_data[0])
        ends.append((pos, len(data), "%08x" % zlib.crc32(data)))


# llhttp refusals that do not bear on where a message ends: the method (llhttp knows a fixed list
# of them, ours takes any token), the target and the version (llhttp reads a URL and knows only
# the versions it implements; ours takes any visible ASCII target and serves 1.x above 1.1 as
# 1.1, the request line still ending at its CR LF), and characters within chunk extensions, which
# every reader here skips to the CR LF. Characters of a header name or value are no longer among
# them: ours refuses what llhttp refuses there. Folding and stray CR or LF bear on framing and
# stay framing refusals.
NODE_NOT_FRAMING = {
    "HPE_INVALID_METHOD", "HPE_INVALID_URL", "HPE_INVALID_VERSION", "HPE_INVALID_CONSTANT",
}
NODE_NOT_FRAMING_REASONS = re.compile(
    r"^Invalid (character|quoted-pair) in chunk extensions( (name|value|quoted? value))?$")


def parse_node(line):
    record = _json_loads(line)
    ends = [tuple(entry[:3]) for entry in record["ends"]]
    if record["stop"] == "upgrade":
        # The request that switches protocols and everything after it are not compared: Node hands
        # its bytes to the application, and for CONNECT it ends the request at its header block.
        return Verdict(ends[:-1], UPGRADE)
    if record["stop"] == "error":
        code, reason = record["code"], record["reason"]
        framing = not (code in NODE_NOT_FRAMING or NODE_NOT_FRAMING_REASONS.match(reason))
        return Verdict(ends, REFUSED, code + ": " + reason, framing, record["at"])
    return Verdict(ends, END)


def _json_loads(line):
    import json
    return json.loads(line)


# ---------------------------------------------------------------------------------------------
# The readers as processes

class Process:
    """A reader that takes length-prefixed records on its standard input and answers one line
    each, all of a batch once it reads the flush record."""

    def __init__(self, argv):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     bufsize=1 << 20)

    def ask(self, streams, seeds=None):
        seeds = seeds or [0] * len(streams)
        records = [struct.pack("<II", len(s), seed & 0xFFFFFFFF) + s
                   for s, seed in zip(streams, seeds)]
        self.proc.stdin.write(b"".join(records) + FLUSH)
        self.proc.stdin.flush()
        lines = []
        for _ in streams:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("%s stopped" % " ".join(self.argv))
            lines.append(line.decode("latin-1").rstrip("\n"))
        return lines

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# ---------------------------------------------------------------------------------------------
# Comparison

def request_start(stream, verdict, index):
    """Where request `index` begins in `stream`, after the `index` requests `verdict` completed
    and the empty lines after them."""
    start = verdict.ends[index - 1][0] if index > 0 else 0
    while stream.startswith(b"\r\n", start):
        start += 2
    return start


def request_span(stream, verdict, index):
    """Where request `index` by `verdict` (which completed it) begins and ends in `stream`."""
    return request_start(stream, verdict, index), verdict.ends[index][0]


def head_lines(request):
    """The header lines of a request ours completed: its lines end in CR LF alone."""
    head = request.split(b"\r\n\r\n", 1)[0]
    return head.split(b"\r\n")[1:]


TOKEN = re.compile(rb"[-!#$%&'*+.^_`|~0-9A-Za-z]+")
NOT_TOKEN = re.compile(rb"[^-!#$%&'*+.^_`|~0-9A-Za-z]")
FRAMING_NAMES = (b"content-length", b"transfer-encoding")


def suspicious_line(line):
    """True when header line `line` has a name that is not a token (RFC 9110 section 5.6.2), or no
    colon, but reads as Content-Length or Transfer-Encoding once the bytes outside tokens are
    dropped. Ours takes such a line for some other field, or skips it without a colon; another
    reader's refusal of it is then a framing matter, not one of characters."""
    name, colon, _ = line.partition(b":")
    if colon and TOKEN.fullmatch(name):
        return False
    letters = NOT_TOKEN.sub(b"", name).lower()
    if colon:
        return letters in FRAMING_NAMES
    return letters.startswith(FRAMING_NAMES)


def refused_line(stream, theirs, reader, start):
    """The line another reader refused in the request that begins at `start`, when its refusal
    tells: h11 quotes it, node gives the offset of the byte."""
    if reader == "h11":
        return quoted_line(theirs.reason)
    if theirs.at < start:
        return None
    line_start = max(start, stream.rfind(b"\n", 0, theirs.at) + 1)
    end = stream.find(b"\r\n", theirs.at)
    return stream[line_start:end if end >= 0 else len(stream)]


QUOTED = re.compile(r"""bytearray\((b'(?:[^'\\]|\\.)*'|b"(?:[^"\\]|\\.)*")\)""")


def quoted_line(reason):
    """The line an h11 refusal quotes ("illegal header line: bytearray(b'...')"), without its
    line break."""
    quoted = QUOTED.search(reason)
    if quoted is None:
        return None
    return ast.literal_eval(quoted.group(1)).removesuffix(b"\r\n")


@dataclass
class Outcome:
    kind: str           # "agree", "stricter", "stopped", "allowed", "known", or a disagreement's
                        # kind
    detail: str = ""    # the other reader's refusal, or what differs
    index: int = -1     # the request the readers part at
    probe: bool = False  # ours waits: to be settled by settle_waiting

    @property
    def disagrees(self):
        return self.kind not in ("agree", "stricter", "stopped", "allowed", "known")


def compare(stream, ours, theirs, reader):
    """Compares ours with another reader's verdict on `stream`. Returns an Outcome; one with
    `probe` set must be settled by settle_waiting."""
    common = min(len(ours.ends), len(theirs.ends))
    for i in range(common):
        if ours.ends[i][0] != theirs.ends[i][0]:
            return Outcome("boundary", "request %d ends at %d (ours), %d (%s)"
                           % (i, ours.ends[i][0], theirs.ends[i][0], reader), i)
        if ours.ends[i] != theirs.ends[i]:
            return Outcome("body", "request %d body %s (ours), %s (%s)"
                           % (i, ours.ends[i][1:], theirs.ends[i][1:], reader), i)
    if theirs.stop == UPGRADE:
        return Outcome("stopped", "upgrade", common)
    if len(ours.ends) > common:
        # Ours completed a request the other did not.
        if theirs.stop == REFUSED:
            start, end = request_span(stream, ours, common)
            refusal = Refusal(reader, theirs, stream, start, end)
            if bears_on_framing(refusal):
                return allowance_or(refusal, Outcome("lenient", theirs.reason, common))
            return Outcome("stopped", theirs.reason, common)
        return Outcome("boundary", "request %d ends at %d (ours), %s waits for more"
                       % (common, ours.ends[common][0], reader), common)
    if len(theirs.ends) > common:
        # The other completed a request ours did not.
        if ours.stop == REFUSED:
            return Outcome("stricter", "ours refuses (%s), %s completes it" % (ours.reason, reader),
                           common)
        return Outcome("waits", "request %d ends at %d (%s), ours waits for more"
                       % (common, theirs.ends[common][0], reader), common, probe=True)
    # Both completed the same requests.
    if ours.stop == REFUSED:
        if theirs.stop == REFUSED:
            return Outcome("agree")
        return Outcome("stricter", "ours refuses (%s), %s waits" % (ours.reason, reader), common)
    if theirs.stop == REFUSED:
        start = request_start(stream, ours, common)
        if not bears_on_framing(Refusal(reader, theirs, stream, start, len(stream))):
            return Outcome("stopped", theirs.reason, common)
        return Outcome("waits-refused", theirs.reason, common, probe=True)
    return Outcome("agree")


# Endings appended to a stream on which ours waits where the other reader has decided: one ends a
# header block, one a chunked body in its size line, one a chunk's data; the long one fills a
# Content-Length body or a chunk and runs into the limits.
PROBE_TAILS = [b"\r\n\r\n", b"\r\n0\r\n\r\n", b"0\r\n\r\n", b"x" * 70000 + b"\r\n0\r\n\r\n\r\n"]


def settle_waiting(stream, outcome, theirs, reader, probes):
    """Settles an outcome where ours waits. `probes` are ours' verdicts on the stream followed by
    each of PROBE_TAILS. Ours may wait where the other decided only if the bytes still to come
    cannot make ours complete that request differently: when the other ended the request, every
    ending must make ours refuse it; when the other refused it, no ending may make ours take it."""
    index = outcome.index
    if outcome.kind == "waits":
        if all(isinstance(v, Verdict) and v.stop == REFUSED and len(v.ends) == index
               for v in probes):
            return Outcome("stricter", "ours waits, then refuses", index)
        return Outcome("waits", outcome.detail + "; with more bytes ours says "
                       + "; ".join(describe(v) for v in probes), index)
    for tail, v in zip(PROBE_TAILS, probes):
        if isinstance(v, Verdict) and len(v.ends) > index:
            start, end = request_span(stream + tail, v, index)
            return allowance_or(Refusal(reader, theirs, stream + tail, start, end),
                                Outcome("lenient", theirs.reason + " (ours completes it once "
                                        "the stream goes on)", index))
    return Outcome("stricter", "ours waits, then refuses or waits on", index)


def describe(verdict):
    if not isinstance(verdict, Verdict):
        return str(verdict)
    ends = ",".join(str(e[0]) for e in verdict.ends)
    return "[%s] %s %s" % (ends, verdict.stop, verdict.reason)


# ---------------------------------------------------------------------------------------------
# Deliberate leniencies: where ours accepts what another reader refuses, and why that is safe;
# then known faults: where ours accepts what it should refuse.

@dataclass
class Refusal:
    """Another reader's refusal of a request that ours completes, at once or once the stream goes
    on (then `stream` is the stream with the bytes ours needed)."""
    reader: str
    theirs: Verdict
    stream: bytes
    start: int  # where the request begins in `stream`
    end: int    # where ours ends it

    @property
    def request(self):
        return self.stream[self.start:self.end]

    def line(self):
        return refused_line(self.stream, self.theirs, self.reader, self.start)


def bears_on_framing(refusal):
    """Whether the refusal is about framing: the reader says so, or the line it refused is one
    ours reads as no framing field though it spells one (see suspicious_line)."""
    if refusal.theirs.framing:
        return True
    line = refusal.line()
    return line is not None and not is_request_line(refusal) and suspicious_line(line)


def is_request_line(refusal):
    """Whether the other reader refused the request line."""
    if refusal.reader == "h11":
        return refusal.theirs.reason.startswith("illegal request line")
    end = refusal.stream.find(b"\n", refusal.start)
    return end < 0 or refusal.theirs.at <= end


CHUNK_LINE = re.compile(rb"[0-9A-Fa-f]+[ \t]+(;.*)?")
OWS = b" \t"


def whitespace_after_chunk_size(refusal):
    """The refused chunk-size line has spaces or tabs after its size."""
    line = refusal.line()
    return line is not None and CHUNK_LINE.fullmatch(line) is not None


def field_values(request, lower_name, strip=True):
    for line in head_lines(request):
        name, _, value = line.partition(b":")
        if name.lower() == lower_name:
            yield value.strip(OWS) if strip else value


def chunked_in_a_list(refusal):
    """The request's one Transfer-Encoding line lists chunked alone once empty elements and the
    white space around elements and the value are dropped (a tab after the value included)."""
    values = list(field_values(refusal.request, b"transfer-encoding"))
    if len(values) != 1:
        return False
    elements = [e.strip(OWS).lower() for e in values[0].split(b",")]
    return [e for e in elements if e] == [b"chunked"]


def one_content_length(refusal):
    """The request has several Content-Length lines, each digits alone, all the same number."""
    values = list(field_values(refusal.request, b"content-length"))
    return len(values) > 1 and all(v.isdigit() for v in values) and \
        len({int(v) for v in values}) == 1


def content_length_with_tab(refusal):
    """The request's Content-Length values are one number of digits alone once the spaces and
    tabs around them are dropped, and a tab is among those."""
    raw = list(field_values(refusal.request, b"content-length", strip=False))
    values = [v.strip(OWS) for v in raw]
    return bool(raw) and all(v.isdigit() for v in values) and \
        len({int(v) for v in values}) == 1 and any(b"\t" in v for v in raw)


def trailer_section(request):
    """(start, end) in `request`, a chunked request ours completed, of its trailer lines: from
    the line after the last chunk to the empty line that ends the section, excluded. None when
    the request has no chunked body."""
    if not list(field_values(request, b"transfer-encoding")):
        return None
    pos = request.find(b"\r\n\r\n") + 4
    while True:
        eol = request.find(b"\r\n", pos)
        digits = re.match(rb"[0-9A-Fa-f]+", request[pos:eol])
        if eol < 0 or digits is None:
            return None
        size = int(digits.group(), 16)
        pos = eol + 2
        if size == 0:
            return pos, len(request) - 2
        pos += size + 2


def trailer_fields(refusal):
    """What the other reader refused is in the trailer section. h11 must take the request once
    its trailer lines are dropped; node must have refused a byte of them."""
    request = refusal.request
    section = trailer_section(request)
    if section is None or section[0] == section[1]:
        return False
    start, end = section
    if refusal.reader == "node":
        return refusal.start + start <= refusal.theirs.at < refusal.start + end
    without = request[:start] + request[end:]
    verdict = h11_frame(without)
    return verdict.stop == END and [e[0] for e in verdict.ends] == [len(without)]


@dataclass
class Allowance:
    name: str
    reader: str      # "h11", "node", or "" for both
    reason: str      # regular expression the other reader's refusal must match
    test: object     # test(refusal): the refused request shows this leniency
    why: str
    fault: bool = False  # a known fault of ours, to be fixed, rather than a safe leniency


ALLOWANCES = [
    Allowance(
        "chunk-size-whitespace", "node",
        r"^HPE_INVALID_CHUNK_SIZE: Invalid character in chunk size$",
        whitespace_after_chunk_size,
        "Spaces or tabs after a chunk size, before extensions or the line's end. RFC 9112 section "
        "7.1.1 allows BWS before ';', and after a bare size ours takes them too, as h11 does: the "
        "size's hex digits end at the first other byte either way, so no reader can take another "
        "size from the line."),
    Allowance(
        "chunk-size-whitespace", "h11", r"^illegal chunk header: ", whitespace_after_chunk_size,
        "BWS before ';' in a chunk extension, which RFC 9112 section 7.1.1 allows and h11 refuses "
        "(it takes white space at the end of the line only)."),
    Allowance(
        "chunked-in-a-list", "node",
        r"^HPE_INVALID_TRANSFER_ENCODING: (Invalid `Transfer-Encoding` header value|"
        r"Request has invalid `Transfer-Encoding`)$",
        chunked_in_a_list,
        "Transfer-Encoding \"chunked, \" or \"chunked<TAB>\": RFC 9110 section 5.6.1 has a "
        "recipient ignore empty list elements and the OWS around elements, and RFC 9112 section 5 "
        "puts OWS (spaces and tabs) after every field value; that leaves chunked alone and last."),
    Allowance(
        "chunked-in-a-list", "h11", r"^Only Transfer-Encoding: chunked is supported$",
        chunked_in_a_list,
        "The same list: h11 takes only the exact value chunked."),
    Allowance(
        "one-content-length", "node",
        r"^HPE_UNEXPECTED_CONTENT_LENGTH: Duplicate Content-Length$", one_content_length,
        "Content-Length lines that repeat one number: RFC 9110 section 8.6 lets a recipient take "
        "the number once; different numbers are refused."),
    Allowance(
        "one-content-length", "h11", r"^conflicting Content-Length headers$", one_content_length,
        "The same number written with leading zeros (\"27\" and \"027\"), which h11 compares as "
        "text."),
    Allowance(
        "content-length-tab", "node",
        r"^HPE_INVALID_CONTENT_LENGTH: Invalid character in Content-Length$",
        content_length_with_tab,
        "A tab after the Content-Length digits: it is OWS (RFC 9112 section 5), which llhttp "
        "takes as spaces only; the number is the same for every reader that takes it."),
    Allowance(
        "trailer-fields", "", r"", trailer_fields,
        "A trailer line that the other reader refuses for what it holds: a folded line, a line "
        "with no colon or a bad name, Content-Length in the trailer section. Ours reads trailer "
        "lines only to find the empty line that ends the section and drops them (RFC 9110 "
        "section 6.5.1: a trailer field is never merged into the header section, so none can "
        "frame the message); every line it takes there ends in CR LF with no other CR or LF, so "
        "every reader ends the section at the same empty line."),
]


def allowance_or(refusal, outcome):
    """The allowance that covers `outcome`, the refusal `refusal` of a request ours completed, as
    an "allowed" (or "known") outcome; `outcome` itself when none does."""
    for allowance in ALLOWANCES:
        if allowance.reader in ("", refusal.reader) and \
                re.search(allowance.reason, refusal.theirs.reason) and allowance.test(refusal):
            return Outcome("known" if allowance.fault else "allowed", allowance.name)
    return outcome


# ---------------------------------------------------------------------------------------------
# Generation

METHODS = [b"GET", b"POST", b"PUT", b"DELETE", b"HEAD", b"OPTIONS", b"PATCH"]
TARGETS = [b"/", b"/users/12", b"/a/b?x=1&y=%20", b"/echo", b"/static/index.html"]
FIELDS = [
    (b"User-Agent", b"differential/1"), (b"Accept", b"*/*"), (b"Accept-Encoding", b"gzip, br"),
    (b"Content-Type", b"text/plain"), (b"X-Token", b"a;b,c=d"), (b"Cookie", b"k=v; q=\"r\""),
    (b"Connection", b"keep-alive"), (b"Connection", b"close"), (b"Expect", b"100-continue"),
    (b"Trailer", b"X-Sum"), (b"TE", b"trailers"), (b"X-Empty", b""), (b"x-lower", b"  padded  "),
]

# Bytes that make framing go wrong when they land in the wrong place.
INTERESTING = [
    b"\r", b"\n", b"\r\n", b" ", b"\t", b":", b";", b",", b"0", b"1", b"9", b"a", b"f", b"x",
    b"\x00", b"\x0b", b"\x0c", b"\x7f", b"\x80", b"\xff", b"-", b"+", b"\"", b"=", b"\r\n\r\n",
    b"\r\n0\r\n\r\n",
    b"Content-Length: 3\r\n", b"Transfer-Encoding: chunked\r\n", b"\r\n\r\nGET / HTTP/1.1\r\n",
    b" chunked", b"HTTP/1.0",
]

# Body bytes: text mixed with pieces of framing, so that a body framed wrongly reads as something.
_PIECES = [b"abcdefgh", b"\r\n", b"GET / HTTP/1.1\r\nHost: h\r\n\r\n", b"0\r\n\r\n", b"5\r\n",
           b"\r", b"\n", b"\x00\xff", b"Content-Length: 1\r\n", b"0123456789"]


def _body_pool():
    rng = random.Random(7)
    parts = []
    size = 0
    while size < 1 << 17:
        piece = rng.choice(_PIECES)
        parts.append(piece)
        size += len(piece)
    return b"".join(parts)


BODY_POOL = _body_pool()


def body_bytes(rng, n):
    if n <= len(BODY_POOL):
        start = rng.randrange(len(BODY_POOL) - n + 1)
        return BODY_POOL[start:start + n]
    return (BODY_POOL * (n // len(BODY_POOL) + 1))[:n]


def body_size(rng):
    r = rng.random()
    if r < 0.75:
        return rng.randrange(0, 40)
    if r < 0.97:
        return rng.randrange(40, 3000)
    if r < 0.999:
        return rng.randrange(3000, 70000)
    return rng.choice([1048576, 1048577, 1048575])


def length_value(rng, n):
    """A Content-Length value for a body of n bytes: mostly well formed, at times not."""
    r = rng.random()
    if r < 0.8:
        return str(n).encode()
    return rng.choice([
        b"0" * rng.randrange(1, 20) + str(n).encode(), str(n).encode() + b" ",
        str(n).encode() + b"\t", b" " + str(n).encode(), b"\t" + str(n).encode(),
        b"+" + str(n).encode(), b"-" + str(n).encode(), b"0x%x" % n, b"",
        str(n).encode() + b"," + str(n).encode(), str(n).encode() + b", " + str(n).encode(),
        str(n).encode() + b"," + str(n + 1).encode(), str(n).encode() + b" 1", b"1e3",
        b"9" * 19, b"9" * 20, b"18446744073709551616", b"18446744073709551615", b"1048577",
        b"2000000", str(n).encode() + b"\x00", str(n).encode() + b"a", b"%d" % (n + 1),
    ])


ENCODINGS = [
    b"chunked", b"Chunked", b"CHUNKED", b" chunked", b"chunked ", b"chunked\t", b"gzip, chunked",
    b"chunked, gzip", b"identity", b"gzip", b"", b"chunked,", b", chunked", b"chunked, ",
    b"chunked, chunked", b"x-custom", b"chunked;q=1", b"\"chunked\"", b"chunk", b"chunkedx",
    b"gzip,chunked", b"chunked , ", b"deflate,\tchunked",
]


def encoding_value(rng):
    return b"chunked" if rng.random() < 0.75 else rng.choice(ENCODINGS)


EXTENSIONS = [b";a", b";a=b", b";a=\"b c\"", b";a=b;c", b";", b" ;a", b"\t;a", b"; a = b",
              b";a=\"\\\"\"", b";\x00", b";a=" + b"z" * 40, b";" + b"e" * 4100]


def chunk_size_text(rng, size):
    text = (b"%x" if rng.random() < 0.7 else b"%X") % size
    r = rng.random()
    if r < 0.1:
        text = b"0" * rng.randrange(1, 18) + text
    elif r < 0.2:
        text = rng.choice([b"0x", b"+", b"-", b" ", b"\t", b""]) + text
    elif r < 0.28:
        text += rng.choice([b" ", b"\t", b"  ", b"g", b"\r", b"\n", b" x"])
    elif r < 0.3:
        text = rng.choice([b"", b"g", b"ffffffffffffffff", b"10000000000000000", b"100001",
                           b"fffff", b"-1"])
    return text


def chunked_body(rng):
    parts = []
    for _ in range(rng.choice([0, 1, 1, 2, 3, 5])):
        size = rng.randrange(1, 40) if rng.random() < 0.9 else rng.randrange(40, 5000)
        if rng.random() < 0.002:
            size = rng.choice([600000, 1048576, 1048577])
        line = chunk_size_text(rng, size)
        if rng.random() < 0.1:
            line += rng.choice(EXTENSIONS)
        data = body_bytes(rng, size)
        r = rng.random()
        if r < 0.03:
            data = data[:-1]
        elif r < 0.06:
            data += b"z"
        end = b"\r\n" if rng.random() < 0.97 else rng.choice([
            b"\n", b"\r", b"", b"\r\r\n", b" \r\n", b"xx", b"\n\n", b"\r\r", b"\n\r", b";\r\n"])
        parts.append(line + b"\r\n" + data + end)
    last = b"0" * rng.choice([1, 1, 1, 3]) + (rng.choice(EXTENSIONS) if rng.random() < 0.1 else b"")
    parts.append(last + (b"\r\n" if rng.random() < 0.97 else b"\n"))
    r = rng.random()
    if r < 0.15:
        trailers = [b"X-Sum: 1", b"Expires: never", b"X-Sum:", b"Content-Length: 5", b"bad trailer",
                    b" folded", b"X-Big: " + b"t" * rng.choice([10, 8170, 8190, 9000])]
        for _ in range(rng.randrange(1, 3)):
            parts.append(rng.choice(trailers) + (b"\r\n" if rng.random() < 0.95 else b"\n"))
    parts.append(b"\r\n" if rng.random() < 0.97 else rng.choice([b"\n", b"", b"\r"]))
    return b"".join(parts)


def request_line(rng, version):
    method, target = rng.choice(METHODS), rng.choice(TARGETS)
    if rng.random() < 0.96:
        return method + b" " + target + b" " + version
    return rng.choice([
        method + b"  " + target + b" " + version, method + b" " + target + b" " + version + b" ",
        method + b"\t" + target + b"\t" + version, method + b" " + target, method,
        b" " + method + b" " + target + b" " + version, method + b" " + target + b" http/1.1",
        method + b" " + target + b" HTTP/1.2", method + b" " + target + b" HTTP/2.0",
        b"CONNECT example.com:443 " + version, b"FOO " + target + b" " + version,
        method + b" " + target + b" " + version + b"\r", method + b" /\x00 " + version,
        method + b" " + target + b" HTTP/1.0\x00",
    ])


def request(rng):
    version = b"HTTP/1.1" if rng.random() < 0.85 else b"HTTP/1.0"
    fields = [(b"Host", b"example.com")]
    for _ in range(rng.choice([0, 0, 1, 2, 4])):
        fields.insert(rng.randrange(len(fields) + 1), rng.choice(FIELDS))
    if rng.random() < 0.02:
        fields.append((b"X-Pad", b"p" * rng.choice([8100, 8150, 8170, 8200, 16300, 16400, 17000])))
    body = b""
    framing = rng.random()
    if framing < 0.3:
        n = body_size(rng)
        body = body_bytes(rng, n)
        fields.append((b"Content-Length", length_value(rng, n)))
        if rng.random() < 0.05:
            fields.append((b"Content-Length", length_value(rng, n)))
    elif framing < 0.6:
        body = chunked_body(rng)
        fields.append((b"Transfer-Encoding", encoding_value(rng)))
        r = rng.random()
        if r < 0.04:
            fields.append((b"Content-Length", str(len(body)).encode()))
        elif r < 0.07:
            fields.append((b"Transfer-Encoding", encoding_value(rng)))
    rng.shuffle(fields) if rng.random() < 0.3 else None
    lines = [request_line(rng, version)]
    for name, value in fields:
        if name in (b"Content-Length", b"Transfer-Encoding") and rng.random() < 0.05:
            name = rng.choice([name.lower(), name.upper(), name + b" ", name + b"\t", b" " + name,
                               name[:-1], name + b"\x00", name.replace(b"-", b"_")])
        lines.append(name + rng.choice([b": ", b": ", b": ", b":", b":\t", b":  "]) + value)
    if rng.random() < 0.06:
        at = rng.randrange(1, len(lines) + 1)
        lines.insert(at, rng.choice([b" folded", b"\tfolded", b"NoColon", b"Bad Name: v",
                                     b"X-Ctl: a\x01b", b": empty name", b"X: a\rb", b"X: a\nb",
                                     b"Content-Length 3", b"Transfer-Encoding chunked", b" ",
                                     b"X-Del\x7f: v", b"Transfer-Encoding\x0b: chunked"]))
    ends = [b"\r\n"] * len(lines)
    if rng.random() < 0.04:
        ends[rng.randrange(len(ends))] = rng.choice([b"\n", b"\r", b"\r\r\n", b"\n\r"])
    head = b"".join(line + end for line, end in zip(lines, ends))
    head += b"\r\n" if rng.random() < 0.98 else rng.choice([b"\n", b"\r", b""])
    return head + body


def mutate(rng, stream):
    stream = bytearray(stream)
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        op = rng.random()
        at = rng.randrange(len(stream) + 1)
        if op < 0.3:
            stream[at:at] = rng.choice(INTERESTING)
        elif op < 0.5:
            del stream[at:at + rng.randrange(1, 5)]
        elif op < 0.7 and at < len(stream):
            stream[at] = rng.choice(INTERESTING)[0]
        elif op < 0.8:
            length = rng.randrange(1, 40)
            stream[at:at] = stream[at:at + length]
        elif op < 0.9 and at < len(stream):
            stream[at] ^= 0x20
        else:
            del stream[at:]
    return bytes(stream)


def generate(rng):
    count = rng.choice([1, 1, 2, 2, 3, 4])
    parts = []
    for _ in range(count):
        parts.append(request(rng))
        if rng.random() < 0.1:
            parts.append(rng.choice([b"\r\n", b"\r\n\r\n", b"\n", b"\r"]))
    stream = b"".join(parts)
    if rng.random() < 0.5:
        stream = mutate(rng, stream)
    return stream


# Every refusal rule of the framer and the leniencies above, once each, so that each run covers
# them whatever the random streams happen to hold.
def fixed_streams():
    h = b"Host: example.com\r\n"
    get = b"GET / HTTP/1.1\r\n" + h + b"\r\n"

    def post(fields, body=b"", version=b"HTTP/1.1"):
        return b"POST /echo " + version + b"\r\n" + h + fields + b"\r\n" + body

    te = b"Transfer-Encoding: chunked\r\n"
    return [
        get + get + get,
        b"\r\n\r\n" + get + b"\r\n" + get,
        post(b"Content-Length: 5\r\n", b"hello") + get,
        post(te, b"5\r\nhello\r\n0\r\n\r\n") + get,
        post(te, b"5;a=b;c=\"d e\"\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n") + get,
        post(te, b"5 ;a\r\nhello\r\n0\r\n\r\n") + get,
        post(te, b"5 \r\nhello\r\n0\r\n\r\n") + get,
        post(b"Transfer-Encoding: chunked, \r\n", b"0\r\n\r\n") + get,
        post(b"Content-Length: 5\r\nContent-Length: 5\r\n", b"hello") + get,
        post(b"Content-Length: 5\r\nContent-Length: 6\r\n", b"hello!"),
        post(b"Content-Length: 5\r\n" + te, b"0\r\n\r\n"),
        post(te, b"0\r\n\r\n", b"HTTP/1.0"),
        post(b"Transfer-Encoding: gzip\r\n", b"0\r\n\r\n"),
        post(b"Transfer-Encoding: gzip, chunked\r\n", b"0\r\n\r\n"),
        post(te + te, b"0\r\n\r\n"),
        # The request and field lines on the wire.
        post(te, b"5\r\nhello\r\n0\r\n\r\n", b"HTTP/1.0 "),
        b"GET /users/1 HTTP/1.1 extra\r\n" + h + b"\r\n" + get,
        b"GET /users/1 FOO\r\n" + h + b"\r\n" + get,
        b"GET / http/1.1\r\n" + h + b"\r\n" + get,
        b"GET / HTTP/9.9\r\n" + h + b"\r\n" + get,
        b"GET  /users/1 HTTP/1.1\r\n" + h + b"\r\n" + get,
        b"GET  HTTP/1.1\r\n" + h + b"\r\n" + get,
        b"GET /a\x7f HTTP/1.1\r\n" + h + b"\r\n" + get,
        b"GET / HTTP/1.1\r\nHost : x\r\n\r\n" + get,
        b"GET / HTTP/1.1\r\n" + h + b": x\r\n\r\n" + get,
        b"GET / HTTP/1.1\r\n" + h + b"X: a\x00b\r\n\r\n" + get,
        b"GET / HTTP/1.1\r\n" + h + h + b"\r\n" + get,
        b"GET / HTTP/1.1\r\n" + h + b"junk\r\n\r\n" + get,
        post(b"Content-Length : 5\r\n", b"hello"),
        post(b"Transfer-Encoding : chunked\r\n", b"0\r\n\r\n"),
        post(b"Content-Length: +5\r\n", b"hello"),
        post(b"Content-Length: 2000000\r\n"),
        post(te, b"100001\r\n"),
        post(te, b"0x5\r\nhello\r\n0\r\n\r\n"),
        post(te, b"5\r\nhelloX\r\n0\r\n\r\n"),
        post(te, b"5\nhello\r\n0\r\n\r\n"),
        post(te, b"5;" + b"e" * 5000 + b"\r\nhello\r\n0\r\n\r\n"),
        post(te, b"0\r\nX: " + b"t" * 9000 + b"\r\n\r\n"),
        post(te, b"0\r\nX: a\nY: b\r\n\r\n"),
        b"GET / HTTP/1.1\nHost: example.com\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: example.com\rX: y\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: example.com\r\n folded\r\n\r\n",
        b"GET / HTTP/1.1\r\n Host: example.com\r\n\r\n",
        b"GET /\r\nHost: example.com\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: example.com\r\nX-Pad: " + b"p" * 8200 + b"\r\n\r\n",
        b"\nGET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: example.com\r\nContent-Length 3\r\n\r\nabc",
        b"GET / HTTP/1.1\r\nHost: example.com\r\n\n",
        post(te, b"5\r\nhelloXX0\r\n\r\n"),
        post(te, b"10000000000000005\r\nhello\r\n0\r\n\r\n"),
        post(te, b"5\r\nhello\r\n0\r\nX: a\rb\r\n\r\n"),
        post(te, b"0\r\nX: 1\r\n folded\r\nContent-Length: 5\r\n\r\n") + get,
        post(b"Content-Length: 5, 5\r\n", b"hello"),
        post(b"Content-Length:\t5\t\r\n", b"hello") + get,
        post(b"Transfer-Encoding: chunked\t\r\n", b"0\r\n\r\n") + get,
    ]


# ---------------------------------------------------------------------------------------------
# Running

@dataclass
class Tally:
    streams: int = 0
    node_streams: int = 0
    outcomes: dict = field(default_factory=dict)   # (reader, kind, detail class) -> count
    ours_terms: dict = field(default_factory=dict)  # ours' last verdict per stream -> count
    examples: dict = field(default_factory=dict)    # (reader, kind, detail class) -> stream
    faults: list = field(default_factory=list)      # oracle lines starting with "!"

    def add(self, other):
        self.streams += other.streams
        self.node_streams += other.node_streams
        for key, n in other.outcomes.items():
            self.outcomes[key] = self.outcomes.get(key, 0) + n
        for key, n in other.ours_terms.items():
            self.ours_terms[key] = self.ours_terms.get(key, 0) + n
        for key, stream in other.examples.items():
            if key not in self.examples or len(stream) < len(self.examples[key]):
                self.examples[key] = stream
        self.faults.extend(other.faults[:20 - len(self.faults)])


def detail_class(outcome):
    """What groups disagreements of one kind: the refusal's text without the bytes it quotes."""
    if outcome.kind in ("boundary", "body", "waits"):
        return ""
    return re.sub(r"\(.*", "", re.sub(r": bytearray.*", "", outcome.detail)).strip()


class Readers:
    def __init__(self, oracle, use_node):
        self.ours = Process([oracle])
        here = os.path.dirname(os.path.abspath(__file__))
        self.node = Process(["node", os.path.join(here, "differential_node.js")]) \
            if use_node else None

    def judge(self, streams, seeds, node_count):
        """The outcomes of each stream against h11, and against node for the first `node_count`
        streams, with ours' verdicts."""
        ours_lines = self.ours.ask(streams, seeds)
        node_lines = self.node.ask(streams[:node_count]) if node_count else []
        ours = [parse_ours(line) for line in ours_lines]
        results = []
        pending = []  # (stream index, reader, outcome, theirs)
        for i, stream in enumerate(streams):
            if not isinstance(ours[i], Verdict):
                results.append((ours[i], []))
                continue
            theirs = [("h11", h11_frame(stream))]
            if i < node_count:
                theirs.append(("node", parse_node(node_lines[i])))
            outcomes = []
            for reader, verdict in theirs:
                outcome = compare(stream, ours[i], verdict, reader)
                if outcome.probe:
                    pending.append((i, len(outcomes), reader, outcome, verdict))
                outcomes.append((reader, outcome))
            results.append((ours[i], outcomes))
        if pending:
            probe_streams = [streams[i] + tail for i, _, _, _, _ in pending for tail in PROBE_TAILS]
            probe_lines = self.ours.ask(probe_streams)
            for n, (i, slot, reader, outcome, verdict) in enumerate(pending):
                lines = probe_lines[n * len(PROBE_TAILS):(n + 1) * len(PROBE_TAILS)]
                settled = settle_waiting(streams[i], outcome, verdict, reader,
                                         [parse_ours(line) for line in lines])
                results[i][1][slot] = (reader, settled)
        return results


_readers = None


def _worker_start(oracle, use_node):
    global _readers
    _readers = Readers(oracle, use_node)


def run_task(task):
    """Generates and judges one task's streams: (seed, task number, stream count, of which go to
    node). Returns its Tally."""
    seed, number, count, node_count = task
    rng = random.Random(seed * 1000003 + number)
    streams = [generate(rng) for _ in range(count)]
    if number == 0:
        streams[:0] = fixed_streams()
        node_count += len(fixed_streams())
    seeds = [rng.getrandbits(32) for _ in streams]
    tally = Tally(streams=len(streams), node_streams=min(node_count, len(streams)))
    for stream, (ours, outcomes) in zip(streams, _readers.judge(streams, seeds, node_count)):
        if not isinstance(ours, Verdict):
            tally.faults.append((stream, ours))
            continue
        term = "R" + ours.reason if ours.stop == REFUSED else ("incomplete" if ours.reason != "0"
                                                               else "complete")
        tally.ours_terms[term] = tally.ours_terms.get(term, 0) + 1
        for reader, outcome in outcomes:
            key = (reader, outcome.kind, detail_class(outcome))
            tally.outcomes[key] = tally.outcomes.get(key, 0) + 1
            if outcome.disagrees and (key not in tally.examples
                                      or len(stream) < len(tally.examples[key])):
                tally.examples[key] = stream
    return tally


def disagreement_of(readers, stream, reader, key):
    """True when `stream` still shows the disagreement `key` against `reader`."""
    node_count = 1 if reader == "node" else 0
    ours, outcomes = readers.judge([stream], [1], node_count)[0]
    if not isinstance(ours, Verdict):
        return False
    for name, outcome in outcomes:
        if name == reader and (name, outcome.kind, detail_class(outcome)) == key:
            return True
    return False


def minimize(readers, stream, reader, key, budget=4000):
    """Drops byte ranges from `stream` while the same disagreement remains."""
    tries = 0
    chunk = max(1, len(stream) // 2)
    while chunk >= 1 and tries < budget:
        at = 0
        changed = False
        while at < len(stream) and tries < budget:
            candidate = stream[:at] + stream[at + chunk:]
            tries += 1
            if candidate and disagreement_of(readers, candidate, reader, key):
                stream = candidate
                changed = True
            else:
                at += chunk
        if not changed:
            chunk //= 2
    return stream


def report(tally, readers, elapsed, minimize_examples):
    print("streams: %d against h11, %d against node, in %.1f s" %
          (tally.streams, tally.node_streams, elapsed))
    print("ours: " + ", ".join("%s %d" % kv for kv in sorted(tally.ours_terms.items())))
    failed = False
    for reader in ("h11", "node"):
        rows = sorted((k, n) for k, n in tally.outcomes.items() if k[0] == reader)
        if not rows:
            continue
        print("against %s:" % reader)
        for (_, kind, detail), n in rows:
            mark = "DISAGREE " if Outcome(kind).disagrees else ""
            print("  %s%-9s %9d  %s" % (mark, kind, n, detail))
    seen = {detail for (_, kind, detail) in tally.outcomes if kind == "known"}
    for allowance in ALLOWANCES:
        if allowance.fault and allowance.name in seen:
            print("known fault of ours, %s (not counted as a failure until it is fixed):\n  %s"
                  % (allowance.name, allowance.why))
            seen.discard(allowance.name)
    for key, stream in sorted(tally.examples.items()):
        failed = True
        shown = minimize(readers, stream, key[0], key) if minimize_examples else stream
        print("disagreement with %s, %s %s:\n  %r" % (key[0], key[1], key[2], shown))
        ours, outcomes = readers.judge([shown], [1], 1)[0]
        print("  ours: %s" % describe(ours))
        print("  h11:  %s" % describe(h11_frame(shown)))
        print("  node: %s" % describe(parse_node(readers.node.ask([shown])[0])))
        for name, outcome in outcomes:
            print("  against %s: %s %s" % (name, outcome.kind, outcome.detail))
    for stream, line in tally.faults:
        failed = True
        print("fault in ours: %s\n  %r" % (line, stream))
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--oracle", required=True, help="the built frame_oracle")
    parser.add_argument("--streams", type=int, default=100000, help="streams against h11")
    parser.add_argument("--node-streams", type=int, default=20000,
                        help="of those, how many go to node as well")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=max(1, min(6, (os.cpu_count() or 2) - 1)))
    parser.add_argument("--task", type=int, default=500, help="streams per task")
    parser.add_argument("--no-minimize", action="store_true")
    args = parser.parse_args()

    node_streams = min(args.node_streams, args.streams)
    tasks = []
    given = node_given = 0
    number = 0
    while given < args.streams:
        count = min(args.task, args.streams - given)
        node_count = (node_streams * (given + count)) // args.streams - node_given
        tasks.append((args.seed, number, count, node_count))
        given += count
        node_given += node_count
        number += 1

    started = time.time()
    total = Tally()
    with multiprocessing.Pool(args.jobs, _worker_start, (args.oracle, node_streams > 0)) as pool:
        last = started
        for tally in pool.imap_unordered(run_task, tasks):
            total.add(tally)
            if time.time() - last > 30:
                last = time.time()
                print("  %d streams, %.0f s" % (total.streams, last - started), flush=True)
    elapsed = time.time() - started
    readers = Readers(args.oracle, True)
    failed = report(total, readers, elapsed, not args.no_minimize)
    readers.ours.close()
    readers.node.close()
    for status in ("R400", "R413", "R431", "R501"):
        if status not in total.ours_terms and args.streams >= 10000:
            print("the streams never reached ours' refusal %s" % status)
            failed = True
    print("FAILED" if failed else "passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
