// The record of what the guest's API told: reads the guest's lines from qemu's record port (a
// UNIX socket; qemu starts the guest once this connects) and appends each, stamped with the
// time it arrived here and the boot's number, to the record file at once.
//
//   node record.mjs SOCKET RECORD BOOT
import fs from 'node:fs';
import net from 'node:net';

const [sock, record, boot] = process.argv.slice(2);
const out = fs.openSync(record, 'a');
let rest = '';
const put = (line) => fs.writeSync(out, `${Date.now()} ${boot} ${line}\n`);

// qemu makes the socket a moment after it starts: tried for up to 30 s.
const end = Date.now() + 30_000;
function connect() {
  const c = net.connect(sock);
  c.setEncoding('utf8');
  let up = false;
  c.on('connect', () => { up = true; put('CONNECTED'); });
  c.on('data', (d) => {
    rest += d;
    let nl;
    while ((nl = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, nl).replace(/\r$/, '');
      rest = rest.slice(nl + 1);
      if (line) put(line);
    }
  });
  c.on('error', (e) => {
    if (!up && Date.now() < end && (e.code === 'ENOENT' || e.code === 'ECONNREFUSED')) return setTimeout(connect, 100);
    put(`RECORD-ERROR ${e.message}`);
    process.exit(1);
  });
  // A line cut off by the cut is dropped: the guest never finished telling it.
  c.on('close', () => { if (up) process.exit(0); });
}
connect();
