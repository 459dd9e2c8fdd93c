// A newcomer's first visit to the console, step by step; the first failed step ends the run with
// its reason. Started by console_test.cpp, which prepares the server, the agent, the files and
// the display, and names them in the environment.
import {chromium} from 'playwright-core';
import {createHash} from 'node:crypto';
import {readFileSync} from 'node:fs';
import {execFileSync} from 'node:child_process';

const env = (name) => {
  if (!process.env[name]) throw new Error(`${name} is not set`);
  return process.env[name];
};
const base = env('CONSOLE_URL'), token = env('CONSOLE_TOKEN'), agentId = env('AGENT_ID'), folder = env('FOLDER');
const shots = env('SCREENSHOTS');
const markupName = '<img src=x onerror=alert(1)>';

function check(condition, what) {
  if (!condition) throw new Error(what);
}
const step = (text) => console.log(`- ${text}`);
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

// Without the token: nothing of the agents, and the pages send the visitor to the login.
async function withoutToken() {
  step('requests without the token get nothing');
  for (const [path, expected] of [['/control/agents', 401], ['/console/app.js', 401], ['/console/agents.js', 401],
                                  ['/console/', 303], ['/console/index.html', 303], ['/', 303]]) {
    const response = await fetch(base + path, {redirect: 'manual'});
    const body = await response.text();
    check(response.status === expected, `${path} answered ${response.status}, not ${expected}`);
    check(!body.includes(agentId), `${path} told the agent's id without a token`);
    if (expected === 303) check(/\/console\/(login)?$/.test(response.headers.get('location')), `${path} sent to ${response.headers.get('location')}`);
  }
  const wrong = await fetch(`${base}/console/?token=not-the-token`, {redirect: 'manual'});
  check(wrong.status === 303 && wrong.headers.get('location').includes('failed') && !wrong.headers.get('set-cookie'),
        'a wrong token in the address was let in');
}

async function login(page, context) {
  step('log in');
  await page.goto(base);
  check(page.url().endsWith('/console/login'), `the first page is ${page.url()}`);
  await page.screenshot({path: `${shots}/login.png`});
  await page.fill('input[name=token]', 'not-the-token');
  await page.click('button[type=submit]');
  await page.locator('#failed').waitFor({state: 'visible'});
  await page.fill('input[name=token]', token);
  await page.click('button[type=submit]');
  await page.waitForURL(`${base}/console/`);
  const cookie = (await context.cookies()).find((c) => c.name === 'tamberline_console');
  check(cookie && cookie.httpOnly && cookie.sameSite === 'Strict', `the login cookie: ${JSON.stringify(cookie)}`);
  check(cookie.value !== token, 'the cookie is the control token itself');
  check(await page.evaluate(() => document.cookie) === '', 'a script can read the login cookie');
}

async function agents(page) {
  step('the agent is listed, connected, with its metrics');
  const row = page.locator(`#view-agents tr[data-agent="${agentId}"]`);
  await row.waitFor();
  check((await row.innerText()).includes('connected'), `the agent's row: ${await row.innerText()}`);
  await page.locator('#view-agents .chart h3', {hasText: 'CPU'}).locator('.now', {hasText: '%'}).waitFor({timeout: 30000});
  await page.screenshot({path: `${shots}/agents.png`, fullPage: true});
}

