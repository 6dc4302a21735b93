// Screenshots of the group-management pages and the system page in both themes
// at a wide and a narrow window, written to screenshots/ for a person to look at.
// Beside the pictures it checks what a glance would catch: nothing wider than
// the window, and no page errors.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Program, Sim, openBrowser, login, screenshotDir, waitFor } from './harness.mjs';
import { clearToasts } from './panel-pages.mjs';

const QQ = 30001;
const SETTINGS = {
  managedGroups: [100001, 100002],
  rules: [
    { enabled: true, type: 'reply', match: 'contains', keyword: '价格', reply: '{at} 价格请看群公告\n---\n{at} 私聊客服了解价格', groups: [] },
    { enabled: true, type: 'ban', match: 'regex', keyword: '加微.?信', reply: '{at} 请勿发广告', recall: true, muteSeconds: 600, groups: [100001] },
  ],
  cardRule: { enabled: true, pattern: '^.+-.+$', remind: '{at} 请把群名片改成“城市-昵称”的格式', cooldownHours: 24 },
  whitelist: [200001, 200002],
  joinReview: { enabled: true, keywords: ['朋友介绍', '小红书'], minLevel: 8, noMatch: 'reject', rejectReason: '验证信息不正确' },
  welcome: { enabled: true, message: '欢迎 {at} 加入本群！请先阅读群公告。' },
};
const PAGES = ['groups', 'members', 'rules', 'protect', 'join', 'blacklist', 'system'];

describe('screenshots of the group and system pages', () => {
  let sim;
  let program;
  let browser;

  before(async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    sim = await new Sim([`${QQ}:运营小助手`]).start();
    program = await new Program({
      accounts: [{ id: 'work', name: '工作号', url: sim.url(QQ) }, { id: 'shop', name: '店铺客服', url: 'ws://127.0.0.1:1' }],
      settings: { work: SETTINGS },
    }).start();
    browser = await openBrowser();
    await login(browser.page, program);
    await waitFor(() => browser.page.evaluate(() => state.groups.length === 3), 'the groups');
    await browser.page.evaluate(() => fetch('/api/blacklist', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ qq: [200011, 318273645], reason: '多次发广告' }),
    }));
    // counts the page's requests in flight, so a shot waits for every card to load
    await browser.page.evaluate(() => {
      window.__pending = 0;
      const orig = req;
      window.req = async (...a) => {
        window.__pending++;
        try { return await orig(...a); } finally { window.__pending--; }
      };
    });
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
    await sim?.dispose();
  });

  for (const theme of ['light', 'dark']) {
    for (const width of [1400, 800]) {
      it(`${theme} theme at ${width} pixels`, async () => {
        const { page } = browser;
        await page.setViewportSize({ width, height: 900 });
        await page.evaluate(t => { localStorage.setItem('theme', t); document.documentElement.setAttribute('data-theme', t); }, theme);
        for (const key of PAGES) {
          await page.locator(`#nav [data-go="${key}"]`).click();
          if (key === 'members') {
            await page.locator('#memLoad').click();
            await page.locator('#memberRows input[data-uid]').first().waitFor();
            await page.locator('#memberRows input[data-uid]').nth(3).check();
          }
          await waitFor(() => page.evaluate(() => window.__pending === 0), 'the page to finish loading');
          await clearToasts(page);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          assert.ok(overflow <= 0, `${key} is ${overflow} pixels wider than the window`);
          await page.screenshot({ path: path.join(screenshotDir, `${key}-${theme}-${width}.png`), fullPage: true, animations: 'disabled' });
        }
        assert.deepEqual(browser.errors, []);
      });
    }
  }
});
