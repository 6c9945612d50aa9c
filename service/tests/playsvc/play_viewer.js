// A player on the service's /remoteplay: attaches a played channel, records
// what arrives, and posts control requests to the service at given points.
//
//   node play_viewer.js <ws url> <http port> '<plan json>'
//
// Plan: {"dev":..,"channel":"1","mode":0,"form":"text"|"raw",
//        "ends":n        stop after the n-th frame of type 4 and its payload,
//        "endHead":hex   count only end frames whose payload begins so,
//        "maxMs":ms,     give up after this long,
//        "closeAtEnd":b  close once done (else wait for the service to close),
//        "actions":[{"atVideo":n,"path":"/playaction","body":{..},"waitMs":ms}]}
// An action is posted once n video frames have arrived, then the player
// waits waitMs (while frames go on arriving) before the next action counts.
//
// Prints one JSON line per event on stdout:
//   {"kind":"t","at":ms,"frametype":..,"framesize":..,"enc":..,"fps":..,"width":..,"height":..,"ticket":..}
//   {"kind":"t","at":ms,"bad":text}
//   {"kind":"b","at":ms,"len":n,"head":hex of up to 16 bytes,"sha1":hex}
//   {"ev":"action","i":k,"sent":ms,"at":ms,"reply":text}
//   {"ev":"open"} {"ev":"close","code":c,"at":ms} {"ev":"error","msg":m} {"ev":"done","why":w}
'use strict';
const crypto = require('crypto');
const http = require('http');
const WebSocket = require('ws');

function out(o) { process.stdout.write(JSON.stringify(o) + '\n'); }

function unmaskedBinary(payload) {
  const head = payload.length < 126 ? Buffer.from([0x82, payload.length])
                                    : Buffer.from([0x82, 126, payload.length >> 8, payload.length & 0xff]);
  return Buffer.concat([head, payload]);
}

const [url, httpPort, planText] = process.argv.slice(2);
const plan = JSON.parse(planText);
const actions = plan.actions || [];
const t0 = Date.now();
const now = () => Date.now() - t0;
let video = 0, ends = 0, nextAction = 0, actionBusy = false, lastType = -1, finished = false;

function post(i) {
  const a = actions[i];
  const body = JSON.stringify(a.body);
  const sent = now();
  const req = http.request({ host: '127.0.0.1', port: Number(httpPort), path: a.path, method: 'POST',
                             headers: { 'Content-Length': Buffer.byteLength(body) } }, (res) => {
    let text = '';
    res.on('data', (d) => { text += d; });
    res.on('end', () => {
      out({ ev: 'action', i, sent, at: now(), reply: text });
      setTimeout(() => { actionBusy = false; nextAction = i + 1; maybeAct(); }, a.waitMs || 0);
    });
  });
  req.on('error', (e) => { out({ ev: 'action', i, sent, at: now(), reply: 'error ' + e.message });
                           actionBusy = false; nextAction = i + 1; });
  req.end(body);
}

function maybeAct() {
  if (actionBusy || nextAction >= actions.length || video < actions[nextAction].atVideo) return;
  actionBusy = true;
  post(nextAction);
}

const ws = new WebSocket(url);
function finish(why) {
  if (finished) return;
  finished = true;
  out({ ev: 'done', why });
  if (plan.closeAtEnd !== false && ws.readyState === WebSocket.OPEN) ws.close(1000);
  setTimeout(() => process.exit(0), plan.closeAtEnd === false ? 20000 : 3000).unref();
}

ws.on('open', () => {
  out({ ev: 'open' });
  const attach = JSON.stringify({ dev_id: plan.dev, channel: plan.channel, mode: plan.mode });
  if (plan.form === 'raw')
    ws._socket.write(unmaskedBinary(Buffer.concat([Buffer.from(attach), Buffer.from([0])])));
  else
    ws.send(attach);
});
ws.on('message', (data, isBinary) => {
  const at = now();
  if (isBinary) {
    out({ kind: 'b', at, len: data.length, head: data.subarray(0, 16).toString('hex'),
          sha1: crypto.createHash('sha1').update(data).digest('hex') });
    if (lastType === 1 || lastType === 2) { video++; maybeAct(); }
    const counts = !plan.endHead || data.toString('hex').startsWith(plan.endHead);
    if (lastType === 4 && counts && ++ends >= (plan.ends || 1)) finish('ends');
  } else {
    const text = data.toString('utf8');
    const m = { kind: 't', at };
    try {
      const live = JSON.parse(text).Live;
      const h = live.frameHead;
      Object.assign(m, { ticket: live.ticket, frametype: h.frametype, framesize: h.framesize,
                         enc: h.av.enc, fps: h.av.fps, width: h.av.width, height: h.av.height });
      lastType = h.frametype;
    } catch (e) {
      m.bad = text.slice(0, 200);
      lastType = -1;
    }
    out(m);
  }
});
ws.on('close', (code) => { out({ ev: 'close', code, at: now() }); finish('closed'); process.exit(0); });
ws.on('error', (e) => { out({ ev: 'error', msg: String(e.message) }); finish('error'); });
setTimeout(() => finish('time'), plan.maxMs || 60000).unref();
setInterval(() => {}, 1000);