async function files(page) {
  step('files: /etc, a markup name as text, upload, download, new folder, rename, delete');
  await page.click('a[href="#files"]');
  const path = page.getByLabel('Path');
  await path.fill('/etc');
  await path.press('Enter');
  await page.locator('#view-files [data-name="passwd"]').waitFor();
  await path.fill(folder);
  await path.press('Enter');
  const markup = page.locator('#view-files .entry-name').filter({hasText: markupName});
  await markup.waitFor();
  check(await markup.innerText() === markupName, 'the markup name is not shown as its text');
  check(await page.locator('#view-files img').count() === 0, 'a file name became an element');

  // Upload: the progress bar moves, the status says it is done.
  await page.setInputFiles('#upload-input', env('UPLOAD_FILE'));
  await page.waitForFunction(() => {
    const bar = document.querySelector('#view-files progress');
    return bar && !bar.hidden && bar.value > 0;
  });
  await page.locator('#view-files .status.ok', {hasText: 'Uploaded twenty.bin'}).waitFor({timeout: 120000});
  const uploaded = page.locator('#view-files tr', {has: page.locator('[data-name="twenty.bin"]')});
  await uploaded.waitFor();
  // Download it back: the same bytes.
  const [download] = await Promise.all([page.waitForEvent('download', {timeout: 120000}),
                                        uploaded.getByRole('button', {name: 'Download'}).click()]);
  const saved = `${shots}/../twenty.downloaded`;
  await download.saveAs(saved);
  check(sha256(saved) === env('UPLOAD_SHA256'), 'the downloaded file differs from the uploaded one');
  const modified = await uploaded.locator('td').nth(2).innerText();
  check(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(modified), `the modification time reads "${modified}"`);

  // A piece lost on the way (answered here, never sent): the agent does not finalise a short
  // upload, and the page says so instead of "Uploaded".
  let dropped = false;
  await page.route('**/control/agents/*/send', async (route) => {
    const body = route.request().postDataJSON();
    if (!dropped && body?.message?.function === 'upload_chunk' && body.message.args[2] === 1) {
      dropped = true;
      return route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify({reply: {result: {success: true}}, chunks: 0})});
    }
    return route.continue();
  });
  await page.setInputFiles('#upload-input', {name: 'short.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(3 * 512 * 1024, 7)});
  await page.locator('#view-files .status.error', {hasText: 'short.bin was not uploaded: Upload incomplete: received 1048576 of 1572864 bytes'})
    .waitFor({timeout: 60000});
  await page.unroute('**/control/agents/*/send');
  check(dropped, 'no piece of the short upload was held back');
  check(await page.locator('#view-files [data-name="short.bin"]').count() === 0, 'the short upload was put in place');

  await page.getByLabel('New folder name').fill('made-by-console');
  await page.getByRole('button', {name: 'New folder'}).click();
  const made = page.locator('#view-files tr', {has: page.locator('a[data-name="made-by-console"]')});
  await made.waitFor();
  await made.getByRole('button', {name: 'Rename'}).click();
  await made.getByLabel('New name').fill('renamed-by-console');
  await made.getByLabel('New name').press('Enter');
  await page.locator('#view-files a[data-name="renamed-by-console"]').waitFor();
  await page.getByLabel('New folder name').fill('to-delete');
  await page.getByRole('button', {name: 'New folder'}).click();
  const doomed = page.locator('#view-files tr', {has: page.locator('a[data-name="to-delete"]')});
  await doomed.getByRole('button', {name: 'Delete'}).click();
  await doomed.getByRole('button', {name: 'Delete'}).click();  // the question on the page
  await page.locator('#view-files a[data-name="to-delete"]').waitFor({state: 'detached'});
  await page.screenshot({path: `${shots}/files.png`, fullPage: true});
}

async function terminal(page) {
  step('terminal: keys, Unicode, paste, resize');
  await page.click('a[href="#terminal"]');
  await page.locator('#view-terminal .status.ok', {hasText: 'Connected'}).waitFor({timeout: 30000});
  const rows = page.locator('#view-terminal .xterm-rows');
  const lines = async () => (await rows.evaluate((n) => [...n.children].map((r) => r.textContent.trimEnd())));
  const seeLine = async (text) => {
    await page.waitForFunction((wanted) => [...document.querySelectorAll('#view-terminal .xterm-rows > div')]
      .some((r) => r.textContent.trimEnd() === wanted), text, {timeout: 15000})
      .catch(async () => { throw new Error(`the terminal never showed "${text}": ${JSON.stringify(await lines())}`); });
  };
  await page.click('#terminal-host');
  await page.keyboard.type('echo hi');
  await page.keyboard.press('Enter');
  await seeLine('hi');
  await page.keyboard.type("printf '%s-%s\\n' 'ünï €' 😀");
  await page.keyboard.press('Enter');
  await seeLine('ünï €-😀');
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/plain', 'echo pasted-$((40+2))');
    document.querySelector('#view-terminal textarea').dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
  });
  await page.keyboard.press('Enter');  // the shell takes a paste as text (bracketed paste), not as a command
  await seeLine('pasted-42');
  await page.setViewportSize({width: 1500, height: 900});
  await page.waitForTimeout(300);  // the resize observer fires after layout
  await page.keyboard.type('stty size');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('#view-terminal .xterm-rows > div')]
    .some((r) => /^\d+ \d+$/.test(r.textContent.trim()) && r.textContent.trim() !== '24 80'), null, {timeout: 15000})
    .catch(async () => { throw new Error(`the shell was not resized: ${JSON.stringify(await lines())}`); });
  // Every line starts at the left edge: the shell's bare line feeds begin new lines.
  const indented = (await lines()).filter((l) => /^\s+\S/.test(l));
  check(indented.length === 0, `lines that start indented: ${JSON.stringify(indented)}`);
  await page.screenshot({path: `${shots}/terminal.png`});
  await page.setViewportSize({width: 1280, height: 800});
}

