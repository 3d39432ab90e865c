// Taking apart a full rtsp address typed or pasted into a stream field.
// Pure: no DOM.

// parseRtsp('rtsp://u:p@h:554/x?y') → {user, pass, host, port, rest} or null.
export function parseRtsp(text) {
  const s = String(text || '').trim();
  const m = /^rtsp:\/\/([^/?#]*)(.*)$/i.exec(s);
  if (!m) return null;
  let auth = m[1];
  let user = '';
  let pass = '';
  const at = auth.lastIndexOf('@');
  if (at >= 0) {
    const info = auth.slice(0, at);
    auth = auth.slice(at + 1);
    const colon = info.indexOf(':');
    try {
      user = decodeURIComponent(colon >= 0 ? info.slice(0, colon) : info);
      pass = colon >= 0 ? decodeURIComponent(info.slice(colon + 1)) : '';
    } catch {
      user = colon >= 0 ? info.slice(0, colon) : info;
      pass = colon >= 0 ? info.slice(colon + 1) : '';
    }
  }
  const hp = /^(\[[^\]]*\]|[^:]*)(?::(\d*))?$/.exec(auth);
  if (!hp || !hp[1]) return null;
  const port = hp[2] ? Number(hp[2]) : 0;
  if (hp[2] && !(port >= 1 && port <= 65535)) return null;
  return { user, pass, host: hp[1], port, rest: m[2] || '' };
}

// A typed address counts as complete once it names an IPv4 host and a path:
// "rtsp://u" or "rtsp://u:p@10.0.0" are still being typed.
export function rtspComplete(text) {
  const u = parseRtsp(text);
  return Boolean(u && /^\d{1,3}(\.\d{1,3}){3}$/.test(u.host) && u.rest.startsWith('/'));
}

const portOf = (p) => {
  const n = Number(String(p ?? '').trim());
  return Number.isInteger(n) && n > 0 ? n : 554;
};

// splitStreamInput(value, form, field) → the new form values
// {value, ip, port, user, pass}; value is what the stream field keeps.
// form holds the current ip, port, user, pass texts; field is 'main' or 'sub'.
export function splitStreamInput(value, form, field) {
  const out = { value, ip: form.ip, port: form.port, user: form.user, pass: form.pass };
  const u = parseRtsp(value);
  if (!u) return out;
  if (u.user || u.pass) {
    const hasPair = Boolean(form.user || form.pass);
    if (hasPair && (form.user !== u.user || form.pass !== u.pass)) return out;
    out.user = u.user;
    out.pass = u.pass;
  }
  if (!String(out.ip || '').trim()) out.ip = u.host;
  if (field === 'main' && u.port) out.port = String(u.port);
  const sameHost = String(out.ip).trim() === u.host;
  const samePort = portOf(u.port || 554) === portOf(out.port);
  if (sameHost && samePort) {
    out.value = u.rest.startsWith('/') || u.rest.startsWith('?') ? u.rest : '/' + u.rest;
    if (out.value === '/' && !u.rest) out.value = '';
  } else {
    out.value = 'rtsp://' + u.host + (u.port ? ':' + u.port : '') + u.rest;
  }
  return out;
}
