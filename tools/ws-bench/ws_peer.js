#!/usr/bin/env node
// The WebSocket benchmark's peer and reference client, on the npm package `ws`.
//
//   ws_peer.js server [CERT KEY]   echoes every message on 127.0.0.1 (TLS 1.2 only when CERT and
//                                  KEY are given), prints its port on the first line, and runs
//                                  until it is stopped (SIGTERM).
//   ws_peer.js client URL TOTAL SIZE WINDOW [CA]
//                                  sends TOTAL bytes in binary messages of SIZE with at most WINDOW
//                                  messages unanswered, reads the echoes, and prints one JSON line:
//                                  {"bytes", "seconds", "cpuSeconds", "maxRssKiB"}.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const WebSocket = require('ws');

function server(cert, key) {
  const web = cert
    ? https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key),
                          minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2'})
    : http.createServer();
  const wss = new WebSocket.Server({server: web, maxPayload: 1 << 24});
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, {binary: isBinary}));
    ws.on('error', () => ws.terminate());
  });
  web.listen(0, '127.0.0.1', () => process.stdout.write(web.address().port + '\n'));
}

function client(url, total, size, window, ca) {
  const options = ca ? {ca: fs.readFileSync(ca), minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2'} : {};
  const ws = new WebSocket(url, options);
  const message = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) message[i] = (i * 7) & 0xff;
  let sent = 0;
  let received = 0;
  let startTime;
  let startCpu;
  const pump = () => {
    while (sent < total && sent - received < window * size) {
      ws.send(message, {binary: true});
      sent += size;
    }
  };
  ws.on('open', () => {
    startTime = process.hrtime.bigint();
    startCpu = process.cpuUsage();
    pump();
  });
  ws.on('message', (data) => {
    received += data.length;
    if (received >= total) {
      const seconds = Number(process.hrtime.bigint() - startTime) / 1e9;
      const cpu = process.cpuUsage(startCpu);
      process.stdout.write(JSON.stringify({bytes: received, seconds: seconds,
                                           cpuSeconds: (cpu.user + cpu.system) / 1e6,
                                           maxRssKiB: process.resourceUsage().maxRSS}) + '\n');
      ws.close(1000);
    } else {
      pump();
    }
  });
  ws.on('error', (e) => {
    process.stderr.write('ws client: ' + e.message + '\n');
    process.exit(1);
  });
}

const args = process.argv.slice(2);
if (args[0] === 'server') {
  server(args[1], args[2]);
} else if (args[0] === 'client') {
  client(args[1], Number(args[2]), Number(args[3]), Number(args[4]), args[5]);
} else {
  process.stderr.write('usage: ws_peer.js server [CERT KEY] | client URL TOTAL SIZE WINDOW [CA]\n');
  process.exit(2);
}
