// Files: browse the agent's directories, move files both ways in pieces with a progress bar,
// make, rename and delete entries. Destructive steps ask on the page itself, not in a dialog.
import * as api from './api.js';
import {localTime, clear, el, formatBytes, sortableTable, status} from './dom.js';

const PIECE = 512 * 1024;
let section, context, pathInput, listNode, statusNode, progress, progressLabel, cancelButton, cwd = '/';
let transfer = null;  // {cancel()} while a transfer runs

function mount(node, ctx) {
  section = node;
  context = ctx;
  pathInput = el('input', {type: 'text', value: cwd, 'aria-label': 'Path',
                           onkeydown: (e) => { if (e.key === 'Enter') list(pathInput.value); }});
  const upload = el('input', {type: 'file', id: 'upload-input', hidden: true, onchange: () => {
    if (upload.files.length) uploadFile(upload.files[0]).finally(() => { upload.value = ''; });
  }});
  const folderName = el('input', {type: 'text', placeholder: 'new folder name', 'aria-label': 'New folder name', class: 'short'});
  listNode = el('div');
  statusNode = el('p', {class: 'status'});
  progress = el('progress', {max: 1, value: 0, hidden: true});
  progressLabel = el('span');
  cancelButton = el('button', {hidden: true, onclick: () => transfer?.cancel()}, 'Cancel');
  clear(section,
        el('div', {class: 'toolbar'},
           el('button', {onclick: () => list(parentOf(cwd)), title: 'Parent directory'}, 'Up'), pathInput,
           el('button', {class: 'primary', onclick: () => list(pathInput.value)}, 'Open'),
           el('button', {onclick: () => upload.click()}, 'Upload…'), upload,
           folderName, el('button', {onclick: async () => {
             if (!folderName.value) return;
             await act(() => api.call(context.agent(), 'create_directory', [join(cwd, folderName.value)]), 'Folder created');
             folderName.value = '';
           }}, 'New folder')),
        el('div', {class: 'toolbar'}, progress, progressLabel, cancelButton), statusNode, listNode);
}

const join = (dir, name) => (dir.endsWith('/') ? dir : `${dir}/`) + name;
function parentOf(path) {
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? '/' : trimmed.slice(0, at);
}

// Runs one file operation and says how it went in the agent's own words.
async function act(step, done) {
  try {
    const result = await step() || {};
    if (result.success === false) throw new Error(result.error);
    if (result.status === 'error' || result.status === 'not_found') throw new Error(result.message);
    status(statusNode, result.message || done, 'ok');
  } catch (e) {
    status(statusNode, e.message, 'error');
  }
  await list(cwd, {quiet: true});
}

async function list(path, {quiet = false} = {}) {
  const agent = context.agent();
  if (!agent) return status(statusNode, 'Choose an agent first.', 'error');
  try {
    const answer = await api.call(agent, 'list_directory', [path || '/']);
    cwd = answer.path;
    pathInput.value = cwd;
    const rows = [...answer.directories, ...answer.files];
    clear(listNode, sortableTable([
      {key: 'name', label: 'Name', text: (r) => (r.type === 'directory'
        ? el('a', {class: 'entry', 'data-name': r.name, onclick: () => list(r.path)}, `${r.name}/`)
        : el('span', {class: 'entry-name', 'data-name': r.name}, r.name))},
      {key: 'size', label: 'Size', text: (r) => (r.type === 'file' ? formatBytes(r.size) : '')},
      {key: 'modified', label: 'Modified', text: (r) => localTime(r.modified)}, {key: 'permissions', label: 'Mode'},
      {key: 'actions', label: '', text: actions},
    ], rows));
    if (!quiet) status(statusNode, `${answer.directories.length} folder(s), ${answer.files.length} file(s)`);
  } catch (e) {
    status(statusNode, `Could not list ${path}: ${e.message}`, 'error');
  }
}

function actions(entry) {
  const cell = el('span', {class: 'actions'});
  const rename = () => {
    const save = () => act(() => api.call(context.agent(), 'rename_file', [entry.path, join(cwd, input.value)]), 'Renamed');
    const keep = () => clear(cell, buttons());
    const input = el('input', {type: 'text', value: entry.name, 'aria-label': 'New name',
                               onkeydown: (e) => { if (e.key === 'Enter') save(); else if (e.key === 'Escape') keep(); }});
    clear(cell, input, el('button', {onclick: save}, 'Save'), el('button', {onclick: keep}, 'Keep'));
    input.focus();
  };
  const remove = () => clear(cell, el('span', {}, `Delete ${entry.type === 'directory' ? 'this folder and all it holds' : 'this file'}? `),
                             el('button', {class: 'danger', onclick: () => act(() => api.call(context.agent(), 'delete_file', [entry.path]), 'Deleted')}, 'Delete'),
                             el('button', {onclick: () => clear(cell, buttons())}, 'Keep'));
  const buttons = () => [entry.type === 'file' ? el('button', {onclick: () => download(entry)}, 'Download') : null,
                         el('button', {onclick: rename}, 'Rename'), el('button', {class: 'danger', onclick: remove}, 'Delete')];
  return clear(cell, buttons());
}

