// The reminder page ("定时私信"): rows with their defaults, friend suggestions,
// next-date chips for solar and lunar dates (one request 250 ms after the last
// change, on the browser's fake clock), previews, saving and last outcomes.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import lunarJs from 'lunar-javascript';
import { Program, Sim, openBrowser, login, waitFor } from './harness.mjs';
import {
  clearToasts, openTab, readDialog, seedAI, startFakeAI, toastSeen,
} from './marketing-support.mjs';

const { Solar } = lunarJs;
const QQ = 30021;
const DAY = 86400000;

// The next day from today (0 to 800 days on) that matches, as the chip shows it.
function nextChip(match, prefix = '') {
  const now = new Date();
  const noon = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 12);
  for (let i = 0; i <= 800; i++) {
    const d = new Date(noon.getFullYear(), noon.getMonth(), noon.getDate() + i, 12);
    if (match(d)) return prefix + (i === 0 ? '今天' : i + ' 天后') + `（${d.getMonth() + 1}月${d.getDate()}日）`;
  }
  return null;
}
const solarChip = (m, d) => nextChip(x => x.getMonth() + 1 === m && x.getDate() === d);
const lunarChip = (m, d, name) => nextChip(x => {
  const l = Solar.fromYmd(x.getFullYear(), x.getMonth() + 1, x.getDate()).getLunar();
  return l.getMonth() === m && l.getDay() === d; // leap months are negative there
}, name + ' · ');