async function scripts(page) {
  step('scripts: output, error, exit code, duration');
  await page.click('a[href="#scripts"]');
  await page.getByLabel('Script').fill('echo out-$((6*7))\necho err >&2\nexit 3\n');
  await page.getByRole('button', {name: 'Run'}).click();
  await page.locator('#script-exit-code').waitFor({timeout: 60000});
  check(await page.locator('#script-exit-code').innerText() === '3', 'the exit code');
  check((await page.locator('#script-stdout').innerText()).trim() === 'out-42', 'the standard output');
  check((await page.locator('#script-stderr').innerText()).trim() === 'err', 'the standard error');
  check(/^\d+(\.\d+)? s$/.test(await page.locator('#script-duration').innerText()), 'the duration');
  await page.screenshot({path: `${shots}/scripts.png`, fullPage: true});
}

async function inventoryAndProcesses(page) {
  step('inventory and processes, sortable');
  await page.click('a[href="#inventory"]');
  await page.locator('#inventory-result details.section').first().waitFor({timeout: 60000});
  check(await page.locator('#inventory-result details.section').count() > 3, 'the inventory has few sections');
  // Words and figures a person reads: families by name, two decimals at most, times to the
  // second, a missing tool as "not installed".
  const shown = await page.locator('#inventory-result').innerText();
  check(shown.includes('IPv4'), 'no address family reads IPv4');
  const long = /(?<![\d.])\d+\.\d{3,}(?![\d.])/.exec(shown);
  check(!long, `a figure with many decimals: ${long}`);
  const iso = /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.exec(shown);
  check(!iso, `a time in ISO form: ${iso}`);
  check(!shown.includes('No such file or directory'), 'a missing tool reads as an error of the system');
  await page.screenshot({path: `${shots}/inventory.png`});
  await page.click('a[href="#processes"]');
  const pids = async () => page.locator('#process-result tbody tr td:first-child').evaluateAll((cells) => cells.map((c) => Number(c.textContent)));
  await page.locator('#process-result tbody tr').first().waitFor({timeout: 30000});
  await page.locator('#process-result th', {hasText: 'PID'}).click();
  const ascending = await pids();
  check(ascending.length > 5 && ascending.every((p, i) => !i || ascending[i - 1] <= p), 'sorting by PID');
  await page.locator('#process-result th', {hasText: 'PID'}).click();
  const descending = await pids();
  check(descending[0] === ascending[ascending.length - 1], 'sorting by PID the other way');
  await page.getByLabel('Filter').fill('tamberline-agent');
  check((await pids()).length >= 1, 'the agent is not among the processes');
  await page.screenshot({path: `${shots}/processes.png`});
}

