// The member page: loading and sorting, filters and selection, batch actions
// with their confirmations and result toasts, blacklist-and-remove, card editing,
// a group of 5000 members, and answers that arrive for a group or account no
// longer on show.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { toasts, waitFor } from './harness.mjs';
import {
  answerAsk, clearToasts, confirms, holdRoute, needs, openPanel, requests, tableText, waitToasts, watchRequests,
} from './panel-pages.mjs';

const OWNER = 30001;
const ADMIN = 30002;
const DAY = 86400;
const now = Math.floor(Date.now() / 1000);

// Group 100003 answers with this list: every role, members who never spoke,
// cards that fit the rule "^.+-.+$" and cards that do not.
const FIXTURE = [
  { user_id: 710001, nickname: 'Boss', card: '老板', role: 'owner', last_sent_time: now - 100 * DAY, join_time: now - 900 * DAY },
  { user_id: 710002, nickname: 'Adm', card: '北京-管理', role: 'admin', last_sent_time: 0, join_time: now - 300 * DAY },
  { user_id: 710003, nickname: 'Alice', card: 'alice', role: 'member', last_sent_time: now - 40 * DAY, join_time: now - 400 * DAY },
  { user_id: 710004, nickname: '沉默', card: '上海-沉默', role: 'member', last_sent_time: 0, join_time: now - 50 * DAY },
  { user_id: 710005, nickname: '新人', card: '', role: 'member', last_sent_time: 0, join_time: now - 5 * DAY },
  { user_id: 710006, nickname: 'Dora', card: '广州-Dora', role: 'member', last_sent_time: now - DAY, join_time: now - 60 * DAY },
  { user_id: 710007, nickname: 'Robo', card: '机器人', role: 'bot', last_sent_time: now - 2 * DAY, join_time: now - 10 * DAY },
  { user_id: 710008, nickname: 'NoTimes', role: 'member' },
];

