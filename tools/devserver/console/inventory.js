// Inventory (the agent's system assets) and processes, both as sortable tables of text.
import * as api from './api.js';
import {clear, el, sortableTable, status} from './dom.js';

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Any JSON value as page content: records as key and value lists, lists of records as
// sortable tables, everything else as text.
export function render(value) {
  if (Array.isArray(value)) {
    if (value.length && value.every(isRecord)) {
      const keys = [...new Set(value.flatMap((r) => Object.keys(r)))];
      return sortableTable(keys.map((key) => ({key, label: key.replaceAll('_', ' '),
                                               value: (r) => (isRecord(r[key]) || Array.isArray(r[key]) ? JSON.stringify(r[key]) : r[key])})),
                           value);
    }
    return el('span', {}, value.map((v) => (isRecord(v) || Array.isArray(v) ? JSON.stringify(v) : String(v))).join(', '));
  }
  if (isRecord(value)) {
    return el('dl', {class: 'kv'}, Object.entries(value).flatMap(([k, v]) => [el('dt', {}, k.replaceAll('_', ' ')), el('dd', {}, render(v))]));
  }
  return value === null || value === undefined ? '' : String(value);
}

function inventory() {
  let context, statusNode, resultNode, button;
  async function load(force) {
    const agent = context.agent();
    if (!agent) return status(statusNode, 'Choose an agent first.', 'error');
    button.disabled = true;
    status(statusNode, 'Collecting the inventory (a few seconds)…');
    try {
      const started = Date.now();
      const result = await api.command(agent, 'get_system_assets', force ? {force_refresh: true} : {});
      // One section per part of the inventory (system, hardware, storage, network, ...).
      const sections = isRecord(result.assets) ? result.assets : result;
      clear(resultNode, Object.entries(sections).filter(([k]) => k !== 'status').map(([key, value]) =>
        el('details', {class: 'section', open: true, 'data-section': key}, el('summary', {}, key.replaceAll('_', ' ')), render(value))));
      const when = result.collected_at ? `collected at ${result.collected_at}` : 'collected';
      status(statusNode, `${when}; answered in ${((Date.now() - started) / 1000).toFixed(1)} s`, 'ok');
    } catch (e) {
      status(statusNode, `No inventory: ${e.message}`, 'error');
    } finally {
      button.disabled = false;
    }
  }
  return {
    mount(section, ctx) {
      context = ctx;
      statusNode = el('p', {class: 'status'});
      resultNode = el('div', {id: 'inventory-result'});
      button = el('button', {class: 'primary', onclick: () => load(true)}, 'Collect again');
      clear(section, el('div', {class: 'toolbar'}, button), statusNode, resultNode);
    },
    show() { if (!resultNode.childElementCount) load(false); },
    agentChanged() { clear(resultNode); },
  };
}

function processes() {
  let context, statusNode, resultNode, filter, button, listing = [];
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
    clear(resultNode, sortableTable(columns, shown));
  }
  async function load() {
    const agent = context.agent();
    if (!agent) return status(statusNode, 'Choose an agent first.', 'error');
    button.disabled = true;
    status(statusNode, 'Sampling the processes…');
    try {
      const result = await api.command(agent, 'get_running_processes', {show_all: true});
      listing = result.processes || [];
      draw();
      const stats = result.system_stats || {};
      status(statusNode, `${listing.length} processes; CPU ${stats.cpu_percent ?? '?'} %, memory ${stats.memory_percent ?? '?'} %`, 'ok');
    } catch (e) {
      status(statusNode, `No process list: ${e.message}`, 'error');
    } finally {
      button.disabled = false;
    }
  }
  return {
    mount(section, ctx) {
      context = ctx;
      statusNode = el('p', {class: 'status'});
      resultNode = el('div', {id: 'process-result'});
      filter = el('input', {type: 'text', placeholder: 'filter', 'aria-label': 'Filter', oninput: draw});
      button = el('button', {class: 'primary', onclick: load}, 'Refresh');
      clear(section, el('div', {class: 'toolbar'}, button, filter), statusNode, resultNode);
    },
    show() { if (!listing.length) load(); },
    agentChanged() { listing = []; clear(resultNode); },
  };
}

export const inventoryView = inventory();
export const processesView = processes();