describe('reminder page', () => {
  let sim;
  let program;
  let browser;
  let ai;
  let page;
  let friends;

  before(async () => {
    sim = await new Sim([`${QQ}:私信号`]).start();
    ai = await startFakeAI(() => '妈妈，生日快乐，新工作顺利！');
    program = new Program({
      accounts: [
        { id: 'r', name: '私信号', url: sim.url(QQ) },
        { id: 'o', name: '备用号', url: 'ws://127.0.0.1:1' },
      ],
      settings: { r: { managedGroups: [100001] } },
    });
    seedAI(program, ai.baseURL);
    await program.start();
    friends = (await sim.call('GET', `/world?account=${QQ}`)).friends;
    browser = await openBrowser({ width: 1400 });
    page = browser.page;
    // The debounce is checked on the browser's clock, which the test moves.
    await page.clock.install();
    await login(page, program);
    await waitFor(() => page.evaluate(() => state.cur === 'r' && state.accounts.get('r').connected), 'the account online');
    await openTab(page, 'remind');
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
    await sim?.dispose();
    await ai?.close();
  });

  const row = i => page.locator('#remRows .item-row').nth(i);
  const chip = i => row(i).locator('.rem-next .tag');
  const chipOf = async i => ({ text: await chip(i).textContent(), cls: await chip(i).getAttribute('class') });
  const serverReminders = () => page.evaluate(() => fetch('/api/a/r/settings').then(r => r.json()).then(s => s.reminders));

  it('adds rows with their defaults and names a row after a loaded friend', async () => {
    assert.equal(await page.locator('#remRows .empty').textContent(), '还没有定时私信。点“新增”添加家人朋友的生日或纪念日。');
    await page.locator('[data-rem="friends"]').click();
    await toastSeen(page, `已读取 ${friends.length} 个好友，在 QQ 框里输入可搜索选择`);
    assert.deepEqual(await page.$$eval('#remFriendList option', els => els.map(o => [o.value, o.label])),
      friends.map(f => [String(f.user_id), f.remark || f.nickname]));

    await page.locator('[data-rem="add"]').click();
    const r0 = row(0);
    assert.deepEqual(await r0.evaluate(r => ({
      on: r.querySelector('[data-f="enabled"]').checked,
      kind: r.querySelector('[data-f="kind"]').value,
      name: r.querySelector('[data-f="name"]').value,
      qq: r.querySelector('[data-f="qq"]').value,
      calendar: r.querySelector('[data-f="lunar"]').selectedOptions[0].textContent,
      date: [r.querySelector('[data-f="date"]').value, r.querySelector('[data-f="date"]').placeholder],
      time: r.querySelector('[data-f="time"]').value,
      ai: r.querySelector('[data-f="useAI"]').checked,
      message: r.querySelector('[data-f="message"]').placeholder,
    })), {
      on: true, kind: 'birthday', name: '', qq: '', calendar: '公历', date: ['', 'MM-DD'], time: '08:00', ai: false,
      message: '内容，例如：{name}，生日快乐！祝你 {years} 岁这一年顺顺利利 🎂',
    });

    const f = friends[1];
    await r0.locator('[data-f="qq"]').fill(String(f.user_id));
    await r0.locator('[data-f="date"]').focus();
    assert.equal(await r0.locator('[data-f="name"]').inputValue(), f.remark || f.nickname);

    // A name already given stays; a number that is no friend names nobody.
    await page.locator('[data-rem="add"]').click();
    await row(1).locator('[data-f="name"]').fill('妈妈');
    await row(1).locator('[data-f="qq"]').fill(String(friends[2].user_id));
    await row(1).locator('[data-f="date"]').focus();
    assert.equal(await row(1).locator('[data-f="name"]').inputValue(), '妈妈');
    await r0.locator('[data-f="name"]').fill('');
    await r0.locator('[data-f="qq"]').fill('123x');
    await r0.locator('[data-f="date"]').focus();
    assert.equal(await r0.locator('[data-f="name"]').inputValue(), '');
    assert.equal(await page.evaluate(() => remPage.work[0].qq), 0, 'a QQ box that holds no number stores 0');

    await row(1).locator('[data-f="useAI"]').check();
    await row(1).locator('[data-f="lunar"]').selectOption('1');
    assert.equal(await row(1).locator('[data-f="message"]').getAttribute('placeholder'), '写作要求（可选），例如：提到她最近换了新工作，语气温暖一点');
    assert.equal(await row(1).locator('[data-f="date"]').getAttribute('placeholder'), '农历 MM-DD');
  });

  it('shows the next date of solar and lunar dates, and a wrong format in red', async () => {
    await row(0).locator('[data-f="date"]').fill('05-20');
    await row(1).locator('[data-f="date"]').fill('08-15');
    await page.locator('[data-rem="add"]').click();
    await row(2).locator('[data-f="date"]').fill('13-01');
    await waitFor(async () => (await row(2).locator('.rem-next .tag').count()) === 1 && (await chip(0).textContent()).includes('（5月20日）'), 'the chips');
    const solar = solarChip(5, 20);
    assert.deepEqual(await chipOf(0), { text: solar, cls: solar.startsWith('今天') ? 'tag ok' : 'tag' });
    assert.equal((await chipOf(1)).text, lunarChip(8, 15, '农历八月十五'));
    assert.deepEqual(await chipOf(2), { text: '日期格式不对', cls: 'tag bad' });

    // Today reads "今天" in green.
    const now = new Date();
    const today = String(now.getMonth() + 1).padStart(2, '0') + '-' + String(now.getDate()).padStart(2, '0');
    await row(2).locator('[data-f="date"]').fill(today);
    await waitFor(async () => (await chip(2).textContent()).startsWith('今天'), 'the chip for today');
    assert.deepEqual(await chipOf(2), { text: `今天（${now.getMonth() + 1}月${now.getDate()}日）`, cls: 'tag ok' });
  });

  it('asks once, 250 ms after the last keystroke', async () => {
    await page.evaluate(() => {
      window.__next = 0;
      window.__nextDone = 0;
      const orig = req;
      window.req = async (method, url, ...rest) => {
        if (url !== '/api/reminders/next') return orig(method, url, ...rest);
        window.__next++;
        try { return await orig(method, url, ...rest); } finally { window.__nextDone++; }
      };
    });
    await page.clock.pauseAt(Date.now() + 2000);
    await page.evaluate(() => { window.__next = 0; });
    const box = row(0).locator('[data-f="date"]');
    await box.fill('');
    await box.pressSequentially('1225');
    await box.press('Home');
    await box.press('ArrowRight');
    await box.press('ArrowRight');
    await box.pressSequentially('-');
    assert.equal(await box.inputValue(), '12-25');
    await page.clock.runFor(249);
    assert.equal(await page.evaluate(() => window.__next), 0, 'nothing asked before 250 ms have passed');
    await page.clock.runFor(1);
    assert.equal(await page.evaluate(() => window.__next), 1, 'one request for the whole burst');
    await page.clock.runFor(5000);
    assert.equal(await page.evaluate(() => window.__next), 1, 'and no other');
    await page.clock.resume();
    await waitFor(async () => (await chip(0).textContent()).includes('（12月25日）'), 'the new chip');
    assert.equal((await chipOf(0)).text, solarChip(12, 25));
  });

  it('drops an answer made void by a later change', async () => {
    let release;
    const held = new Promise(r => { release = r; });
    let holding = true;
    await page.route('**/api/reminders/next', async route => {
      if (holding) { holding = false; await held; }
      await route.continue();
    });
    const asked = await page.evaluate(() => window.__next);
    await row(0).locator('[data-f="date"]').fill('03-08');
    await waitFor(() => page.evaluate(n => window.__next === n + 1, asked), 'the held request');
    await row(0).locator('[data-f="date"]').fill('06-01');
    await waitFor(async () => (await chip(0).textContent()).includes('（6月1日）'), 'the later answer');
    release();
    await waitFor(() => page.evaluate(() => window.__nextDone === window.__next), 'the held answer');
    assert.equal((await chipOf(0)).text, solarChip(6, 1));
    await page.unroute('**/api/reminders/next');
    await row(0).locator('[data-f="date"]').fill('12-25');
  });

  it('previews a row and shows the refusal of one without QQ', async () => {
    await clearToasts(page);
    await row(1).locator('[data-f="message"]').fill('提到她最近换了新工作');
    const release = ai.hold();
    await row(1).locator('[data-act="preview"]').click();
    await waitFor(async () => (await row(1).locator('[data-act="preview"]').textContent()) === 'AI 写作中…', 'the busy button');
    assert.equal(await row(1).locator('[data-act="preview"]').isDisabled(), true);
    release();
    assert.deepEqual(await readDialog(page, 'ok'), { title: '预览（不会发送）', hint: '到时会重新写一条。', value: '妈妈，生日快乐，新工作顺利！', rows: 6 });
    assert.equal(await row(1).locator('[data-act="preview"]').textContent(), '预览');

    await row(2).locator('[data-f="name"]').fill('小王');
    await row(2).locator('[data-f="qq"]').fill('200005');
    await row(2).locator('[data-f="message"]').fill('{name}，生日快乐');
    let held;
    const gate = new Promise(r => { held = r; });
    await page.route('**/api/a/r/reminders/preview', async route => { await gate; await route.continue(); });
    await row(2).locator('[data-act="preview"]').click();
    await waitFor(async () => (await row(2).locator('[data-act="preview"]').textContent()) === '生成中…', 'the busy button');
    held();
    assert.deepEqual(await readDialog(page, 'ok'), { title: '预览（不会发送）', hint: '有多条用 --- 分隔时，每次随机选一条。', value: '小王，生日快乐', rows: 6 });
    await page.unroute('**/api/a/r/reminders/preview');

    await row(0).locator('[data-f="name"]').fill('老同学');
    await row(0).locator('[data-f="message"]').fill('生日快乐');
    await row(0).locator('[data-act="preview"]').click();
    assert.deepEqual(await toastSeen(page, '定时私信（老同学）没有填写 QQ 号'), { bad: true });
  });

  it('saves the rows, refuses a bad one and shows the last outcome of each', async () => {
    await clearToasts(page);
    await row(0).locator('[data-f="qq"]').fill(String(friends[0].user_id));
    await row(2).locator('[data-f="date"]').fill('5-20');
    await page.locator('[data-rem="save"]').click();
    assert.deepEqual(await toastSeen(page, '定时私信（小王）日期格式应为 MM-DD 或 YYYY-MM-DD："5-20"'), { bad: true });
    assert.deepEqual(await serverReminders(), [], 'nothing stored');

    await row(2).locator('[data-f="kind"]').selectOption('anniversary');
    await row(2).locator('[data-f="date"]').fill('2019/05/20');
    await row(2).locator('[data-f="time"]').fill('21:30');
    await page.locator('[data-rem="save"]').click();
    await toastSeen(page, '定时私信已保存');
    const saved = await serverReminders();
    assert.deepEqual(saved.map(r => [r.kind, r.name, r.qq, r.date, r.time, r.useAI, r.lunar]), [
      ['birthday', '老同学', friends[0].user_id, '12-25', '08:00', false, false],
      ['birthday', '妈妈', friends[2].user_id, '08-15', '08:00', true, true],
      ['anniversary', '小王', 200005, '2019-05-20', '21:30', false, false],
    ]);
    assert.equal(await row(2).locator('[data-f="date"]').inputValue(), '2019-05-20', 'the rows come back from the answer');

    // The program reports outcomes only of reminders that ran; one is enough here.
    await page.route('**/api/a/r/reminders/status', route => route.fulfill({
      contentType: 'application/json', body: JSON.stringify({ [saved[1].id]: '08-15 08:00 失败：r 未连接' }),
    }));
    await openTab(page, 'overview');
    await openTab(page, 'remind');
    await waitFor(async () => (await page.locator('.rem-last').count()) === 1, 'the last outcome');
    assert.equal(await row(1).locator('.rem-last').textContent(), '上次：08-15 08:00 失败：r 未连接');
    await page.unroute('**/api/a/r/reminders/status');
  });

  it('forgets the friends of another account', async () => {
    assert.ok(await page.locator('#remFriendList option').count() > 0);
    await page.locator('#accList [data-acc="o"]').click();
    await waitFor(() => page.evaluate(() => state.cur === 'o' && remPage.acc === 'o'), 'the other account');
    await page.locator('#accList [data-acc="r"]').click();
    await waitFor(() => page.evaluate(() => state.cur === 'r' && remPage.acc === 'r' && $$('#remRows .item-row').length === 3), 'back');
    assert.equal(await page.locator('#remFriendList option').count(), 0);
    assert.deepEqual(browser.errors, []);
  });
});
