// Switching accounts, the remembered current account, stale answers and the
// chained settings saves, against the real program (accounts left offline).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Program, openBrowser, login, sidebarAccounts, toasts, waitFor } from './harness.mjs';

const ACCOUNTS = [
  { id: 'a1', name: '甲号', url: 'ws://127.0.0.1:1' },
  { id: 'b2', name: '乙号', url: 'ws://127.0.0.1:2' },
  { id: 'c3', name: '丙号', url: 'ws://127.0.0.1:3' },
];
const SETTINGS = {
  a1: { managedGroups: [111] },
  b2: { managedGroups: [222] },
  c3: { managedGroups: [333] },
};

// Records every settled req() of the page, so a test can wait for one to land.
async function watchRequests(page) {
  await page.evaluate(() => {
    window.__reqs = [];
    const orig = req;
    window.req = async (method, url, ...rest) => {
      const entry = { method, url, done: false };
      window.__reqs.push(entry);
      try {
        return await orig(method, url, ...rest);
      } finally {
        entry.done = true;
      }
    };
  });
}

const settled = (page, method, url) =>
  page.evaluate(([m, u]) => window.__reqs.some(r => r.method === m && r.url === u && r.done), [method, url]);

describe('switching accounts', () => {
  let program;
  let browser;

  before(async () => {
    program = await new Program({ accounts: ACCOUNTS, settings: SETTINGS }).start();
    browser = await openBrowser();
    await login(browser.page, program);
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
  });

  const cur = page => page.evaluate(() => ({ cur: state.cur, managed: state.settings && state.settings.managedGroups }));

  it('starts on the first account and remembers the one chosen', async () => {
    const { page } = browser;
    await waitFor(async () => (await cur(page)).managed, 'the first settings');
    assert.deepEqual(await cur(page), { cur: 'a1', managed: [111] });
    assert.deepEqual((await sidebarAccounts(page)).map(a => [a.id, a.cur, a.line]),
      [['a1', true, '未连接'], ['b2', false, '未连接'], ['c3', false, '未连接']]);

    await page.locator('#accList [data-acc="b2"]').click();
    await waitFor(async () => (await cur(page)).cur === 'b2' && (await cur(page)).managed?.[0] === 222, 'b2 settings');
    assert.deepEqual((await sidebarAccounts(page)).filter(a => a.cur).map(a => a.id), ['b2']);
    assert.equal(await page.evaluate(() => localStorage.getItem('curAccount')), 'b2');

    await page.reload();
    await page.locator('#app').waitFor({ state: 'visible' });
    await waitFor(async () => (await cur(page)).managed, 'settings after reload');
    assert.deepEqual(await cur(page), { cur: 'b2', managed: [222] });
    assert.deepEqual(await toasts(page), [], 'offline accounts switch without error toasts');
  });

  it('drops the answer for an account that is no longer current', async () => {
    const { page } = browser;
    await page.locator('#accList [data-acc="b2"]').click();
    await waitFor(async () => (await cur(page)).managed?.[0] === 222, 'b2 settings');
    await watchRequests(page);
    await page.evaluate(() => {
      window.__drawn = [];
      window.renderOverview = () => window.__drawn.push([state.cur, state.settings?.managedGroups]);
    });

    // Hold a1's settings until c3 has been chosen and fully loaded.
    let release;
    const held = new Promise(r => { release = r; });
    await page.route('**/api/a/a1/settings', async route => {
      await held;
      await route.continue();
    });
    await page.locator('#accList [data-acc="a1"]').click();
    await page.locator('#accList [data-acc="c3"]').click();
    await waitFor(() => settled(page, 'GET', '/api/a/c3/groups'), 'c3 to finish loading');
    assert.deepEqual(await cur(page), { cur: 'c3', managed: [333] });

    release();
    await waitFor(() => settled(page, 'GET', '/api/a/a1/settings'), 'the late a1 answer');
    assert.deepEqual(await cur(page), { cur: 'c3', managed: [333] }, 'the late answer changed nothing');
    assert.deepEqual(await page.evaluate(() => window.__drawn), [['c3', [333]]], 'only the account still current was drawn');
    assert.deepEqual(await page.evaluate(() => window.__reqs.filter(r => r.method === 'GET').map(r => r.url)),
      ['/api/a/a1/settings', '/api/a/c3/settings', '/api/a/c3/groups'], 'the stale switch loads nothing more');
    await page.unroute('**/api/a/a1/settings');
  });

  it('falls back to the first account when the remembered one was removed', async () => {
    const { page } = browser;
    await page.locator('#accList [data-acc="b2"]').click();
    await waitFor(() => page.evaluate(() => localStorage.getItem('curAccount') === 'b2'), 'b2 remembered');

    program.accounts = [ACCOUNTS[2], ACCOUNTS[0]];
    await program.restart();
    await page.reload();
    await login(page, program);
    await waitFor(async () => (await cur(page)).managed, 'settings after the restart');
    assert.deepEqual(await cur(page), { cur: 'c3', managed: [333] });
    assert.deepEqual((await sidebarAccounts(page)).map(a => a.id), ['c3', 'a1']);
    assert.equal(await page.evaluate(() => localStorage.getItem('curAccount')), 'c3');
  });
});

