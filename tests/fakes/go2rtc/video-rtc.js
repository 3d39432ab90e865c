// korvane-go2rtc-stand-in player: video-rtc.js
// Our own small live-player element for the go2rtc stand-in. It offers the surface the host's live
// player uses: mode ("webrtc", "mse" or both, comma-separated), src (http(s) turned into ws(s)),
// video, ws, pc, pcConfig, visibilityCheck, mseCodecs, wsState, pcState, and onclose().
// Two behaviours of the real component are kept on purpose, since the player must cope with them:
// the element closes its own WebSocket as soon as WebRTC video plays (wsState CLOSED first), and
// after an unexpected close it reconnects by itself (after at most 30 s); with visibilityCheck on
// it disconnects 5 s after the page is hidden.

const CONNECTING = 0, OPEN = 1, CLOSED = 3;

export class VideoRTC extends HTMLElement {
  constructor() {
    super();
    this.mode = 'webrtc,mse';
    this.visibilityCheck = true;
    this.pcConfig = { iceServers: [], bundlePolicy: 'max-bundle' };
    this.mseCodecs = '';
    this.wsState = CLOSED;
    this.pcState = CLOSED;
    this.ws = null;
    this.pc = null;
    this.video = null;
    this.wsURL = '';
    this.reconnectTimer = 0;
    this.hiddenTimer = 0;
    this.retryDelay = 1000;
    this.onVisibility = () => this.visibilityChanged();
  }

  get src() { return this.wsURL; }
  set src(v) {
    let s = String(v || '');
    if (s.startsWith('http')) s = 'ws' + s.slice(4);
    else if (s.startsWith('/')) s = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + s;
    this.wsURL = s;
    this.disconnect();
    if (this.isConnected) this.connect();
  }

  connectedCallback() {
    if (!this.video) {
      this.video = document.createElement('video');
      this.video.muted = true;
      this.video.playsInline = true;
      this.video.autoplay = true;
      this.video.style.width = '100%';
      this.appendChild(this.video);
    }
    document.addEventListener('visibilitychange', this.onVisibility);
    if (this.wsURL) this.connect();
  }

  disconnectedCallback() {
    document.removeEventListener('visibilitychange', this.onVisibility);
    this.disconnect();
  }

  visibilityChanged() {
    if (!this.visibilityCheck) return;
    clearTimeout(this.hiddenTimer);
    if (document.hidden) this.hiddenTimer = setTimeout(() => this.disconnect(), 5000);
    else if (this.wsState === CLOSED && this.isConnected && this.wsURL) this.connect();
  }

  codecs(isSupported) {
    const all = ['avc1.640029', 'avc1.64002A', 'avc1.640033', 'hvc1.1.6.L153.B0', 'mp4a.40.2', 'mp4a.40.5', 'flac', 'opus'];
    return all.filter((c) => isSupported(`video/mp4; codecs="${c}"`)).join(',');
  }

  connect() {
    if (this.wsState !== CLOSED || !this.wsURL) return;
    clearTimeout(this.reconnectTimer);
    this.wsState = CONNECTING;
    const ws = new WebSocket(this.wsURL);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.addEventListener('open', () => { this.wsState = OPEN; this.retryDelay = 1000; this.onopen(); });
    ws.addEventListener('close', () => {
      if (this.ws !== ws) return;
      const unexpected = this.wsState !== CLOSED;
      this.wsState = CLOSED;
      this.ws = null;
      if (unexpected && this.onclose()) {
        this.reconnectTimer = setTimeout(() => this.connect(), this.retryDelay);
        this.retryDelay = Math.min(this.retryDelay * 2, 30000);
      }
    });
    ws.addEventListener('message', (ev) => {
      if (typeof ev.data === 'string') this.onmessage(JSON.parse(ev.data));
      else this.ondata(ev.data);
    });
  }

  disconnect() {
    clearTimeout(this.reconnectTimer);
    this.wsState = CLOSED;
    if (this.ws) { try { this.ws.close(); } catch (e) { /* closed */ } this.ws = null; }
    if (this.pc) { this.pc.close(); this.pc = null; }
    this.pcState = CLOSED;
    this.mseQueue = null;
    this.sb = null;
  }

  // Called on a close the element did not cause; true asks for a reconnect.
  onclose() { return this.isConnected; }

  onopen() {
    const modes = this.mode.split(',').map((m) => m.trim());
    if (modes.includes('webrtc') && typeof RTCPeerConnection !== 'undefined') this.startWebRTC(modes.includes('mse'));
    else if (modes.includes('mse')) this.startMSE();
  }

  send(obj) { if (this.ws && this.wsState === OPEN) this.ws.send(JSON.stringify(obj)); }

  async startWebRTC(mseFallback) {
    this.mseFallback = mseFallback;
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
        if (this.ws) { this.ws.close(); this.ws = null; }
      } else if (pc.connectionState === 'failed' || pc.connectionState === 'disconnected') {
        this.pcState = CLOSED;
      }
    });
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    this.send({ type: 'webrtc/offer', value: offer.sdp });
  }

  startMSE() {
    const MS = window.ManagedMediaSource || window.MediaSource;
    this.mseCodecs = this.codecs((t) => MS.isTypeSupported(t));
    this.send({ type: 'mse', value: this.mseCodecs });
  }

  onmessage(msg) {
    switch (msg.type) {
      case 'webrtc/answer':
        if (this.pc) this.pc.setRemoteDescription({ type: 'answer', sdp: msg.value }).catch(() => {});
        break;
      case 'webrtc/candidate':
        if (this.pc && msg.value) this.pc.addIceCandidate({ candidate: msg.value, sdpMid: '0' }).catch(() => {});
        break;
      case 'mse':
        this.openMSE(msg.value);
        break;
      case 'error':
        if (msg.value.startsWith('webrtc') && this.mseFallback) {
          if (this.pc) { this.pc.close(); this.pc = null; }
          this.pcState = CLOSED;
          this.startMSE();
        }
        this.dispatchEvent(new CustomEvent('error', { detail: msg.value }));
        break;
    }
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
