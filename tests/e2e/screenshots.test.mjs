// Screenshots of the login screen and the panel in both themes at a wide and a
// narrow window, written to screenshots/ (git-ignored) for a person to look at.
// Beside the pictures it checks the layout rules that a glance would catch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Program, openBrowser, login, screenshotDir } from './harness.mjs';

describe('screenshots', () => {
  let program;
  let browser;

  before(async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    program = await new Program({
      accounts: [
        { id: 'work', name: '工作号', url: 'ws://127.0.0.1:1' },
        { id: 'shop', name: '店铺客服', url: 'ws://127.0.0.1:2' },
      ],
      settings: { work: { managedGroups: [1001, 1002, 1003] } },
    }).start();
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
  });

  const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir, name + '.png'), animations: 'disabled' });

  for (const theme of ['light', 'dark']) {
    for (const width of [1400, 800]) {
      it(`${theme} theme at ${width} pixels`, async () => {
        const { page, ctx } = browser;
        await ctx.clearCookies();
        await page.setViewportSize({ width, height: 860 });
        await page.goto(program.url + '/');
        await page.evaluate(t => localStorage.setItem('theme', t), theme);
        await page.reload();
        await page.locator('#login').waitFor({ state: 'visible' });
        assert.equal(await page.getAttribute('html', 'data-theme'), theme);
        // the left half of the login screen gives way below 860 pixels
        assert.equal(await page.locator('.login-side').isVisible(), width > 860);
        await shot(page, `login-${theme}-${width}`);

        await login(page, program);
        await page.locator('#accList .acc').first().waitFor();
        const side = await page.locator('.side').boundingBox();
        assert.equal(side.width, 224);
        assert.equal(await page.locator('.nav-head').first().isVisible(), width > 860,
          'group headings show only in wide windows');
        assert.equal(await page.locator('.top').evaluate(e => getComputedStyle(e).position), 'sticky');
        await shot(page, `panel-${theme}-${width}`);

        // a toast and the text dialog, as they look over the page
        await page.evaluate(() => { toast('已保存'); toast('保存失败：示例错误', true); ask('插入图片', PIC_HINT, '', 2); });
        await page.locator('.modal').waitFor();
        await shot(page, `dialog-${theme}-${width}`);
        assert.deepEqual(browser.errors, []);
      });
    }
  }
});
