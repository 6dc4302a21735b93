// Shared pieces of the browser tests: the real program and the OneBot simulator,
// each in a temporary root folder, and headless Chromium with a fresh profile.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoDir = path.resolve(here, '..', '..');
export const buildDir = path.resolve(process.env.VT_BUILD_DIR || path.join(repoDir, 'build'));
export const programPath = path.join(buildDir, 'vantorel');
export const simPath = path.join(buildDir, 'tools', 'onebot-sim', 'onebot-sim');
export const chromiumPath = process.env.VT_CHROMIUM || '/usr/bin/chromium';
export const screenshotDir = path.join(here, 'screenshots');

const keepTemp = !!process.env.VT_KEEP_TEMP;

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function removeDir(dir) {
  if (!keepTemp) fs.rmSync(dir, { recursive: true, force: true });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

// Polls fn until it yields a truthy value or the limit passes.
export async function waitFor(fn, what, limitMs = 10000) {
  const end = Date.now() + limitMs;
  for (;;) {
    let v;
    try { v = await fn(); } catch { v = undefined; }
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// A child process whose output goes to files in its root folder.
function startChild(file, args, cwd, env) {
  const out = fs.openSync(path.join(cwd, 'stdout.log'), 'a');
  const err = fs.openSync(path.join(cwd, 'stderr.log'), 'a');
  const child = spawn(file, args, { cwd, env, stdio: ['ignore', out, err] });
  fs.closeSync(out);
  fs.closeSync(err);
  child.exited = new Promise(resolve => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

async function stopChild(child, limitMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const done = await Promise.race([child.exited, sleep(limitMs).then(() => null)]);
  if (!done) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

// Folders that keep the program's per-user files (single-instance lock, autostart
// entry, sealed keys) away from the real user and from other tests.
function userEnv(root) {
  const env = { ...process.env, TZ: process.env.TZ || 'Asia/Shanghai' };
  for (const [name, sub] of [['XDG_RUNTIME_DIR', 'run'], ['XDG_CONFIG_HOME', 'config'], ['XDG_DATA_HOME', 'share'], ['HOME', 'home']]) {
    const dir = path.join(root, 'user', sub);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    env[name] = dir;
  }
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// The real program copied into a temporary root with a config.json of the test's making.
export class Program {
  constructor({ accounts = [], password = 'panel-pass-1', settings = {} } = {}) {
    if (!fs.existsSync(programPath)) throw new Error('program not built: ' + programPath);
    this.root = tempDir('vt-e2e-');
    this.password = password;
    fs.copyFileSync(programPath, path.join(this.root, 'vantorel'));
    fs.chmodSync(path.join(this.root, 'vantorel'), 0o755);
    this.accounts = accounts;
    // settings-<id>.json written before the start, read over the defaults
    fs.mkdirSync(path.join(this.root, 'data'), { recursive: true });
    for (const [id, doc] of Object.entries(settings)) {
      fs.writeFileSync(path.join(this.root, 'data', 'settings-' + id + '.json'), JSON.stringify(doc, null, 2));
    }
    this.env = userEnv(this.root);
  }

  get url() {
    return 'http://127.0.0.1:' + this.port;
  }

  async start() {
    if (!this.port) this.port = await freePort();
    fs.writeFileSync(path.join(this.root, 'config.json'), JSON.stringify({
      accounts: this.accounts,
      panel: { host: '127.0.0.1', port: this.port, password: this.password },
    }, null, 2));
    this.child = startChild(path.join(this.root, 'vantorel'), ['/background'], this.root, this.env);
    await waitFor(async () => {
      if (this.child.exitCode !== null) throw new Error('program exited early:\n' + this.log());
      const r = await fetch(this.url + '/', { cache: 'no-store' });
      return r.status === 200;
    }, 'the panel at ' + this.url);
    return this;
  }

  async stop() {
    await stopChild(this.child);
    this.child = null;
  }

  async restart() {
    await this.stop();
    await this.start();
  }

  log() {
    const read = f => { try { return fs.readFileSync(path.join(this.root, f), 'utf8'); } catch { return ''; } };
    return read('stdout.log') + read('stderr.log');
  }

  async dispose() {
    await this.stop();
    removeDir(this.root);
  }
}

// The OneBot simulator with its control API. Accounts are "QQ:nickname" specs;
// the ports are chosen by the system and read from the simulator's ready line.
export class Sim {
  constructor(accounts = []) {
    if (!fs.existsSync(simPath)) throw new Error('simulator not built: ' + simPath);
    this.root = tempDir('vt-sim-');
    this.accountSpecs = accounts;
  }

  async start() {
    const args = ['--port', '0', '--control', '0', '--heartbeat', '0'];
    for (const a of this.accountSpecs) args.push('--account', a);
    this.child = startChild(simPath, args, this.root, { ...process.env });
    const out = path.join(this.root, 'stdout.log');
    const ready = await waitFor(() => {
      if (this.child.exitCode !== null) throw new Error('simulator exited early');
      const line = fs.readFileSync(out, 'utf8').split('\n').find(l => l.startsWith('onebot-sim 就绪 '));
      return line && JSON.parse(line.slice('onebot-sim 就绪 '.length));
    }, 'the simulator to be ready');
    this.controlURL = 'http://127.0.0.1:' + ready.control;
    this.accounts = ready.accounts; // self_id, nickname, port, url
    return this;
  }

  url(selfId) {
    const a = this.accounts.find(x => x.self_id === selfId);
    if (!a) throw new Error('no simulated account ' + selfId);
    return a.url;
  }

  async call(method, p, body) {
    const r = await fetch(this.controlURL + p, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`simulator ${method} ${p}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  async dispose() {
    await stopChild(this.child);
    removeDir(this.root);
  }
}

const chromiumFlags = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic',
];

// Headless Chromium with a profile of its own; page errors fail the test.
// `args` adds command-line switches (fake capture devices, for instance).
export async function openBrowser({ width = 1280, height = 860, args = [] } = {}) {
  const profile = tempDir('vt-chrome-');
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [...chromiumFlags, ...args],
    viewport: { width, height },
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
  });
  // VT_PUBLIC_DIR serves the panel's files from a folder instead of the copies
  // built into the program, to try front-end changes without a rebuild.
  const publicDir = process.env.VT_PUBLIC_DIR;
  if (publicDir) {
    const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png' };
    await ctx.route(u => !u.pathname.startsWith('/api/') && u.pathname !== '/go', route => {
      const name = new URL(route.request().url()).pathname.slice(1) || 'index.html';
      const file = path.join(publicDir, path.basename(name));
      if (!fs.existsSync(file)) return route.continue();
      return route.fulfill({ status: 200, contentType: types[path.extname(file)], body: fs.readFileSync(file) });
    });
  }
  const page = ctx.pages()[0] || await ctx.newPage();
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  return {
    ctx,
    page,
    errors,
    async close() {
      await ctx.close();
      removeDir(profile);
    },
  };
}

// Opens the panel and logs in with the program's password.
export async function login(page, program) {
  await page.goto(program.url + '/');
  await page.locator('#loginPass').fill(program.password);
  await page.locator('#loginBtn').click();
  await page.locator('#app').waitFor({ state: 'visible' });
}

// The sidebar's accounts as the user sees them.
export async function sidebarAccounts(page) {
  return page.$$eval('#accList .acc', els => els.map(e => ({
    id: e.dataset.acc,
    name: e.querySelector('b').textContent,
    line: e.querySelector('small').textContent,
    cur: e.classList.contains('cur'),
    online: e.querySelector('.dot').classList.contains('on'),
  })));
}

export async function toasts(page) {
  return page.$$eval('#toasts .toast', els => els.map(e => ({ text: e.textContent, bad: e.classList.contains('bad') })));
}
