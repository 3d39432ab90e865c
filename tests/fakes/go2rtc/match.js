'use strict';
// What a viewer asks for and what a stream holds, in go2rtc's words: the codecs a browser lists
// for MSE or offers over WebRTC, the "codecs not matched" refusal, the checks of an offer before
// any media, and the source's failure as go2rtc reports it (never the source's address).

// MSE: go2rtc names the browser's video codecs first, then its audio codecs, each kind in the
// list's order, once each.
const MSE_CODECS = [
  [/^avc1\./, ['video:H264']],
  [/^(hvc1|hev1)\./, ['video:H265']],
  [/^mp4a\.40/, ['audio:AAC']],
  [/^flac$/, ['audio:PCMA', 'audio:PCMU', 'audio:S16B', 'audio:S16L']],
  [/^opus$/, ['audio:OPUS']],
];
function mseWants(value) {
  const named = [];
  for (const c of String(value || '').split(',').map((x) => x.trim())) {
    for (const [re, medias] of MSE_CODECS) if (re.test(c)) for (const m of medias) if (!named.includes(m)) named.push(m);
  }
  return [...named.filter((m) => m.startsWith('video:')), ...named.filter((m) => m.startsWith('audio:'))];
}

// WebRTC: the offer's codecs in its own order, once each; PCM audio (S16B, S16L) comes with the
// G.711 codecs, as go2rtc can turn those into PCM (seen with Chromium's offer).
const RTC_CODECS = { VP8: 'video', VP9: 'video', H264: 'video', H265: 'video', AV1: 'video', OPUS: 'audio', G722: 'audio', PCMU: 'audio', PCMA: 'audio' };
function offerWants(sdp) {
  const out = [];
  for (const m of String(sdp).matchAll(/^a=rtpmap:\d+ ([A-Za-z0-9-]+)\//gm)) {
    const name = m[1].toUpperCase();
    const kind = RTC_CODECS[name];
    if (kind && !out.includes(`${kind}:${name}`)) out.push(`${kind}:${name}`);
  }
  if (out.includes('audio:PCMU') || out.includes('audio:PCMA')) out.push('audio:S16B', 'audio:S16L');
  return out;
}

// The refusal of a viewer that cannot take the stream's video ("H264", "H265"), or '' when it can.
// A viewer that names no codec takes anything.
function notMatched(video, wants) {
  if (!wants.length || wants.includes(`video:${video}`)) return '';
  return `streams: codecs not matched: video:${video} => ${wants.join(', ')}`;
}

// go2rtc's first answer to an offer, before it looks at the stream's media: a text that is no SDP
// fails the parser at its second character, an SDP without media fails the stream's matching.
function offerFault(sdp) {
  const text = String(sdp);
  if (!text.startsWith('v=')) return `sdp: syntax error at pos 1: "${text.slice(1, 2)}"`;
  if (!/^m=/m.test(text)) return 'streams: unknown error';
  return '';
}

// A source's failure from ffmpeg's last line, as go2rtc words it: a refused password is "wrong
// user/pass"; anything else keeps ffmpeg's text without the source's address (which holds the
// camera's password).
function sourceError(errText) {
  const line = (String(errText || '').trim().split('\n').pop() || 'source unavailable');
  if (/401 Unauthorized|authorization failed/i.test(line)) return 'streams: wrong user/pass';
  const bare = line.replace(/[a-z][a-z0-9+.-]*:\/\/\S*?: /gi, '').replace(/\/\/[^/\s@]*@/g, '//');
  return `streams: ${bare.slice(0, 200)}`;
}

module.exports = { mseWants, offerWants, notMatched, offerFault, sourceError };
