// Every text an agent reports (a host name, a file name, a window title) reaches the page as a
// text node, never as markup: nothing here sets innerHTML.
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'class') node.className = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function clear(node, ...children) {
  node.replaceChildren(...children.flat().filter((c) => c !== undefined && c !== null && c !== false));
  return node;
}

export function formatBytes(n) {
  if (typeof n !== 'number' || !isFinite(n)) return '';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; ++i; }
  return `${i ? n.toFixed(1) : n} ${units[i]}`;
}

export function formatTime(seconds) {
  if (typeof seconds !== 'number') return '';
  return new Date(seconds * 1000).toLocaleString();
}

// A status line under a view: what is happening, or what went wrong.
// A time the agent sends as local ISO 8601 ("2024-05-01T10:20:30.123456"), as a person reads
// it: "2024-05-01 10:20:30", the agent's local time to the second. Other text stays as it is.
export function localTime(text) {
  if (typeof text !== 'string') return text ?? '';
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})(\.\d+)?$/.exec(text);
  return m ? `${m[1]} ${m[2]}` : text;
}

export function status(node, text, kind = 'info') {
  node.className = `status ${kind}`;
  node.textContent = text;
}

// A table that sorts by a column when its header is clicked. columns: [{key, label, value?, text?}]
export function sortableTable(columns, rows, {rowAttributes} = {}) {
  let sortKey = null, descending = false;
  const body = el('tbody');
  const heads = columns.map((column) => el('th', {
    class: 'sortable', tabindex: 0, 'data-key': column.key,
    onclick: () => { descending = sortKey === column.key ? !descending : false; sortKey = column.key; render(); },
  }, column.label));
  const valueOf = (column, row) => (column.value ? column.value(row) : row[column.key]);
  function render() {
    const sorted = [...rows];
    if (sortKey !== null) {
      const column = columns.find((c) => c.key === sortKey);
      sorted.sort((a, b) => {
        const x = valueOf(column, a), y = valueOf(column, b);
        const order = typeof x === 'number' && typeof y === 'number' ? x - y : String(x ?? '').localeCompare(String(y ?? ''));
        return descending ? -order : order;
      });
    }
    heads.forEach((th) => {
      th.dataset.sorted = th.dataset.key === sortKey ? (descending ? 'descending' : 'ascending') : '';
    });
    clear(body, sorted.map((row) => el('tr', rowAttributes ? rowAttributes(row) : {},
      columns.map((column) => el('td', {}, column.text ? column.text(row) : valueOf(column, row) ?? '')))));
  }
  render();
  return el('table', {class: 'data'}, el('thead', {}, el('tr', {}, heads)), body);
}
