'use strict';
// Overview, material library, live-event and lead pages.
// Provides renderOverview, renderLibrary, renderLive, renderLeads and the library
// helpers loadLibrary, getLibrary, openPicker and saveToLibrary, plus the two
// library buttons of the broadcast page (pickForBroadcast, keepBroadcast).

// ---------- small formats ----------

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

// Bytes as "12KB" or "3.4MB"; empty for 0.
function sizeText(bytes) {
  const b = Number(bytes) || 0;
  if (!b) return '';
  if (b > 1048576) return (b / 1048576).toFixed(1) + 'MB';
  return Math.max(1, Math.round(b / 1024)) + 'KB';
}

// Milliseconds as local "MM-DD HH:MM".
function msText(ms) {
  const d = new Date(Number(ms) || 0);
  return twoDigits(d.getMonth() + 1) + '-' + twoDigits(d.getDate()) + ' ' + twoDigits(d.getHours()) + ':' + twoDigits(d.getMinutes());
}

function mediaURL(ref) {
  return '/api/file?ref=' + encodeURIComponent(ref);
}

// The first n characters (code points) of a text.
function cutChars(text, n) {
  return Array.from(String(text ?? '')).slice(0, n).join('');
}

function firstLine(text) {
  return String(text ?? '').split(/\r?\n|\r/)[0];
}

// ---------- material library ----------

let libItems = [];

function getLibrary() {
  return libItems;
}

// Reloads the library; a failed reload keeps the list as last loaded.
async function loadLibrary() {
  const list = await run(() => req('GET', '/api/library'));
  if (Array.isArray(list)) libItems = list;
  return libItems;
}

function libMatches(item, search) {
  const q = String(search ?? '').trim().toLowerCase();
  return !q || (item.title + ' ' + item.text).toLowerCase().includes(q);
}

const LIB_KINDS = { image: '图片', video: '视频', text: '文字' };

function libCard(x, withButtons) {
  const url = x.media ? mediaURL(x.media) : '';
  const thumb = x.kind === 'image' && url ? '<img loading="lazy" src="' + esc(url) + '" alt="">'
    : x.kind === 'video' && url ? '<video muted preload="metadata" src="' + esc(url + '#t=0.5') + '"></video>'
      : '<div class="lib-text">' + esc(x.text) + '</div>';
  const size = sizeText(x.size);
  const detail = (LIB_KINDS[x.kind] || '文字') + (size ? ' · ' + size : '') + ' · ' + msText(x.createdAt);
  return '<div class="lib-card' + (withButtons ? '' : ' pickable') + '" data-id="' + esc(x.id) + '"' + (withButtons ? '' : ' tabindex="0" role="button"') + '>' +
    '<div class="lib-thumb">' + thumb + '</div>' +
    '<div class="lib-body"><b class="lib-title" title="' + esc(x.title) + '">' + esc(x.title) + '</b>' +
    '<small class="muted">' + esc(detail) + '</small>' +
    (x.kind !== 'text' && x.text ? '<p class="lib-line">' + esc(x.text) + '</p>' : '') + '</div>' +
    (withButtons ? '<div class="lib-acts">' +
      '<button type="button" class="btn sm" data-lib="use">用来群发</button>' +
      '<button type="button" class="btn sm" data-lib="edit">编辑</button>' +
      '<button type="button" class="btn sm danger" data-lib="del">删除</button></div>' : '') +
    '</div>';
}

function renderLibrary() {
  const page = $('#page-library');
  if (!page) return;
  page.innerHTML =
    '<div class="card stack"><div class="row">' +
    '<button type="button" class="btn pri" data-lib="new">新建文字素材</button>' +
    '<input type="search" id="libSearch" class="grow" placeholder="搜索标题或内容"></div>' +
    '<p class="hint">截图和录屏可以在“截屏录屏”或“群通知”里存进来。素材长期保存，所有账号共用。</p></div>' +
    '<div id="libGrid" class="lib-grid"></div>';
  $('#libSearch', page).addEventListener('input', libDrawPage);
  page.addEventListener('click', libClick);
  libDrawPage();
  loadLibrary().then(() => { if (state.tab === 'library') libDrawPage(); });
}

