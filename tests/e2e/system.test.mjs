// The system page: the account editor with its refusals, its save and the wait
// for the restart; start at log-on; the offline alert; copying settings to other
// accounts; the AI settings with a test against a local stand-in endpoint; and
// backup download and restore.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { toasts, waitFor } from './harness.mjs';
import { clearToasts, confirms, needs, openPanel, requests, waitToasts, watchRequests } from './panel-pages.mjs';

const WORK = 30001;
const SHOP = 30002;

describe('system page', () => {
  let env;
  let page;
  let dialogs;

  const open = async () => {
    await page.locator('#nav [data-go="system"]').click();
    await waitFor(() => page.evaluate(() => window.__reqs.every(r => r.done)), 'the cards to load');
    await clearToasts(page);
  };

  before(async () => {
    env = await openPanel({
      sim: [`${WORK}:运营小助手`, `${SHOP}:客服小美`],
      accounts: [
        { id: 'work', name: '工作号', qq: WORK },
        { id: 'shop', name: '店铺客服', qq: SHOP, accessToken: 'tok-1' },
      ],
      settings: { work: { managedGroups: [100001], rules: [{ enabled: true, type: 'reply', match: 'contains', keyword: '价格', reply: '看公告', groups: [] }] } },
    });
    page = env.page;
    dialogs = confirms(page);
    await waitFor(() => page.evaluate(() => state.settings !== null), 'the settings');
    await watchRequests(page);
    await open();
  });
  after(() => env?.dispose());
  beforeEach(async () => {
    await clearToasts(page);
    dialogs.take();
  });

  describe('account editor', { skip: needs('GET /api/config/accounts') }, () => {
    const fields = () => page.$$eval('#sysAccRows .acc-row', rows => rows.map(r =>
      Array.from(r.querySelectorAll('input'), i => (i.type === 'password' ? i.placeholder : i.value))));

    it('lists the configured accounts with the token never shown', async () => {
      assert.deepEqual(await fields(), [
        ['工作号', env.sim.url(WORK), 'Token（没有可不填）'],
        ['店铺客服', env.sim.url(SHOP), '已保存，不改请留空'],
      ]);
      assert.deepEqual(await page.$$eval('#sysAccRows input[type="password"]', els => els.map(e => e.value)), ['', '']);
    });

    it('adds rows up to ten, deletes new rows at once and saved ones after asking', async () => {
      for (let i = 0; i < 8; i++) await page.locator('#sysAccAdd').click();
      const rows = await fields();
      assert.equal(rows.length, 10);
      assert.deepEqual(rows.slice(2).map(r => r[1]), [3003, 3004, 3005, 3006, 3007, 3008, 3009, 3010].map(p => 'ws://127.0.0.1:' + p));
      assert.deepEqual(rows[2], ['', 'ws://127.0.0.1:3003', 'Token（没有可不填）']);
      await page.locator('#sysAccAdd').click();
      assert.deepEqual(await toasts(page), [{ text: '最多 10 个账号', bad: true }]);
      assert.equal((await fields()).length, 10);

      await page.locator('#sysAccRows .acc-row').nth(9).locator('[data-del]').click();
      assert.deepEqual(dialogs.take(), [], 'a row never saved goes without asking');
      dialogs.answers.push(false);
      await page.locator('#sysAccRows .acc-row').nth(1).locator('[data-del]').click();
      assert.deepEqual(dialogs.take(), ['删除“店铺客服”？它的设置数据会保留在电脑上，重新添加同一个号不会恢复，需要的话请先备份。']);
      assert.equal((await fields()).length, 9);
    });

    it('refuses to save while an address is empty, and sends nothing', async () => {
      await page.locator('#sysAccRows .acc-row').nth(3).locator('[data-k="url"]').fill('  ');
      await page.locator('#sysAccSave').click();
      assert.deepEqual(await toasts(page), [{ text: '有账号没填连接地址', bad: true }]);
      assert.equal((await requests(page, 'PUT', /config\/accounts$/)).length, 0);
      await open();
      assert.equal((await fields()).length, 2, 'showing the page again drops the working copy');
    });
  });

  describe('waiting for the restart', () => {
    // Probes answered by the test: `up(i)` tells whether probe i finds the server.
    const wait = async up => {
      const probes = [];
      await page.route('**/favicon-32.png?restart=*', route => {
        probes.push(route.request().method());
        return up(probes.length) ? route.fulfill({ status: 200, body: '' }) : route.abort('connectionrefused');
      });
      await page.route('**/go?k=*', route => route.fulfill({ status: 200, contentType: 'text/html', body: 'back' }));
      await page.evaluate(() => { waitRestart('k&1 2'); });
      await page.waitForURL('**/go?k=*', { timeout: 60000 });
      const url = page.url();
      await page.unroute('**/favicon-32.png?restart=*');
      await page.unroute('**/go?k=*');
      await page.goto(env.program.url + '/');
      await page.locator('#app').waitFor({ state: 'visible' });
      await watchRequests(page);
      return { probes, key: new URL(url).search };
    };

    it('ends after the eighth probe when the restart was too quick to be seen', async () => {
      const { probes, key } = await wait(() => true);
      assert.deepEqual(probes, Array(8).fill('HEAD'));
      assert.equal(key, '?k=k%261%202');
    });

    it('ends at the first answer after the server was seen gone', async () => {
      const { probes } = await wait(i => i === 1 || i >= 4);
      assert.equal(probes.length, 4);
    });
  });

  describe('start at log-on', { skip: needs('GET /api/app', 'PUT /api/app') }, () => {
    it('switches and tells, and flips back when the switch fails', async () => {
      await open();
      assert.equal(await page.locator('#sysAppLine').textContent(), '版本 1.0.0 · 数据保存在 ' + path.join(env.program.root, 'data'));
      const box = page.locator('#sysAutostart');
      assert.equal(await box.isChecked(), false);
      await box.check();
      await waitToasts(page);
      assert.deepEqual(await toasts(page), [{ text: '已设为开机自动启动', bad: false }]);
      await clearToasts(page);
      await box.uncheck();
      await waitToasts(page);
      assert.deepEqual(await toasts(page), [{ text: '已取消开机自动启动', bad: false }]);

      await clearToasts(page);
      await page.route('**/api/app', route => (route.request().method() === 'PUT'
        ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"无法写入自动启动项"}' })
        : route.fallback()));
      await box.click(); // not check(): the page puts the mark back at once when the switch fails
      await waitToasts(page);
      await page.unroute('**/api/app');
      assert.deepEqual(await toasts(page), [{ text: '无法写入自动启动项', bad: true }]);
      assert.equal(await box.isChecked(), false);
    });
  });

  describe('offline alert', { skip: needs('GET /api/global', 'PUT /api/global') }, () => {
    it('refuses to switch on without a receiving QQ, then saves', async () => {
      await open();
      assert.equal(await page.locator('#alertQQ').inputValue(), '', 'no number shows as an empty field');
      await page.locator('#alertOn').check();
      await page.locator('#alertSave').click();
      assert.deepEqual(await toasts(page), [{ text: '请填写接收提醒的 QQ', bad: true }]);
      assert.equal((await requests(page, 'PUT', /\/api\/global$/)).length, 0);

      await clearToasts(page);
      await page.locator('#alertQQ').fill('12345678');
      await page.locator('#alertDelay').fill('0');
      await page.locator('#alertSave').click();
      await waitToasts(page);
      assert.deepEqual(await toasts(page), [{ text: '掉线提醒已保存', bad: false }]);
      const stored = await page.evaluate(() => fetch('/api/global').then(r => r.json()));
      assert.deepEqual(stored, { enabled: true, notifyQQ: 12345678, delayMin: 1 });
      assert.equal(await page.locator('#alertDelay').inputValue(), '1', 'shows what was stored');
    });
  });

  describe('settings copy', () => {
    it('offers the parts and the other accounts, and refuses without both', async () => {
      await open();
      assert.deepEqual(await page.$$eval('#copyParts label', ls => ls.map(l => [l.textContent, l.querySelector('input').checked])), [
        ['关键词规则', true], ['防护设置', true], ['入群审核', true], ['入群欢迎', true], ['定时任务', false], ['群通知限额', false],
      ]);
      assert.deepEqual(await page.$$eval('#copyTargets label', ls => ls.map(l => l.textContent)), ['店铺客服']);
      await page.locator('#copyRun').click();
      assert.deepEqual(await toasts(page), [{ text: '请选择要复制的内容和目标账号', bad: true }]);
      await clearToasts(page);
      await page.locator('#copyTargets input').check();
      for (const c of await page.locator('#copyParts input').all()) await c.uncheck();
      await page.locator('#copyRun').click();
      assert.deepEqual(await toasts(page), [{ text: '请选择要复制的内容和目标账号', bad: true }]);
      assert.deepEqual(dialogs.take(), []);
    });

    it('copies after asking', { skip: needs('POST /api/a/{acc}/copy') }, async () => {
      await open();
      await page.locator('#copyTargets input').check();
      dialogs.answers.push(false);
      await page.locator('#copyRun').click();
      assert.equal((await requests(page, 'POST', /copy$/)).length, 0, 'declined: nothing sent');
      await page.locator('#copyRun').click();
      await waitToasts(page);
      assert.deepEqual(dialogs.take(), ['把“工作号”的设置复制到 1 个账号？会覆盖它们的对应设置。', '把“工作号”的设置复制到 1 个账号？会覆盖它们的对应设置。']);
      assert.deepEqual(await toasts(page), [{ text: '已复制到：店铺客服', bad: false }]);
      assert.deepEqual((await requests(page, 'POST', /copy$/))[0].body, { parts: ['rules', 'protect', 'joinReview', 'welcome'], targets: ['shop'] });
      const shop = await page.evaluate(() => fetch('/api/a/shop/settings').then(r => r.json()));
      assert.deepEqual(shop.rules.map(r => r.keyword), ['价格']);
    });
  });

  describe('AI settings', { skip: needs('GET /api/ai', 'PUT /api/ai', 'POST /api/ai/write') }, () => {
    // A local stand-in for a chat-completions endpoint.
    const TEXT = '早上好呀各位！新的一天开始啦，记得吃早饭，今天也要元气满满地工作和学习哦～有什么问题随时在群里说，大家互相帮助，一起进步，祝大家今天顺顺利利！';
    let server;
    let base;
    const seen = [];
    before(async () => {
      server = http.createServer((q, s) => {
        let body = '';
        q.on('data', d => { body += d; });
        q.on('end', () => {
          seen.push({ url: q.url, auth: q.headers.authorization, body: JSON.parse(body) });
          s.writeHead(200, { 'Content-Type': 'application/json' });
          s.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: TEXT } }] }));
        });
      });
      await new Promise(r => server.listen(0, '127.0.0.1', r));
      base = `http://127.0.0.1:${server.address().port}/v1`;
    });
    after(() => new Promise(r => server.close(r)));

    it('saves, tests with the stored key, and clears the key after asking', async () => {
      await open();
      assert.equal(await page.locator('#aiKeyLine').textContent(), '未设置密钥');
      await page.locator('#aiBase').fill(base + '/');
      await page.locator('#aiKey').fill('  sk-test-abcd1234 ');
      await page.locator('#aiModel').fill('test-model');
      await page.locator('#aiMaxLen').fill('200');
      await page.locator('#aiSave').click();
      await waitToasts(page);
      assert.deepEqual(await toasts(page), [{ text: 'AI 设置已保存', bad: false }]);
      assert.equal(await page.locator('#aiKey').inputValue(), '');
      assert.equal(await page.locator('#aiKey').getAttribute('placeholder'), '已保存，不改请留空');
      assert.equal(await page.locator('#aiKeyLine').textContent(), '已保存密钥（尾号 1234）');

      await clearToasts(page);
      await page.locator('#aiTest').click();
      await waitToasts(page);
      assert.deepEqual(await toasts(page), [{ text: '连接正常：' + Array.from(TEXT).slice(0, 60).join(''), bad: false }]);
      assert.equal(seen.length, 1);
      assert.equal(seen[0].auth, 'Bearer sk-test-abcd1234', 'the empty key field kept the stored key');
      assert.match(seen[0].body.messages[1].content, /写一句简短的群聊早安问候，用来测试接口是否正常/);

      await clearToasts(page);
      await page.locator('#aiClear').click();
      await waitToasts(page);
      assert.deepEqual(dialogs.take(), ['清除已保存的 AI 密钥？AI 写作和 AI 定时群发将无法使用。']);
      assert.deepEqual(await toasts(page), [{ text: '密钥已清除', bad: false }]);
      assert.equal(await page.locator('#aiKeyLine').textContent(), '未设置密钥');
      assert.equal(await page.locator('#aiBase').inputValue(), base, 'the other settings stay');

      await clearToasts(page);
      await page.locator('#aiTest').click();
      await waitToasts(page);
      assert.deepEqual(await toasts(page), [{ text: '请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型', bad: true }]);
      assert.equal(seen.length, 1);
    });
  });

  describe('backup and restore', { skip: needs('GET /api/backup', 'POST /api/restore') }, () => {
    it('downloads a backup and restores it, naming the accounts it skipped', async () => {
      await open();
      const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#backupLink').click()]);
      assert.match(download.suggestedFilename(), /^velmora-backup-\d{8}\.json$/);
      const backup = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));

      // the backup as it was, plus an account this program does not have
      const file = path.join(env.program.root, 'backup.json');
      backup.accounts.gone = backup.accounts.work;
      const withStranger = JSON.stringify(backup);
      fs.writeFileSync(file, withStranger);
      await page.evaluate(() => fetch('/api/a/work/settings', {
        method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{"managedGroups":[100002]}',
      }));

      dialogs.answers.push(false);
      await page.locator('#restoreFile').setInputFiles(file);
      assert.equal((await requests(page, 'POST', /restore$/)).length, 0, 'declined: nothing sent');
      await page.locator('#restoreFile').setInputFiles(file);
      await waitToasts(page);
      assert.deepEqual(dialogs.take(), ['用这个备份覆盖当前所有账号的设置和黑名单？', '用这个备份覆盖当前所有账号的设置和黑名单？'],
        'the same file can be chosen twice');
      const [t] = await toasts(page);
      assert.equal(t.bad, false);
      assert.match(t.text, /^已恢复：(work、shop|shop、work)；跳过不存在的账号：gone$/);
      assert.equal((await requests(page, 'POST', /restore$/))[0].body, withStranger, 'the file is sent unchanged');
      assert.deepEqual(await page.evaluate(() => state.settings.managedGroups), [100001], 'the current settings loaded again');
      assert.deepEqual(env.browser.errors, []);
    });
  });
  // Last: the program it leaves running is a new process, not the harness's child.
  describe('saving the account list', { skip: needs('GET /api/config/accounts', 'PUT /api/config/accounts') }, () => {
    after(() => quitRestarted(env.program));

    it('restarts the program and comes back with a fresh session', async () => {
      await open();
      await page.locator('#sysAccRows .acc-row').nth(0).locator('[data-k="name"]').fill('主号');
      await page.locator('#sysAccSave').click();
      await page.locator('.restart-wrap').waitFor();
      assert.equal(await page.locator('.restart-box').textContent(), '正在重启，马上回来…');
      const sent = (await requests(page, 'PUT', /config\/accounts$/))[0].body;
      assert.deepEqual(sent, [
        { id: 'work', name: '主号', url: env.sim.url(WORK), accessToken: '' },
        { id: 'shop', name: '店铺客服', url: env.sim.url(SHOP), accessToken: '' },
      ]);
      // the new process, entered through /go with the key, lists the new name
      await page.waitForURL(env.program.url + '/', { timeout: 60000 });
      await page.locator('#app').waitFor({ state: 'visible', timeout: 30000 });
      await waitFor(() => page.evaluate(() => state.accounts.get('work')?.name === '主号'), 'the new account list');
      const config = JSON.parse(fs.readFileSync(path.join(env.program.root, 'config.json'), 'utf8'));
      assert.equal(config.accounts.find(a => a.id === 'shop').accessToken, 'tok-1', 'an empty token keeps the stored one');
      assert.deepEqual(env.browser.errors, []);
    });
  });
});