function showProgress(label, done, total) {
  progress.hidden = false;
  cancelButton.hidden = false;
  progress.max = Math.max(total, 1);
  progress.value = done;
  progressLabel.textContent = `${label}: ${formatBytes(done)} of ${formatBytes(total)}`;
}
function endProgress() {
  progress.hidden = true;
  cancelButton.hidden = true;
  progressLabel.textContent = '';
  transfer = null;
}

function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}
function fromBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function download(entry) {
  if (transfer) return status(statusNode, 'A transfer is running already.', 'error');
  const agent = context.agent();
  let cancelled = false, session = null;
  transfer = {cancel: () => { cancelled = true; }};
  try {
    const started = await api.call(agent, 'start_chunked_download', [entry.path, PIECE]);
    if (!started.success) throw new Error(started.error);
    session = started.session_id;
    const total = started.file_size ?? entry.size, parts = [];
    let received = 0;
    showProgress(`Downloading ${entry.name}`, 0, total);
    for (let i = 0; i < started.total_chunks; ++i) {
      if (cancelled) throw new Error('Download cancelled');
      const piece = await api.call(agent, 'get_download_chunk', [session, i], {forget: true});
      if (!piece.success) throw new Error(piece.error);
      const bytes = fromBase64(piece.chunk_data);
      parts.push(bytes);
      received += bytes.length;
      showProgress(`Downloading ${entry.name}`, received, total);
    }
    await api.call(agent, 'finalize_chunked_download', [session]);
    session = null;
    const link = el('a', {href: URL.createObjectURL(new Blob(parts)), download: entry.name});
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    status(statusNode, `Downloaded ${entry.name} (${formatBytes(received)})`, 'ok');
  } catch (e) {
    if (session) api.call(agent, 'cancel_chunked_download', [session]).catch(() => {});
    status(statusNode, e.message, 'error');
  } finally {
    endProgress();
  }
}

async function uploadFile(file) {
  if (transfer) return status(statusNode, 'A transfer is running already.', 'error');
  const agent = context.agent(), target = join(cwd, file.name);
  let cancelled = false, session = null;
  transfer = {cancel: () => { cancelled = true; }};
  try {
    const started = await api.call(agent, 'start_chunked_upload', [target, file.size, false]);
    if (!started.success) throw new Error(started.error);
    session = started.session_id;
    showProgress(`Uploading ${file.name}`, 0, file.size);
    for (let offset = 0, index = 0; offset < file.size || (file.size === 0 && index === 0); offset += PIECE, ++index) {
      if (cancelled) throw new Error('Upload cancelled');
      const bytes = new Uint8Array(await file.slice(offset, offset + PIECE).arrayBuffer());
      const answer = await api.call(agent, 'upload_chunk', [session, toBase64(bytes), index], {forget: true});
      if (!answer.success) throw new Error(answer.error);
      showProgress(`Uploading ${file.name}`, Math.min(offset + PIECE, file.size), file.size);
      if (file.size === 0) break;
    }
    // A failed finalisation leaves the received part and its session on the agent (fewer bytes
    // than announced, the target taken meanwhile): nothing is cancelled, the failure is shown.
    const finishing = session;
    session = null;
    const done = await api.call(agent, 'finalize_chunked_upload', [finishing]).catch((e) => ({success: false, error: e.message}));
    if (!done.success) throw new Error(`${file.name} was not uploaded: ${done.error}`);
    status(statusNode, `Uploaded ${file.name} to ${target} (${formatBytes(file.size)})`, 'ok');
  } catch (e) {
    if (session) api.call(agent, 'cancel_chunked_upload', [session]).catch(() => {});
    status(statusNode, e.message, 'error');
  } finally {
    endProgress();
  }
  await list(cwd, {quiet: true});
}

function show() {
  if (context.agent()) list(cwd, {quiet: listNode.childElementCount > 0});
}

export default {mount, show, agentChanged: () => { cwd = '/'; clear(listNode); }};
