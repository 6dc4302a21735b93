// The group list: search with exclusions, the managed switch and its saves,
// bulk (un)managing, refresh, announcements and the way to a group's members.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { toasts, waitFor } from './harness.mjs';
import { answerAsk, clearToasts, confirms, holdRoute, openPanel, tableText, waitToasts, watchRequests, requests } from './panel-pages.mjs';

const QQ = 30001;

describe('group list', () => {
  let env;
  let page;
  let dialogs;

  const serverManaged = () => page.evaluate(() => fetch('/api/a/work/settings').then(r => r.json()).then(s => s.managedGroups));
  const rows = () => tableText(page, '#grpRows');
  const names = async () => (await rows()).map(r => r[1]);
  const switches = () => page.$$eval('#grpRows input[data-managed]', els => Object.fromEntries(els.map(e => [e.dataset.managed, e.checked])));
  const setManagedOnServer = list => page.evaluate(l => fetch('/api/a/work/settings', {
    method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ managedGroups: l }),
  }), list);

  before(async () => {
    env = await openPanel({
      sim: [`${QQ}:运营小助手`],
      accounts: [{ id: 'work', name: '工作号', qq: QQ }, { id: 'off', name: '离线号', url: 'ws://127.0.0.1:1' }],
      settings: { work: { managedGroups: [100001] } },
      // a group whose name has Latin letters, to show the search ignores letter case
      groups: [{ group_id: 100009, group_name: 'VIP Club', members: 4 }],
    });
    page = env.page;
    dialogs = confirms(page);
    await waitFor(() => page.evaluate(() => state.groups.length === 4), 'the groups');
    await watchRequests(page);
    await page.locator('#nav [data-go="groups"]').click();
  });
  after(() => env?.dispose());
  beforeEach(async () => {
    await clearToasts(page);
    dialogs.take();
  });

  it('shows every group with its size and the count line', async () => {
    assert.deepEqual(await rows(), [
      ['', '测试一群', '100001', '13 / 500', '成员发公告'],
      ['', '测试二群', '100002', '14 / 500', '成员发公告'],
      ['', '测试三群', '100003', '17 / 500', '成员发公告'],
      ['', 'VIP Club', '100009', '5 / 500', '成员发公告'],
    ]);
    assert.deepEqual(await switches(), { 100001: true, 100002: false, 100003: false, 100009: false });
    assert.equal(await page.locator('#grpCount').textContent(), '匹配 4 / 共 4 个群，其中已托管 1 个');
  });

  it('filters on every keystroke by words, exclusions and the managed box', async () => {
    const cases = [
      ['一群', false, ['测试一群'], 1],
      ['测试 -二', false, ['测试一群', '测试三群'], 1],
      ['-', false, ['测试一群', '测试二群', '测试三群', 'VIP Club'], 1],
      ['- vip', false, ['VIP Club'], 0],
      ['10000 -100003', false, ['测试一群', '测试二群', 'VIP Club'], 1],
      ['-测试', false, ['VIP Club'], 0],
      ['--', false, ['测试一群', '测试二群', '测试三群', 'VIP Club'], 1],
      ['', true, ['测试一群'], 1],
      ['二', true, [], 0],
    ];
    for (const [q, only, want, managed] of cases) {
      await page.locator('#grpOnly').setChecked(only);
      await page.locator('#grpSearch').fill(q);
      const shown = await names();
      assert.deepEqual(want.length ? shown : (await rows())[0], want.length ? want : ['没有群'], `"${q}" ${only}`);
      assert.equal(await page.locator('#grpCount').textContent(), `匹配 ${want.length} / 共 4 个群，其中已托管 ${managed} 个`, q);
    }
    await page.locator('#grpOnly').setChecked(false);
    await page.locator('#grpSearch').fill('');
  });

  it('saves a switch at once, and quick clicks on several switches keep each other', async () => {
    // Hold the first two saves; the third click lands after the first answer
    // and before the second, when the page's settings still lack the second click.
    const hold = await holdRoute(page, '**/api/a/work/settings', r => r.method() === 'PUT');
    await page.locator('#grpRows [data-managed="100002"]').click();
    await hold.seen(1);
    await page.locator('#grpRows [data-managed="100003"]').click();
    hold.release(1);
    await hold.seen(2);
    await waitFor(() => page.evaluate(() => state.settings.managedGroups.includes(100002)), 'the first answer');
    await page.locator('#grpRows [data-managed="100009"]').click();
    assert.deepEqual(await switches(), { 100001: true, 100002: true, 100003: true, 100009: true }, 'each click shows at once');
    hold.release(2);
    await hold.seen(3);
    hold.release(3);
    await waitToasts(page, 3);
    await hold.done();
    assert.deepEqual(hold.held.map(h => h.request.postDataJSON().managedGroups),
      [[100001, 100002], [100001, 100002, 100003], [100001, 100002, 100003, 100009]]);
    assert.deepEqual(await serverManaged(), [100001, 100002, 100003, 100009]);
    assert.deepEqual((await toasts(page)).map(t => t.text), ['已托管 测试二群', '已托管 测试三群', '已托管 VIP Club']);
    assert.equal(await page.locator('#grpCount').textContent(), '匹配 4 / 共 4 个群，其中已托管 4 个');

    await clearToasts(page);
    await page.locator('#grpRows [data-managed="100009"]').click();
    await waitToasts(page);
    assert.deepEqual(await toasts(page), [{ text: '已取消托管 VIP Club', bad: false }]);
    assert.deepEqual(await serverManaged(), [100001, 100002, 100003]);
  });

  it('shows the stored state again when a switch cannot be saved', async () => {
    await page.route('**/api/a/work/settings', route => route.request().method() === 'PUT'
      ? route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"保存失败：磁盘已满"}' })
      : route.fallback());
    await page.locator('#grpRows [data-managed="100003"]').click();
    await waitToasts(page);
    await waitFor(async () => (await switches())[100003] === true, 'the switch to flip back');
    await page.unroute('**/api/a/work/settings');
    assert.deepEqual(await toasts(page), [{ text: '保存失败：磁盘已满', bad: true }]);
    assert.deepEqual(await serverManaged(), [100001, 100002, 100003]);
  });

  it('manages and unmanages the matching groups in bulk after asking', async () => {
    await setManagedOnServer([100001]);
    await page.evaluate(() => loadSettings().then(() => drawGroupRows()));
    await page.locator('#grpSearch').fill('测试');
    assert.equal(await page.locator('#grpManageAll').isDisabled(), false);

    dialogs.answers.push(false);
    await page.locator('#grpManageAll').click();
    assert.deepEqual(dialogs.take(), ['托管当前匹配的 2 个群？']);

    await page.locator('#grpManageAll').click();
    await waitToasts(page);
    assert.deepEqual(dialogs.take(), ['托管当前匹配的 2 个群？']);
    assert.deepEqual(await toasts(page), [{ text: '已托管 2 个群', bad: false }]);
    assert.deepEqual(await serverManaged(), [100001, 100002, 100003], 'the refused answer saved nothing, this one all');
    assert.equal(await page.locator('#grpManageAll').isDisabled(), true, 'everything shown is managed');

    // nothing to change: no question, no save
    const puts = (await requests(page, 'PUT', /settings$/)).length;
    await page.evaluate(() => manageShown(true));
    await page.locator('#grpSearch').fill('VIP');
    assert.equal(await page.locator('#grpUnmanageAll').isDisabled(), true, 'nothing shown is managed');
    await page.evaluate(() => manageShown(false));
    assert.deepEqual(dialogs.take(), []);
    assert.equal((await requests(page, 'PUT', /settings$/)).length, puts);

    await clearToasts(page);
    await page.locator('#grpSearch').fill('-一群');
    await page.locator('#grpUnmanageAll').click();
    await waitToasts(page);
    assert.deepEqual(dialogs.take(), ['取消托管当前匹配的 2 个群？']);
    assert.deepEqual(await toasts(page), [{ text: '已取消托管 2 个群', bad: false }]);
    assert.deepEqual(await serverManaged(), [100001]);
    assert.equal(await page.locator('#grpCount').textContent(), '匹配 3 / 共 4 个群，其中已托管 0 个');
    await page.locator('#grpSearch').fill('');
  });

  it('refreshes the list from NapCat without its cache', async () => {
    await env.sim.call('POST', '/world/group', { group_id: 100010, group_name: '新建群', members: 2 });
    await env.sim.call('DELETE', '/actions');
    await page.locator('#grpRefresh').click();
    await waitFor(async () => (await names()).includes('新建群'), 'the new group');
    const calls = (await env.sim.call('GET', '/actions?action=get_group_list')).actions;
    assert.deepEqual(calls.map(c => c.params.no_cache), [true]);
  });

  it('publishes an announcement, and sends nothing for a blank one', async () => {
    await env.sim.call('DELETE', '/actions');
    await page.locator('#grpRows [data-announce="100002"]').click();
    const seen = await answerAsk(page, '   \n ');
    assert.deepEqual(seen, { title: '给「测试二群」发布群公告', hint: '机器人号需要是该群管理员；需要 NapCat 等支持群公告接口的实现。', value: '' });
    assert.equal(await page.locator('.modal textarea').count(), 0);

    await page.locator('#grpRows [data-announce="100002"]').click();
    assert.equal(await page.locator('.modal textarea').getAttribute('rows'), '6');
    await answerAsk(page, '本周六晚 8 点直播，\n记得来！');
    await waitToasts(page);
    assert.deepEqual(await toasts(page), [{ text: '群公告已发布', bad: false }]);
    const sent = (await env.sim.call('GET', '/actions?action=_send_group_notice')).actions;
    assert.deepEqual(sent.map(a => [a.params.group_id, a.params.content]), [[100002, '本周六晚 8 点直播，\n记得来！']]);

    await clearToasts(page);
    await env.sim.call('POST', '/answers', { action: '_send_group_notice', fail: true, wording: '不支持的接口', times: 1 });
    await page.locator('#grpRows [data-announce="100002"]').click();
    await answerAsk(page, '再发一次');
    await waitToasts(page);
    assert.deepEqual(await toasts(page), [{ text: '发布失败（需要 NapCat 等支持群公告接口的实现）：不支持的接口', bad: true }]);
  });

  it('opens the member page with the group chosen and loaded', async () => {
    await page.locator('#grpRows [data-members="100003"]').click();
    assert.equal(await page.locator('#pageTitle').textContent(), '成员管理');
    assert.equal(await page.locator('#memGroup').inputValue(), '100003');
    await waitFor(async () => (await page.locator('#memberRows input[data-uid]').count()) === 17, 'the members of 测试三群');
    await page.locator('#nav [data-go="groups"]').click();
  });

  it('writes group names, nicknames and cards into the page as text', async () => {
    const markup = '<img src=x onerror="window.__xss=1">';
    await env.sim.call('POST', '/world/group', { group_id: 100011, group_name: markup, members: 1 });
    await env.sim.call('POST', '/push/group_message', { group_id: 100011, user_id: 3000001, message: '你好', nickname: '<b>昵称</b>', card: markup });
    await page.locator('#grpRefresh').click();
    await waitFor(async () => (await names()).includes(markup), 'the group with markup in its name');
    await page.locator('#grpRows [data-members="100011"]').click();
    await waitFor(async () => (await tableText(page, '#memberRows')).some(r => r[1] === '3000001'), 'its members');
    const row = (await tableText(page, '#memberRows')).find(r => r[1] === '3000001');
    assert.deepEqual(row.slice(2, 4), ['<b>昵称</b>', markup]);
    assert.equal(await page.locator('#memGroup option:checked').textContent(), markup + '（100011）');
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await page.locator('#nav [data-go="groups"]').click();
  });

  it('tells an offline account from one without groups', async () => {
    await page.locator('#accList [data-acc="off"]').click();
    await waitFor(() => page.evaluate(() => state.cur === 'off' && state.settings !== null), 'the offline account');
    await waitFor(async () => (await rows()).length === 1 && (await rows())[0][0] === '账号未连接', 'the offline table');
    assert.equal(await page.locator('#grpCount').textContent(), '匹配 0 / 共 0 个群，其中已托管 0 个');
    assert.equal(await page.locator('#grpManageAll').isDisabled(), true);
    assert.deepEqual(await toasts(page), []);
    await page.locator('#accList [data-acc="work"]').click();
    await waitFor(async () => (await rows()).length === 6, 'the groups again');
    assert.deepEqual(env.browser.errors, []);
  });
});
