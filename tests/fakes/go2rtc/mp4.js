'use strict';
// Splits a byte stream of ISO BMFF boxes into whole boxes, and reads the codec string of the
// video track from an init segment, so the stand-in can announce the MIME type of what ffmpeg
// produced instead of guessing it.

class BoxSplitter {
  constructor(onBox) {
    this.onBox = onBox;
    this.buf = Buffer.alloc(0);
  }
  push(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    for (;;) {
      if (this.buf.length < 8) return;
      let size = this.buf.readUInt32BE(0);
      let hdr = 8;
      if (size === 1) {
        if (this.buf.length < 16) return;
        size = Number(this.buf.readBigUInt64BE(8));
        hdr = 16;
      }
      if (size < hdr) throw new Error('bad box size');
      if (this.buf.length < size) return;
      const type = this.buf.toString('latin1', 4, 8);
      const box = this.buf.subarray(0, size);
      this.buf = this.buf.subarray(size);
      this.onBox(type, box);
    }
  }
}

// go2rtc's codec string from the first avcC box found anywhere in buf; null when there is none.
// go2rtc passes on only the profile: the constraint flags read 00 and the level 4.1 (29), so an
// SPS of 42 c0 16 gives "avc1.420029".
function avcCodec(buf) {
  const i = buf.indexOf('avcC', 0, 'latin1');
  if (i < 0 || i + 8 > buf.length) return null;
  return 'avc1.' + buf[i + 5].toString(16).padStart(2, '0') + '0029';
}

function audioCodec(buf) {
  return buf.indexOf('mp4a', 0, 'latin1') >= 0 ? 'mp4a.40.2' : null;
}

// go2rtc 1.9.14 labels every H.265 track with one fixed string, whatever its profile and level.
const HEVC_CODEC = 'hvc1.1.6.L153.B0';

// The video codec of an init segment as go2rtc names it ("H264", "H265") with its codec string;
// null when the segment holds neither.
function videoCodec(init) {
  const avc = avcCodec(init);
  if (avc) return { name: 'H264', codec: avc };
  if (init.indexOf('hvcC', 0, 'latin1') >= 0) return { name: 'H265', codec: HEVC_CODEC };
  return null;
}

function mimeOf(init) {
  const codecs = [(videoCodec(init) || { codec: 'avc1.640029' }).codec, audioCodec(init)].filter(Boolean);
  return `video/mp4; codecs="${codecs.join(',')}"`;
}

module.exports = { BoxSplitter, avcCodec, videoCodec, mimeOf };