function libDrawPage() {
  const grid = $('#libGrid');
  if (!grid) return;
  const shown = libItems.filter(x => libMatches(x, $('#libSearch').value));
  grid.innerHTML = shown.length ? shown.map(x => libCard(x, true)).join('')
    : '<p class="empty">' + (libItems.length ? '没有符合的素材' : '素材库是空的。可以新建文字素材，或在“截屏录屏”里把截图、录屏存进来。') + '</p>';
}

async function libReload() {
  await loadLibrary();
  libDrawPage();
}

function libClick(e) {
  const b = e.target instanceof Element ? e.target.closest('[data-lib]') : null;
  if (!b) return;
  const act = b.getAttribute('data-lib');
  if (act === 'new') return libNewText();
  const card = b.closest('[data-id]');
  const item = card && libItems.find(x => x.id === card.getAttribute('data-id'));
  if (!item) return;
  if (act === 'use') {
    go('broadcast');
    putInBroadcast(item);
  } else if (act === 'edit') libEdit(item);
  else if (act === 'del') libDelete(item);
}

async function libNewText() {
  const v = await ask('新建文字素材', '常用的通知、介绍、话术等。第一行会作为标题。', '', 8);
  if (v === undefined || !v.trim()) return;
  const ok = await run(() => req('POST', '/api/library', { title: cutChars(firstLine(v.trim()), 30), text: v }));
  if (!ok) return;
  toast('已存入素材库');
  libReload();
}

async function libEdit(item) {
  const title = await ask('素材标题', '', item.title, 1);
  if (title === undefined) return;
  const text = await ask('素材文字', item.media ? '发送时和图片 / 视频一起发出的文字，可以留空。' : '', item.text, 8);
  if (text === undefined) return;
  const ok = await run(() => req('PUT', '/api/library/' + encodeURIComponent(item.id), { title, text }));
  if (!ok) return;
  toast('已保存');
  libReload();
}

async function libDelete(item) {
  if (!confirm('删除素材“' + item.title + '”？')) return;
  const ok = await run(() => req('DELETE', '/api/library/' + encodeURIComponent(item.id)));
  if (!ok) return;
  toast('已删除');
  libReload();
}

// The picker dialog. filter, when given, decides which items are offered.
async function openPicker(onPick, filter) {
  const items = (await loadLibrary()).filter(x => !filter || filter(x));
  const wrap = document.createElement('div');
  wrap.className = 'modal-wrap';
  wrap.innerHTML = '<div class="modal picker" role="dialog" aria-modal="true">' +
    '<div class="card-head"><h3>从素材库选择</h3><button type="button" class="btn sm" data-act="close">关闭</button></div>' +
    '<input type="search" class="picker-search" placeholder="搜索">' +
    '<div class="lib-grid picker-grid"></div></div>';
  const search = $('.picker-search', wrap);
  const grid = $('.picker-grid', wrap);
  const draw = () => {
    const shown = items.filter(x => libMatches(x, search.value));
    grid.innerHTML = shown.length ? shown.map(x => libCard(x, false)).join('') : '<p class="empty">没有可选的素材</p>';
  };
  const close = () => wrap.remove();
  const choose = el => {
    const card = el.closest('[data-id]');
    const item = card && items.find(x => x.id === card.getAttribute('data-id'));
    if (!item) return;
    close();
    onPick(item);
  };
  search.addEventListener('input', draw);
  $('[data-act="close"]', wrap).addEventListener('click', close);
  grid.addEventListener('click', e => { if (e.target instanceof Element) choose(e.target); });
  wrap.addEventListener('keydown', e => {
    if (e.key === 'Escape') { e.preventDefault(); close(); }
    else if (e.key === 'Enter' && e.target instanceof Element && e.target.matches('.lib-card')) choose(e.target);
  });
  draw();
  document.body.append(wrap);
  search.focus();
}

