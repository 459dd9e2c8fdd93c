// Remote desktop: the screen of a user session as video over WebRTC, with the pointer, the
// keyboard and the clipboard going back on a data channel. Signalling goes through the control
// API: the agent's offer is read from the server's record of its messages.
import * as api from './api.js';
import {clear, el, status} from './dom.js';

let context, sessionChoice, qualityChoice, monitorChoice, startButton, stopButton, statusNode, screen, video, clipboardText;
let live = null;  // {agent, id, userSession, pc, channel}

// Keys that have a name of their own on the agent; any other key is the character it types.
const NAMED_KEYS = {Enter: 'enter', Tab: 'tab', Escape: 'escape', Backspace: 'backspace', Delete: 'delete', Home: 'home',
                    End: 'end', PageUp: 'page_up', PageDown: 'page_down', ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left',
                    ArrowRight: 'right', Shift: 'shift', Control: 'ctrl', Alt: 'alt', Meta: 'meta', CapsLock: 'caps_lock',
                    ...Object.fromEntries(Array.from({length: 12}, (_, i) => [`F${i + 1}`, `f${i + 1}`]))};
const BUTTONS = ['left', 'middle', 'right'];

function mount(section, ctx) {
  context = ctx;
  sessionChoice = el('select', {'aria-label': 'User session'});
  qualityChoice = el('select', {'aria-label': 'Quality'}, ['high', 'medium', 'low'].map((q) => el('option', {value: q, selected: q === 'medium'}, q)));
  monitorChoice = el('select', {'aria-label': 'Monitor', disabled: true, onchange: switchMonitor});
  startButton = el('button', {class: 'primary', onclick: start}, 'Connect');
  stopButton = el('button', {disabled: true, onclick: stop}, 'Disconnect');
  statusNode = el('p', {class: 'status'});
  video = el('video', {muted: true, autoplay: true, playsinline: true, id: 'desktop-video'});
  video.muted = true;
  screen = el('div', {class: 'screen', tabindex: 0, title: 'Click to send keys'}, video);
  clipboardText = el('textarea', {'aria-label': 'Clipboard', id: 'desktop-clipboard'});
  clear(section,
        el('div', {class: 'toolbar'}, el('label', {}, 'Session ', sessionChoice), el('button', {onclick: listSessions}, 'Refresh'),
           el('label', {}, 'Quality ', qualityChoice), startButton, stopButton, el('label', {}, 'Monitor ', monitorChoice)),
        statusNode,
        el('div', {class: 'desktop'}, screen,
           el('aside', {}, el('h3', {}, 'Clipboard'),
              el('p', {class: 'status'}, 'What the remote session copies shows here; Send puts this text on its clipboard.'),
              clipboardText, el('button', {onclick: sendClipboard}, 'Send'))));
  wireInput();
}

async function listSessions() {
  const agent = context.agent();
  if (!agent) return status(statusNode, 'Choose an agent first.', 'error');
  try {
    const reply = await api.send(agent, {type: 'get_user_sessions', request_id: api.newId('sessions')}, {wait: 'request_id'});
    if (reply.success === false) throw new Error(reply.error);
    const sessions = reply.sessions || [];
    clear(sessionChoice, sessions.map((s) => el('option', {value: s.session_id},
                                                  `${s.username} · ${s.session_name}${s.display ? ` (${s.display})` : ''}`)));
    if (!sessions.length) status(statusNode, 'Nobody is logged in on this computer.', 'error');
    else status(statusNode, `${sessions.length} session(s)`);
  } catch (e) {
    status(statusNode, `No user sessions: ${e.message}`, 'error');
  }
}

// Waits for the agent's next message of one of the types that names this session.
async function nextFor(agent, id, types, seen, seconds) {
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until && live && live.id === id) {
    for (const type of types) {
      const found = await api.messages(agent, type, {skip: seen[type], count: 1, timeout: types.length > 1 ? 0.5 : 1});
      seen[type] += found.length;
      const mine = found.find((e) => e.message.session_id === id);
      if (mine) return mine.message;
    }
  }
  return null;
}

async function start() {
  const agent = context.agent(), userSession = sessionChoice.value;
  if (!agent || !userSession) return status(statusNode, 'Choose a user session first.', 'error');
  await stop();
  const id = api.newId('desktop');
  const pc = new RTCPeerConnection({iceServers: []});
  live = {agent, id, userSession, pc, channel: null};
  const mine = live;
  startButton.disabled = true;
  stopButton.disabled = false;
  status(statusNode, 'Asking the session for its screen…');
  pc.ontrack = (e) => { video.srcObject = new MediaStream([e.track]); video.play().catch(() => {}); };
  pc.onconnectionstatechange = () => {
    if (live !== mine) return;
    if (pc.connectionState === 'connected') {
      status(statusNode, 'Connected: click the picture to send keys.', 'ok');
      openChannel(mine);
    } else if (pc.connectionState === 'failed' || pc.connectionState === 'closed') {
      status(statusNode, `The connection ${pc.connectionState}.`, 'error');
    }
  };
  const queued = [];
  let answered = false;
  const sendCandidate = (candidate) => api.send(agent, {type: 'webrtc_ice_candidate', session_id: id, user_session_id: userSession, candidate});
  pc.onicecandidate = (e) => {
    if (!e.candidate) return;
    if (answered) sendCandidate(e.candidate.toJSON()).catch(() => {});
    else queued.push(e.candidate.toJSON());
  };
  try {
    const seen = {};
    for (const type of ['webrtc_offer', 'webrtc_error']) seen[type] = (await api.messages(agent, type)).length;
    await api.send(agent, {type: 'webrtc_start', session_id: id, user_session_id: userSession,
                           config: {video_quality: qualityChoice.value, user_session_id: userSession}});
    const offer = await nextFor(agent, id, ['webrtc_offer', 'webrtc_error'], seen, 40);
    if (live !== mine) return;
    if (!offer) throw new Error('the agent made no offer in time');
    if (offer.type === 'webrtc_error') throw new Error(offer.error || 'the agent refused');
    await pc.setRemoteDescription(offer.offer);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    await api.send(agent, {type: 'webrtc_answer', session_id: id, user_session_id: userSession, answer: {type: 'answer', sdp: answer.sdp}});
    answered = true;
    for (const candidate of queued) await sendCandidate(candidate);
    status(statusNode, 'Connecting…');
    listMonitors(mine);
  } catch (e) {
    status(statusNode, `No remote desktop: ${e.message}`, 'error');
    stop({quiet: true});
  }
}

