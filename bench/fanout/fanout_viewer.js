// A benchmark viewer on the service's /stream: attaches one channel and
// prints one line per payload, stamped with process.hrtime (CLOCK_MONOTONIC):
//   v <ns> <sha1 of the access unit>      a video payload
//   a <ns>                                an audio payload
//   open <ns> / pause <ns> / end <why>
//
//   node fanout_viewer.js <url> <dev_id> <channel> <stay ms> <pause ms>
//
// stay and pause count from the first video payload; at pause ms the viewer
// stops reading its socket (pause 0: never) and lets the data pile up.
'use strict';
const crypto = require('crypto');
const WebSocket = require('ws');

const [url, devId, channel, stayArg, pauseArg] = process.argv.slice(2);
const stayMs = parseInt(stayArg, 10);
const pauseMs = parseInt(pauseArg, 10);
const now = () => process.hrtime.bigint();
let lines = [];
let nextIsVideo = false;
let first = null;

function flush() {
  if (lines.length) process.stdout.write(lines.join('\n') + '\n');
  lines = [];
}
function end(why) {
  lines.push('end ' + why);
  flush();
  process.exit(0);
}

const ws = new WebSocket(url);
ws.on('open', () => {
  lines.push('open ' + now());
  ws.send(JSON.stringify({ dev_id: devId, channel }));
});
ws.on('message', (data, isBinary) => {
  const at = now();
  if (!isBinary) {
    try {
      const t = JSON.parse(data.toString('utf8')).Live.frameHead.frametype;
      nextIsVideo = t !== 0;
    } catch (e) {
      nextIsVideo = false;
    }
    return;
  }
  if (!nextIsVideo) {
    lines.push('a ' + at);
    return;
  }
  lines.push('v ' + at + ' ' + crypto.createHash('sha1').update(data).digest('hex'));
  if (first === null) {
    first = at;
    setTimeout(() => end('time'), stayMs);
    if (pauseMs > 0) {
      setTimeout(() => {
        lines.push('pause ' + now());
        flush();
        ws._socket.pause();
      }, pauseMs);
    }
  }
  if (lines.length > 200) flush();
});
ws.on('close', () => end('closed'));
ws.on('error', (e) => end('error ' + e.message));
// Bounded even when nothing arrives.
setTimeout(() => end('no video'), stayMs + 30000).unref();
setInterval(flush, 1000);
