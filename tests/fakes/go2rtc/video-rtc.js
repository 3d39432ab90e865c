// korvane-go2rtc-stand-in player: video-rtc.js
// Our own small live-player element for the go2rtc stand-in, with the surface and the habits of
// go2rtc's own component that the interface meets: mode ("webrtc", "mse" or both,
// comma-separated), src (http(s) turned into ws(s)), video, ws, pc, pcConfig, visibilityCheck,
// mseCodecs, wsState, pcState, onmessage, onclose() and ondisconnect().
// Habits kept on purpose, since the interface must cope with them:
//   - `mseCodecs` is empty until the server's "mse" reply and then holds that MIME type, so an
//     audio codec appears only when the stream has audio;
//   - `onmessage` is a map of handlers by name, each called with every text message, made afresh
//     each time the socket opens (null before; each mode puts its own under its name then, and a
//     page may add its own);
//   - `pcConfig` has a STUN server unless the page sets it, as the real one defaults to public
//     STUN servers; here it is a loopback address, so that a page which forgets to set it is
//     visible in tests (a binding request to 127.0.0.254) without a packet leaving the machine;
//   - an error message ({"type":"error"}) does not end anything: only a close of the socket
//     brings a reconnect, and no sooner than 15 s after the previous try;
//   - the element closes its own WebSocket as soon as WebRTC video plays (wsState CLOSED first);
//   - a peer connection that fails or is disconnected is closed, and the element connects again;
//   - it disconnects 5 s after it leaves the page (or the page is hidden, with visibilityCheck).

const CONNECTING = 0, OPEN = 1, CLOSED = 3;
const RECONNECT_MS = 15000;
const DISCONNECT_MS = 5000;

export class VideoRTC extends HTMLElement {
  constructor() {
    super();
    this.mode = 'webrtc,mse';
    this.visibilityCheck = true;
    this.pcConfig = { iceServers: [{ urls: ['stun:127.0.0.254:19302'] }], bundlePolicy: 'max-bundle' };
    this.mseCodecs = '';
    this.wsState = CLOSED;
    this.pcState = CLOSED;
    this.ws = null;
    this.pc = null;
    this.video = null;
    this.wsURL = '';
    this.connectTS = 0;
    this.reconnectTimer = 0;
    this.disconnectTimer = 0;
    this.onmessage = null; // made afresh each time the socket opens, as go2rtc's element does
    this.onVisibility = () => this.visibilityChanged();
  }

  get src() { return this.wsURL; }
  set src(v) {
    let s = String(v || '');
    if (s.startsWith('http')) s = 'ws' + s.slice(4);
    else if (s.startsWith('/')) s = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + s;
    this.wsURL = s;
    this.ondisconnect();
    if (this.isConnected) this.onconnect();
  }

  connectedCallback() {
    clearTimeout(this.disconnectTimer);
    this.disconnectTimer = 0;
    if (!this.video) this.oninit();
    document.addEventListener('visibilitychange', this.onVisibility);
    if (this.wsState === CLOSED && this.wsURL) this.onconnect();
  }

  // Not at once: an element moved within the page keeps its stream.
  disconnectedCallback() {
    document.removeEventListener('visibilitychange', this.onVisibility);
    this.scheduleDisconnect();
  }

  scheduleDisconnect() {
    if (this.disconnectTimer || (this.wsState === CLOSED && this.pcState === CLOSED)) return;
    this.disconnectTimer = setTimeout(() => {
      this.disconnectTimer = 0;
      this.ondisconnect();
    }, DISCONNECT_MS);
  }

  visibilityChanged() {
    if (!this.visibilityCheck) return;
    if (document.hidden) {
      this.scheduleDisconnect();
    } else {
      clearTimeout(this.disconnectTimer);
      this.disconnectTimer = 0;
      if (this.wsState === CLOSED && this.isConnected && this.wsURL) this.onconnect();
    }
  }

  oninit() {
    this.video = document.createElement('video');
    this.video.muted = true;
    this.video.playsInline = true;
    this.video.autoplay = true;
    this.video.style.display = 'block';
    this.video.style.width = '100%';
    this.appendChild(this.video);
  }

  codecs(isSupported) {
    const all = ['avc1.640029', 'avc1.64002A', 'avc1.640033', 'hvc1.1.6.L153.B0', 'mp4a.40.2', 'mp4a.40.5', 'flac', 'opus'];
    return all.filter((c) => isSupported(`video/mp4; codecs="${c}"`)).join(',');
  }

  onconnect() {
    if (this.wsState !== CLOSED || !this.wsURL || !this.isConnected) return false;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = 0;
    this.wsState = CONNECTING;
    this.connectTS = Date.now();
    const ws = new WebSocket(this.wsURL);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.addEventListener('open', () => { if (this.ws === ws) this.onopen(); });
    ws.addEventListener('close', () => { if (this.ws === ws) this.onclose(); });
    ws.addEventListener('message', (ev) => {
      if (this.ws !== ws) return;
      if (typeof ev.data === 'string') {
        let msg;
        try { msg = JSON.parse(ev.data); } catch { return; }
        for (const name in this.onmessage) this.onmessage[name](msg);
      } else {
        this.ondata(ev.data);
      }
    });
    return true;
  }