// The console's own channel: once open it carries input and the clipboard both ways.
function openChannel(mine) {
  if (mine.channel) return;
  const channel = mine.pc.createDataChannel('control');
  mine.channel = channel;
  channel.onopen = () => channel.send(JSON.stringify({type: 'clipboard', action: 'enable'}));
  channel.onmessage = (m) => {
    try {
      const event = JSON.parse(m.data);
      if (event.type === 'clipboard' && event.action === 'set' && typeof event.text === 'string') clipboardText.value = event.text;
    } catch { /* not for us */ }
  };
}

async function listMonitors(mine) {
  try {
    const seen = {webrtc_monitors_list: (await api.messages(mine.agent, 'webrtc_monitors_list')).length};
    await api.send(mine.agent, {type: 'webrtc_get_monitors', user_session_id: mine.userSession});
    const found = await api.messages(mine.agent, 'webrtc_monitors_list', {skip: seen.webrtc_monitors_list, count: 1, timeout: 10});
    if (!found.length || live !== mine) return;
    const monitors = found[found.length - 1].message.monitors || [];
    clear(monitorChoice, monitors.map((m, i) => el('option', {value: m.index ?? i + 1},
                                                      `${m.name || `Monitor ${i + 1}`} ${m.width}×${m.height}${m.primary ? ' (primary)' : ''}`)),
          el('option', {value: 'all'}, 'All monitors'));
    monitorChoice.disabled = false;
  } catch { /* the picture works without the list */ }
}

function switchMonitor() {
  if (!live) return;
  const value = monitorChoice.value === 'all' ? 'all' : Number(monitorChoice.value);
  api.send(live.agent, {type: 'webrtc_monitor_switch', session_id: live.id, user_session_id: live.userSession, monitor: value})
    .catch((e) => status(statusNode, e.message, 'error'));
}

function sendEvent(event) {
  const channel = live?.channel;
  if (channel && channel.readyState === 'open') channel.send(JSON.stringify(event));
}

// A position on the picture as a position in the video's own pixels.
function videoPoint(e) {
  const box = video.getBoundingClientRect();
  if (!video.videoWidth || !box.width) return null;
  return {x: Math.round((e.clientX - box.left) * video.videoWidth / box.width),
          y: Math.round((e.clientY - box.top) * video.videoHeight / box.height)};
}

function wireInput() {
  let lastMove = 0;
  video.addEventListener('mousemove', (e) => {
    const now = performance.now();
    if (now - lastMove < 16) return;
    lastMove = now;
    const p = videoPoint(e);
    if (p) sendEvent({type: 'mouse', action: 'move', ...p});
  });
  for (const [kind, pressed] of [['mousedown', true], ['mouseup', false]]) {
    video.addEventListener(kind, (e) => {
      const p = videoPoint(e);
      if (!p) return;
      screen.focus();
      sendEvent({type: 'mouse', action: 'click', button: BUTTONS[e.button] || 'left', pressed, ...p});
      e.preventDefault();
    });
  }
  video.addEventListener('contextmenu', (e) => e.preventDefault());
  video.addEventListener('wheel', (e) => {
    const p = videoPoint(e);
    if (!p) return;
    sendEvent({type: 'mouse', action: 'scroll', scroll_x: Math.sign(e.deltaX), scroll_y: -Math.sign(e.deltaY), ...p});
    e.preventDefault();
  }, {passive: false});
  screen.addEventListener('keydown', (e) => {
    if (!live) return;
    const named = NAMED_KEYS[e.key];
    if (named) sendEvent({type: 'keyboard', action: 'press', key: named});
    else if ([...e.key].length === 1) sendEvent({type: 'keyboard', action: 'press', key: e.key});
    else return;
    e.preventDefault();
  });
  screen.addEventListener('keyup', (e) => {
    const named = NAMED_KEYS[e.key];
    if (live && named) {
      sendEvent({type: 'keyboard', action: 'release', key: named});
      e.preventDefault();
    }
  });
}

function sendClipboard() {
  if (!live?.channel) return status(statusNode, 'Connect first.', 'error');
  sendEvent({type: 'clipboard', action: 'set', text: clipboardText.value});
  status(statusNode, 'Clipboard sent', 'ok');
}

async function stop({quiet = false} = {}) {
  const mine = live;
  live = null;
  startButton.disabled = false;
  stopButton.disabled = true;
  monitorChoice.disabled = true;
  if (!mine) return;
  mine.pc.close();
  video.srcObject = null;
  await api.send(mine.agent, {type: 'webrtc_stop', session_id: mine.id, user_session_id: mine.userSession}).catch(() => {});
  if (!quiet) status(statusNode, 'Disconnected');
}

export default {
  mount,
  show() { if (!sessionChoice.childElementCount) listSessions(); },
  hide() {},
  agentChanged() { stop({quiet: true}); clear(sessionChoice); },
};
