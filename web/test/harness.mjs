// Test helpers for the console: a copy of build/tarvo in a folder of its own,
// the billing-host simulator, and Debian's Chromium driven by Playwright.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const top = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const buildDir = process.env.TARVO_BUILD_DIR || path.join(top, 'build');

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Resolves with the first line of the child's output matching re, or rejects
// after ms or when the child exits first.
function waitForLine(child, re, ms, what) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => done(new Error(what + ': no start-up line within ' + ms + ' ms: ' + buf)), ms);
    const onData = (d) => {
      buf += d.toString();
      const m = buf.match(re);
      if (m) done(null, m);
    };
    const onExit = (code) => done(new Error(what + ' exited with ' + code + ' before starting: ' + buf));
    function done(err, m) {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.off('exit', onExit);
      if (err) reject(err); else resolve(m);
    }
    child.stdout.on('data', onData);
    child.on('exit', onExit);
  });
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    const t = setTimeout(() => child.kill('SIGKILL'), 3000);
    child.once('exit', () => { clearTimeout(t); resolve(); });
    child.kill('SIGTERM');
  });
}

export async function startHostsim(args = []) {
  const child = spawn(path.join(buildDir, 'tarvo-hostsim'), ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const m = await waitForLine(child, /listening on 127\.0\.0\.1:(\d+)/, 10000, 'tarvo-hostsim');
  return { port: Number(m[1]), stop: () => stopChild(child) };
}

// The mail stand-in with the given mailbox file.
export async function startMailsim(mailbox) {
  const child = spawn(path.join(buildDir, 'tarvo-mailsim'), ['--port', '0', '--mailbox', mailbox], { stdio: ['ignore', 'pipe', 'ignore'] });
  const m = await waitForLine(child, /127\.0\.0\.1:(\d+)/, 10000, 'tarvo-mailsim');
  return { url: 'http://127.0.0.1:' + m[1], stop: () => stopChild(child) };
}

// Starts Tarvo from a fresh folder whose settings point at the simulator.
// env adds to the child's environment (TARVO_TEST_MACHINE_NAME, say). With
// workFiles, it starts in a working folder of its own ("work" in that
// folder) holding those files.
export async function startTarvo({ simPort, config = {}, files = {}, env: extraEnv = {}, workFiles } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-web-'));
  fs.mkdirSync(path.join(dir, 'home'));
  fs.copyFileSync(path.join(buildDir, 'tarvo'), path.join(dir, 'tarvo'));
  fs.chmodSync(path.join(dir, 'tarvo'), 0o755);
  const cfg = {
    driverMode: 'tn5250', tn5250Host: simPort ? '127.0.0.1' : '', tn5250Port: simPort || 23,
    syncMode: 'local', month: '', ...config,
  };
  fs.writeFileSync(path.join(dir, 'tarvo_config.json'), JSON.stringify(cfg, null, 2));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  const cwd = workFiles ? path.join(dir, 'work') : dir;
  if (workFiles) {
    fs.mkdirSync(cwd);
    for (const [name, text] of Object.entries(workFiles)) fs.writeFileSync(path.join(cwd, name), text);
  }
  const port = await freePort();
  const env = { HOME: path.join(dir, 'home'), XDG_CONFIG_HOME: path.join(dir, 'home'), PATH: '/usr/bin:/bin', USER: 'tester', TZ: process.env.TZ || 'UTC', ...extraEnv };
  const child = spawn(path.join(dir, 'tarvo'), ['-port', String(port), '-no-browser'], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d.toString(); });
  const m = await waitForLine(child, /Local UI\s*:\s*(http:\/\/\S+)/, 15000, 'tarvo');
  const url = m[1].replace(/\/$/, '');
  return {
    dir, url, stderr: () => stderr,
    async stop() { await stopChild(child); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

export function chromiumPath() {
  if (process.env.TARVO_CHROMIUM) return process.env.TARVO_CHROMIUM;
  for (const d of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(d, name);
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error('chromium not found on PATH (set TARVO_CHROMIUM)');
}

// A headless Chromium with a fresh profile; close() also removes the profile.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    viewport: { width: 1280, height: 800 },
    acceptDownloads: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() { await context.close(); fs.rmSync(profile, { recursive: true, force: true }); },
  };
}

// A page on the console that collects alerts, confirms and prompts: answers
// come from page.dialogAnswers (true/false or a text), messages go to page.dialogs.
export async function openConsole(context, url) {
  const page = await context.newPage();
  page.dialogs = [];
  page.dialogAnswers = [];
  page.requests = [];
  page.on('request', (r) => { if (r.url().includes('/api/')) page.requests.push(r); });
  page.on('dialog', async (d) => {
    page.dialogs.push(d.message());
    const a = page.dialogAnswers.length ? page.dialogAnswers.shift() : true;
    if (a === false) await d.dismiss();
    else if (d.type() === 'prompt') await d.accept(typeof a === 'string' ? a : d.defaultValue());
    else await d.accept();
  });
  await page.goto(url + '/');
  await page.waitForFunction(() => typeof appState !== "undefined" && appState !== null && document.getElementById('machineName').textContent !== '');
  return page;
}

// The requests to path sent since the mark, with their JSON bodies.
export function postsTo(page, apiPath, since = 0) {
  return page.requests.slice(since).filter((r) => new URL(r.url()).pathname === apiPath && r.method() === 'POST')
    .map((r) => { try { return JSON.parse(r.postData() || 'null'); } catch { return r.postData(); } });
}

export async function api(url, p, body) {
  const opts = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  const r = await fetch(url + p, opts);
  return r.json();
}

// Answers the page's own question box: yes or no, with the text typed
// first when given; resolves with the question.
export async function answer(page, yes = true, value) {
  await page.waitForSelector('#askBox:not([hidden])');
  const q = await page.locator('#askText').innerText();
  if (value !== undefined) await page.fill('#askInput', value);
  await page.click(yes ? '#askYes' : '#askNo');
  await page.waitForSelector('#askBox', { state: 'hidden' });
  return q;
}

// The errors and notes the page shows, oldest first; dismiss() clears them.
export const notices = (page) => page.locator('#notices .ntc .txt').allInnerTexts();
export async function dismissNotices(page) {
  while (await page.locator('#notices .ntc button').count()) await page.locator('#notices .ntc button').first().click();
}

// The host simulator's journal: one commit a line, in commit order.
export function readJournal(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
}

// CSV text (quoted fields, doubled quotes, a leading byte-order mark) as
// objects keyed by the header line.
export function parseCsv(text) {
  const rows = [];
  let row = [], field = '', quoted = false;
  for (let i = text.charCodeAt(0) === 0xFEFF ? 1 : 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; }
      else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; }
    else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i++;
      row.push(field); field = '';
      rows.push(row); row = [];
    } else field += c;
  }
  if (field || row.length) { row.push(field); rows.push(row); }
  const [head, ...body] = rows;
  return body.map((r) => Object.fromEntries(head.map((k, i) => [k, r[i] ?? ''])));
}

// Posts a workbook file to /api/upload as the page does.
export async function uploadFile(url, file) {
  const form = new FormData();
  form.append('files', new Blob([fs.readFileSync(file)]), path.basename(file));
  const r = await fetch(url + '/api/upload', { method: 'POST', body: form });
  return r.json();
}

// The state once no run is active, polled for at most ms.
export async function waitIdle(url, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const s = await api(url, '/api/state');
    if (!s.running) return s;
    if (Date.now() > end) throw new Error('run still active after ' + ms + ' ms');
    await new Promise((r) => setTimeout(r, 100));
  }
}
