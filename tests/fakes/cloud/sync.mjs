// The fake cloud's camera list, heartbeat and event endpoints (PUT /api/v1/host/cameras,
// POST /api/v1/host/heartbeat, POST /api/v1/host/events) with a per-host model: the last
// accepted camera-list `seq` (a request at or below it is refused "SYNC_STALE" with
// `current_seq`), cloud camera ids that stay with a host's local key, every heartbeat, and every
// event received with its result. Control calls (under /__fake/): sync-state, sync-seq,
// event-rules.
import crypto from 'node:crypto';

const UID = /^[\w.:-]{1,128}$/;

export function createSyncModel({ json, err, hostOf }) {
  const m = {
    hosts: new Map(),   // hostId -> {seq, ids: Map(local_key -> id), cameras: [], beats: [], events: Map(uid -> [bodies])}
    rules: [],          // {code, camera_id?, times}: rejections of single events, first match wins
  };
  const hostState = (id) => {
    if (!m.hosts.has(id)) m.hosts.set(id, { seq: 0, ids: new Map(), cameras: [], beats: [], events: new Map() });
    return m.hosts.get(id);
  };
  const isInt = (v) => Number.isSafeInteger(v);

  function route(req, res, p, j) {
    if (req.method === 'PUT' && p === '/api/v1/host/cameras') {
      const hostId = hostOf(req, res);
      if (!hostId) return true;
      const h = hostState(hostId);
      if (!j || !isInt(j.seq) || !Array.isArray(j.cameras) || j.cameras.length > 32) { err(res, 400, 'VALIDATION'); return true; }
      for (const c of j.cameras) {
        if (typeof c.local_key !== 'string' || typeof c.label !== 'string' || c.status !== 'online'
          || c.capabilities?.video_codec !== 'unknown' || !isInt(c.order)) { err(res, 400, 'VALIDATION'); return true; }
      }
      if (j.seq <= h.seq) { err(res, 409, 'SYNC_STALE', 'stale', { current_seq: h.seq }); return true; }
      h.seq = j.seq;
      h.cameras = j.cameras;
      for (const c of j.cameras) if (!h.ids.has(c.local_key)) h.ids.set(c.local_key, crypto.randomUUID());
      json(res, 200, { seq: h.seq, cameras: j.cameras.map((c) => ({ local_key: c.local_key, id: h.ids.get(c.local_key) })) });
      return true;
    }
    if (req.method === 'POST' && p === '/api/v1/host/heartbeat') {
      const hostId = hostOf(req, res);
      if (!hostId) return true;
      hostState(hostId).beats.push(j);
      res.writeHead(204); res.end();
      return true;
    }
    if (req.method === 'POST' && p === '/api/v1/host/events') {
      const hostId = hostOf(req, res);
      if (!hostId) return true;
      const h = hostState(hostId);
      if (!j || !Array.isArray(j.events)) { err(res, 400, 'VALIDATION'); return true; }
      if (j.events.length > 50) { err(res, 413, 'TOO_MANY_EVENTS'); return true; }
      const known = new Set(h.ids.values());
      const results = j.events.map((e) => {
        const keys = ['event_uid', 'camera_id', 'kind', 'source', 'started_at', 'ended_at', 'score', 'zone', 'armed'];
        if (typeof e.event_uid !== 'string' || !UID.test(e.event_uid) || keys.some((k) => !(k in e)))
          return { event_uid: String(e.event_uid), status: 'rejected', code: 'INVALID_EVENT' };
        if (!known.has(e.camera_id)) return { event_uid: e.event_uid, status: 'rejected', code: 'UNKNOWN_CAMERA' };
        const rule = m.rules.find((r) => r.times > 0 && (!r.camera_id || r.camera_id === e.camera_id));
        if (!h.events.has(e.event_uid)) h.events.set(e.event_uid, []);
        h.events.get(e.event_uid).push(e);
        if (rule) { rule.times--; return { event_uid: e.event_uid, status: 'rejected', code: rule.code }; }
        return { event_uid: e.event_uid, status: 'accepted', code: '' };
      });
      json(res, 200, { results });
      return true;
    }
    return false;
  }

  function control(p, j, res) {
    switch (p) {
      case 'sync-state': {
        const out = {};
        for (const [id, h] of m.hosts) {
          out[id] = { seq: h.seq, ids: Object.fromEntries(h.ids), cameras: h.cameras, beats: h.beats,
            events: Object.fromEntries(h.events) };
        }
        json(res, 200, out);
        return true;
      }
      case 'sync-seq': hostState(j.host_id).seq = j.seq; json(res, 200, {}); return true;
      case 'event-rules': m.rules = (j.rules || []).map((r) => ({ times: 1, ...r })); json(res, 200, {}); return true;
    }
    return false;
  }

  return { state: m, route, control, hostState };
}
