// Screenshots of the overview, broadcast, live-event, lead, reminder, library
// and statistics pages in both themes at a wide and a narrow window, written to
// screenshots/ (git-ignored) for a person to look at, over a small lived-in
// world. Beside the pictures it checks that no page scrolls sideways.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Program, Sim, openBrowser, login, screenshotDir, waitFor } from './harness.mjs';
import { dayKey, makePNG, nextConfirm, seedFile } from './marketing-support.mjs';

const PAGES = ['overview', 'broadcast', 'live', 'leads', 'remind', 'library', 'stats'];

describe('marketing page screenshots', () => {
  let sim;
  let program;
  let browser;

  before(async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    sim = await new Sim(['30061:运营小助手', '30062:客服小美']).start();
    const now = new Date();
    const p2 = n => String(n).padStart(2, '0');
    const at = (days, h, m) => { const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() + days, h, m); return `${dayKey(d)} ${p2(h)}:${p2(m)}`; };
    const mmdd = days => dayKey(new Date(now.getFullYear(), now.getMonth(), now.getDate() + days)).slice(5);
    program = new Program({
      accounts: [
        { id: 'ops', name: '运营号', url: sim.url(30061) },
        { id: 'svc', name: '客服号', url: sim.url(30062) },
        { id: 'old', name: '备用号', url: 'ws://127.0.0.1:1' },
      ],
      settings: {
        ops: {
          managedGroups: [100001, 100002, 100003],
          broadcast: { intervalSec: 15, dailyCap: 30 },
          schedules: [
            { id: 's1', enabled: true, type: 'banOn', time: '23:00', days: [], groups: [], message: '', reference: '', media: '' },
            { id: 's2', enabled: true, type: 'notice', time: '09:30', days: [1, 3, 5], groups: [100001, 100002], message: '早上好，今天的团购已经开始，点群公告查看详情。', reference: '', media: 'lib/poster-aaaa-0001.png' },
            { id: 's3', enabled: false, type: 'ai', time: '20:00', days: [6], groups: [100003], message: '写一条周末直播预告，语气轻松', reference: '周六 20:00 新品发布，直播间抽奖送小礼品', media: '' },
          ],
          lives: [
            { id: 'l1', enabled: true, title: '新品发布会', start: at(2, 20, 0), weekly: false, remind: [60, 10], groups: [], atAll: true, message: '' },
            { id: 'l2', enabled: true, title: '每周答疑', start: at(-3, 21, 0), weekly: true, remind: [30], groups: [100002], atAll: false, message: '{title} 马上开始，{left}见！' },
          ],
          reminders: [
            { id: 'r1', enabled: true, qq: 200001, name: '妈妈', kind: 'birthday', date: '1968-' + mmdd(6), time: '08:00', message: '{name}，生日快乐！祝你 {years} 岁这一年顺顺利利 🎂', useAI: false, lunar: false },
            { id: 'r2', enabled: true, qq: 200002, name: '老婆', kind: 'anniversary', date: '08-15', time: '20:00', message: '提到我们第一次去看海', useAI: true, lunar: true },
            { id: 'r3', enabled: false, qq: 200003, name: '', kind: 'other', date: '12-31', time: '09:00', message: '节日快乐', useAI: false, lunar: false },
          ],
          leads: { enabled: true, keywords: ['多少钱', '怎么买', '代理', 'Price'], notifyQQ: 200001, cooldownMin: 10, onlyManaged: true },
        },
        svc: { managedGroups: [100002] },
      },
    });
    fs.mkdirSync(path.join(program.root, 'data', 'library'), { recursive: true });
    fs.writeFileSync(path.join(program.root, 'data', 'library', 'poster-aaaa-0001.png'), makePNG(320, 200, [91, 132, 255]));
    fs.writeFileSync(path.join(program.root, 'data', 'library', 'shot-bbbb-0002.png'), makePNG(320, 200, [60, 207, 138]));
    const created = now.getTime() - 3 * 86400000;
    seedFile(program, 'library.json', [
      { id: 'i1', title: '周末团购海报', text: '本周末团购，满 199 减 30，群内下单备注群名。', media: 'lib/poster-aaaa-0001.png', kind: 'image', size: 348211, createdAt: created + 3000 },
      { id: 'i2', title: '下单步骤截图', text: '', media: 'lib/shot-bbbb-0002.png', kind: 'image', size: 1830000, createdAt: created + 2000 },
      { id: 'i3', title: '新人欢迎语', text: '欢迎新朋友！进群先看群公告，有问题随时 @ 管理员。\n每晚 8 点有答疑直播。', media: '', kind: 'text', size: 0, createdAt: created + 1000 },
      { id: 'i4', title: '售后说明', text: '收到货有任何问题，七天内可以联系客服处理，群里私聊我就可以。', media: '', kind: 'text', size: 0, createdAt: created },
    ]);
    const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
    seedFile(program, 'leads-ops.json', [
      { time: midnight + 9 * 3600000, groupId: 100001, groupName: '测试一群', userId: 200004, name: '小美', keyword: '多少钱', text: '这个套装多少钱？能不能便宜点，我想买两套' },
      { time: midnight + 8 * 3600000, groupId: 100002, groupName: '测试二群', userId: 200012, name: '阿强', keyword: '代理', text: '你们招代理吗？我在杭州' },
      { time: midnight - 5 * 3600000, groupId: 100003, groupName: '', userId: 200021, name: 'Tom', keyword: 'Price', text: 'what is the price of the blue one' },
    ]);
    await program.start();

    browser = await openBrowser({ width: 1400 });
    const { page } = browser;
    await login(page, program);
    await waitFor(() => page.evaluate(() => state.cur === 'ops' && state.groups.length > 0 && state.accounts.get('svc').connected), 'both accounts online');
    const chat = [[100001, 200004, '小美', 5], [100001, 200005, '大刘', 3], [100002, 200012, '阿强', 4], [100003, 200021, 'Tom', 2]];
    for (const [group_id, user_id, card, n] of chat) {
      for (let i = 0; i < n; i++) await sim.call('POST', '/push/group_message', { group_id, user_id, card, message: '大家好，今天有新品吗' });
    }
    await sim.call('POST', '/push/group_increase', { group_id: 100001, user_id: 200031 });

    // A finished broadcast for the progress area, then text and an attachment in hand.
    await page.evaluate(() => go('broadcast'));
    await page.locator('#bcGroups input[value="100001"]').check();
    await page.locator('#bcText').fill('本周六晚 8 点群内直播新品，欢迎准时来看，直播间有抽奖。');
    const ok = nextConfirm(page, true);
    await page.locator('#bcStart').click();
    await ok;
    await waitFor(async () => (await page.locator('#bcProgress .bc-state').textContent().catch(() => '')).startsWith('已完成'), 'the broadcast');
    await page.evaluate(() => setAttach({ id: 'lib/poster-aaaa-0001.png', kind: 'image', label: '周末团购海报', info: '素材库 · 340KB', url: '/api/file?ref=lib%2Fposter-aaaa-0001.png', size: 348211 }));
    await page.locator('#bcGroups input[value="100002"]').check();
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
    await sim?.dispose();
  });

  // What each page has loaded before it is worth a picture.
  const ready = {
    overview: p => p.locator('#ovNext li, #ovNext .empty:not(:has-text("…"))').first().waitFor(),
    broadcast: p => p.locator('#bcTasks .item-row').first().waitFor(),
    live: p => p.locator('#liveRows .item-row').first().waitFor(),
    leads: p => p.locator('#leadList .lead').first().waitFor(),
    remind: p => p.locator('#remRows .rem-next .tag').first().waitFor(),
    library: p => p.locator('#libGrid .lib-card').first().waitFor(),
    stats: p => p.locator('#statsBody tbody tr').first().waitFor(),
  };

  for (const theme of ['light', 'dark']) {
    for (const width of [1400, 800]) {
      it(`${theme} theme at ${width} pixels`, async () => {
        const { page } = browser;
        await page.setViewportSize({ width, height: 900 });
        await page.evaluate(t => {
          localStorage.setItem('theme', t);
          document.documentElement.setAttribute('data-theme', t);
          drawThemeButtons();
        }, theme);
        for (const key of PAGES) {
          await page.evaluate(k => go(k), key);
          await ready[key](page);
          await page.evaluate(() => Promise.all(Array.from(document.images, i => i.decode().catch(() => {}))));
          await page.evaluate(() => { document.querySelector('#toasts').innerHTML = ''; });
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          assert.equal(overflow, 0, `${key} scrolls sideways at ${width}`);
          // A window as tall as the page, so the fixed sidebar reaches the bottom.
          const height = await page.evaluate(() => document.documentElement.scrollHeight);
          await page.setViewportSize({ width, height: Math.max(900, height) });
          await page.screenshot({ path: path.join(screenshotDir, `${key}-${theme}-${width}.png`), animations: 'disabled' });
          await page.setViewportSize({ width, height: 900 });
        }
        assert.deepEqual(browser.errors, []);
      });
    }
  }
});
