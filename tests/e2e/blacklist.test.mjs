// The blacklist page: numbers typed in any mix of separators, the list newest
// first, removal, and the sweep through every managed group of the online
// accounts with its busy button and result toasts. It needs no account.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { toasts, waitFor } from './harness.mjs';
import { clearToasts, confirms, holdRoute, needs, openPanel, requests, tableText, waitToasts, watchRequests } from './panel-pages.mjs';

const QQ = 30001;
const ROUTES = needs('GET /api/blacklist', 'POST /api/blacklist', 'DELETE /api/blacklist/{qq}', 'POST /api/blacklist/{qq}/sweep');

describe('blacklist page', { skip: ROUTES }, () => {
  let env;
  let page;
  let dialogs;

  const rows = () => tableText(page, '#blRows');
  const add = async (numbers, reason = '') => {
    await page.locator('#blQQ').fill(numbers);
    await page.locator('#blReason').fill(reason);
    await page.locator('#blAdd').click();
    await waitToasts(page);
  };
  const kicks = async () => (await env.sim.call('GET', '/actions?action=set_group_kick')).actions.map(a => [a.params.group_id, a.params.user_id]);

  before(async () => {
    env = await openPanel({
      sim: [`${QQ}:运营小助手`],
      accounts: [{ id: 'work', name: '工作号', qq: QQ }],
      settings: { work: { managedGroups: [100001, 100003] } },
    });
    page = env.page;
    dialogs = confirms(page);
    await waitFor(() => page.evaluate(() => state.groups.length === 3), 'the groups');
    await watchRequests(page);
    await page.locator('#nav [data-go="blacklist"]').click();
    await waitFor(async () => (await rows())[0]?.[0] === '黑名单为空', 'the empty list');
  });
  after(() => env?.dispose());
  beforeEach(async () => {
    await clearToasts(page);
    dialogs.take();
  });

  it('adds the numbers typed, newest first, and refuses a box without any', async () => {
    await add('abc 0 -5', '无');
    assert.deepEqual(await toasts(page), [{ text: '请填写 QQ 号', bad: true }]);
    assert.equal((await requests(page, 'POST', /\/api\/blacklist$/)).length, 0);

    await clearToasts(page);
    await add('200005 200006，200099；x\n200005', '发广告');
    assert.deepEqual(await toasts(page), [{ text: '已加入 4 人', bad: false }], 'the count of numbers entered');
    const list = await rows();
    assert.deepEqual(list.map(r => [r[0], r[1], r[3]]), [
      ['200099', '发广告', '从所有群移出移除'],
      ['200006', '发广告', '从所有群移出移除'],
      ['200005', '发广告', '从所有群移出移除'],
    ]);
    assert.ok(list.every(r => /^\d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/.test(r[2])), 'the time each was added');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#blQQ').value, document.querySelector('#blReason').value]), ['', '']);
  });

  it('counts numbers already listed without listing them twice', async () => {
    await add('200005 200006', '又来');
    assert.deepEqual(await toasts(page), [{ text: '已加入 2 人', bad: false }]);
    assert.deepEqual((await rows()).map(r => r[0]), ['200099', '200006', '200005']);
  });

  it('removes a number', async () => {
    await page.locator('#blRows [data-unblack="200099"]').click();
    await waitToasts(page);
    assert.deepEqual(await toasts(page), [{ text: '已移出黑名单', bad: false }]);
    assert.deepEqual((await rows()).map(r => r[0]), ['200006', '200005']);
    const stored = await page.evaluate(() => fetch('/api/blacklist').then(r => r.json()));
    assert.deepEqual(stored.map(b => b.qq), [200005, 200006]);
  });

  it('sweeps a number out of the managed groups, busy until the answer', async () => {
    await env.sim.call('DELETE', '/actions');
    dialogs.answers.push(false);
    await page.locator('#blRows [data-sweep="200005"]').click();
    assert.deepEqual(dialogs.take(), ['在所有在线账号的托管群里查找 200005 并移出？群多时需要一些时间。']);
    assert.equal((await requests(page, 'POST', /sweep$/)).length, 0, 'declined: nothing sent');

    const hold = await holdRoute(page, '**/api/blacklist/200005/sweep');
    await page.locator('#blRows [data-sweep="200005"]').click();
    await hold.seen(1);
    const busy = page.locator('#blRows [data-sweep="200005"]');
    assert.deepEqual([await busy.textContent(), await busy.isDisabled()], ['查找中…', true]);
    hold.release(1);
    await waitToasts(page);
    await hold.done();
    assert.deepEqual(await toasts(page), [{ text: '在 1 个群找到：移出 1，失败 0', bad: false }]);
    assert.deepEqual([await busy.textContent(), await busy.isDisabled()], ['从所有群移出', false]);
    assert.deepEqual(await kicks(), [[100001, 200005]], 'only the managed group that holds the number');
  });

  it('reports failed removals and a number found nowhere', async () => {
    await env.sim.call('POST', '/answers', { action: 'set_group_kick', fail: true, wording: '权限不足', times: 1 });
    await page.locator('#blRows [data-sweep="200006"]').click();
    await waitToasts(page);
    assert.deepEqual(await toasts(page), [{ text: '在 1 个群找到：移出 0，失败 1（权限不足）', bad: true }]);

    await clearToasts(page);
    await page.locator('#blRows [data-sweep="200005"]').click();
    await waitToasts(page);
    assert.deepEqual(await toasts(page), [{ text: '没有在任何托管群里找到此人', bad: false }], 'removed by the first sweep');
    assert.deepEqual(env.browser.errors, []);
  });
});

describe('blacklist page without any account', { skip: ROUTES }, () => {
  let env;

  before(async () => {
    env = await openPanel({ accounts: [] });
  });
  after(() => env?.dispose());

  it('opens and adds', async () => {
    const { page } = env;
    await page.locator('#nav [data-go="blacklist"]').click();
    assert.equal(await page.locator('#pageTitle').textContent(), '黑名单');
    await page.locator('#blQQ').fill('123456');
    await page.locator('#blAdd').click();
    await waitToasts(page);
    assert.deepEqual(await toasts(page), [{ text: '已加入 1 人', bad: false }]);
    assert.deepEqual((await tableText(page, '#blRows')).map(r => r[0]), ['123456']);
  });
});