// Stores a media reference as a new item (screen capture uses it).
async function saveToLibrary(title, media) {
  const item = await run(() => req('POST', '/api/library', { title, text: '', media }));
  if (!item) return undefined;
  await loadLibrary();
  toast('已存入素材库');
  return item;
}

// Fills the broadcast page with a library item.
function putInBroadcast(item) {
  const box = $('#bcText');
  if (item.text && box) box.value = item.text;
  if (item.media) {
    hook('setAttach', {
      id: item.media,
      kind: item.kind,
      label: item.title,
      info: '素材库 · ' + sizeText(item.size),
      url: mediaURL(item.media),
      size: item.size,
    });
  } else {
    hook('setAttach', null);
  }
  toast('已填入素材“' + item.title + '”');
}

// "从素材库选" of the broadcast page.
function pickForBroadcast() {
  return openPicker(item => {
    const box = $('#bcText');
    if (box && box.value.trim() && item.text && !confirm('用素材内容替换输入框里现有的文字？')) return;
    putInBroadcast(item);
  });
}

// "存为素材" of the broadcast page.
async function keepBroadcast() {
  const box = $('#bcText');
  const text = box ? box.value.trim() : '';
  const a = state.attach;
  if (!text && !(a && a.id)) return toast('没有可以保存的内容', true);
  const title = await ask('存为素材', '给这条素材起个标题', a && a.id ? a.label : cutChars(firstLine(text), 30), 1);
  if (title === undefined) return;
  const ref = a && a.id ? a.id : '';
  const item = await run(() => req('POST', '/api/library', { title, text, media: ref }));
  if (!item) return;
  // From now on the broadcast sends the file the library keeps for good.
  if (item.media && state.attach && state.attach.id === ref) {
    state.attach.id = item.media;
    state.attach.url = mediaURL(item.media);
  }
  await loadLibrary();
  toast('已存入素材库');
}

// ---------- live events ----------

const LIVE_LEADS = [[1440, '1 天'], [120, '2 小时'], [60, '1 小时'], [30, '30 分钟'], [10, '10 分钟'], [5, '5 分钟'], [0, '开播时']];
const LIVE_DEFAULT = '【开播提醒】{title}\n{left}开播（{time}），欢迎准时来看！';

let liveWork = [];

// "YYYY-MM-DD HH:MM" (or with a "T") as a local Date; null when it is not one.
function parseLocalStart(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})$/.exec(String(text ?? '').trim());
  if (!m) return null;
  const [y, mo, d, h, mi] = m.slice(1).map(Number);
  const t = new Date(y, mo - 1, d, h, mi);
  if (t.getFullYear() !== y || t.getMonth() !== mo - 1 || t.getDate() !== d || t.getHours() !== h || t.getMinutes() !== mi) return null;
  return t;
}

function dayKey(t) {
  return t.getFullYear() + '-' + twoDigits(t.getMonth() + 1) + '-' + twoDigits(t.getDate());
}

function liveChip(ev) {
  if (!ev.start) return '';
  const t = parseLocalStart(ev.start);
  if (!t) return '<span class="tag bad">时间不对</span>';
  if (ev.weekly) return '<span class="tag">每周' + WEEKDAY_CHARS[t.getDay()] + ' ' + twoDigits(t.getHours()) + ':' + twoDigits(t.getMinutes()) + '</span>';
  const min = Math.round((t.getTime() - Date.now()) / 60000);
  if (min < -180) return '<span class="tag off">已结束</span>';
  if (min <= 0) return '<span class="tag ok">直播中</span>';
  const left = min >= 1440 ? Math.floor(min / 1440) + ' 天后' : min >= 60 ? Math.floor(min / 60) + ' 小时后' : min + ' 分钟后';
  return '<span class="tag">' + left + '开播</span>';
}

