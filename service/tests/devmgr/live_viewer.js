// A live viewer on the service's /stream: attaches a device channel, records
// what arrives and closes.
//
//   node live_viewer.js <url> <dev_id> <channel> <text|raw> <messages> <max ms>
//
// "text" sends the attach request as the front end does (a masked text
// frame); "raw" as the video client does: the JSON text and a terminating NUL
// in one unmasked binary frame, written straight onto the socket.
//
// Prints one JSON line per event on stdout:
//   {"ev":"open"}
//   {"kind":"t","at":ms,"ticket":..,"frametype":..,"framesize":..,"enc":..,"fps":..,"width":..,"height":..}
//   {"kind":"t","at":ms,"bad":text}            a text that is not a frame header
//   {"kind":"b","at":ms,"len":n,"head":hex of the first 5 bytes,"sha1":hex}
//   {"ev":"close","code":c} {"ev":"error","msg":m} {"ev":"done","why":w}
'use strict';
const crypto = require('crypto');
const WebSocket = require('ws');

function out(o) { process.stdout.write(JSON.stringify(o) + '\n'); }

// An unmasked binary frame holding payload (FIN set).
function unmaskedBinary(payload) {
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x82, payload.length]);
  } else {
    head = Buffer.from([0x82, 126, payload.length >> 8, payload.length & 0xff]);
  }
  return Buffer.concat([head, payload]);
}

const [url, devId, channel, form, wantArg, maxArg] = process.argv.slice(2);
const want = parseInt(wantArg, 10);
const maxMs = parseInt(maxArg, 10);
const t0 = Date.now();
let count = 0;
let finished = false;

const ws = new WebSocket(url);
function finish(why) {
  if (finished) return;
  finished = true;
  out({ ev: 'done', why });
  if (ws.readyState === WebSocket.OPEN) ws.close(1000);
  // The close handshake, or give up after a while.
  setTimeout(() => process.exit(0), 5000).unref();
}

ws.on('open', () => {
  out({ ev: 'open' });
  const attach = JSON.stringify({ dev_id: devId, channel });
  if (form === 'raw')
    ws._socket.write(unmaskedBinary(Buffer.concat([Buffer.from(attach), Buffer.from([0])])));
  else
    ws.send(attach);
});
ws.on('message', (data, isBinary) => {
  const at = Date.now() - t0;
  if (isBinary) {
    out({ kind: 'b', at, len: data.length, head: data.subarray(0, 5).toString('hex'),
          sha1: crypto.createHash('sha1').update(data).digest('hex') });
  } else {
    const text = data.toString('utf8');
    const m = { kind: 't', at };
    try {
      const live = JSON.parse(text).Live;
      const h = live.frameHead;
      Object.assign(m, { ticket: live.ticket, frametype: h.frametype, framesize: h.framesize,
                         enc: h.av.enc, fps: h.av.fps, width: h.av.width, height: h.av.height });
    } catch (e) {
      m.bad = text.slice(0, 200);
    }
    out(m);
  }
  if (++count >= want) finish('complete');
});
ws.on('close', (code) => { out({ ev: 'close', code }); finish('closed'); process.exit(0); });
ws.on('error', (e) => { out({ ev: 'error', msg: String(e.message) }); finish('error'); });
setTimeout(() => finish('time'), maxMs).unref();
// Keeps the process alive until the socket is done.
setInterval(() => {}, 1000);
