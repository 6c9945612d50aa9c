// WebSocket peer for the SDK's WebSocket client tests (node with ws).
//   node ws_peer.js server   a server on a loopback port printed as the first line;
//                            the path picks the behaviour:
//     /echo              first a text message {"host","url","port"}, then every
//                        message back as received
//     /ping              a ping without payload, then echo
//     /big?len=N         one binary message of N bytes (byte i = i*7 & 255)
//     /redirect?port=P&type=T[&ip=A]
//                        the 101 answer carries turnserver-ip/-port and type
//                        headers (set in the ws "headers" event), then echo
//     /together          raw: the 101 answer and a 5-byte frame in one write
//   node ws_peer.js client PORT PATH
//                        connects to a server of ours, sends three messages,
//                        prints "ECHO OK" when all come back equal
'use strict';
const http = require('http');
const crypto = require('crypto');
const WebSocket = require('ws');

if (process.argv[2] === 'client') {
  const ws = new WebSocket(`ws://127.0.0.1:${process.argv[3]}${process.argv[4] || '/'}`);
  const sent = [Buffer.from('first'), crypto.randomBytes(300), crypto.randomBytes(70000)];
  const got = [];
  ws.on('open', () => sent.forEach((m) => ws.send(m)));
  ws.on('message', (data) => {
    got.push(Buffer.from(data));
    if (got.length === sent.length) {
      const same = got.every((g, i) => g.equals(sent[i]));
      console.log(same ? 'ECHO OK' : 'ECHO MISMATCH');
      ws.close();
    }
  });
  ws.on('error', (e) => { console.log('ERROR ' + e.message); process.exit(1); });
  ws.on('close', () => process.exit(0));
  setTimeout(() => { console.log('TIMEOUT'); process.exit(1); }, 20000).unref();
  return;
}

const wss = new WebSocket.WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const port = () => server.address().port;

function pattern(len) {
  const b = Buffer.alloc(len);
  for (let i = 0; i < len; i++) b[i] = (i * 7) & 0xff;
  return b;
}

function reply101(req) {
  const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] +
      '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  return 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
         'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n';
}

wss.on('headers', (headers, req) => {
  const url = new URL(req.url, 'http://test');
  if (url.pathname !== '/redirect') return;
  headers.push('turnserver-ip: ' + (url.searchParams.get('ip') || '127.0.0.1'));
  headers.push('turnserver-port: ' + url.searchParams.get('port'));
  headers.push('type: ' + url.searchParams.get('type'));
});

function echo(ws) { ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })); }

server.on('upgrade', (req, socket, head) => {
  socket.on('error', () => {});
  const url = new URL(req.url, 'http://test');
  if (url.pathname === '/together') {
    return socket.write(Buffer.concat([Buffer.from(reply101(req)), Buffer.from([0x82, 5]), Buffer.from('hello')]));
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on('error', () => {});
    switch (url.pathname) {
      case '/echo':
        ws.send(JSON.stringify({ host: req.headers.host, url: req.url, port: port() }));
        return echo(ws);
      case '/ping':
        ws.ping();
        return echo(ws);
      case '/big':
        return ws.send(pattern(Number(url.searchParams.get('len'))));
      case '/redirect':
        return echo(ws);
      default:
        return ws.close();
    }
  });
});

server.listen(0, '127.0.0.1', () => console.log(port()));
setTimeout(() => process.exit(0), 10 * 60 * 1000).unref();
