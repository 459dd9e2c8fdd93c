// Inventory (the agent's system assets) and processes, both as sortable tables of text.
import * as api from './api.js';
import {clear, el, localTime, sortableTable, status} from './dom.js';

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Address families by the numbers the agent reports (Linux's).
const FAMILIES = {2: 'IPv4', 10: 'IPv6', 17: 'link (MAC)'};

// One value as a person reads it: figures to two decimals, families by name, times to the
// second, a tool that is not there as "not installed".
export function readable(key, value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'number') return Number.isInteger(value) ? String(value) : String(Math.round(value * 100) / 100);
  if (typeof value !== 'string') return isRecord(value) || Array.isArray(value) ? JSON.stringify(value) : String(value);
  if (key === 'family' && FAMILIES[value]) return FAMILIES[value];
  const missing = /^No such file or directory: '([^']+)'$/.exec(value);
  if (missing) return `${missing[1]} not installed`;
  return localTime(value);
}

// Any JSON value as page content: records as key and value lists, lists of records as
// sortable tables (sorted by the values themselves), everything else as readable text.
export function render(value, key = '') {
  if (Array.isArray(value)) {
    if (value.length && value.every(isRecord)) {
      const keys = [...new Set(value.flatMap((r) => Object.keys(r)))];
      return sortableTable(keys.map((k) => ({key: k, label: k.replaceAll('_', ' '),
                                             value: (r) => (isRecord(r[k]) || Array.isArray(r[k]) ? JSON.stringify(r[k]) : r[k]),
                                             text: (r) => (isRecord(r[k]) || Array.isArray(r[k]) ? render(r[k], k) : readable(k, r[k]))})),
                           value);
    }
    return el('span', {}, value.map((v) => readable(key, v)).join(', '));
  }
  if (isRecord(value)) {
    return el('dl', {class: 'kv'}, Object.entries(value).flatMap(([k, v]) => [el('dt', {}, k.replaceAll('_', ' ')), el('dd', {}, render(v, k))]));
  }
  return readable(key, value);
}

// Runs one agent command for a view: its button waits meanwhile, its status line says how it
// went (done(result, seconds) gives the text of a success).
async function runFor(view, {working, failed, commandId, parameters, done}) {
  const agent = view.context.agent();
  if (!agent) return status(view.statusNode, 'Choose an agent first.', 'error');
  view.button.disabled = true;
  status(view.statusNode, working);
  try {
    const started = Date.now();
    const result = await api.command(agent, commandId, parameters);
    status(view.statusNode, done(result, (Date.now() - started) / 1000), 'ok');
  } catch (e) {
    status(view.statusNode, `${failed}: ${e.message}`, 'error');
  } finally {
    view.button.disabled = false;
  }
}

function inventory() {
  const view = {};
  const load = (force) => runFor(view, {
    working: 'Collecting the inventory (a few seconds)…', failed: 'No inventory', commandId: 'get_system_assets',
    parameters: force ? {force_refresh: true} : {},
    done(result, seconds) {
      // One section per part of the inventory (system, hardware, storage, network, ...).
      const sections = isRecord(result.assets) ? result.assets : result;
      clear(view.resultNode, Object.entries(sections).filter(([k]) => k !== 'status').map(([key, value]) =>
        el('details', {class: 'section', open: true, 'data-section': key}, el('summary', {}, key.replaceAll('_', ' ')), render(value))));
      return `${result.collected_at ? `collected at ${localTime(result.collected_at)}` : 'collected'}; answered in ${seconds.toFixed(1)} s`;
    },
  });
  return {
    mount(section, context) {
      view.context = context;
      view.statusNode = el('p', {class: 'status'});
      view.resultNode = el('div', {id: 'inventory-result'});
      view.button = el('button', {class: 'primary', onclick: () => load(true)}, 'Collect again');
      clear(section, el('div', {class: 'toolbar'}, view.button), view.statusNode, view.resultNode);
    },
    show() { if (!view.resultNode.childElementCount) load(false); },
    agentChanged() { clear(view.resultNode); },
  };
}

function processes() {
  const view = {};
  let filter, listing = [];
  const columns = [
    {key: 'pid', label: 'PID'}, {key: 'name', label: 'Name'}, {key: 'username', label: 'User'},
    {key: 'cpu_percent', label: 'CPU %', text: (p) => (p.cpu_percent ?? 0).toFixed(1)},
    {key: 'memory_mb', label: 'Memory', text: (p) => `${(p.memory_mb ?? 0).toFixed(1)} MiB`},
    {key: 'status', label: 'State'}, {key: 'num_threads', label: 'Threads'}, {key: 'create_time', label: 'Started'},
    {key: 'cmdline', label: 'Command line'},
  ];
  function draw() {
    const needle = filter.value.toLowerCase();
    const shown = needle ? listing.filter((p) => `${p.pid} ${p.name} ${p.username} ${p.cmdline}`.toLowerCase().includes(needle)) : listing;
    clear(view.resultNode, sortableTable(columns, shown));
  }
  const load = () => runFor(view, {
    working: 'Sampling the processes…', failed: 'No process list', commandId: 'get_running_processes', parameters: {show_all: true},
    done(result) {
      listing = result.processes || [];
      draw();
      const stats = result.system_stats || {};
      return `${listing.length} processes; CPU ${stats.cpu_percent ?? '?'} %, memory ${stats.memory_percent ?? '?'} %`;
    },
  });
  return {
    mount(section, context) {
      view.context = context;
      view.statusNode = el('p', {class: 'status'});
      view.resultNode = el('div', {id: 'process-result'});
      filter = el('input', {type: 'text', placeholder: 'filter', 'aria-label': 'Filter', oninput: draw});
      view.button = el('button', {class: 'primary', onclick: load}, 'Refresh');
      clear(section, el('div', {class: 'toolbar'}, view.button, filter), view.statusNode, view.resultNode);
    },
    show() { if (!listing.length) load(); },
    agentChanged() { listing = []; clear(view.resultNode); },
  };
}

export const inventoryView = inventory();
export const processesView = processes();
