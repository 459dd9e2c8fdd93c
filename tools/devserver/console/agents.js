// Agents: who is connected, what they run, and the chosen one's CPU, memory and network over
// the last minutes (from get_core_metrics, asked every few seconds while this view is open).
import * as api from './api.js';
import {clear, el, formatBytes, formatTime, sortableTable, status} from './dom.js';

const POLL_SECONDS = 5, WINDOW_SECONDS = 15 * 60;
let section, context, listNode, statusNode, chartsNode, timer = null, visible = false;
let round = 0;  // each show starts a new round of polling; an older one ends at its next step
let samples = [], seenMetrics = 0, metricsOf = null;

function mount(node, ctx) {
  section = node;
  context = ctx;
  listNode = el('div');
  statusNode = el('p', {class: 'status'});
  chartsNode = el('div', {class: 'charts'});
  clear(section, el('div', {class: 'toolbar'}, el('button', {onclick: () => refresh()}, 'Refresh')), statusNode, listNode,
        el('h2', {id: 'metrics-title'}, 'Metrics'), chartsNode);
}

async function refresh() {
  try {
    const agents = await context.refreshAgents();
    const rows = agents.map((a) => ({
      id: a.agent_id,
      state: a.unregistered ? 'unregistered' : a.connected ? 'connected' : 'disconnected',
      name: a.register?.name ?? '', os: [a.register?.os_family, a.register?.os_arch].filter(Boolean).join(' '),
      version: a.register?.agent_version ?? '', last_seen: a.last_seen ?? 0,
    }));
    clear(listNode, rows.length ? sortableTable([
      {key: 'state', label: 'State', text: (r) => el('span', {class: r.state === 'connected' ? 'connected' : 'disconnected'}, r.state)},
      {key: 'name', label: 'Host'}, {key: 'os', label: 'Operating system'}, {key: 'version', label: 'Agent version'},
      {key: 'last_seen', label: 'Last seen', text: (r) => (r.last_seen ? formatTime(r.last_seen) : 'never')},
      {key: 'id', label: 'Agent id'},
    ], rows, {rowAttributes: (r) => ({class: `clickable${r.id === context.agent() ? ' selected' : ''}`, 'data-agent': r.id,
                                      onclick: () => { context.choose(r.id); refresh(); }})})
      : el('p', {}, 'No agent has registered yet. Provision one (tamberline-devserver provision) and start it.'));
    status(statusNode, `${rows.filter((r) => r.state === 'connected').length} of ${rows.length} agent(s) connected`);
  } catch (e) {
    status(statusNode, `Could not list the agents: ${e.message}`, 'error');
  }
}

// The metrics the server already recorded for this agent, then a new snapshot every few seconds.
async function loadHistory(agent) {
  const recorded = await api.messages(agent, 'set_core_metrics');
  seenMetrics = recorded.length;
  const since = Date.now() / 1000 - WINDOW_SECONDS;
  samples = recorded.filter((e) => e.time >= since).map((e) => ({time: e.time, ...e.message.result}));
}

async function poll(mine) {
  const agent = context.agent();
  if (!visible || !agent || mine !== round) return;
  try {
    if (metricsOf !== agent) {
      await loadHistory(agent);
      metricsOf = agent;
    }
    await api.send(agent, {type: 'get_core_metrics'});
    const fresh = await api.messages(agent, 'set_core_metrics', {skip: seenMetrics, count: 1, timeout: POLL_SECONDS});
    seenMetrics += fresh.length;
    if (metricsOf === agent) {
      samples.push(...fresh.map((e) => ({time: e.time, ...e.message.result})));
      const since = Date.now() / 1000 - WINDOW_SECONDS;
      samples = samples.filter((s) => s.time >= since);
      drawCharts();
    }
  } catch (e) {
    clear(chartsNode, el('p', {class: 'status error'}, `No metrics: ${e.message}`));
  }
  if (visible && mine === round) timer = setTimeout(() => poll(mine), POLL_SECONDS * 1000);
}

function networkRates() {
  const rates = [];
  for (let i = 1; i < samples.length; ++i) {
    const a = samples[i - 1], b = samples[i], span = b.time - a.time;
    if (span <= 0 || !a.net_stats || !b.net_stats) continue;
    const bytes = (b.net_stats.bytes_sent + b.net_stats.bytes_recv) - (a.net_stats.bytes_sent + a.net_stats.bytes_recv);
    rates.push({time: b.time, value: Math.max(0, bytes / span)});
  }
  return rates;
}

function chart(title, points, {max, format}) {
  const width = 320, height = 90;
  const canvas = el('canvas', {width, height});
  const g = canvas.getContext('2d');
  g.fillStyle = '#fff';
  g.fillRect(0, 0, width, height);
  const top = max ?? Math.max(1, ...points.map((p) => p.value)) * 1.1;
  const now = Date.now() / 1000;
  g.strokeStyle = '#2458c6';
  g.lineWidth = 1.5;
  g.beginPath();
  const at = (p) => [width - ((now - p.time) / WINDOW_SECONDS) * width, height - (p.value / top) * (height - 4) - 2];
  points.forEach((p, i) => (i ? g.lineTo(...at(p)) : g.moveTo(...at(p))));
  g.stroke();
  g.fillStyle = '#2458c6';
  for (const p of points) {
    const [x, y] = at(p);
    g.fillRect(x - 1.5, y - 1.5, 3, 3);
  }
  const last = points.length ? format(points[points.length - 1].value) : 'no data yet';
  return el('div', {class: 'chart'}, el('h3', {}, title, ' ', el('span', {class: 'now'}, last)), canvas);
}

function drawCharts() {
  const last = samples[samples.length - 1];
  const percent = (v) => `${v.toFixed(0)} %`;
  clear(chartsNode,
        chart('CPU (minute average)', samples.map((s) => ({time: s.time, value: s.cpu_avg ?? 0})), {max: 100, format: percent}),
        chart('Memory (minute average)', samples.map((s) => ({time: s.time, value: s.mem_avg ?? 0})), {max: 100, format: percent}),
        chart('Network (sent and received)', networkRates(), {format: (v) => `${formatBytes(v)}/s`}),
        last ? el('dl', {class: 'kv chart'},
                  el('dt', {}, 'Memory'), el('dd', {}, `${last.mem_used} of ${last.mem_total} MiB`),
                  el('dt', {}, 'Disk'), el('dd', {}, `${last.disk_used} of ${last.disk_total} GiB`),
                  el('dt', {}, 'Load'), el('dd', {}, (last.load_avg || []).map((v) => v.toFixed(2)).join(' ')),
                  el('dt', {}, 'Processes'), el('dd', {}, last.process_count),
                  el('dt', {}, 'Up'), el('dd', {}, `${Math.floor(last.uptime / 3600)} h ${Math.floor(last.uptime % 3600 / 60)} min`))
             : null);
}

function show() {
  visible = true;
  refresh();
  clearTimeout(timer);
  poll(++round);
}

function hide() {
  visible = false;
  clearTimeout(timer);
}

export default {mount, show, hide, agentChanged: () => { metricsOf = null; samples = []; }};