function liveLeftText(m) {
  if (m === 0) return '现在';
  if (m % 60 === 0) return m / 60 + ' 小时后';
  if (m > 60) return Math.floor(m / 60) + ' 小时 ' + (m % 60) + ' 分钟后';
  return m + ' 分钟后';
}

// The first of the alternatives separated by lines of three or more dashes.
function firstVariant(text) {
  return String(text ?? '').split(/^[ \t]*-{3,}[ \t]*$/m).map(s => s.trim()).find(Boolean) || '';
}

function renderLive() {
  const page = $('#page-live');
  if (!page) return;
  liveWork = structuredClone((state.settings && state.settings.lives) || []);
  page.innerHTML =
    '<div class="card"><div class="card-head"><h3>开播提醒</h3><div class="row">' +
    '<button type="button" class="btn sm" data-live="add">新增直播</button>' +
    '<button type="button" class="btn sm pri" data-live="save">保存</button></div></div>' +
    '<p class="hint">填好开播时间，到开播前设定的时间自动发群通知（可以选多个时间，比如开播前 30 分钟和 5 分钟各一次）。内容可用 {title} 主题、{left} 还有多久、{time} 开播时间；用单独一行 --- 分隔多条，随机发一条。勾选“每周重复”后，每周同一天同一时间都会提醒。@全体成员需要这个号是群主或管理员，而且 QQ 对每天 @全体 的次数有限制。提醒同样受群通知间隔和每日上限约束。</p>' +
    '<div id="liveRows" class="item-rows"></div></div>';
  const card = page.firstElementChild;
  card.addEventListener('input', liveInput);
  card.addEventListener('change', liveInput);
  card.addEventListener('click', liveClick);
  liveDrawRows();
}

function liveDrawRows() {
  const box = $('#liveRows');
  if (!box) return;
  box.innerHTML = liveWork.map(liveRow).join('');
}

function liveRow(ev, i) {
  const leads = new Set(ev.remind || []);
  return '<div class="item-row" data-i="' + i + '"><div class="row">' +
    mkSwitch(ev.enabled, 'data-f="enabled" aria-label="启用"') +
    '<input type="text" class="live-title" data-f="title" placeholder="直播主题，如 新品发布会" value="' + esc(ev.title) + '">' +
    '<input type="datetime-local" data-f="start" value="' + esc(String(ev.start || '').replace(' ', 'T')) + '">' +
    '<span class="live-state">' + liveChip(ev) + '</span>' +
    '<label class="check"><input type="checkbox" data-f="weekly"' + (ev.weekly ? ' checked' : '') + '> 每周重复</label>' +
    '<label class="check"><input type="checkbox" data-f="atAll"' + (ev.atAll ? ' checked' : '') + '> @全体成员</label>' +
    mkGroupSelect(ev.groups, 'data-f="groups"') +
    '<button type="button" class="btn sm" data-act="preview">预览</button>' +
    '<button type="button" class="btn sm danger" data-act="del">删除</button></div>' +
    '<div class="row live-leads"><span class="muted">提前：</span>' +
    LIVE_LEADS.map(([m, l]) => '<label class="check"><input type="checkbox" data-lead="' + m + '"' + (leads.has(m) ? ' checked' : '') + '> ' + l + '</label>').join('') +
    '</div>' +
    '<textarea data-f="message" rows="2" placeholder="' + esc('提醒内容（留空用默认）：【开播提醒】{title}\n{left}开播（{time}），欢迎准时来看！') + '">' + esc(ev.message) + '</textarea>' +
    '</div>';
}

function liveOf(el) {
  const row = el.closest('[data-i]');
  return row ? [liveWork[Number(row.getAttribute('data-i'))], row] : [null, null];
}

