// Test relay (tcpt) server for SOUP over WebSocket (node with ws), grown from
// ws_peer.js. Every WebSocket on /index?ovixid=...&bundleid=... is bridged to
// the simulated SOUP device over TCP: each binary message becomes one LTCP
// frame to the device, each LTCP frame from the device one binary message.
//
//   node ws_relay.js --device HOST:PORT [--redirect tcp|rux --to PORT [--ip A]]
//                    [--hold] [--rux-id ID]
//     --redirect   answer every handshake with turnserver-ip/-port and type
//                  headers (the relay proxy's answer) and bridge nothing
//     --hold       keep handshakes waiting until GET /release
//     --rux-id     the device ID is redirected to RUX at once (never held)
//
// First line: the loopback port. Then one line per event:
//   HANDSHAKE <url>, REDIRECT <type> <port>, BRIDGE <ovixid>, PING, TEXT <n>,
//   CLOSED <ovixid>
// Plain HTTP on the same port steers it: GET /release answers the held
// handshakes; GET /say?text=T sends T as a text frame to every bridged client.
'use strict';
const http = require('http');
const net = require('net');
const WebSocket = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--hold') args.hold = true;
  else args[a.replace(/^--/, '')] = process.argv[++i];
}
const [devHost, devPort] = (args.device || '127.0.0.1:64444').split(':');

const wss = new WebSocket.WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
const held = [];
const bridged = new Set();
const log = (line) => process.stdout.write(line + '\n');

const ovixid = (req) => new URL(req.url, 'http://relay').searchParams.get('ovixid') || '';
// The redirect a handshake gets: [type, port], or null.
function redirectOf(req) {
  if (args['rux-id'] && ovixid(req) === args['rux-id']) return ['rux', '9'];
  return args.redirect ? [args.redirect, args.to] : null;
}

wss.on('headers', (headers, req) => {
  const to = redirectOf(req);
  if (!to) return;
  headers.push('turnserver-ip: ' + (args.ip || '127.0.0.1'));
  headers.push('turnserver-port: ' + to[1]);
  headers.push('type: ' + to[0]);
});

// LTCP frames out of a TCP byte stream.
function ltcpReader(onFrame) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= 8) {
      if (pending.readUInt32BE(0) !== 0x4c544350) return false;
      const n = pending.readUInt32BE(4);
      if (pending.length < 8 + n) break;
      onFrame(pending.subarray(8, 8 + n));
      pending = pending.subarray(8 + n);
    }
    return true;
  };
}

function bridge(ws, ovixid) {
  log('BRIDGE ' + ovixid);
  bridged.add(ws);
  const dev = net.connect(Number(devPort), devHost);
  dev.setNoDelay(true);
  const queued = [];
  let open = false;
  const toDevice = (payload) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(0x4c544350, 0);
    head.writeUInt32BE(payload.length, 4);
    const frame = Buffer.concat([head, payload]);
    if (open) dev.write(frame); else queued.push(frame);
  };
  dev.on('connect', () => { open = true; queued.splice(0).forEach((f) => dev.write(f)); });
  const read = ltcpReader((payload) => ws.send(payload, { binary: true }));
  dev.on('data', (chunk) => { if (!read(chunk)) dev.destroy(); });
  const end = () => { dev.destroy(); ws.terminate(); };
  dev.on('error', end);
  dev.on('close', end);
  ws.on('message', (data, isBinary) => {
    if (!isBinary) log('TEXT ' + data.length);
    toDevice(Buffer.from(data));
  });
  ws.on('ping', () => log('PING'));
  ws.on('close', () => { bridged.delete(ws); log('CLOSED ' + ovixid); dev.destroy(); });
  ws.on('error', () => {});
}

function answer(req, socket, head) {
  const url = new URL(req.url, 'http://relay');
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on('error', () => {});
    const to = redirectOf(req);
    if (to) {
      log('REDIRECT ' + to[0] + ' ' + to[1]);
      return;  // the client leaves for the redirect target
    }
    if (url.pathname !== '/index') return ws.close();
    bridge(ws, ovixid(req));
  });
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://relay');
  if (url.pathname === '/release') {
    held.splice(0).forEach((h) => answer(...h));
  } else if (url.pathname === '/say') {
    bridged.forEach((ws) => ws.send(url.searchParams.get('text') || '', { binary: false }));
  } else {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, { 'Content-Length': 2, Connection: 'close' });
  res.end('ok');
});

server.on('upgrade', (req, socket, head) => {
  socket.on('error', () => {});
  log('HANDSHAKE ' + req.url);
  if (args.hold && !(args['rux-id'] && ovixid(req) === args['rux-id'])) return held.push([req, socket, head]);
  answer(req, socket, head);
});

server.listen(0, '127.0.0.1', () => log(String(server.address().port)));
process.on('SIGTERM', () => process.exit(0));
setTimeout(() => process.exit(0), 10 * 60 * 1000).unref();
