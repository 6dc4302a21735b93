// The statistics page ("统计"): the 14-day table with its bars and the top
// lists, for all managed groups and for one, from activity that the program
// counted from messages and notices pushed through the simulator.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Program, Sim, openBrowser, login, waitFor } from './harness.mjs';
import { dayKey, openTab } from './marketing-support.mjs';

const QQ = 30051;

describe('statistics page', () => {
  let sim;
  let program;
  let browser;
  let page;

  before(async () => {
    sim = await new Sim([`${QQ}:统计号`]).start();
    program = await new Program({
      accounts: [{ id: 's', name: '统计号', url: sim.url(QQ) }],
      settings: { s: { managedGroups: [100001, 100002, 100003] } },
    }).start();
    browser = await openBrowser({ width: 1400 });
    page = browser.page;
    await login(page, program);
    await waitFor(() => page.evaluate(() => state.accounts.get('s').connected && state.groups.length > 0), 'the account online');

    // A member without card and nickname is listed by number.
    const say = (group_id, user_id, card, n) => Array.from({ length: n }, () => sim.call('POST', '/push/group_message',
      { group_id, user_id, card, nickname: card ? undefined : '', message: '大家好' }));
    await Promise.all([
      ...say(100001, 200004, '小美', 1), ...say(100001, 200003, '阿强', 3), ...say(100002, 200010, '', 2),
      sim.call('POST', '/push/group_increase', { group_id: 100001, user_id: 200031 }),
      sim.call('POST', '/push/group_decrease', { group_id: 100002, user_id: 200011 }),
    ]);
    await waitFor(async () => {
      const r = await page.evaluate(() => fetch('/api/a/s/activity').then(x => x.json()));
      return r.days[0].msgs === 6 && r.days[0].joins === 1 && r.days[0].leaves === 1;
    }, 'the counters');
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
    await sim?.dispose();
  });

  const days = () => page.$$eval('#statsBody .stats-days tbody tr', rows => rows.map(r => {
    const c = r.querySelectorAll('td');
    return [c[0].textContent, c[1].textContent, c[2].querySelector('.bar > i').style.width, c[3].textContent, c[4].textContent];
  }));
  const top = i => page.$$eval('#statsBody .stack .card', (cards, n) => {
    const card = cards[n];
    const list = Array.from(card.querySelectorAll('.rank li'), li => Array.from(li.children, x => x.textContent));
    return { head: card.querySelector('h3').textContent, list, empty: card.querySelector('.empty')?.textContent ?? null };
  }, i);
  const shown = async check => waitFor(async () => (await page.locator('#statsBody tbody tr').count()) === 14 && check(await days()), 'the report');
  const mmdd = n => { const d = new Date(); d.setDate(d.getDate() - n); return dayKey(d).slice(5); };

  it('shows 14 days, today first, and the top lists over all managed groups', async () => {
    await openTab(page, 'stats');
    assert.deepEqual(await page.$$eval('#statsGroup option', os => os.map(o => [o.value, o.textContent])),
      [['0', '全部托管群'], ['100001', '测试一群'], ['100002', '测试二群'], ['100003', '测试三群']]);
    await shown(d => d[0][1] === '6');
    const rows = await days();
    assert.deepEqual(rows[0], [mmdd(0), '6', '100%', '1', '1']);
    assert.deepEqual(rows.slice(1), Array.from({ length: 13 }, (_, i) => [mmdd(i + 1), '0', '0%', '0', '0']));
    const today = await top(0);
    assert.equal(today.head, '今日发言排行');
    assert.deepEqual(today.list, [['1', '阿强', '200003', '3 条'], ['2', '200010', '200010', '2 条'], ['3', '小美', '200004', '1 条']]);
    assert.deepEqual(await top(1), { head: '近 7 天发言排行 （共 3 人发过言）', list: today.list, empty: null });
  });

  it('narrows the report to the chosen group and drops an answer for an earlier choice', async () => {
    // Hold the first group's answer until the second choice has been drawn.
    await page.evaluate(() => {
      window.__settled = [];
      const orig = req;
      window.req = async (method, url, ...rest) => {
        try { return await orig(method, url, ...rest); } finally { window.__settled.push(url); }
      };
    });
    let release;
    const held = new Promise(r => { release = r; });
    await page.route('**/api/a/s/activity?gid=100001', async route => { await held; await route.continue(); });
    await page.locator('#statsGroup').selectOption('100001');
    await page.locator('#statsGroup').selectOption('100002');
    await shown(d => d[0][1] === '2');
    release();
    await waitFor(() => page.evaluate(() => window.__settled.includes('/api/a/s/activity?gid=100001')), 'the late answer');
    await page.unroute('**/api/a/s/activity?gid=100001');
    assert.deepEqual((await days())[0], [mmdd(0), '2', '100%', '0', '1']);
    assert.deepEqual((await top(0)).list, [['1', '200010', '200010', '2 条']]);

    await page.locator('#statsGroup').selectOption('100003');
    await shown(d => d[0][1] === '0');
    assert.deepEqual(await top(0), { head: '今日发言排行', list: [], empty: '暂无数据' });
    assert.deepEqual(await top(1), { head: '近 7 天发言排行 （共 0 人发过言）', list: [], empty: '暂无数据' });
  });

  it('falls back to all groups when the chosen group is no longer managed', async () => {
    await page.locator('#statsGroup').selectOption('100002');
    await shown(d => d[0][1] === '2');
    await page.evaluate(() => saveSettings({ managedGroups: [100001, 100003] }));
    await openTab(page, 'overview');
    await openTab(page, 'stats');
    assert.equal(await page.locator('#statsGroup').inputValue(), '0');
    assert.deepEqual(await page.$$eval('#statsGroup option', os => os.map(o => o.value)), ['0', '100001', '100003']);
    await shown(d => d[0][1] === '6');
    assert.deepEqual(browser.errors, []);
  });
});
