// Helpers of the group-management and system page tests: the route table of the
// build under test, the page's confirmations and text dialogs, and its toasts.
import fs from 'node:fs';
import path from 'node:path';
import { Program, Sim, login, openBrowser, repoDir, toasts, waitFor } from './harness.mjs';

// Routes of the program's route table, read from its source: a page test whose
// route is not built yet is skipped, and runs as soon as the route is there.
const routeTable = (() => {
  const dir = path.join(repoDir, 'src', 'panel');
  const seen = new Set();
  for (const f of fs.readdirSync(dir).filter(n => n.endsWith('.cpp'))) {
    const text = fs.readFileSync(path.join(dir, f), 'utf8');
    for (const m of text.matchAll(/\.add\(\{\s*"([A-Z]*)",\s*"([^"]+)"/g)) seen.add(m[1] + ' ' + m[2]);
  }
  return seen;
})();

// Undefined when every route is there, else the reason to skip.
export function needs(...routes) {
  const missing = routes.filter(r => !routeTable.has(r));
  return missing.length ? 'route not built yet: ' + missing.join(', ') : undefined;
}

// Answers the page's confirm() dialogs in order (true when no answer is queued)
// and keeps their messages.
export function confirms(page) {
  const c = { seen: [], answers: [] };
  page.on('dialog', d => {
    c.seen.push(d.message());
    const yes = c.answers.length ? c.answers.shift() : true;
    return yes ? d.accept() : d.dismiss();
  });
  c.take = () => c.seen.splice(0);
  return c;
}

// Waits for the text dialog, checks nothing, answers it (undefined cancels)
// and yields its title, hint and start value.
export async function answerAsk(page, text) {
  const modal = page.locator('.modal');
  await modal.waitFor();
  const seen = {
    title: await modal.locator('h3').textContent(),
    hint: (await modal.locator('.hint').count()) ? await modal.locator('.hint').textContent() : '',
    value: await modal.locator('.modal-input').inputValue(),
  };
  if (text === undefined) {
    await modal.locator('[data-act="cancel"]').click();
  } else {
    await modal.locator('.modal-input').fill(text);
    await modal.locator('[data-act="ok"]').click();
  }
  await modal.waitFor({ state: 'detached' });
  return seen;
}

export async function clearToasts(page) {
  await page.evaluate(() => { document.querySelector('#toasts').innerHTML = ''; });
}

// Waits until `count` toasts are shown and yields them.
export async function waitToasts(page, count = 1) {
  return waitFor(async () => {
    const t = await toasts(page);
    return t.length >= count && t;
  }, count + ' toast(s)');
}

// Texts of a table body's cells, row by row.
export function tableText(page, sel) {
  return page.$$eval(sel + ' tr', rows => rows.map(r => Array.from(r.cells, c => c.textContent.trim())));
}

// The panel logged in, with a simulator behind the accounts that name a
// simulated QQ number (`qq`) and the real program in front. `groups` are made
// in the simulated world before the program connects.
export async function openPanel({ sim: simAccounts = [], groups = [], accounts, settings = {}, width, height } = {}) {
  const sim = simAccounts.length ? await new Sim(simAccounts).start() : null;
  for (const g of groups) await sim.call('POST', '/world/group', g);
  const program = await new Program({
    accounts: accounts.map(({ qq, ...a }) => ({ ...a, url: qq ? sim.url(qq) : a.url })),
    settings,
  }).start();
  const browser = await openBrowser({ width, height });
  await login(browser.page, program);
  return {
    sim,
    program,
    browser,
    page: browser.page,
    async dispose() {
      await browser.close();
      await program.dispose();
      await sim?.dispose();
    },
  };
}

// Records every settled req() of the page, so a test can wait for an answer to land.
export async function watchRequests(page) {
  await page.evaluate(() => {
    if (window.__reqs) return;
    window.__reqs = [];
    const orig = req;
    window.req = async (method, url, ...rest) => {
      const entry = { method, url, body: rest[0], done: false };
      window.__reqs.push(entry);
      try {
        return await orig(method, url, ...rest);
      } finally {
        entry.done = true;
        entry.settledAt = performance.now();
      }
    };
  });
}

export const requests = (page, method, re) =>
  page.evaluate(([m, src]) => window.__reqs.filter(r => r.method === m && new RegExp(src).test(r.url)), [method, re.source]);

// A route held until released: `seen` resolves with each request as it arrives.
export async function holdRoute(page, pattern, filter = () => true) {
  const held = [];
  await page.route(pattern, async route => {
    if (!filter(route.request())) return route.fallback();
    let release;
    const gate = new Promise(r => { release = r; });
    held.push({ request: route.request(), release });
    await gate;
    await route.fallback();
  });
  return {
    held,
    async seen(n) {
      await waitFor(() => held.length >= n, n + ' held request(s)');
      return held[n - 1];
    },
    release(n) { held[n - 1].release(); },
    async done() { held.forEach(h => h.release()); await page.unroute(pattern); },
  };
}
