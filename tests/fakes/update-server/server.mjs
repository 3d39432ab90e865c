// A stand-in of the maker's update server on 127.0.0.1: latest.json, its signature (made at run
// time with the keys given on the command line) and the installer it names. A test steers it with
// POST /_ctl (a JSON object of the settings below, merged into the current ones) and reads what
// it saw with GET /_stats (request counts per path and every User-Agent).
//
//   node server.mjs --key k1=/path/k1.pem [--key k2=/path/k2.pem] [--port N]
// prints "LISTEN <port>" once it listens and ends when its standard input closes.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';

const keys = {};
let port = 0;
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--key') {
    const [kid, file] = process.argv[++i].split('=');
    keys[kid] = crypto.createPrivateKey(fs.readFileSync(file));
  } else if (a === '--port') {
    port = Number(process.argv[++i]);
  }
}

const defaults = {
  version: '9.0.0',
  size: 4096,            // installer size in bytes
  installer: null,       // path of a file served as the installer (its bytes and size)
  name: null,            // installer name; default KorvaneSetup-<version>.exe
  published_at: '2026-05-01T00:00:00Z',  // null: member left out
  notes_url: 'https://example.invalid/notes',
  kid: 'k1',             // the kid written into the signature
  signWith: 'k1',        // the key that signs (may differ from kid)
  descStatus: 200, sigStatus: 200, fileStatus: 200,  // 302 answers with a Location
  oversizeDesc: false,   // 65537 bytes of descriptor
  oversizeSig: false,    // 4097 bytes of signature
  extraByte: false,      // the installer one byte longer than announced
  changedByte: false,    // the installer's last byte changed
  changedDesc: false,    // one byte of the descriptor changed after signing
  fileDelayMs: 0,
  urlBase: null,         // base of the installer address; default this server
};
let cfg = { ...defaults };
const stats = { counts: {}, agents: [] };

function installerBytes() {
  let b;
  if (cfg.installer) b = fs.readFileSync(cfg.installer);
  else {
    b = Buffer.alloc(cfg.size);
    for (let i = 0; i < cfg.size; i++) b[i] = (i * 31 + 7) & 255;
  }
  return b;
}

function descriptor(base) {
  const inst = installerBytes();
  const name = cfg.name || `KorvaneSetup-${cfg.version}.exe`;
  const d = {
    schema: 1, channel: 'stable', version: cfg.version,
    artifacts: { 'windows-amd64': {
      kind: 'installer', url: `${cfg.urlBase || base}/files/${name}`,
      sha256: crypto.createHash('sha256').update(inst).digest('hex'), size: inst.length } },
    notes_url: cfg.notes_url,
  };
  if (cfg.published_at !== null) d.published_at = cfg.published_at;
  let text = JSON.stringify(d);
  if (cfg.oversizeDesc) text = text + ' '.repeat(65537 - text.length);
  return Buffer.from(text);
}

function signature(desc) {
  const key = keys[cfg.signWith];
  const sig = key ? crypto.sign(null, desc, key).toString('base64') : '';
  let text = JSON.stringify({ kid: cfg.kid, sig });
  if (cfg.oversizeSig) text = text + ' '.repeat(4097 - text.length);
  return Buffer.from(text);
}

function reply(res, status, body, type = 'application/octet-stream') {
  if (status === 302) {
    res.writeHead(302, { Location: 'http://127.0.0.1:9/elsewhere' });
    return res.end();
  }
  if (status !== 200) {
    res.writeHead(status);
    return res.end('no');
  }
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length });
  res.end(body);
}

const server = http.createServer((req, res) => {
  const base = `http://127.0.0.1:${server.address().port}`;
  const path = req.url.split('?')[0];
  if (path === '/_ctl' && req.method === 'POST') {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const o = JSON.parse(body || '{}');
      if (o.reset) { cfg = { ...defaults }; stats.counts = {}; stats.agents = []; }
      cfg = { ...cfg, ...o };
      delete cfg.reset;
      reply(res, 200, Buffer.from('{}'), 'application/json');
    });
    return;
  }
  if (path === '/_stats') return reply(res, 200, Buffer.from(JSON.stringify(stats)), 'application/json');
  stats.counts[path] = (stats.counts[path] || 0) + 1;
  stats.agents.push(req.headers['user-agent'] || '');
  if (path.endsWith('/stable/latest.json')) {
    let d = descriptor(base);
    if (cfg.changedDesc) d[d.length - 2] ^= 0x01;
    return reply(res, cfg.descStatus, d, 'application/json');
  }
  if (path.endsWith('/stable/latest.json.sig')) {
    // The signature always covers the descriptor as it was before any changed byte.
    return reply(res, cfg.sigStatus, signature(descriptor(base)), 'application/json');
  }
  if (path.startsWith('/files/')) {
    let b = installerBytes();
    if (cfg.extraByte) b = Buffer.concat([b, Buffer.from([0x41])]);
    if (cfg.changedByte) { b = Buffer.from(b); b[b.length - 1] ^= 0xff; }
    const send = () => reply(res, cfg.fileStatus, b);
    if (cfg.fileDelayMs) setTimeout(send, cfg.fileDelayMs); else send();
    return;
  }
  reply(res, 404, Buffer.alloc(0));
});

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`LISTEN ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