describe('saving settings', () => {
  let program;
  let browser;

  before(async () => {
    program = await new Program({ accounts: ACCOUNTS.slice(0, 2), settings: SETTINGS }).start();
    browser = await openBrowser();
    await login(browser.page, program);
    await waitFor(() => browser.page.evaluate(() => state.settings !== null), 'the first settings');
    await watchRequests(browser.page);
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
  });

  const serverSettings = (page, id) => page.evaluate(i => fetch('/api/a/' + i + '/settings').then(r => r.json()), id);

  it('sends quick successive saves one after another, in click order', async () => {
    const { page } = browser;
    const seen = [];
    let release;
    const held = new Promise(r => { release = r; });
    await page.route('**/api/a/a1/settings', async route => {
      if (route.request().method() !== 'PUT') return route.continue();
      seen.push(route.request().postDataJSON());
      if (seen.length === 1) await held;
      await route.continue();
    });

    await page.evaluate(() => {
      window.__saves = [
        saveSettings({ managedGroups: [111, 5] }),
        saveSettings({ managedGroups: [111, 5, 6] }, '已托管 六群'),
      ];
    });
    // While the first save is unanswered the second has not left the page.
    assert.deepEqual(await page.evaluate(() => window.__reqs.filter(r => r.method === 'PUT').length), 1);
    release();
    const results = await page.evaluate(() => Promise.all(window.__saves).then(r => r.map(s => s.managedGroups)));
    assert.deepEqual(results, [[111, 5], [111, 5, 6]]);
    assert.deepEqual(seen, [{ managedGroups: [111, 5] }, { managedGroups: [111, 5, 6] }]);
    assert.deepEqual((await serverSettings(page, 'a1')).managedGroups, [111, 5, 6]);
    assert.deepEqual(await page.evaluate(() => state.settings.managedGroups), [111, 5, 6]);
    assert.deepEqual(await toasts(page), [{ text: '已保存', bad: false }, { text: '已托管 六群', bad: false }]);
    await page.unroute('**/api/a/a1/settings');
  });

  it('keeps the local settings after a refused save and goes on with the next one', async () => {
    const { page } = browser;
    await page.evaluate(() => { document.querySelector('#toasts').innerHTML = ''; });
    const kept = await page.evaluate(async () => {
      const before = JSON.stringify(state.settings);
      const s = await saveSettings({ managedGroups: 'x' });
      return s === undefined && JSON.stringify(state.settings) === before;
    });
    assert.equal(kept, true);
    assert.deepEqual(await toasts(page), [{ text: '字段 managedGroups 格式错误', bad: true }]);

    const [bad, good] = await page.evaluate(() => Promise.all([
      saveSettings({ whitelist: 'x' }),
      saveSettings({ whitelist: [42, 42, 0] }),
    ]).then(r => r.map(s => (s === undefined ? null : s.whitelist))));
    assert.equal(bad, null);
    assert.deepEqual(good, [42], 'a failed save does not stop the ones queued behind it');
    assert.deepEqual((await serverSettings(page, 'a1')).whitelist, [42]);
  });

  it('does not install an answer for an account that is no longer current', async () => {
    const { page } = browser;
    await page.evaluate(() => { document.querySelector('#toasts').innerHTML = ''; });
    let release;
    const held = new Promise(r => { release = r; });
    await page.route('**/api/a/a1/settings', async route => {
      if (route.request().method() === 'PUT') await held;
      await route.continue();
    });
    await page.evaluate(() => { window.__late = saveSettings({ whitelist: [7] }, '白名单已保存'); });
    await page.locator('#accList [data-acc="b2"]').click();
    await waitFor(async () => page.evaluate(() => state.cur === 'b2' && state.settings?.managedGroups?.[0] === 222), 'b2 loaded');
    release();
    const late = await page.evaluate(() => window.__late.then(s => s.whitelist));
    assert.deepEqual(late, [7], 'the save itself went through');
    assert.deepEqual((await serverSettings(page, 'a1')).whitelist, [7]);
    assert.deepEqual(await page.evaluate(() => state.settings.whitelist), [], 'b2 keeps its own settings');
    assert.deepEqual(await toasts(page), []);
    await page.unroute('**/api/a/a1/settings');
  });
});