async function desktop(page) {
  step('remote desktop: the painted colour, the pointer, the clipboard both ways');
  await page.click('a[href="#desktop"]');
  await page.waitForFunction(() => document.querySelector('#view-desktop select[aria-label="User session"]').options.length > 0,
                             null, {timeout: 20000});
  await page.getByRole('button', {name: 'Connect', exact: true}).click();
  await page.waitForFunction(() => {
    const v = document.getElementById('desktop-video');
    return v.videoWidth > 0 && v.currentTime > 0;
  }, null, {timeout: 40000}).catch(async () => {
    throw new Error(`no picture: ${await page.locator('#view-desktop .status').first().innerText()}`);
  });
  const painted = env('PAINTED').split(',').map(Number);
  const sample = () => page.evaluate(() => {
    const v = document.getElementById('desktop-video');
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    return Array.from(g.getImageData(v.videoWidth >> 1, v.videoHeight >> 1, 1, 1).data.slice(0, 3));
  });
  let seen = [];
  for (let i = 0; i < 50; ++i) {
    seen = await sample();
    if (seen.every((v, k) => Math.abs(v - painted[k]) < 24)) break;
    await page.waitForTimeout(200);
  }
  check(seen.every((v, k) => Math.abs(v - painted[k]) < 24), `the picture shows ${seen}, not ${painted}`);

  // The pointer: the picture's centre is the screen's centre.
  await page.locator('#view-desktop .status.ok', {hasText: 'Connected'}).waitFor({timeout: 20000});
  const box = await page.locator('#desktop-video').boundingBox();
  let where = '';
  for (let i = 0; i < 50; ++i) {
    await page.mouse.move(box.x + box.width / 2 + (i % 2), box.y + box.height / 2);
    where = execFileSync('xdotool', ['getmouselocation', '--shell'], {env: {...process.env, DISPLAY: env('X_DISPLAY')}}).toString();
    const x = Number(/X=(\d+)/.exec(where)[1]), y = Number(/Y=(\d+)/.exec(where)[1]);
    if (Math.abs(x - 512) <= 6 && Math.abs(y - 384) <= 6) { where = ''; break; }
    await page.waitForTimeout(200);
  }
  check(where === '', `the pointer did not reach the screen's centre: ${where}`);

  // The clipboard both ways: what the console sends is what the session pastes, and what the
  // session copies shows in the console.
  const onDisplay = {env: {...process.env, DISPLAY: env('X_DISPLAY')}};
  await page.getByLabel('Clipboard').fill('from the console: é €');
  await page.getByRole('button', {name: 'Send', exact: true}).click();
  let pasted = '';
  for (let i = 0; i < 50 && pasted !== 'from the console: é €'; ++i) {
    await page.waitForTimeout(100);
    try { pasted = execFileSync('xclip', ['-o', '-selection', 'clipboard'], onDisplay).toString(); } catch { /* nothing yet */ }
  }
  check(pasted === 'from the console: é €', `the session's clipboard holds "${pasted}"`);
  // xclip stays behind to serve what it was given; its output goes nowhere so that it is not waited for.
  execFileSync('xclip', ['-i', '-selection', 'clipboard'], {...onDisplay, input: 'copied in the session 😀', stdio: ['pipe', 'ignore', 'ignore']});
  await page.waitForFunction(() => document.getElementById('desktop-clipboard').value === 'copied in the session 😀', null, {timeout: 15000})
    .catch(async () => { throw new Error(`the console's clipboard shows "${await page.getByLabel('Clipboard').inputValue()}"`); });
  await page.screenshot({path: `${shots}/desktop.png`});
  await page.getByRole('button', {name: 'Disconnect'}).click();
}

async function logout(page) {
  step('log out');
  await page.getByRole('button', {name: 'Log out'}).click();
  await page.waitForURL(`${base}/console/login`);
  const again = await page.evaluate(async () => (await fetch('/control/agents')).status);
  check(again === 401, `after the logout the API answered ${again}`);
}

const browser = await chromium.launch({
  executablePath: env('CHROMIUM'),
  args: ['--no-sandbox', '--disable-gpu', '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
});
let failed = false, page = null;
try {
  const context = await browser.newContext({acceptDownloads: true, viewport: {width: 1280, height: 800}});
  page = await context.newPage();
  const dialogs = [], errors = [];
  page.on('dialog', (d) => { dialogs.push(`${d.type()}: ${d.message()}`); d.dismiss(); });
  page.on('pageerror', (e) => errors.push(e.message));
  page.setDefaultTimeout(20000);
  await withoutToken();
  await login(page, context);
  await agents(page);
  await files(page);
  await terminal(page);
  await scripts(page);
  await inventoryAndProcesses(page);
  await desktop(page);
  await logout(page);
  check(dialogs.length === 0, `dialogs fired: ${dialogs}`);
  check(errors.length === 0, `errors in the page: ${errors}`);
  console.log('all views work');
} catch (e) {
  failed = true;
  console.log(`FAILED: ${e.stack || e}`);
  if (page) await page.screenshot({path: `${shots}/failure.png`, fullPage: true}).catch(() => {});
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
