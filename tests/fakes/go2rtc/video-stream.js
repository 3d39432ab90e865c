// korvane-go2rtc-stand-in player: video-stream.js
// The element the live player inserts: <video-stream>, built on VideoRTC. The relative import
// means the page loads video-rtc.js from the same folder as this file.
import { VideoRTC } from './video-rtc.js';

class VideoStream extends VideoRTC {
  onmessage(msg) {
    if (msg.type === 'error') this.lastError = msg.value;
    super.onmessage(msg);
  }
}

if (!customElements.get('video-stream')) customElements.define('video-stream', VideoStream);