  ondisconnect() {
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = 0;
    this.wsState = CLOSED;
    if (this.ws) { const ws = this.ws; this.ws = null; try { ws.close(); } catch (e) { /* closed */ } }
    if (this.pc) { this.pc.close(); this.pc = null; }
    this.pcState = CLOSED;
    this.mseQueue = null;
    this.sb = null;
  }

  // A close the element did not cause: reconnect, no sooner than 15 s after the previous try.
  // True when a reconnect was scheduled.
  onclose() {
    if (this.wsState === CLOSED) return false;
    this.wsState = CONNECTING;
    this.ws = null;
    const delay = Math.max(RECONNECT_MS - (Date.now() - this.connectTS), 0);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = 0;
      this.wsState = CLOSED;
      this.onconnect();
    }, delay);
    return true;
  }

  onopen() {
    this.wsState = OPEN;
    this.onmessage = {};
    const modes = this.mode.split(',').map((m) => m.trim());
    const out = [];
    if (modes.includes('webrtc') && typeof RTCPeerConnection !== 'undefined') {
      this.startWebRTC(modes.includes('mse'));
      out.push('webrtc');
    } else if (modes.includes('mse')) {
      this.startMSE();
      out.push('mse');
    }
    return out;
  }

  send(obj) { if (this.ws && this.wsState === OPEN) this.ws.send(JSON.stringify(obj)); }

  async startWebRTC(mseFallback) {
    const pc = new RTCPeerConnection(this.pcConfig);
    this.pc = pc;
    this.pcState = CONNECTING;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.addEventListener('icecandidate', (ev) => {
      this.send({ type: 'webrtc/candidate', value: ev.candidate ? ev.candidate.candidate : '' });
    });
    pc.addEventListener('track', (ev) => {
      if (ev.track.kind !== 'video') return;
      this.video.srcObject = ev.streams[0] || new MediaStream([ev.track]);
      this.video.play().catch(() => {});
    });
    pc.addEventListener('connectionstatechange', () => {
      if (pc.connectionState === 'connected') {
        this.pcState = OPEN;
        // Hand-over: signalling is not needed once WebRTC video plays.
        this.wsState = CLOSED;
        if (this.ws) { const ws = this.ws; this.ws = null; ws.close(); }
      } else if (pc.connectionState === 'failed' || pc.connectionState === 'disconnected') {
        // As go2rtc's element: the connection is dropped and the element connects again.
        pc.close();
        if (this.pc === pc) this.pc = null;
        this.pcState = CLOSED;
        this.onconnect();
      }
    });
    this.onmessage.webrtc = (msg) => {
      switch (msg.type) {
        case 'webrtc/answer':
          if (this.pc) this.pc.setRemoteDescription({ type: 'answer', sdp: msg.value }).catch(() => {});
          break;
        case 'webrtc/candidate':
          if (this.pc && msg.value) this.pc.addIceCandidate({ candidate: msg.value, sdpMid: '0' }).catch(() => {});
          break;
        case 'error':
          if (!String(msg.value).startsWith('webrtc')) break;
          if (this.pc) { this.pc.close(); this.pc = null; }
          this.pcState = CLOSED;
          if (mseFallback) this.startMSE();
          break;
      }
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    this.send({ type: 'webrtc/offer', value: offer.sdp });
  }

  startMSE() {
    const MS = window.ManagedMediaSource || window.MediaSource;
    this.onmessage.mse = (msg) => {
      if (msg.type !== 'mse') return;
      this.mseCodecs = msg.value;
      this.openMSE(msg.value);
    };
    this.send({ type: 'mse', value: this.codecs((t) => MS.isTypeSupported(t)) });
  }

  openMSE(mime) {
    const MS = window.ManagedMediaSource || window.MediaSource;
    const ms = new MS();
    this.mseQueue = [];
    this.video.src = URL.createObjectURL(ms);
    ms.addEventListener('sourceopen', () => {
      URL.revokeObjectURL(this.video.src);
      const sb = ms.addSourceBuffer(mime);
      sb.mode = 'segments';
      this.sb = sb;
      sb.addEventListener('updateend', () => {
        this.trim();
        this.pump();
      });
      this.pump();
    }, { once: true });
    this.video.play().catch(() => {});
  }

  ondata(buf) {
    if (!this.mseQueue) return;
    // Bounded: a tab that cannot keep up drops old data instead of growing without end.
    let size = buf.byteLength;
    for (const b of this.mseQueue) size += b.byteLength;
    if (size > (2 << 20)) this.mseQueue.splice(1);
    this.mseQueue.push(buf);
    this.pump();
  }

  pump() {
    const sb = this.sb;
    if (!sb || sb.updating || !this.mseQueue || !this.mseQueue.length) return;
    try { sb.appendBuffer(this.mseQueue.shift()); } catch (e) { /* quota: drop */ }
  }

  trim() {
    const sb = this.sb, v = this.video;
    if (!sb || sb.updating || !sb.buffered.length) return;
    const end = sb.buffered.end(sb.buffered.length - 1);
    if (end - v.currentTime > 3) v.currentTime = end - 0.5; // stay live
    const start = sb.buffered.start(0);
    if (v.currentTime - start > 20) sb.remove(start, v.currentTime - 10);
  }
}
