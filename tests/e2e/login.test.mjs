// Login, logout and the way back to the login screen when the session is gone.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Program, openBrowser, login, sidebarAccounts, waitFor } from './harness.mjs';

describe('login', () => {
  let program;
  let browser;

  before(async () => {
    program = await new Program({
      accounts: [{ id: 'main', name: '工作号', url: 'ws://127.0.0.1:1' }],
    }).start();
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
  });

  it('refuses a wrong password, then enters with the right one', async () => {
    browser = await openBrowser();
    const { page } = browser;
    await page.goto(program.url + '/');
    await page.locator('#login').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#app').isVisible(), false);
    assert.equal(await page.title(), 'Vantorel');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await page.getAttribute('html', 'translate'), 'no');
    assert.equal(await page.getAttribute('#loginPass', 'placeholder'), '面板密码');

    await page.locator('#loginPass').fill('not-the-password');
    await page.locator('#loginBtn').click();
    await page.locator('#loginErr', { hasText: '密码错误' }).waitFor();
    assert.equal(await page.locator('#login').isVisible(), true);
    assert.equal(await page.locator('#app').isVisible(), false);

    await page.locator('#loginPass').fill(program.password);
    await page.locator('#loginBtn').click();
    await page.locator('#app').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#login').isVisible(), false);
    assert.equal(await page.inputValue('#loginPass'), '', 'the password field is emptied');
    assert.equal(await page.locator('#loginErr').textContent(), '');
    assert.deepEqual((await sidebarAccounts(page)).map(a => [a.id, a.name, a.line, a.cur]),
      [['main', '工作号', '未连接', true]]);
    assert.deepEqual(browser.errors, []);
  });

  it('keeps the session across a reload and ends it on logout', async () => {
    const { page } = browser;
    await page.reload();
    await page.locator('#app').waitFor({ state: 'visible' });

    await Promise.all([page.waitForEvent('load'), page.locator('#logout').click()]);
    await page.locator('#login').waitFor({ state: 'visible' });
    const r = await page.evaluate(() => fetch('/api/accounts').then(x => x.status));
    assert.equal(r, 401, 'the old cookie no longer opens the API');
  });

  it('returns to the login screen when the program restarts under an open panel', async () => {
    const { page } = browser;
    await login(page, program);
    // A restart ends every session; the broken stream probes /api/accounts and gets 401.
    await program.restart();
    await page.locator('#login').waitFor({ state: 'visible', timeout: 15000 });
    assert.equal(await page.locator('#app').isVisible(), false);
    await waitFor(() => page.evaluate(() => stream === null), 'the event stream to close');

    await login(page, program);
    assert.equal((await sidebarAccounts(page)).length, 1);
  });
});
