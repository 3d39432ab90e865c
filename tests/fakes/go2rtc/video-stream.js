// korvane-go2rtc-stand-in player: video-stream.js
// The element the live player inserts: <video-stream>, built on VideoRTC. Like go2rtc's own, it
// draws its status over the video: "loading" while it connects, then the mode that plays ("MSE",
// "RTC"), or "error" with the server's error text. It defines the element without asking whether
// it exists: loading this module from a second address throws, as the real one does. The
// relative import means the page loads video-rtc.js from the same folder as this file.
import { VideoRTC } from './video-rtc.js';

class VideoStream extends VideoRTC {
  oninit() {
    super.oninit();
    this.style.position = 'relative';
    this.style.display = 'block';
    const box = document.createElement('div');
    box.className = 'stand-in-status';
    box.style.cssText = 'position:absolute;top:0;left:0;right:0;padding:4px 8px;font:12px sans-serif;'
      + 'color:#fff;text-shadow:0 0 2px #000;pointer-events:none;display:flex;justify-content:space-between';
    this.divMode = document.createElement('span');
    this.divError = document.createElement('span');
    box.append(this.divMode, this.divError);
    this.appendChild(box);
  }

  onconnect() {
    const r = super.onconnect();
    if (r && this.divMode) {
      this.divMode.textContent = 'loading';
      this.divError.textContent = '';
    }
    return r;
  }

  ondisconnect() {
    super.ondisconnect();
    if (this.divMode) this.divMode.textContent = '';
  }

  onopen() {
    const modes = super.onopen();
    this.onmessage.stream = (msg) => {
      if (msg.type === 'error') {
        this.lastError = msg.value;
        this.divMode.textContent = 'error';
        this.divError.textContent = msg.value;
      } else if (msg.type === 'mse') {
        this.divMode.textContent = 'MSE';
      } else if (msg.type === 'webrtc/answer') {
        this.divMode.textContent = 'RTC';
      }
    };
    return modes;
  }
}

customElements.define('video-stream', VideoStream);
