// Test server for the plug-in's WebSocket client, on a loopback port that it
// prints as its first line. The route picks the behaviour:
//   /echo        ws: first a text message {"host","url"}, then every message
//                back as received (the plug-in's frames are unmasked, which
//                the local service accepts; so does this server)
//   /send?type=text|binary&lens=a,b,..   ws: one frame per length
//   /close, /ping                        ws: a close or a ping frame
//   raw routes (own handshake reply, bytes written by hand):
//   /split       a 300-byte binary frame written a few bytes at a time
//   /together    the reply and a 5-byte frame in one write
//   /masked      a masked 300-byte frame (16-bit length), payload sent as is
//   /big64       a 70000-byte frame announced with the 64-bit length form
//   /lying?len=HEX  a header announcing len with the 64-bit form, 4 bytes, silence
//   /garbage     random bytes after the reply, then close
//   /nohead      random bytes instead of a reply, no line end
//   /silent      the reply, then nothing
//   /midframe    the reply, a header of 100 bytes, 10 bytes, then nothing
//   /noend       a status line and no end of the head
//   /notfound    "404 Not Found" and an empty line, then close
//   /sink        the reply, then reads nothing
'use strict';
const http = require('http');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });

function pattern(len, seed, text) {
  const b = Buffer.alloc(len);
  for (let i = 0; i < len; i++) b[i] = text ? 97 + ((i + seed) % 26) : (i * 31 + seed) & 0xff;
  return b;
}

function reply101(req) {
  const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + GUID).digest('base64');
  return 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
         'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n';
}

function head(len, opcode = 2) {
  if (len < 126) return Buffer.from([0x80 | opcode, len]);
  if (len < 65536) return Buffer.from([0x80 | opcode, 126, len >> 8, len & 0xff]);
  const b = Buffer.alloc(10);
  b[0] = 0x80 | opcode; b[1] = 127; b.writeBigUInt64BE(BigInt(len), 2);
  return b;
}

function writeSlowly(socket, pieces, delay) {
  if (!pieces.length || socket.destroyed) return;
  socket.write(pieces[0]);
  setTimeout(() => writeSlowly(socket, pieces.slice(1), delay), delay);
}

server.on('upgrade', (req, socket, first) => {
  socket.on('error', () => {});
  const url = new URL(req.url, 'http://test');
  const mode = url.pathname.slice(1);
  const q = url.searchParams;
  const viaWs = (fn) => wss.handleUpgrade(req, socket, first, (ws) => {
    ws._receiver._isServer = false;  // take unmasked client frames
    ws.on('error', () => {});
    fn(ws);
  });
  switch (mode) {
    case 'echo':
      return viaWs((ws) => {
        ws.send(JSON.stringify({ host: req.headers.host, url: req.url }));
        ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
      });
    case 'send':
      return viaWs((ws) => {
        const text = q.get('type') === 'text';
        q.get('lens').split(',').forEach((l, i) => ws.send(pattern(Number(l), i, text), { binary: !text }));
      });
    case 'close': return viaWs((ws) => ws.close(1000, 'bye'));
    case 'ping': return viaWs((ws) => ws.ping(Buffer.from('hello')));
    case 'split': {
      const frame = Buffer.concat([head(300), pattern(300, 0, false)]);
      return writeSlowly(socket, [reply101(req), frame.subarray(0, 1), frame.subarray(1, 3), frame.subarray(3, 4),
                                  frame.subarray(4, 100), frame.subarray(100, 250), frame.subarray(250)], 30);
    }
    case 'together':
      return socket.write(Buffer.concat([Buffer.from(reply101(req)), head(5), Buffer.from('hello')]));
    case 'masked': {
      const h = Buffer.from([0x82, 0x80 | 126, 300 >> 8, 300 & 0xff, 1, 2, 3, 4]);
      return socket.write(Buffer.concat([Buffer.from(reply101(req)), h, pattern(300, 0, false)]));
    }
    case 'big64':
      return socket.write(Buffer.concat([Buffer.from(reply101(req)), Buffer.from([0x82, 127, 0, 0, 0, 0, 0, 1, 0x11, 0x70]),
                                         pattern(70000, 0, false)]));
    case 'lying': {
      const h = Buffer.alloc(10);
      h[0] = 0x82; h[1] = 127; h.writeBigUInt64BE(BigInt('0x' + q.get('len')), 2);
      return socket.write(Buffer.concat([Buffer.from(reply101(req)), h, Buffer.from([1, 2, 3, 4])]));
    }
    case 'garbage':
      socket.write(reply101(req));
      return socket.end(crypto.randomBytes(Number(q.get('n') || 4096)));
    case 'nohead':
      return socket.write(Buffer.alloc(40000, 0x41));
    case 'silent': return socket.write(reply101(req));
    case 'midframe':
      return socket.write(Buffer.concat([Buffer.from(reply101(req)), head(100), pattern(10, 0, false)]));
    case 'noend': return socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n');
    case 'notfound': return socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
    case 'sink':
      socket.write(reply101(req));
      return socket.pause();
    default:
      return socket.destroy();
  }
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
// The test program kills it; this only bounds a forgotten one.
setTimeout(() => process.exit(0), 10 * 60 * 1000).unref();
