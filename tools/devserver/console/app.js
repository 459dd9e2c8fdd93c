// The console's frame: which agent is chosen, which view is shown. Each view is a module with
// mount(section, context) and show()/hide(); it works on context.agent().
import * as api from './api.js';
import {clear, el} from './dom.js';
import agentsView from './agents.js';
import filesView from './files.js';
import terminalView from './terminal.js';
import scriptsView from './scripts.js';
import {inventoryView, processesView} from './inventory.js';
import desktopView from './desktop.js';

const views = {agents: agentsView, files: filesView, terminal: terminalView, scripts: scriptsView,
               inventory: inventoryView, processes: processesView, desktop: desktopView};
const choice = document.getElementById('agent-choice');
let chosen = sessionStorage.getItem('agent') || '';
let known = [];
let current = null;

const context = {
  agent: () => chosen,
  agents: () => known,
  choose(id) {
    if (id === chosen) return;
    chosen = id;
    sessionStorage.setItem('agent', id);
    choice.value = id;
    for (const view of Object.values(views)) view.agentChanged?.();
    if (current) views[current].show();
  },
  async refreshAgents() {
    known = await api.agents();
    const label = (a) => `${a.register?.name || a.agent_id}${a.connected ? '' : ' (disconnected)'}`;
    clear(choice, el('option', {value: ''}, known.length ? 'choose an agent' : 'no agent yet'),
          known.map((a) => el('option', {value: a.agent_id}, label(a))));
    if (!chosen || !known.some((a) => a.agent_id === chosen)) {
      const first = known.find((a) => a.connected);
      if (first) context.choose(first.agent_id);
    }
    choice.value = chosen;
    return known;
  },
};

choice.addEventListener('change', () => context.choose(choice.value));

for (const [name, view] of Object.entries(views)) view.mount(document.getElementById(`view-${name}`), context);

function route() {
  const name = (window.location.hash || '#agents').slice(1);
  const next = views[name] ? name : 'agents';
  if (current && current !== next) views[current].hide?.();
  current = next;
  for (const link of document.querySelectorAll('#tabs a')) link.classList.toggle('active', link.hash === `#${next}`);
  for (const section of document.querySelectorAll('.view')) section.classList.toggle('active', section.id === `view-${next}`);
  views[next].show();
}
window.addEventListener('hashchange', route);
context.refreshAgents().catch(() => {}).finally(route);
