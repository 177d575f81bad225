// Frames request streams with the parser Node's HTTP server runs (llhttp, through the binding that
// node:_http_common hands to the server), set up as the server sets it up: request mode, the
// default header limit, no lenient flags. Driving the parser itself rather than a server on a
// socket tells exactly where each request ends, which a server's events do not.
//
// Input: the records tests/fuzz/frame_oracle.cpp reads (the seed is unused), kFlush included.
// Output: one JSON line per stream:
//   {"ends": [[END, BODY, CRC], ...], "stop": STOP, "code": CODE, "reason": REASON, "at": AT}
// ENDs, BODYs and CRCs as the oracle prints them. STOP is "error" (the parser refused the next
// request: CODE and REASON are its error's, AT the offset of the byte it refused), "upgrade" (the
// last request listed asked for another protocol: Node hands the bytes after it to the
// application, and the request itself is listed with "upgrade": true as a fourth element), or
// "end" (the stream ran out; "pending" tells whether a request had begun).
//
// Each request is framed by a parser set up afresh at its first byte, as on a new connection: the
// parser ends a message where it would on a kept-alive connection (it starts the next one in the
// state a new parser starts in), and it frames what follows a request after which the server
// would close the connection as well, so that the rest of the stream is still compared. The byte
// that completes or refuses a request is found by feeding growing, then halving prefixes (see
// frameRequest), a few dozen calls per request instead of one per byte.

'use strict';

const { HTTPParser } = require('_http_common');

const kFlush = 0xffffffff;

const crcTable = new Int32Array(256);
for (let i = 0; i < 256; i++) {
  let c = i;
  for (let bit = 0; bit < 8; bit++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  crcTable[i] = c;
}

function crc32(chunks) {
  let c = -1;
  for (const chunk of chunks) {
    for (let i = 0; i < chunk.length; i++) c = crcTable[(c ^ chunk[i]) & 0xff] ^ (c >>> 8);
  }
  return ((c ^ -1) >>> 0).toString(16).padStart(8, '0');
}

// One parser, set up afresh for every run: initialize() resets it as the server resets the
// parsers it reuses.
const parser = new HTTPParser();
const run = { complete: false, keepAlive: true, upgrade: false, body: null };
parser[HTTPParser.kOnHeadersComplete] =
  (major, minor, headers, method, url, status, message, wantsUpgrade, shouldKeepAlive) => {
    run.keepAlive = shouldKeepAlive;
    run.upgrade = wantsUpgrade;
    return 0;
  };
parser[HTTPParser.kOnBody] = (chunk) => {
  if (run.body !== null && !run.complete) run.body.push(Buffer.from(chunk));
};
parser[HTTPParser.kOnMessageComplete] = () => {
  run.complete = true;
};

// Feeds stream[start, end) to a fresh parser, in one piece, or in two when `last` is set: then
// the byte at end - 1 alone, after the rest. Returns the parser's error, or null; `run` tells
// whether a request completed (what follows it in the same piece may still be parsed).
function feed(stream, start, end, last, body) {
  parser.initialize(HTTPParser.REQUEST, {}, 0, HTTPParser.kLenientNone);
  run.complete = false;
  run.keepAlive = true;
  run.upgrade = false;
  run.body = body;
  let split = last ? end - 1 : end;
  let result = split > start ? parser.execute(stream.subarray(start, split)) : 0;
  if (result instanceof Error) return result;
  if (last && !run.complete) {
    result = parser.execute(stream.subarray(split, end));
    if (result instanceof Error) return result;
  }
  return null;
}

// Whether the request at `start` completes or is refused within stream[start, end).
function decided(stream, start, end) {
  return feed(stream, start, end, false, null) !== null || run.complete;
}

// Frames the request at `start`: finds the first byte whose arrival completes or refuses it, by
// doubling a prefix until the parser decides within it and then halving the interval. The
// parser is a streaming one, so it decides at the same byte however the bytes are cut; a byte
// at a time (which the interval ends in) shows that byte exactly, and the error's offset is that
// byte's, as when the bytes arrive one by one.
function frameRequest(stream, start) {
  const size = stream.length;
  if (!decided(stream, start, size)) return null;
  let low = start;  // the request is undecided with stream[start, low)
  let high = size;  // and decided with stream[start, high)
  for (let step = 64; start + step < high; step *= 2) {
    if (decided(stream, start, start + step)) {
      high = start + step;
      break;
    }
    low = start + step;
  }
  while (high - low > 1) {
    const mid = low + Math.floor((high - low) / 2);
    if (decided(stream, start, mid)) high = mid;
    else low = mid;
  }
  const body = [];
  const error = feed(stream, start, high, true, body);
  return { end: high, error, body, keepAlive: run.keepAlive, upgrade: run.upgrade };
}

function frameStream(stream) {
  const ends = [];
  let start = 0;
  for (;;) {
    const request = frameRequest(stream, start);
    if (request === null) {
      // Empty lines between requests are skipped without beginning one.
      let pending = false;
      for (let i = start; i < stream.length; i++) {
        if (stream[i] !== 0x0d && stream[i] !== 0x0a) pending = true;
      }
      return { ends, stop: 'end', pending };
    }
    if (request.error !== null) {
      const { code, reason } = request.error;
      return { ends, stop: 'error', code, reason, at: request.end - 1 };
    }
    let bodyLength = 0;
    for (const chunk of request.body) bodyLength += chunk.length;
    const entry = [request.end, bodyLength, crc32(request.body)];
    if (request.upgrade) {
      entry.push(true);
      ends.push(entry);
      return { ends, stop: 'upgrade' };
    }
    ends.push(entry);
    // Every request is framed by a fresh parser from its first byte on, as on a new connection
    // after one the server closes; one that keeps the connection starts the same way.
    start = request.end;
  }
}

let input = Buffer.alloc(0);
let output = [];

process.stdin.on('data', (data) => {
  input = input.length === 0 ? data : Buffer.concat([input, data]);
  let pos = 0;
  for (;;) {
    if (input.length - pos < 4) break;
    const length = input.readUInt32LE(pos);
    if (length === kFlush) {
      pos += 4;
      process.stdout.write(output.join(''));
      output = [];
      continue;
    }
    if (input.length - pos < 8 + length) break;
    const stream = input.subarray(pos + 8, pos + 8 + length);
    pos += 8 + length;
    output.push(JSON.stringify(frameStream(stream)) + '\n');
  }
  input = input.subarray(pos);
});
process.stdin.on('end', () => process.stdout.write(output.join('')));
