// Peer of bench_zentoa_ws: one WebSocket server and one plain TCP server,
// both on loopback; prints "WSPORT TCPPORT" as its first line.
//   ws  /sink?bytes=N           counts payload bytes; at N answers the text "N"
//   ws  /source?n=N&size=S      sends N binary messages of S bytes, pacing on
//                               the socket's drain events
//   tcp "SINK N\n"              reads N bytes, answers "OK\n"
//   tcp "SOURCE N\n"            writes N bytes, then ends
'use strict';
const http = require('http');
const net = require('net');
const WebSocket = require('ws');

const wss = new WebSocket.WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://bench');
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on('error', () => {});
    if (url.pathname === '/sink') {
      const want = Number(url.searchParams.get('bytes'));
      let got = 0;
      ws.on('message', (data) => {
        got += data.length;
        if (got >= want) ws.send(String(got));
      });
    } else if (url.pathname === '/source') {
      const n = Number(url.searchParams.get('n'));
      const msg = Buffer.alloc(Number(url.searchParams.get('size')), 0x5a);
      let sent = 0;
      // The same pacing as the TCP source: write until the socket asks for a drain.
      const pump = () => {
        while (sent < n) {
          ws.send(msg);
          sent++;
          if (ws._socket.writableNeedDrain) return ws._socket.once('drain', pump);
        }
      };
      pump();
    }
  });
});

const tcp = net.createServer((sock) => {
  sock.on('error', () => {});
  let head = Buffer.alloc(0);
  let mode = null, want = 0, got = 0;
  sock.on('data', (d) => {
    if (mode === null) {
      head = Buffer.concat([head, d]);
      const nl = head.indexOf(10);
      if (nl < 0) return;
      const [m, n] = head.subarray(0, nl).toString().split(' ');
      mode = m; want = Number(n);
      d = head.subarray(nl + 1);
      if (mode === 'SOURCE') {
        const chunk = Buffer.alloc(64 * 1024, 0x5a);
        let sent = 0;
        const pump = () => {
          while (sent < want) {
            const len = Math.min(chunk.length, want - sent);
            sent += len;
            if (!sock.write(len === chunk.length ? chunk : chunk.subarray(0, len))) return sock.once('drain', pump);
          }
          sock.end();
        };
        return pump();
      }
    }
    if (mode === 'SINK') {
      got += d.length;
      if (got >= want) sock.write('OK\n');
    }
  });
});

server.listen(0, '127.0.0.1', () => tcp.listen(0, '127.0.0.1', () =>
  console.log(server.address().port + ' ' + tcp.address().port)));
setTimeout(() => process.exit(0), 30 * 60 * 1000).unref();
