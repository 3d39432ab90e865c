// Demo adapter: in-memory cameras with placeholder streams, for showing the
// interface without a host (?demo=N).
import { ApiError, normaliseScan } from './api.js';
import { t } from './i18n/index.js';

const NAMES = ['Прихожая', 'Двор', 'Гараж', 'Кухня', 'Калитка', 'Склад'];
const LONG = 'Камера над входом в дальний склад у северных ворот парковки номер';

// demo=N: digits only, at most 32; otherwise null (the host adapter is used).
export function demoCount(search) {
  const v = new URLSearchParams(search || '').get('demo');
  if (v === null || !/^\d+$/.test(v)) return null;
  const n = Number(v);
  return n <= 32 ? n : null;
}

export function demoState(i) {
  if (i % 5 === 0) return 'nosignal';
  if (i % 7 === 0) return 'connecting';
  return 'live';
}

function demoLabel(i) {
  if (i === 3) return (LONG + ' ' + i).padEnd(64, '.').slice(0, 64);
  return NAMES[(i - 1) % NAMES.length] + ' ' + i;
}

function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    const id = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => { clearTimeout(id); reject(new DOMException('aborted', 'AbortError')); }, { once: true });
  });
}

export function createDemoAdapter(n) {
  const stats = { playersCreated: 0, playersDestroyed: 0, scans: 0, adds: 0, lists: 0 };
  globalThis.__krvDemo = stats;
  const cams = [];
  for (let i = 1; i <= n; i++) {
    cams.push({ name: 'demo-' + i, label: demoLabel(i), ip: '192.168.50.' + i, port: 554, path: '/stream1', has_sub: false, sub_path: '', seq: i });
  }
  let nextSeq = n + 1;
  const view = (c) => ({ name: c.name, label: c.label, ip: c.ip, port: c.port, path: c.path, has_sub: c.has_sub, sub_path: c.sub_path });
  return {
    kind: 'demo',
    can: { scan: true, add: true, remove: true, health: true, account: false, remote: false, detection: false },
    async health() {
      return { go2rtc: true, go2rtcError: '', go2rtcState: '', go2rtcRestartIn: null, version: 'demo', dataNewer: false, service: false, isOwner: true, ownerName: '', ownerUnknown: false, resetOwnerHint: '', webrtcBusy: false, webrtcPort: 0, dataTemp: false, dataPrevUnreadable: false, camerasNotice: '' };
    },
    async listCameras() {
      stats.lists++;
      return cams.map(view).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    },
    async scan({ signal } = {}) {
      stats.scans++;
      await sleep(3000, signal);
      return normaliseScan({
        cameras: [
          { ip: '192.168.50.101', ports: [554], source: 'onvif' },
          { ip: '192.168.50.102', ports: [554, 8554], source: 'port' },
          { ip: '192.168.50.103', ports: [], source: 'onvif' },
        ],
        reason: '',
        subnets: 1,
      });
    },
    async addCamera(body, { signal } = {}) {
      stats.adds++;
      await sleep(2000, signal);
      const ip = String(body?.ip || '').trim();
      if (ip.endsWith('.99')) throw new ApiError(422, t('demo.badCreds'), 'auth_failed');
      const base = 'cam-' + ip.replaceAll('.', '-');
      let name = base;
      for (let k = 2; cams.some((c) => c.name === name); k++) name = base + '-' + k;
      const c = {
        name, label: String(body?.name || '').trim().slice(0, 64), ip, port: body?.port || 554,
        path: body?.main || '/stream1', has_sub: Boolean(body?.sub), sub_path: body?.sub || '', seq: nextSeq++,
      };
      cams.push(c);
      return view(c);
    },
    async deleteCamera(name) {
      const i = cams.findIndex((c) => c.name === name);
      if (i < 0) throw new ApiError(404, t('err.camera_not_found'), 'CAMERA_NOT_FOUND');
      cams.splice(i, 1);
      return { status: 'deleted' };
    },
    streamSource(camera) {
      const c = cams.find((x) => x.name === camera.name);
      const state = demoState(c ? c.seq : 1);
      stats.playersCreated++;
      const element = document.createElement('div');
      element.className = 'demo-stub demo-' + state;
      const word = document.createElement('span');
      word.textContent = t('demo.word');
      element.append(word);
      let released = false;
      return {
        kind: 'element', element, state,
        release() {
          if (released) return;
          released = true;
          stats.playersDestroyed++;
          element.remove();
        },
      };
    },
    reportView() { return Promise.resolve(); },
  };
}
