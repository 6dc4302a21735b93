// The pages that edit the account's settings document: keyword rules (a working
// copy saved as a whole), protection (one save for five cards) and join review
// and welcome (a save per card), with the refusals of the page and the server.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { toasts, waitFor } from './harness.mjs';
import { answerAsk, clearToasts, confirms, openPanel, requests, waitToasts, watchRequests } from './panel-pages.mjs';

const RULES = [
  { id: 'r-price', enabled: true, type: 'reply', match: 'contains', keyword: '价格', reply: '请看群公告', recall: false, muteSeconds: 0, groups: [] },
  { id: 'r-ad', enabled: false, type: 'ban', match: 'exact', keyword: '广告', reply: '{at} 请勿发广告', recall: false, muteSeconds: 60, groups: [111] },
];

describe('settings pages', () => {
  let env;
  let page;
  let dialogs;

  const stored = () => page.evaluate(() => fetch('/api/a/work/settings').then(r => r.json()));
  const puts = async () => (await requests(page, 'PUT', /settings$/)).length;
  const block = i => page.locator('#ruleList [data-rule]').nth(i);
  const blocks = () => page.locator('#ruleList [data-rule]').count();

  before(async () => {
    env = await openPanel({
      accounts: [{ id: 'work', name: '工作号', url: 'ws://127.0.0.1:1' }],
      settings: { work: { managedGroups: [111, 222], rules: RULES, autoReplyCooldown: 5 } },
    });
    page = env.page;
    dialogs = confirms(page);
    await waitFor(() => page.evaluate(() => state.settings !== null), 'the settings');
    await watchRequests(page);
  });
  after(() => env?.dispose());
  beforeEach(async () => {
    await clearToasts(page);
    dialogs.take();
  });

  describe('keyword rules', () => {
    before(() => page.locator('#nav [data-go="rules"]').click());

    it('edits a working copy: add, change type, move, delete; saves it in order with the cooldown', async () => {
      assert.equal(await blocks(), 2);
      assert.equal(await page.locator('#ruleCooldown').inputValue(), '5');
      assert.equal(await block(0).locator('[data-move="-1"]').isDisabled(), true);
      assert.equal(await block(1).locator('[data-move="1"]').isDisabled(), true);
      assert.equal(await block(0).locator('[data-k="recall"]').count(), 0, 'a reply rule has no recall');
      assert.equal(await block(1).locator('[data-k="muteSeconds"]').inputValue(), '60');
      assert.deepEqual(await block(1).locator('[data-k="groups"] option').evaluateAll(os => os.map(o => [o.value, o.selected])),
        [['111', true], ['222', false]]);

      await page.locator('#ruleAdd').click();
      const added = block(2);
      assert.equal(await added.locator('[data-k="enabled"]').isChecked(), true);
      assert.equal(await added.locator('[data-k="type"]').inputValue(), 'reply');
      assert.equal(await added.locator('[data-k="match"]').inputValue(), 'contains');
      assert.equal(await added.locator('[data-k="reply"]').getAttribute('placeholder'), '回复内容');

      await added.locator('[data-k="type"]').selectOption('ban');
      assert.equal(await block(2).locator('[data-k="recall"]').isChecked(), true, 'drawn again with the ban fields');
      assert.equal(await block(2).locator('[data-k="muteSeconds"]').inputValue(), '600');
      assert.equal(await block(2).locator('[data-k="reply"]').getAttribute('placeholder'), '警告语（可留空）');
      await block(2).locator('[data-k="keyword"]').fill('加微.?信');
      await block(2).locator('[data-k="match"]').selectOption('regex');
      await block(2).locator('[data-k="reply"]').fill('{at} 别发广告');
      await block(2).locator('[data-k="muteSeconds"]').fill('300');
      await block(2).locator('[data-k="groups"]').selectOption(['222']);

      await block(2).locator('[data-move="-1"]').click();
      await block(1).locator('[data-move="-1"]').click();
      assert.equal(await block(0).locator('[data-k="keyword"]').inputValue(), '加微.?信');
      assert.equal(await block(0).locator('[data-move="-1"]').isDisabled(), true);
      await block(1).locator('[data-del]').click();
      assert.deepEqual(await page.locator('#ruleList [data-k="keyword"]').evaluateAll(els => els.map(e => e.value)), ['加微.?信', '广告']);

      await page.locator('#ruleCooldown').fill('30');
      await page.locator('#ruleSave').click();
      await waitToasts(page);
      assert.deepEqual(await toasts(page), [{ text: '规则已保存', bad: false }]);
      const s = await stored();
      assert.equal(s.autoReplyCooldown, 30);
      assert.deepEqual(s.rules.map(({ id, ...r }) => r), [
        { enabled: true, type: 'ban', match: 'regex', keyword: '加微.?信', reply: '{at} 别发广告', recall: true, muteSeconds: 300, groups: [222] },
        { enabled: false, type: 'ban', match: 'exact', keyword: '广告', reply: '{at} 请勿发广告', recall: false, muteSeconds: 60, groups: [111] },
      ]);
      assert.equal(s.rules[1].id, 'r-ad', 'a kept rule keeps its id');
      assert.equal(s.rules[0].id.length, 11, 'the new one got one from the server');
      assert.equal(await blocks(), 2);
    });

    it('warns about rules without a keyword, which the save then drops', async () => {
      await page.locator('#ruleAdd').click();
      await page.locator('#ruleAdd').click();
      await block(3).locator('[data-k="keyword"]').fill('   ');
      const before = await puts();
      dialogs.answers.push(false);
      await page.locator('#ruleSave').click();
      assert.deepEqual(dialogs.take(), ['有 2 条规则没填关键词，保存时会被丢弃，继续？']);
      assert.equal(await blocks(), 4, 'declined: the working copy stays');

      await page.locator('#ruleSave').click();
      await waitToasts(page);
      assert.deepEqual(dialogs.take(), ['有 2 条规则没填关键词，保存时会被丢弃，继续？']);
      assert.equal(await puts(), before + 1, 'only the accepted save was sent');
      assert.deepEqual((await stored()).rules.map(r => r.keyword), ['加微.?信', '广告']);
      assert.equal(await blocks(), 2);
    });

    it('inserts a picture into a reply and keeps it in the working copy', async () => {
      const reply = block(1).locator('[data-k="reply"]');
      await reply.evaluate(t => t.setSelectionRange(5, 5));
      await block(1).locator('[data-pic]').click();
      await answerAsk(page, 'D:\\图片\\a.png');
      assert.equal(await reply.inputValue(), '{at} [CQ:image,file=file:///D:/图片/a.png]请勿发广告');
      await page.locator('#ruleSave').click();
      await waitToasts(page);
      assert.equal((await stored()).rules[1].reply, '{at} [CQ:image,file=file:///D:/图片/a.png]请勿发广告');
    });

    it('shows the server refusal and keeps the working copy', async () => {
      const before = await stored();
      await block(0).locator('[data-k="keyword"]').fill('加微(');
      await page.locator('#ruleSave').click();
      await waitToasts(page);
      assert.deepEqual(await toasts(page), [{ text: '正则无效：加微(', bad: true }]);
      assert.deepEqual(await stored(), before);
      assert.equal(await block(0).locator('[data-k="keyword"]').inputValue(), '加微(');
    });

    it('says so when there is no rule', async () => {
      await block(0).locator('[data-del]').click();
      await block(0).locator('[data-del]').click();
      assert.equal(await page.locator('#ruleList').textContent(), '还没有规则');
      await page.locator('#nav [data-go="rules"]').click();
      assert.equal(await blocks(), 2, 'showing the page again starts from the stored rules');
    });
  });

  describe('protection', () => {
    before(() => page.locator('#nav [data-go="protect"]').click());
    const fill = async fields => {
      for (const [id, v] of Object.entries(fields)) {
        const f = page.locator('#' + id);
        if (typeof v === 'boolean') await f.setChecked(v);
        else await f.fill(v);
      }
    };
    const values = ids => page.evaluate(list => list.map(id => document.getElementById(id).value), ids);

    it('saves every card together and shows the stored, normalised values', async () => {
      await fill({
        spamOn: true, spamWindow: '0', spamMax: '1', spamRepeat: '4', spamMute: '120', spamRecall: true,
        adOn: true, adLink: false, adCard: true, adForward: true, adDomains: ' HTTPS://WWW.Example.com/ \n\n qq.com', adRecall: false, adMute: '0', adWarn: '别发广告',
        newbieOn: true, newbieMute: '60', newbieNoLink: '30',
        cardOn: true, cardPattern: ' ^.+-.+$ ', cardRemind: '{at} 改名片', cardCooldown: '0',
        whitelist: '1001, 1002；x 1003\n1001',
      });
      await page.locator('#protSave').click();
      await waitToasts(page);
      assert.deepEqual(await toasts(page), [{ text: '防护设置已保存', bad: false }]);
      const s = await stored();
      assert.deepEqual(s.antiSpam, { enabled: true, maxMsgs: 2, windowSec: 1, repeatMax: 4, muteSeconds: 120, recall: true });
      assert.deepEqual(s.adBlock, { enabled: true, link: false, card: true, forward: true, allowDomains: ['example.com', 'qq.com'], recall: false, muteSeconds: 0, warn: '别发广告' });
      assert.deepEqual(s.newbie, { enabled: true, muteSeconds: 60, noLinkMinutes: 30 });
      assert.deepEqual(s.cardRule, { enabled: true, pattern: '^.+-.+$', remind: '{at} 改名片', cooldownHours: 1 });
      assert.deepEqual(s.whitelist, [1001, 1002, 1003]);
      assert.deepEqual(await values(['spamWindow', 'spamMax', 'adDomains', 'cardCooldown', 'whitelist']), ['1', '2', 'example.com\nqq.com', '1', '1001\n1002\n1003']);
    });

    it('refuses a card pattern the page cannot compile, and shows the refusals of the server', async () => {
      const before = await stored();
      const cases = [
        // pattern, on, message, sent
        ['([', true, '群名片格式不是有效的正则', false],
        ['(?<=城市)-.+', true, '群名片格式（正则）无效：(?<=城市)-.+', true], // fine for the page, not for the server
        ['', true, '开启群名片规范时必须填写格式', true],
      ];
      for (const [pattern, on, message, sent] of cases) {
        await clearToasts(page);
        const n = await puts();
        await fill({ cardPattern: pattern, cardOn: on });
        await page.locator('#protSave').click();
        await waitToasts(page);
        assert.deepEqual(await toasts(page), [{ text: message, bad: true }], pattern);
        assert.equal(await puts(), n + (sent ? 1 : 0), pattern);
        assert.deepEqual(await stored(), before, pattern);
      }
      await page.locator('#nav [data-go="protect"]').click();
      assert.equal(await page.locator('#cardPattern').inputValue(), '^.+-.+$', 'drawn again from the stored settings');
    });
  });

  describe('join review and welcome', () => {
    before(() => page.locator('#nav [data-go="join"]').click());

    it('saves each card alone and keeps the other card as edited', async () => {
      await page.locator('#wcMessage').fill('欢迎新朋友');
      await page.locator('#jrOn').check();
      await page.locator('#jrKeywords').fill('朋友介绍\n\n 小红书 ');
      await page.locator('#jrLevel').fill('8');
      await page.locator('input[name="jrNoMatch"][value="reject"]').check();
      await page.locator('#jrReason').fill('请写明推荐人');
      await page.locator('#jrSave').click();
      await waitToasts(page);
      assert.deepEqual(await toasts(page), [{ text: '入群审核已保存', bad: false }]);
      const s = await stored();
      assert.deepEqual(s.joinReview, { enabled: true, keywords: ['朋友介绍', '小红书'], minLevel: 8, noMatch: 'reject', rejectReason: '请写明推荐人' });
      assert.equal(s.welcome.message, '欢迎 {at} 加入本群！请先阅读群公告。', 'the welcome card was not saved');
      assert.equal(await page.locator('#wcMessage').inputValue(), '欢迎新朋友', 'nor redrawn');
      assert.equal(await page.locator('#jrKeywords').inputValue(), '朋友介绍\n小红书');
    });

    it('saves the welcome with a picture inserted at the cursor', async () => {
      await page.locator('#wcOn').check();
      await page.locator('#wcMessage').evaluate(t => t.setSelectionRange(2, 2));
      await page.locator('[data-pic="wcMessage"]').click();
      await answerAsk(page, '"https://img.example.com/a,b.png"');
      await page.locator('#wcSave').click();
      await waitToasts(page);
      assert.deepEqual(await toasts(page), [{ text: '欢迎设置已保存', bad: false }]);
      assert.deepEqual((await stored()).welcome, { enabled: true, message: '欢迎[CQ:image,file=https://img.example.com/a&#44;b.png]新朋友' });
      assert.deepEqual(env.browser.errors, []);
    });
  });
});
