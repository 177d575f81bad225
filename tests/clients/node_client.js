// Sends requests one after another through one keep-alive http.Agent and prints each answer.
//
// Usage: node node_client.js PORT [CA_FILE SERVER_NAME] < requests
// With a CA file it speaks HTTPS (https.Agent), trusting that CA alone, and asks for SERVER_NAME.
// Each input line is "METHOD PATH MODE [BODY]"; MODE is "-" for no body, "length" for a body sent
// with Content-Length, "chunked" for a body written in two pieces without a length (Node then
// sends it chunked). For each answer it prints the line
//   STATUS REUSED CONTENT-TYPE CONNECTION BODY-LENGTH
// (REUSED is 1 when the request went out on a socket used before), then the body and a line feed.
// At the end it prints "sockets N", the number of distinct sockets used. Any client error (Node's
// parser rejecting an answer, a reset, a timeout) is printed to stderr and exits with status 1.
'use strict';

const http = require('http');
const https = require('https');

const port = Number(process.argv[2]);
const ca = process.argv[3] ? require('fs').readFileSync(process.argv[3]) : null;
const servername = process.argv[4];
const transport = ca ? https : http;
const agent = ca
  ? new https.Agent({ keepAlive: true, maxSockets: 1, ca, servername })
  : new http.Agent({ keepAlive: true, maxSockets: 1 });
const sockets = new Set();
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((line) => line !== '');

function fail(message) {
  process.stderr.write(message + '\n');
  process.exit(1);
}

function send(line) {
  const [method, path, mode, ...rest] = line.split(' ');
  const body = rest.join(' ');
  return new Promise((resolve, reject) => {
    const headers = mode === 'length' ? { 'Content-Length': Buffer.byteLength(body) } : {};
    const req = transport.request({ host: '127.0.0.1', port, method, path, agent, headers });
    req.setTimeout(5000, () => req.destroy(new Error('timed out: ' + line)));
    req.on('socket', (socket) => sockets.add(socket));
    req.on('error', reject);
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('error', reject);
      res.on('end', () => {
        const data = Buffer.concat(chunks);
        resolve(
          `${res.statusCode} ${req.reusedSocket ? 1 : 0} ${res.headers['content-type']} ` +
            `${res.headers.connection} ${data.length}\n${data}\n`
        );
      });
    });
    if (mode === 'chunked') {
      const half = Math.floor(body.length / 2);
      req.write(body.slice(0, half));
      req.write(body.slice(half));
    } else if (mode === 'length') {
      req.write(body);
    }
    req.end();
  });
}

(async () => {
  let out = '';
  for (const line of lines) {
    try {
      out += await send(line);
    } catch (error) {
      fail(`${line}: ${error.code || ''} ${error.message}`);
    }
  }
  out += `sockets ${sockets.size}\n`;
  process.stdout.write(out);
  agent.destroy();
})();