function liveInput(e) {
  const el = e.target;
  const [ev, row] = liveOf(el);
  if (!ev) return;
  if (el.hasAttribute('data-lead')) {
    const m = Number(el.getAttribute('data-lead'));
    const list = (ev.remind || []).filter(x => x !== m);
    if (el.checked) list.push(m);
    ev.remind = list;
    return;
  }
  const f = el.getAttribute('data-f');
  if (f === 'enabled' || f === 'atAll') ev[f] = el.checked;
  else if (f === 'groups') ev.groups = mkChosenGroups(el);
  else if (f === 'start' || f === 'weekly') {
    if (f === 'start') ev.start = el.value.replace('T', ' ');
    else ev.weekly = el.checked;
    // Only the state chip depends on these; the rest of the row keeps its focus.
    $('.live-state', row).innerHTML = liveChip(ev);
  } else if (f) ev[f] = el.value;
}

function liveClick(e) {
  const b = e.target instanceof Element ? e.target.closest('[data-live],[data-act]') : null;
  if (!b) return;
  const top = b.getAttribute('data-live');
  if (top === 'add') return liveAdd();
  if (top === 'save') return liveSave();
  const [ev] = liveOf(b);
  if (!ev) return;
  if (b.getAttribute('data-act') === 'del') {
    liveWork.splice(liveWork.indexOf(ev), 1);
    liveDrawRows();
  } else {
    livePreview(ev);
  }
}

function livePreview(ev) {
  const m = Math.max(0, ...(ev.remind || []));
  const t = parseLocalStart(ev.start);
  const time = t ? twoDigits(t.getHours()) + ':' + twoDigits(t.getMinutes()) : '';
  let text = firstVariant(String(ev.message || '').trim() || LIVE_DEFAULT);
  if (ev.atAll) text = '@全体成员 ' + text;
  const values = { '{title}': ev.title || '', '{left}': liveLeftText(m), '{time}': time };
  text = text.replace(/\{title\}|\{left\}|\{time\}/g, k => values[k]);
  ask('预览（不会发送）', '这是开播前 ' + m + ' 分钟那一次的内容。', text, 5);
}

function liveAdd() {
  const d = new Date();
  d.setDate(d.getDate() + 1);
  liveWork.push({ id: '', enabled: true, title: '', start: dayKey(d) + ' 20:00', weekly: false, remind: [30, 5], groups: [], atAll: false, message: '' });
  liveDrawRows();
}

async function liveSave() {
  const id = state.cur;
  const s = await saveSettings({ lives: liveWork }, '开播提醒已保存');
  if (!s || state.cur !== id) return;
  liveWork = structuredClone(s.lives || []);
  liveDrawRows();
}

// ---------- leads ----------

let leadSeq = 0;

function renderLeads() {
  const page = $('#page-leads');
  if (!page) return;
  const L = (state.settings && state.settings.leads) || {};
  page.innerHTML = '<div class="cards">' +
    '<div class="card stack"><div class="card-head"><h3>关键词商机提醒</h3>' + mkSwitch(L.enabled, 'id="leadOn" aria-label="启用"') + '</div>' +
    '<label class="field"><span>关键词（每行一个，不区分大小写）</span>' +
    '<textarea id="leadWords" rows="5" placeholder="多少钱\n怎么买\n价格\n代理">' + esc((L.keywords || []).join('\n')) + '</textarea></label>' +
    '<label class="field"><span>提醒发给 QQ</span><input type="text" id="leadQQ" inputmode="numeric" placeholder="你的个人 QQ（不填则只记录）" value="' + esc(L.notifyQQ ? L.notifyQQ : '') + '"></label>' +
    '<label class="row">同一个人在同一个群 <input type="number" id="leadCool" min="1" value="' + esc(L.cooldownMin ?? 10) + '"> 分钟内只提醒一次</label>' +
    '<label class="check"><input type="checkbox" id="leadManaged"' + (L.onlyManaged ? ' checked' : '') + '> 只看托管群（不勾 = 这个号所在的所有群）</label>' +
    '<p class="hint">群里有人说到关键词时，用这个号私聊通知你，同时记到右边的列表里。接收人需要是这个号的好友。</p>' +
    '<div class="row"><button type="button" class="btn pri" id="leadSave">保存</button></div></div>' +
    '<div class="card"><div class="card-head"><h3>商机记录</h3><div class="row">' +
    '<button type="button" class="btn sm" id="leadReload">刷新</button>' +
    '<button type="button" class="btn sm danger" id="leadClear">清空</button></div></div>' +
    '<div id="leadList" class="lead-list"></div></div></div>';
  $('#leadSave', page).addEventListener('click', leadSave);
  $('#leadReload', page).addEventListener('click', leadLoad);
  $('#leadClear', page).addEventListener('click', leadClear);
  leadLoad();
}

