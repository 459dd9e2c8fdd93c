// Scripts: run a Bash script on the agent and read what it printed, its exit code and duration.
import * as api from './api.js';
import {clear, el, status} from './dom.js';

let context, editor, runButton, statusNode, resultNode;

function mount(section, ctx) {
  context = ctx;
  editor = el('textarea', {class: 'script', spellcheck: false, 'aria-label': 'Script'});
  editor.value = 'echo "Hello from $(hostname)"\nuptime\n';
  runButton = el('button', {class: 'primary', onclick: run}, 'Run');
  statusNode = el('p', {class: 'status'});
  resultNode = el('div', {id: 'script-result'});
  clear(section, editor, el('div', {class: 'toolbar'}, runButton), statusNode, resultNode);
}

async function run() {
  const agent = context.agent();
  if (!agent) return status(statusNode, 'Choose an agent first.', 'error');
  runButton.disabled = true;
  status(statusNode, 'Running…');
  clear(resultNode);
  try {
    const result = await api.call(agent, 'run_bash_script', [editor.value], {timeout: 600});
    status(statusNode, `Exit code ${result.exit_code} after ${result.duration} s`, result.exit_code === 0 ? 'ok' : 'error');
    clear(resultNode,
          el('dl', {class: 'kv'}, el('dt', {}, 'Exit code'), el('dd', {id: 'script-exit-code'}, result.exit_code),
             el('dt', {}, 'Duration'), el('dd', {id: 'script-duration'}, `${result.duration} s`)),
          el('h3', {}, 'Standard output'), el('pre', {class: 'output', id: 'script-stdout'}, result.stdout),
          el('h3', {}, 'Standard error'), el('pre', {class: 'output', id: 'script-stderr'}, result.stderr));
  } catch (e) {
    status(statusNode, `The script did not run: ${e.message}`, 'error');
  } finally {
    runButton.disabled = false;
  }
}

export default {mount, show: () => editor.focus()};
