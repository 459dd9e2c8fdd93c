// A remote-control operator that is not a browser: an independent WebRTC implementation in
// TypeScript (werift) answers the agent's offer, and ffmpeg decodes what it receives. It offers
// the same `rc` object as the page the Chromium operator runs (remote_operator.cpp), behind a
// small HTTP endpoint on loopback: POST an expression, get its value (awaited) as JSON. The
// port goes to the file named by the one argument.
import {writeFileSync, mkdtempSync} from 'node:fs';
import {createServer} from 'node:http';
import {execFileSync} from 'node:child_process';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {RTCPeerConnection, useH264, useVP8} from 'werift';

const work = mkdtempSync(join(tmpdir(), 'werift-operator-'));

// H.264 over RTP (RFC 6184) back into access units in Annex B form: single NAL units, STAP-A
// and FU-A. The units since the last key frame are kept, so that the newest picture decodes.
class H264Receiver {
  constructor() {
    this.units = [];      // access units since the last IDR, each a Buffer
    this.current = [];    // NAL units of the access unit being received
    this.fragment = null;
    this.keyFrames = 0;
    this.packets = 0;
  }
  push(rtp) {
    ++this.packets;
    const p = rtp.payload;
    if (!p.length) return;
    const type = p[0] & 0x1f;
    if (type >= 1 && type <= 23) this.current.push(p);
    else if (type === 24) {
      for (let at = 1; at + 2 <= p.length;) {
        const size = p.readUInt16BE(at);
        this.current.push(p.subarray(at + 2, at + 2 + size));
        at += 2 + size;
      }
    } else if (type === 28) {
      const start = p[1] & 0x80, end = p[1] & 0x40;
      if (start) this.fragment = [Buffer.from([(p[0] & 0xe0) | (p[1] & 0x1f)])];
      if (this.fragment) this.fragment.push(p.subarray(2));
      if (end && this.fragment) {
        this.current.push(Buffer.concat(this.fragment));
        this.fragment = null;
      }
    }
    if (rtp.header.marker) this.finish();
  }
  finish() {
    if (!this.current.length) return;
    const nals = this.current;
    this.current = [];
    const unit = Buffer.concat(nals.flatMap((n) => [Buffer.from([0, 0, 0, 1]), n]));
    if (nals.some((n) => (n[0] & 0x1f) === 5)) {
      this.units = [unit];
      ++this.keyFrames;
    } else if (this.units.length) {
      this.units.push(unit);
      if (this.units.length > 600) this.units.splice(1, 1);
    }
  }
  // The newest picture: {width, height, rgb}, or null before a key frame.
  picture() {
    if (!this.units.length) return null;
    const file = join(work, 'stream.h264');
    writeFileSync(file, Buffer.concat(this.units));
    let out;
    try {
      out = execFileSync('ffmpeg', ['-v', 'error', '-f', 'h264', '-i', file, '-f', 'image2pipe', '-vcodec', 'ppm', '-'],
                         {maxBuffer: 1 << 30});
    } catch {
      return null;
    }
    let last = null;
    for (let at = 0; at < out.length;) {
      const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(out.subarray(at, at + 40).toString('latin1'));
      if (!header) break;
      const width = Number(header[1]), height = Number(header[2]), start = at + header[0].length;
      last = {width, height, rgb: out.subarray(start, start + width * height * 3)};
      at = start + width * height * 3;
    }
    return last;
  }
}

const operator = () => {
  const rc = {messages: [], channels: {}, candidates: [], video: new H264Receiver()};
  rc.pc = new RTCPeerConnection({iceServers: [], codecs: {video: [useH264(), useVP8()]}});
  rc.pc.onDataChannel.subscribe((channel) => {
    rc.channels[channel.label] = channel;
    channel.onMessage.subscribe((data) => rc.messages.push(data.toString()));
  });
  rc.tracks = 0;
  rc.pc.onTrack.subscribe((track) => {
    ++rc.tracks;
    track.onReceiveRtp.subscribe((rtp) => rc.video.push(rtp));
  });
  rc.answer = async (offer) => {
    await rc.pc.setRemoteDescription(offer);
    const answer = await rc.pc.createAnswer();
    await rc.pc.setLocalDescription(answer);
    await rc.until(() => rc.pc.iceGatheringState === 'complete', 10000);
    const sdp = rc.pc.localDescription.sdp;
    rc.candidates = sdp.split(/\r?\n/).filter((l) => l.startsWith('a=candidate:'))
      .map((l) => ({candidate: l.slice(2), sdpMid: '0', sdpMLineIndex: 0}));
    return {answer: {type: 'answer', sdp}, candidates: rc.candidates};
  };
  rc.until = (test, ms) => new Promise((resolve, reject) => {
    const start = Date.now();
    const check = () => {
      const value = test();
      if (value) resolve(value);
      else if (Date.now() - start > ms) reject(new Error('timed out'));
      else setTimeout(check, 20);
    };
    check();
  });
  rc.firstFrame = () => rc.until(() => {
    const picture = rc.video.keyFrames ? rc.video.picture() : null;
    return picture && {width: picture.width, height: picture.height};
  }, 20000);
  rc.sample = (x, y) => {
    const picture = rc.video.picture();
    if (!picture) return null;
    const at = (y * picture.width + x) * 3;
    return [picture.rgb[at], picture.rgb[at + 1], picture.rgb[at + 2]];
  };
  rc.open = (label) => {
    const channel = rc.pc.createDataChannel(label);
    rc.channels[label] = channel;
    channel.onMessage.subscribe((data) => rc.messages.push(data.toString()));
    return true;
  };
  rc.send = (label, event) => { rc.channels[label].send(typeof event === 'string' ? event : JSON.stringify(event)); return true; };
  return rc;
};
globalThis.rc = operator();

const server = createServer((request, response) => {
  let body = '';
  request.on('data', (chunk) => { body += chunk; });
  request.on('end', async () => {
    let reply;
    try {
      reply = {value: await (0, eval)(body)};
    } catch (e) {
      reply = {error: String(e && e.stack || e)};
    }
    response.setHeader('Content-Type', 'application/json');
    response.end(JSON.stringify(reply));
  });
});
server.listen(0, '127.0.0.1', () => writeFileSync(process.argv[2], String(server.address().port)));