async function leadSave() {
  const enabled = $('#leadOn').checked;
  const keywords = $('#leadWords').value.split(/[\r\n,，]+/).map(s => s.trim()).filter(Boolean);
  if (enabled && !keywords.length) return toast('请至少填一个关键词', true);
  await saveSettings({
    leads: {
      enabled,
      keywords,
      notifyQQ: qqList($('#leadQQ').value)[0] || 0,
      cooldownMin: Math.max(1, num($('#leadCool'))),
      onlyManaged: $('#leadManaged').checked,
    },
  }, '商机提醒已保存');
}

async function leadLoad() {
  const id = state.cur;
  const seq = ++leadSeq;
  const list = await run(() => req('GET', accURL('/leads', id)));
  if (!Array.isArray(list) || seq !== leadSeq || state.cur !== id) return;
  const box = $('#leadList');
  if (!box) return;
  const words = (state.settings && state.settings.leads && state.settings.leads.keywords) || [];
  box.innerHTML = list.length ? list.map(l => '<div class="lead">' +
    '<div class="lead-head"><span class="tag">' + esc(l.keyword) + '</span><small class="muted">' + esc(msText(l.time)) + '</small></div>' +
    '<div class="lead-meta">' + esc('群：' + (l.groupName || '') + '（' + l.groupId + '）') + '<span>' + esc((l.name || '') + '（' + l.userId + '）') + '</span></div>' +
    '<p class="lead-text">' + markWords(l.text, words) + '</p></div>').join('')
    : '<p class="empty">还没有商机记录。</p>';
}