describe('member page', () => {
  let env;
  let page;
  let dialogs;

  const uids = () => page.$$eval('#memberRows input[data-uid]', els => els.map(e => Number(e.dataset.uid)));
  const selCount = () => page.locator('#memSelCount').textContent();
  const tick = uid => page.locator(`#memberRows input[data-uid="${uid}"]`).check();
  const rowCount = () => page.locator('#memberRows tr').count();
  const actions = async action => (await env.sim.call('GET', '/actions?action=' + action)).actions;
  const loadGroup = async (gid, count) => {
    await page.locator('#memGroup').selectOption(String(gid));
    await waitFor(async () => (await uids()).length === count, `the ${count} members of ${gid}`);
  };

  before(async () => {
    env = await openPanel({
      sim: [`${OWNER}:群主号`, `${ADMIN}:管理号`],
      accounts: [{ id: 'work', name: '工作号', qq: OWNER }, { id: 'other', name: '副号', qq: ADMIN }],
      settings: {
        work: { managedGroups: [100001], cardRule: { enabled: true, pattern: '^.+-.+$', remind: '改名片', cooldownHours: 24 } },
      },
    });
    page = env.page;
    await env.sim.call('POST', '/answers', { action: 'get_group_member_list', when: { group_id: 100003 }, data: FIXTURE });
    dialogs = confirms(page);
    await waitFor(() => page.evaluate(() => state.groups.length === 3), 'the groups');
    await watchRequests(page);
    await page.locator('#nav [data-go="members"]').click();
  });
  after(() => env?.dispose());
  beforeEach(async () => {
    await clearToasts(page);
    dialogs.take();
  });

  it('waits for a load, then refuses actions without a selection', async () => {
    assert.deepEqual(await tableText(page, '#memberRows'), [['选择群后点“加载成员”']]);
    assert.deepEqual(await page.$$eval('#memGroup option', os => os.map(o => o.textContent)),
      ['测试一群（100001）', '测试二群（100002）', '测试三群（100003）']);
    assert.equal(await page.locator('#memBadCardWrap').isVisible(), true, 'the card filter shows while the rule is on');
    for (const sel of ['[data-batch="ban"]', '[data-batch="kick"]', '#memBlackKick']) {
      await clearToasts(page);
      await page.locator(sel).click();
      assert.deepEqual(await toasts(page), [{ text: '请先勾选成员', bad: true }], sel);
    }
    assert.deepEqual(dialogs.take(), []);
  });

  it('sorts by role, then by last message, newest first', async () => {
    await loadGroup(100003, FIXTURE.length);
    assert.deepEqual(await tableText(page, '#memberRows'), [
      ['', '710001', 'Boss', '老板', '群主', fmt(now - 100 * DAY), fmt(now - 900 * DAY), '改名片'],
      ['', '710002', 'Adm', '北京-管理', '管理员', '-', fmt(now - 300 * DAY), '改名片'],
      ['', '710006', 'Dora', '广州-Dora', '成员', fmt(now - DAY), fmt(now - 60 * DAY), '改名片'],
      ['', '710003', 'Alice', 'alice', '成员', fmt(now - 40 * DAY), fmt(now - 400 * DAY), '改名片'],
      ['', '710004', '沉默', '上海-沉默', '成员', '-', fmt(now - 50 * DAY), '改名片'],
      ['', '710005', '新人', '', '成员', '-', fmt(now - 5 * DAY), '改名片'],
      ['', '710008', 'NoTimes', '', '成员', '-', '-', '改名片'],
      ['', '710007', 'Robo', '机器人', 'bot', fmt(now - 2 * DAY), fmt(now - 10 * DAY), '改名片'],
    ]);
    const warned = await page.$$eval('#memberRows tr.warn input[data-uid]', els => els.map(e => Number(e.dataset.uid)));
    assert.deepEqual(warned, [710001, 710003, 710005, 710008, 710007], 'cards that do not fit the rule');
  });

  it('filters by search, inactivity and card rule; filters clear the selection, the search does not', async () => {
    await tick(710003);
    await tick(710006);
    assert.equal(await selCount(), '已选 2 人');
    const cases = [
      // search, inactive, days, bad card, members shown
      ['ALI', false, '30', false, [710003]],
      ['上海', false, '30', false, [710004]],
      ['71000', false, '30', false, [710001, 710002, 710006, 710003, 710004, 710005, 710008, 710007]],
      ['', true, '30', false, [710003, 710004, 710008]],
      ['', true, '', false, [710003, 710004, 710008]],
      ['', true, '45', false, [710004, 710008]],
      ['', false, '45', true, [710003, 710005, 710008]],
      ['', true, '30', true, [710003, 710008]],
      ['zzz', false, '30', false, []],
    ];
    for (const [q, inactive, days, bad, want] of cases) {
      await page.locator('#memSearch').fill(q);
      await page.locator('#memDays').fill(days);
      await page.locator('#memInactive').setChecked(inactive);
      await page.locator('#memBadCard').setChecked(bad);
      const label = JSON.stringify([q, inactive, days, bad]);
      if (want.length) assert.deepEqual(await uids(), want, label);
      else assert.deepEqual(await tableText(page, '#memberRows'), [['无成员']], label);
      if (q === 'ALI') assert.equal(await selCount(), '已选 2 人', 'the search keeps the selection');
      if (inactive) assert.equal(await selCount(), '已选 0 人', 'a filter clears the selection');
    }
    await page.locator('#memSearch').fill('');
    await page.locator('#memDays').fill('30');
    await page.locator('#memBadCard').setChecked(false);
    await page.locator('#memInactive').setChecked(false);
  });

  it('selects every drawn row with the select-all box', async () => {
    await page.locator('#memSearch').fill('a');
    const drawn = await uids();
    assert.deepEqual(drawn, [710002, 710006, 710003]);
    await page.locator('#memAll').check();
    assert.equal(await selCount(), '已选 3 人');
    await page.locator('#memSearch').fill('');
    assert.equal(await page.locator('#memAll').isChecked(), false, 'not every drawn row is selected now');
    await page.locator('#memAll').check();
    assert.equal(await selCount(), '已选 8 人');
    await page.locator(`#memberRows input[data-uid="710005"]`).uncheck();
    assert.equal(await page.locator('#memAll').isChecked(), false);
    await page.locator('#memAll').check();
    await page.locator('#memAll').uncheck();
    assert.equal(await selCount(), '已选 0 人');
    assert.deepEqual(await page.$$eval('#memberRows input[data-uid]:checked', e => e.length), 0);
  });

  it('bans, unbans and removes the selected members with their results', async () => {
    await loadGroup(100001, 14);
    await env.sim.call('DELETE', '/actions');
    await tick(200005);
    await tick(200006);
    await page.locator('#memDuration').selectOption('3600');

    dialogs.answers.push(false);
    await page.locator('[data-batch="ban"]').click();
    assert.deepEqual(dialogs.take(), ['确定对 2 人执行“禁言”？']);

    await page.locator('[data-batch="ban"]').click();
    await waitToasts(page, 2);
    assert.deepEqual(dialogs.take(), ['确定对 2 人执行“禁言”？']);
    assert.deepEqual(await toasts(page), [{ text: '正在禁言 2 人…', bad: false }, { text: '禁言完成：成功 2，失败 0', bad: false }]);
    assert.deepEqual((await actions('set_group_ban')).map(a => [a.params.user_id, a.params.duration]), [[200005, 3600], [200006, 3600]],
      'the declined confirmation sent nothing');

    await clearToasts(page);
    await env.sim.call('DELETE', '/actions');
    await env.sim.call('POST', '/answers', { action: 'set_group_ban', when: { user_id: 200006 }, fail: true, wording: '对方不在群内', times: 1 });
    await page.locator('[data-batch="unban"]').click();
    await waitToasts(page, 2);
    assert.deepEqual(dialogs.take(), ['确定对 2 人执行“解除禁言”？']);
    assert.deepEqual((await toasts(page))[1], { text: '解除禁言完成：成功 1，失败 1（对方不在群内）', bad: true });
    assert.deepEqual((await actions('set_group_ban')).map(a => [a.params.user_id, a.params.duration]), [[200005, 0], [200006, 0]]);

    await clearToasts(page);
    await page.locator('#memAll').check();
    await page.locator('#memAll').uncheck();
    await tick(200007);
    await page.locator('#memReject').check();
    await page.locator('[data-batch="kick"]').click();
    await waitToasts(page, 2);
    assert.deepEqual(dialogs.take(), ['确定对 1 人执行“移出”？']);
    assert.deepEqual(await toasts(page), [{ text: '正在移出 1 人…', bad: false }, { text: '移出完成：成功 1，失败 0', bad: false }]);
    assert.deepEqual((await actions('set_group_kick')).map(a => [a.params.user_id, a.params.reject_add_request]), [[200007, true]]);
    await waitFor(async () => (await uids()).length === 13, 'the list loaded again');
    assert.equal((await uids()).includes(200007), false);
    assert.equal(await selCount(), '已选 0 人');
  });

  it('blacklists the selected members and removes them without asking twice',
    { skip: needs('POST /api/blacklist', 'GET /api/blacklist') }, async () => {
      await env.sim.call('DELETE', '/actions');
      await tick(200008);
      await tick(200009);
      await page.locator('#memReject').uncheck();
      await page.locator('#memBlackKick').click();
      assert.deepEqual(await answerAsk(page, undefined), { title: '把 2 人加入黑名单并移出本群', hint: '原因（可选）', value: '' });
      await page.locator('#memBlackKick').click();
      await answerAsk(page, '发广告');
      await waitToasts(page, 2);
      assert.deepEqual(dialogs.take(), [], 'no second confirmation');
      assert.deepEqual((await toasts(page)).map(t => t.text), ['正在移出 2 人…', '移出完成：成功 2，失败 0']);
      assert.deepEqual((await actions('set_group_kick')).map(a => [a.params.user_id, a.params.reject_add_request]), [[200008, true], [200009, true]],
        'the cancelled dialog sent nothing, the answered one kicks with rejection');
      const list = await page.evaluate(() => fetch('/api/blacklist').then(r => r.json()));
      assert.deepEqual(list.map(b => [b.qq, b.reason]), [[200008, '发广告'], [200009, '发广告']]);
      await waitFor(async () => (await uids()).length === 11, 'the list loaded again');
      assert.equal((await uids()).includes(200008), false);
    });

  it('mutes and unmutes the whole group after asking', async () => {
    await env.sim.call('DELETE', '/actions');
    dialogs.answers.push(false);
    await page.locator('#memMuteAll').click();
    await page.locator('#memMuteAll').click();
    await waitToasts(page);
    await page.locator('#memUnmuteAll').click();
    await waitToasts(page, 2);
    assert.deepEqual(dialogs.take(), ['开启全员禁言？', '开启全员禁言？', '解除全员禁言？']);
    assert.deepEqual((await toasts(page)).map(t => t.text), ['已开启全员禁言', '已解除全员禁言']);
    assert.deepEqual((await actions('set_group_whole_ban')).map(a => [a.params.group_id, a.params.enable]), [[100001, true], [100001, false]]);
  });

  it('edits a member card and redraws its row', async () => {
    await env.sim.call('DELETE', '/actions');
    const row = page.locator('#memberRows tr[data-row="200010"]');
    const [nick, card] = await row.evaluate(r => [r.cells[2].textContent, r.cells[3].textContent]);
    await row.locator('[data-card]').click();
    assert.deepEqual(await answerAsk(page, undefined), { title: `修改 ${nick} 的群名片`, hint: '留空 = 清除群名片', value: card });
    await row.locator('[data-card]').click();
    await answerAsk(page, '  上海-小王  ');
    await waitToasts(page);
    assert.deepEqual(await toasts(page), [{ text: '群名片已修改', bad: false }]);
    assert.equal(await row.evaluate(r => r.cells[3].textContent), '上海-小王');
    assert.equal(await row.evaluate(r => r.classList.contains('warn')), false, 'the new card fits the rule');
    assert.deepEqual((await actions('set_group_card')).map(a => [a.params.user_id, a.params.card]), [[200010, '上海-小王']]);
  });

  it('draws 3000 rows of a group of 5000 and the notice; select-all takes only those', async () => {
    await env.sim.call('POST', '/world/group', { group_id: 900001, group_name: '五千人大群', members: 5000 });
    await page.evaluate(() => loadGroups(true).then(() => renderMembers()));
    // Times in the page: the answer's last byte, the list in the page's hands
    // (read and parsed by req), and the first frame painted with member rows.
    await page.evaluate(() => {
      window.__paint = new Promise(resolve => {
        const body = document.querySelector('#memberRows');
        const obs = new MutationObserver(() => {
          if (!body.querySelector('input[data-uid]')) return;
          obs.disconnect();
          // the frame after the rows went in has been painted once this runs
          requestAnimationFrame(() => setTimeout(() => {
            const e = performance.getEntriesByType('resource').filter(r => r.name.endsWith('/groups/900001/members')).pop();
            const r = window.__reqs.filter(q => q.url.endsWith('/groups/900001/members')).pop();
            resolve({ arrived: e.responseEnd, parsed: r.settledAt, painted: performance.now() });
          }, 0));
        });
        obs.observe(body, { childList: true });
      });
    });
    await page.locator('#memGroup').selectOption('900001');
    const t = await page.evaluate(() => window.__paint);
    console.log(`member table of 5002: first paint ${Math.round(t.painted - t.arrived)} ms after the answer arrived (budget ≤ 300 ms); ` +
      `${Math.round(t.parsed - t.arrived)} ms of it reading and parsing the answer, ${Math.round(t.painted - t.parsed)} ms drawing`);

    await waitFor(async () => (await rowCount()) === 3001, 'every row drawn');
    assert.deepEqual((await tableText(page, '#memberRows')).at(-1), ['共 5002 人，只显示前 3000 人，请用搜索或筛选缩小范围']);
    await page.locator('#memAll').check();
    assert.equal(await selCount(), '已选 3000 人');
    assert.equal(await page.evaluate(() => state.selected.size), 3000);
    await page.locator('#memSearch').fill('300001');
    assert.equal(await rowCount(), 10, 'no notice once the search narrows it');
    assert.equal(await selCount(), '已选 3000 人');
    await page.locator('#memSearch').fill('');
  });

  it('drops a member list that arrives after another group was chosen', async () => {
    const hold = await holdRoute(page, '**/groups/100002/members');
    await page.locator('#memGroup').selectOption('100002');
    await hold.seen(1);
    assert.deepEqual(await tableText(page, '#memberRows'), [['加载中…']]);
    await loadGroup(100003, FIXTURE.length);
    hold.release(1);
    await waitFor(async () => (await requests(page, 'GET', /groups\/100002\/members$/)).every(r => r.done), 'the late answer');
    await hold.done();
    assert.deepEqual(await uids(), [710001, 710002, 710006, 710003, 710004, 710005, 710008, 710007]);
    assert.equal(await page.evaluate(() => state.members.length), FIXTURE.length);
  });

  it('drops a member list that arrives after another account was chosen', async () => {
    const hold = await holdRoute(page, '**/api/a/work/groups/100002/members');
    await page.locator('#memGroup').selectOption('100002');
    await hold.seen(1);
    await page.locator('#accList [data-acc="other"]').click();
    await waitFor(() => page.evaluate(() => state.cur === 'other' && state.groups.length > 0), 'the other account');
    hold.release(1);
    await waitFor(async () => (await requests(page, 'GET', /work\/groups\/100002\/members$/)).every(r => r.done), 'the late answer');
    await hold.done();
    assert.deepEqual(await tableText(page, '#memberRows'), [['选择群后点“加载成员”']]);
    assert.equal(await page.evaluate(() => state.members.length), 0);
    assert.equal(await page.locator('#memBadCardWrap').isVisible(), false, 'this account has no card rule');
    assert.deepEqual(env.browser.errors, []);
  });
});

// The page's own time format, as the table shows it.
function fmt(sec) {
  return new Date(sec * 1000).toLocaleString('zh-CN', { hour12: false, timeZone: 'Asia/Shanghai' });
}