describe('system page without any account', () => {
  let env;

  before(async () => {
    env = await openPanel({ accounts: [] });
  });
  after(() => env?.dispose());

  it('opens, offers no copy target and refuses to copy', async () => {
    const { page } = env;
    assert.equal(await page.locator('#pageTitle').textContent(), '概览');
    await page.locator('#nav [data-go="system"]').click();
    assert.equal(await page.locator('#pageTitle').textContent(), '系统');
    assert.equal(await page.locator('#copyTargets').textContent(), '没有其他账号');
    await clearToasts(page);
    await page.locator('#copyRun').click();
    assert.deepEqual(await toasts(page), [{ text: '请选择要复制的内容和目标账号', bad: true }]);
  });
});

// Asks the program that restarted itself to quit, through its request socket
// (the harness only knows the process it started), and waits until it is gone.
async function quitRestarted(program) {
  const sock = path.join(program.root, 'user', 'run', 'ZEVKTrayWnd.sock');
  const reach = msg => new Promise(resolve => {
    const c = net.connect(sock, () => (msg ? c.end(msg) : c.destroy()));
    c.on('connect', () => resolve(true));
    c.on('error', () => resolve(false));
  });
  if (!await reach('32771\n')) return;
  await waitFor(async () => !await reach(), 'the restarted program to quit');
}
