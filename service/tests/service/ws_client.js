// WebSocket test client for the service's media servers.
//
//   node ws_client.js steps <url> '<json array of steps>' [protocol]
//   node ws_client.js many <url> <count>
//   node ws_client.js burst <url> <count> [ms]
//       opens count connections at the same moment, then has each echo one
//       text; prints {"ev":"burst","opened":n,"echoed":n,"settled":n}
//
// Prints one JSON line per event on stdout:
//   {"ev":"open"} {"ev":"msg","binary":b,"len":n,"text":t,"hex":h}
//   {"ev":"pong"} {"ev":"close","code":c} {"ev":"unexpected","status":s}
//   {"ev":"error","msg":m} {"ev":"timeout","step":i}
// WS_ORIGIN in the environment: the Origin header a browser page would send.
// Steps: {"send":t} {"sendbin":hex} {"ping":true} {"expect":n,"timeout":ms}
//        {"waitclose":ms} {"wait":ms} {"close":code} {"pause":true}
'use strict';
const WebSocket = require('ws');

let quiet = false; // burst: only the summary
function out(o) { if (!quiet || o.ev === 'burst') process.stdout.write(JSON.stringify(o) + '\n'); }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(cond, ms) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) return false;
    await sleep(5);
  }
  return true;
}

function open(url, protocol) {
  const opts = process.env.WS_ORIGIN ? { origin: process.env.WS_ORIGIN } : {};
  const ws = protocol ? new WebSocket(url, protocol, opts) : new WebSocket(url, opts);
  const st = { ws, opened: false, closed: false, failed: false, msgs: 0 };
  ws.on('open', () => { st.opened = true; out({ ev: 'open' }); });
  ws.on('message', (data, isBinary) => {
    st.msgs++;
    const m = { ev: 'msg', binary: isBinary, len: data.length };
    if (isBinary) m.hex = data.subarray(0, 16).toString('hex');
    else m.text = data.toString('utf8');
    out(m);
  });
  ws.on('pong', () => out({ ev: 'pong' }));
  ws.on('close', (code) => { st.closed = true; out({ ev: 'close', code }); });
  ws.on('error', (e) => { st.failed = true; out({ ev: 'error', msg: String(e.message) }); });
  ws.on('unexpected-response', (req, res) => {
    st.failed = true;
    out({ ev: 'unexpected', status: res.statusCode });
    req.destroy();
    st.closed = true;
  });
  return st;
}

async function steps(url, list, protocol) {
  const st = open(url, protocol);
  if (!(await until(() => st.opened || st.closed || st.failed, 60000))) {
    out({ ev: 'timeout', step: -1 });
    return 2;
  }
  if (!st.opened) return 0;
  for (let i = 0; i < list.length; i++) {
    const s = list[i];
    if (s.send !== undefined) st.ws.send(s.send);
    else if (s.sendbin !== undefined) st.ws.send(Buffer.from(s.sendbin, 'hex'));
    else if (s.ping) st.ws.ping();
    else if (s.pause) st.ws.pause(); // pausing only the socket is undone by the receiver's next drain
    else if (s.close !== undefined) st.ws.close(s.close);
    else if (s.wait !== undefined) await sleep(s.wait);
    else if (s.expect !== undefined) {
      if (!(await until(() => st.msgs >= s.expect, s.timeout || 10000))) out({ ev: 'timeout', step: i });
    } else if (s.waitclose !== undefined) {
      if (!(await until(() => st.closed, s.waitclose))) out({ ev: 'timeout', step: i });
    }
  }
  if (!st.closed) {
    st.ws.terminate();
  }
  return 0;
}

async function many(url, count) {
  const all = [];
  for (let i = 0; i < count; i++) {
    const st = open(url);
    all.push(st);
    if (!(await until(() => st.opened || st.closed || st.failed, 10000)) || !st.opened) {
      out({ ev: 'result', opened: i });
      break;
    }
  }
  out({ ev: 'result', opened: all.filter((s) => s.opened && !s.closed).length });
  // The connection past the limit: closed before any handshake answer.
  const extra = open(url);
  await until(() => extra.opened || extra.closed || extra.failed, 10000);
  out({ ev: 'extra', opened: extra.opened });
  for (const s of all) s.ws.terminate();
  extra.ws.terminate();
  return 0;
}

async function burst(url, count, ms) {
  quiet = true;
  const all = [];
  for (let i = 0; i < count; i++) all.push(open(url));
  const settled = () => all.filter((s) => s.opened || s.closed || s.failed).length;
  await until(() => settled() === count, ms);
  for (const s of all) if (s.opened && !s.closed) s.ws.send('burst');
  await until(() => all.every((s) => !s.opened || s.closed || s.msgs >= 1), ms);
  out({
    ev: 'burst',
    opened: all.filter((s) => s.opened).length,
    echoed: all.filter((s) => s.msgs >= 1).length,
    settled: settled(),
  });
  for (const s of all) s.ws.terminate();
  return 0;
}

(async () => {
  const [mode, url, arg, protocol] = process.argv.slice(2);
  let rc = 1;
  try {
    if (mode === 'steps') rc = await steps(url, JSON.parse(arg), protocol);
    else if (mode === 'many') rc = await many(url, parseInt(arg, 10));
    else if (mode === 'burst') rc = await burst(url, parseInt(arg, 10), parseInt(protocol || '5000', 10));
  } catch (e) {
    out({ ev: 'error', msg: String(e && e.message) });
  }
  process.exit(rc);
})();