// The text escaped, with every exact-case occurrence of a keyword marked.
function markWords(text, words) {
  const list = words.filter(Boolean).sort((a, b) => b.length - a.length);
  const s = String(text ?? '');
  if (!list.length) return esc(s);
  const re = new RegExp(list.map(w => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|'), 'g');
  let out = '';
  let at = 0;
  for (const m of s.matchAll(re)) {
    out += esc(s.slice(at, m.index)) + '<mark>' + esc(m[0]) + '</mark>';
    at = m.index + m[0].length;
  }
  return out + esc(s.slice(at));
}

async function leadClear() {
  if (!confirm('清空这个号的所有商机记录？')) return;
  const ok = await run(() => req('DELETE', accURL('/leads')));
  if (ok) leadLoad();
}

// ---------- overview ----------

let ovGen = 0;

function ovGreeting(now) {
  const h = now.getHours();
  const hello = h < 6 ? '夜深了' : h < 11 ? '早上好' : h < 13 ? '中午好' : h < 18 ? '下午好' : '晚上好';
  return '<div class="card ov-hello"><div><h2>' + esc(hello + '，今天也要顺顺利利') + '</h2>' +
    '<p class="muted">' + esc(now.getFullYear() + ' 年 ' + (now.getMonth() + 1) + ' 月 ' + now.getDate() + ' 日 星期' + WEEKDAY_CHARS[now.getDay()]) + '</p></div>' +
    '<div class="row"><button type="button" class="btn pri" data-go="broadcast">发群通知</button>' +
    '<button type="button" class="btn" data-go="live">设开播提醒</button>' +
    '<button type="button" class="btn" data-go="capture">截屏录屏</button></div></div>';
}

function ovTile(label, value, id) {
  return '<div class="card tile"><small class="muted">' + esc(label) + '</small><b' + (id ? ' id="' + id + '"' : '') + '>' + esc(value) + '</b></div>';
}

async function renderOverview() {
  const gen = ++ovGen;
  const page = $('#page-overview');
  if (!page) return;
  const now = new Date();
  const accs = Array.from(state.accounts.values());
  if (!accs.length) {
    page.innerHTML = ovGreeting(now) +
      '<div class="card ov-start"><h3>欢迎使用，先添加你的 QQ 账号</h3><ol>' +
      '<li>在 NapCat 里登录要管理的 QQ，并开启“正向 WebSocket”（OneBot v11）</li>' +
      '<li>点下面的按钮，把 NapCat 给出的地址（如 ws://127.0.0.1:3001）和 token 填进去</li>' +
      '<li>保存后程序自动重启，账号就连上了</li></ol>' +
      '<button type="button" class="btn pri" data-go="system">去添加 QQ 账号</button></div>';
    return;
  }
  const sum = key => accs.reduce((n, a) => n + (Number(a[key]) || 0), 0);
  page.innerHTML = ovGreeting(now) +
    '<div class="tiles">' +
    ovTile('在线账号', accs.filter(a => a.connected).length + ' / ' + accs.length) +
    ovTile('托管群', sum('managedCount')) +
    ovTile('今日群通知', sum('broadcastSentToday')) +
    ovTile('今日商机', '…', 'ovLeadsToday') + '</div>' +
    '<div class="card"><h3>账号状态</h3><div class="ov-accs">' + accs.map(a => {
      const line = a.connected
        ? (a.nickname || a.selfId) + ' · 托管 ' + (a.managedCount || 0) + ' 群 · 今日 ' + (a.broadcastSentToday || 0) + ' 条'
        : '未连接';
      return '<button type="button" class="ov-acc' + (a.connected ? '' : ' off') + '" data-ov-acc="' + esc(a.id) + '">' +
        '<span class="avatar">' + esc(Array.from(a.name || '')[0] || '?') + '<i class="dot' + (a.connected ? ' on' : '') + '"></i></span>' +
        '<span class="acc-text"><b>' + esc(a.name) + '</b><small>' + esc(line) + '</small></span></button>';
    }).join('') + '</div></div>' +
    '<div class="cards">' +
    '<div class="card"><div class="card-head"><h3>接下来 <small class="muted">开播提醒和生日纪念日（所有账号）</small></h3></div><div id="ovNext"><p class="empty">…</p></div></div>' +
    '<div class="card"><div class="card-head"><h3>最新商机</h3><button type="button" class="btn sm" data-go="leads">查看全部</button></div><div id="ovLeads"><p class="empty">…</p></div></div>' +
    '</div>';
  $('.ov-accs', page).addEventListener('click', async e => {
    const b = e.target instanceof Element ? e.target.closest('[data-ov-acc]') : null;
    if (!b) return;
    const id = b.getAttribute('data-ov-acc');
    if (id !== state.cur) await switchAccount(id);
    if (state.cur === id) go('groups');
  });

  // A failed load leaves that account's settings or leads out.
  const loaded = await Promise.all(accs.map(async a => {
    const [s, leads] = await Promise.all([
      req('GET', accURL('/settings', a.id)).catch(() => null),
      req('GET', accURL('/leads', a.id)).catch(() => null),
    ]);
    return { a, s, leads: Array.isArray(leads) ? leads : [] };
  }));
  if (gen !== ovGen) return;

  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const allLeads = loaded.flatMap(x => x.leads.map(l => ({ ...l, acc: x.a.name })));
  $('#ovLeadsToday').textContent = allLeads.filter(l => Number(l.time) >= midnight).length;
  allLeads.sort((x, y) => y.time - x.time);
  $('#ovLeads').innerHTML = allLeads.length ? allLeads.slice(0, 5).map(l => '<div class="lead">' +
    '<div class="lead-head"><span class="tag">' + esc(l.keyword) + '</span><small class="muted">' + esc(msText(l.time)) + '</small><small class="muted">' + esc(l.acc) + '</small></div>' +
    '<div class="lead-meta">' + esc('群：' + (l.groupName || l.groupId)) + '<span>' + esc((l.name || '') + '（' + l.userId + '）') + '</span></div>' +
    '<p class="lead-text">' + esc(l.text) + '</p></div>').join('')
    : '<p class="empty">还没有商机。可以在“商机提醒”里设置关键词。</p>';

  const upcoming = await ovUpcoming(loaded, now);
  if (gen !== ovGen) return;
  $('#ovNext').innerHTML = upcoming.length ? '<ul class="ov-next">' + upcoming.slice(0, 6).map(x => {
    const day = dayKey(x.at) === dayKey(now) ? '今天'
      : dayKey(x.at) === dayKey(new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1)) ? '明天'
        : (x.at.getMonth() + 1) + '/' + x.at.getDate();
    return '<li><span class="ov-when"><b>' + esc(day) + '</b><small>' + esc(twoDigits(x.at.getHours()) + ':' + twoDigits(x.at.getMinutes())) + '</small></span>' +
      '<span class="ov-what"><b>' + esc(x.title) + '</b><small class="muted">' + esc(x.detail) + '</small></span>' +
      '<span class="tag' + (x.tag === '直播' ? '' : ' ok') + '">' + esc(x.tag) + '</span></li>';
  }).join('') + '</ul>'
    : '<p class="empty">30 天内没有开播提醒和生日纪念日</p>';
}

const OV_KINDS = { birthday: '生日', anniversary: '纪念日' };

// Live events and reminders of every account due within 30 days, soonest first.
async function ovUpcoming(loaded, now) {
  const until = now.getTime() + 30 * 86400000;
  const out = [];
  await Promise.all(loaded.map(async ({ a, s }) => {
    if (!s) return;
    for (const ev of s.lives || []) {
      if (!ev.enabled) continue;
      const at = parseLocalStart(ev.start);
      if (!at) continue;
      if (ev.weekly) while (at < now) at.setDate(at.getDate() + 7);
      if (at < now || at.getTime() > until) continue;
      out.push({ at, title: ev.title, detail: a.name + ' · 开播提醒' + (ev.atAll ? ' · @全体' : ''), tag: '直播' });
    }
    const rems = (s.reminders || []).filter(r => r.enabled);
    if (!rems.length) return;
    let next;
    try {
      next = await req('POST', '/api/reminders/next', rems.map(r => ({ date: r.date, lunar: !!r.lunar })));
    } catch (e) {
      return;
    }
    rems.forEach((r, i) => {
      const n = Array.isArray(next) ? next[i] : null;
      if (!n || !(n.days >= 0 && n.days <= 30) || !n.solar) return;
      const [y, mo, d] = String(n.solar).split('-').map(Number);
      const [h, mi] = String(r.time || '').split(':').map(Number);
      out.push({
        at: new Date(y, mo - 1, d, h || 0, mi || 0),
        title: (r.name || String(r.qq)) + ' 的' + (OV_KINDS[r.kind] || '提醒'),
        detail: a.name + ' · ' + (n.text || '公历') + (r.useAI ? ' · AI 写' : ''),
        tag: '私信',
      });
    });
  }));
  return out.sort((x, y) => x.at - y.at);
}
