// Terminal: a shell on the agent through its terminal functions. Keys are sent one call at a
// time, whatever was typed meanwhile going in the next (the agent drops an identical call that
// overlaps a running one, so two quick "l" keys sent at once would lose one); output is fetched
// quickly while the shell talks and more slowly while it is quiet.
import * as api from './api.js';
import {clear, el, status} from './dom.js';

let section, context, host, statusNode, startButton, stopButton;
let term = null, fit = null, session = null;

function mount(node, ctx) {
  section = node;
  context = ctx;
  host = el('div', {id: 'terminal-host'});
  statusNode = el('p', {class: 'status'});
  startButton = el('button', {class: 'primary', onclick: () => start()}, 'Open a shell');
  stopButton = el('button', {disabled: true, onclick: () => stop()}, 'Close the shell');
  clear(section, el('div', {class: 'toolbar'}, startButton, stopButton), statusNode, host);
  if (!window.Terminal) status(statusNode, 'The terminal package is missing: run scripts/setup.', 'error');
  new ResizeObserver(() => resize()).observe(host);
  window.addEventListener('pagehide', () => {
    if (session) {
      fetch(`/control/agents/${encodeURIComponent(session.agent)}/send`, {
        method: 'POST', keepalive: true, headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({message: {type: 'call', function: 'terminate_terminal_session', args: [session.id],
                                        call_id: api.newId('console')}}),
      });
    }
  });
}

async function start() {
  const agent = context.agent();
  if (!agent || !window.Terminal) return;
  await stop();
  // The agent's terminal is raw (no newline translation): a bare line feed starts a new line.
  term = new window.Terminal({cursorBlink: true, convertEol: true, fontFamily: 'ui-monospace, monospace', scrollback: 5000});
  fit = new window.FitAddon.FitAddon();
  term.loadAddon(fit);
  clear(host);
  term.open(host);
  fit.fit();
  const mine = {agent, id: api.newId('terminal'), pending: '', sending: false, open: true, size: ''};
  try {
    const created = await api.call(agent, 'create_terminal_session', [mine.id, 'bash', term.cols, term.rows]);
    if (!created.success) throw new Error(created.error);
  } catch (e) {
    status(statusNode, `Could not open a shell: ${e.message}`, 'error');
    return;
  }
  session = mine;
  mine.size = `${term.cols}x${term.rows}`;
  term.onData((data) => { mine.pending += data; flush(mine); });
  startButton.disabled = true;
  stopButton.disabled = false;
  status(statusNode, 'Connected', 'ok');
  term.focus();
  read(mine);
}

async function flush(mine) {
  if (mine.sending || !mine.pending || !mine.open) return;
  mine.sending = true;
  const data = mine.pending;
  mine.pending = '';
  try {
    const sent = await api.call(mine.agent, 'send_terminal_input', [mine.id, data], {forget: true});
    if (!sent.success) throw new Error(sent.error);
  } catch (e) {
    status(statusNode, `Input lost: ${e.message}`, 'error');
  }
  mine.sending = false;
  flush(mine);
}

async function read(mine) {
  let quiet = 0;
  while (mine.open && session === mine) {
    try {
      const out = await api.call(mine.agent, 'get_terminal_output', [mine.id, 0.1], {forget: true});
      if (out.output) {
        term.write(out.output);
        quiet = 0;
      } else {
        quiet = Math.min(quiet + 1, 10);
      }
    } catch (e) {
      status(statusNode, `The shell ended: ${e.message}`, 'error');
      mine.open = false;
      break;
    }
    await new Promise((done) => setTimeout(done, 20 + quiet * 25));
  }
  if (session === mine) {
    session = null;
    startButton.disabled = false;
    stopButton.disabled = true;
  }
}

async function resize() {
  if (!term || !fit) return;
  fit.fit();
  const mine = session, size = `${term.cols}x${term.rows}`;
  if (!mine || mine.size === size) return;
  mine.size = size;
  await api.call(mine.agent, 'resize_terminal', [mine.id, term.cols, term.rows], {forget: true}).catch(() => {});
}

async function stop() {
  const mine = session;
  session = null;
  if (mine) {
    mine.open = false;
    await api.call(mine.agent, 'terminate_terminal_session', [mine.id]).catch(() => {});
    status(statusNode, 'Closed');
  }
  startButton.disabled = false;
  stopButton.disabled = true;
}

function show() {
  if (!session && window.Terminal && context.agent()) start();
  else term?.focus();
}

export default {mount, show, agentChanged: () => { stop(); }};
