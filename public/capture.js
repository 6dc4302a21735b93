'use strict';
// Screen capture, long screenshots and screen recording for the "截屏录屏" page.
// Provides renderCapture; the shell calls it when the page is shown. The long
// screenshot's stitching is in stitch.js.

// Recording formats, best first: MP4 plays in QQ, WebM often does not.
const CAP_REC_TYPES = [
  'video/mp4;codecs=avc1.42E01F,mp4a.40.2',
  'video/mp4;codecs=avc1,opus',
  'video/mp4',
  'video/webm;codecs=vp9,opus',
  'video/webm;codecs=vp8,opus',
  'video/webm',
];
const CAP_REC_LIMIT = 95000000; // stops short of the server's 100 MB upload limit
const CAP_EXT = { 'image/png': 'png', 'image/jpeg': 'jpg', 'video/mp4': 'mp4', 'video/webm': 'webm' };
const CAP_NOT_YET = Object.freeze({}); // a frame reader's "no picture yet"

const cap = {
  task: null,    // the capture in progress: { stop (optional), abort }
  busy: false,   // a capture is being set up or runs; further clicks wait
  result: null,  // { blob, type, kind, label, info, url, ref, uploading }
};

function capAvailable() {
  return !!(window.isSecureContext && navigator.mediaDevices && typeof navigator.mediaDevices.getDisplayMedia === 'function');
}

function capSize(bytes) {
  return sizeText(Math.max(1, Number(bytes) || 0));
}

function capDuration(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return Math.floor(s / 60) + ':' + twoDigits(s % 60);
}

function capMessage(e) {
  return e && e.message ? e.message : String(e);
}

function capRelease(...streams) {
  for (const s of streams) if (s) for (const t of s.getTracks()) t.stop();
}

// ---------- page ----------

function capBig(id, name, line) {
  return '<button type="button" class="cap-big" id="' + id + '"><b>' + esc(name) + '</b><small>' + esc(line) + '</small></button>';
}

function renderCapture() {
  const page = $('#page-capture');
  if (!page) return;
  if (!capAvailable()) {
    const port = location.port || (location.protocol === 'https:' ? '443' : '80');
    page.innerHTML = '<div class="card stack"><h3>当前打开方式不支持截屏录屏。</h3>' +
      '<p class="hint">浏览器只允许在 https 或本机地址下截屏。请在运行面板的电脑上，用 Chrome 或 Edge 打开 <b>' +
      esc('http://127.0.0.1:' + port) + '</b>（不要用局域网 IP）。</p></div>';
    return;
  }
  // Built once, so a running capture and the result survive visits to other pages.
  if (!$('#capShot', page)) capBuild(page);
  capDrawLive();
}

function capBuild(page) {
  page.innerHTML =
    '<div class="cards">' +
    '<div class="card stack"><h3>截取</h3>' +
    '<div class="cap-btns">' +
    capBig('capShot', '截屏', '选一个窗口或整个屏幕，截一张图') +
    capBig('capLong', '长截屏', '选窗口后慢慢往下滚，自动连续截取并拼成一张长图') +
    capBig('capRec', '录屏讲解', '录制屏幕，可同时录麦克风讲解') + '</div>' +
    '<div class="row">' +
    '<label class="check"><input type="checkbox" id="capMic" checked> 录麦克风（讲解）</label>' +
    '<label class="check"><input type="checkbox" id="capSys"> 录电脑声音</label>' +
    '<label class="check">截屏延迟 <select id="capDelay"><option value="0">不延迟</option><option value="3">3 秒</option><option value="5">5 秒</option></select></label></div>' +
    '<div id="capLive" class="cap-live" hidden><i class="cap-dot"></i><span id="capStatus" class="grow"></span>' +
    '<button type="button" class="btn sm" id="capDone">完成</button>' +
    '<button type="button" class="btn sm danger" id="capAbort">放弃</button></div>' +
    '<p class="hint">点按钮后浏览器会弹出窗口让你选择要截取的“窗口 / 整个屏幕 / 标签页”。长截屏：选好窗口后切过去，用滚轮<b>慢慢</b>往下滚，滚完回到这里点“完成”（或点浏览器上方的“停止共享”）；滚太快接不上时会提示，往回滚一点即可继续。录屏最长约 8 分钟（100MB 以内）。文件只在本机，7 天后自动删除。</p>' +
    '</div>' +
    '<div class="card stack"><h3>结果</h3>' +
    '<div id="capView" class="cap-view"></div>' +
    '<p id="capInfo" class="cap-info" hidden></p>' +
    '<div id="capActs" class="row" hidden>' +
    '<button type="button" class="btn" data-cap="download">下载</button>' +
    '<button type="button" class="btn" data-cap="keep">存入素材库</button>' +
    '<button type="button" class="btn pri" data-cap="send">发到群</button></div>' +
    '</div></div>';
  $('#capShot', page).addEventListener('click', () => capRun(capScreenshot));
  $('#capLong', page).addEventListener('click', () => capRun(capLongShot));
  $('#capRec', page).addEventListener('click', () => capRun(capRecord));
  $('#capDone', page).addEventListener('click', () => { if (cap.task && cap.task.stop) cap.task.stop(); });
  $('#capAbort', page).addEventListener('click', () => { if (cap.task) cap.task.abort(); });
  $('#capActs', page).addEventListener('click', e => {
    const b = e.target instanceof Element ? e.target.closest('[data-cap]') : null;
    if (!b || !cap.result) return;
    const act = b.getAttribute('data-cap');
    if (act === 'download') capDownload();
    else if (act === 'keep') capKeep(b);
    else if (act === 'send') capSend(b);
  });
  capDrawResult();
}

function capDrawLive() {
  const live = $('#capLive');
  if (!live) return;
  const t = cap.task;
  live.hidden = !t;
  $('#capDone').hidden = !(t && t.stop);
  for (const id of ['#capShot', '#capLong', '#capRec']) $(id).disabled = !!t;
}

function capStatus(text) {
  const s = $('#capStatus');
  if (s) s.textContent = text;
}

function capStart(task, status) {
  cap.task = task;
  capStatus(status);
  capDrawLive();
}

function capEnd() {
  cap.task = null;
  capDrawLive();
}

async function capRun(fn) {
  if (cap.busy) return;
  cap.busy = true;
  try {
    await fn();
  } catch (e) {
    toast(capMessage(e), true);
  } finally {
    cap.busy = false;
    if (cap.task) capEnd();
  }
}

// ---------- the screen and its frames ----------

// The user's choice of screen, window or tab; null when cancelled or failed.
async function capChoose(sound) {
  try {
    return await navigator.mediaDevices.getDisplayMedia({ video: { frameRate: 30 }, audio: !!sound });
  } catch (e) {
    // Cancelling the browser's chooser is the user's answer, not a failure.
    if (!(e && e.name === 'NotAllowedError')) toast('无法开始：' + capMessage(e), true);
    return null;
  }
}

// next() yields { source, width, height, close } for drawing, CAP_NOT_YET, or
// null once the track has ended or the reader is closed.
function capFrames(track) {
  if (typeof MediaStreamTrackProcessor === 'function') {
    // Keeps delivering while the panel's window is in the background.
    const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
    return {
      async next() {
        const r = await reader.read().catch(() => ({ done: true }));
        if (r.done) return null;
        const f = r.value;
        return { source: f, width: f.displayWidth, height: f.displayHeight, close: () => f.close() };
      },
      close() { reader.cancel().catch(() => {}); },
    };
  }
  const video = document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  video.srcObject = new MediaStream([track]);
  video.play().catch(() => {});
  let closed = false;
  return {
    async next() {
      await new Promise(r => setTimeout(r, 150));
      if (closed || track.readyState === 'ended') return null;
      if (!video.videoWidth) return CAP_NOT_YET;
      return { source: video, width: video.videoWidth, height: video.videoHeight, close() {} };
    },
    close() {
      closed = true;
      video.pause();
      video.srcObject = null;
    },
  };
}

function capEncode(canvas, type, quality) {
  return new Promise(resolve => {
    try {
      canvas.toBlob(b => resolve(b), type, quality);
    } catch (e) {
      resolve(null);
    }
  });
}

// ---------- screenshot ----------

async function capScreenshot() {
  const stream = await capChoose(false);
  if (!stream) return;
  const track = stream.getVideoTracks()[0];
  let frames = null;
  let aborted = false;
  let wake;
  const abortSeen = new Promise(r => { wake = r; });
  const wait = ms => Promise.race([new Promise(r => setTimeout(r, ms)), abortSeen]);
  capStart({ abort: () => { aborted = true; wake(); if (frames) frames.close(); } }, '准备截屏…');
  try {
    for (let n = Number($('#capDelay').value) || 0; n > 0 && !aborted; n--) {
      capStatus(n + ' 秒后截屏…');
      await wait(1000);
    }
    if (aborted) return;
    await wait(300);
    if (aborted) return;
    // Opened only now, so the picture is of this moment and not from a queue.
    frames = capFrames(track);
    let f;
    while ((f = await frames.next()) === CAP_NOT_YET && !aborted);
    if (!f || f === CAP_NOT_YET || aborted) {
      if (f && f.close) f.close();
      return;
    }
    const c = document.createElement('canvas');
    c.width = f.width;
    c.height = f.height;
    try {
      c.getContext('2d').drawImage(f.source, 0, 0, f.width, f.height);
    } finally {
      f.close();
    }
    const blob = await capEncode(c, 'image/png');
    if (!blob) throw new Error('图片太大，生成失败，请截短一些');
    capShow(blob, 'image', '截屏', c.width + '×' + c.height + ' · ' + capSize(blob.size));
  } finally {
    if (frames) frames.close();
    capRelease(stream);
    capEnd();
  }
}

// ---------- long screenshot ----------

const CAP_LONG_STATUS = {
  start: () => '长截屏中：开始往下滚吧（滚完回到这里点“完成”）',
  lost: () => '接不上了：滚得太快，请往回滚一点，再慢慢往下滚',
  ok: total => '长截屏中：已拼接 ' + total + ' 像素高（滚完回到这里点“完成”）',
};

async function capLongShot() {
  const stream = await capChoose(false);
  if (!stream) return;
  const frames = capFrames(stream.getVideoTracks()[0]);
  let stopped = false;
  let aborted = false;
  const stop = () => { stopped = true; frames.close(); };
  capStart({ stop, abort: () => { aborted = true; stop(); } }, '长截屏中：切到要截的窗口，用滚轮慢慢往下滚…');
  const shot = makeLongShot();
  const canvas = document.createElement('canvas');
  let g = null;
  try {
    while (!stopped) {
      const f = await frames.next();
      if (!f) break;
      if (f === CAP_NOT_YET) continue;
      let r;
      try {
        r = shot.offer({
          width: f.width,
          height: f.height,
          time: performance.now(),
          pixels: () => {
            if (!g) {
              canvas.width = f.width;
              canvas.height = f.height;
              g = canvas.getContext('2d', { willReadFrequently: true });
            }
            g.drawImage(f.source, 0, 0, f.width, f.height);
            return g.getImageData(0, 0, f.width, f.height).data;
          },
        });
      } finally {
        f.close();
      }
      if (r === 'resized') {
        toast('窗口大小变了，已自动完成', true);
        break;
      }
      if (r === 'full') {
        toast('已达到最大长度，自动完成');
        break;
      }
      if (CAP_LONG_STATUS[r]) capStatus(CAP_LONG_STATUS[r](shot.stitcher.total));
    }
  } finally {
    frames.close();
    capRelease(stream);
    capEnd();
  }
  if (aborted) return;
  const pic = shot.picture();
  if (!pic) return;
  const blob = await capPictureBlob(pic);
  if (!blob) return toast('图片太大，生成失败，请截短一些', true);
  capShow(blob, 'image', '长截屏', pic.width + '×' + pic.height + ' · ' + capSize(blob.size));
}

// The stitched pieces drawn one under the other and encoded; null when the
// browser cannot make a picture that large.
async function capPictureBlob(pic) {
  try {
    const c = document.createElement('canvas');
    c.width = pic.width;
    c.height = pic.height;
    const g = c.getContext('2d');
    if (!g) return null;
    let y = 0;
    for (const p of pic.parts) {
      g.putImageData(new ImageData(p.data, pic.width, p.rows), 0, y);
      y += p.rows;
    }
    return await capEncode(c, pic.type, 0.92);
  } catch (e) {
    return null;
  }
}

// ---------- recording ----------

async function capRecord() {
  let mic = null;
  if ($('#capMic').checked) {
    try {
      mic = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true } });
    } catch (e) {
      toast('无法使用麦克风（' + capMessage(e) + '），将不录讲解声音', true);
    }
  }
  const screen = await capChoose($('#capSys').checked);
  if (!screen) {
    capRelease(mic);
    return;
  }
  const video = screen.getVideoTracks()[0];
  const micTrack = mic ? mic.getAudioTracks()[0] : null;
  const sysTrack = screen.getAudioTracks()[0] || null;
  let mixer = null;
  const release = () => {
    capRelease(screen, mic);
    if (mixer) mixer.close().catch(() => {});
    mixer = null;
  };

  const type = CAP_REC_TYPES.find(t => MediaRecorder.isTypeSupported(t)) || '';
  let rec;
  let silent;
  try {
    const tracks = [video];
    if (micTrack && sysTrack) {
      mixer = new AudioContext();
      const mix = mixer.createMediaStreamDestination();
      for (const t of [micTrack, sysTrack]) mixer.createMediaStreamSource(new MediaStream([t])).connect(mix);
      mixer.resume().catch(() => {});
      tracks.push(mix.stream.getAudioTracks()[0]);
    } else if (micTrack || sysTrack) {
      tracks.push(micTrack || sysTrack);
    }
    silent = tracks.length === 1;
    const opts = { videoBitsPerSecond: 1500000, audioBitsPerSecond: 96000 };
    if (type) opts.mimeType = type;
    rec = new MediaRecorder(new MediaStream(tracks), opts);
  } catch (e) {
    release();
    toast('无法录屏：' + capMessage(e), true);
    return;
  }

  const chunks = [];
  let size = 0;
  let discarded = false;
  const stopRec = () => { if (rec.state !== 'inactive') rec.stop(); };
  rec.ondataavailable = e => {
    if (!e.data || !e.data.size) return;
    chunks.push(e.data);
    size += e.data.size;
    if (size > CAP_REC_LIMIT && rec.state === 'recording') {
      toast('录屏接近 100MB，已自动停止');
      rec.stop();
    }
  };
  const stopped = new Promise(resolve => { rec.onstop = resolve; });
  video.addEventListener('ended', stopRec);
  const quiet = silent ? '（没有声音）' : '';
  let began = Date.now();
  let ended = 0;
  let timer = 0;
  capStart({
    stop: stopRec,
    abort: () => {
      discarded = true;
      if (rec.state !== 'inactive') rec.stop(); else release();
    },
  }, '录制中 0:00' + quiet);
  try {
    rec.start(1000);
    began = Date.now();
    timer = setInterval(() => capStatus('录制中 ' + capDuration(Date.now() - began) + ' · ' + capSize(size) + quiet), 500);
    await stopped;
    ended = Date.now();
  } catch (e) {
    toast('无法录屏：' + capMessage(e), true);
    discarded = true;
  } finally {
    clearInterval(timer);
    release();
    capEnd();
  }
  if (discarded || !chunks.length) return;
  const media = (type || rec.mimeType || 'video/webm').split(';')[0].trim();
  const blob = new Blob(chunks, { type: media });
  let info = capDuration(ended - began) + ' · ' + capSize(blob.size);
  if (silent) info += ' · 无声音';
  if (media === 'video/webm') info += ' · WebM 格式，QQ 里可能无法播放，建议更新 Chrome / Edge 后再录';
  capShow(blob, 'video', '录屏', info);
}

// ---------- the result ----------

function capShow(blob, kind, label, info) {
  if (cap.result) URL.revokeObjectURL(cap.result.url);
  cap.result = { blob, type: blob.type, kind, label, info, url: URL.createObjectURL(blob), ref: '', uploading: null };
  capDrawResult();
}

function capDrawResult() {
  const view = $('#capView');
  if (!view) return;
  const r = cap.result;
  $('#capActs').hidden = !r;
  if (!r) {
    view.innerHTML = '<p class="empty">截好或录好之后在这里预览。</p>';
    $('#capInfo').hidden = true;
    return;
  }
  view.innerHTML = r.kind === 'video'
    ? '<video controls playsinline src="' + esc(r.url) + '"></video>'
    : '<img src="' + esc(r.url) + '" alt="">';
  capDrawInfo();
}

function capDrawInfo() {
  const p = $('#capInfo');
  if (!p || !cap.result) return;
  p.hidden = false;
  p.textContent = cap.result.label + ' · ' + cap.result.info;
}

function capDownload() {
  const r = cap.result;
  const a = document.createElement('a');
  a.href = r.url;
  a.download = r.label + '-' + TIME_FORMAT.format(new Date()).replace(/[/: ]/g, '') + '.' + (CAP_EXT[r.type] || 'bin');
  document.body.append(a);
  a.click();
  a.remove();
}

// Uploads the result once and yields its media reference, or '' on failure
// (already told). Clicks during the upload share it.
async function capUpload(btn) {
  const r = cap.result;
  if (r.ref) return r.ref;
  if (!r.uploading) {
    r.uploading = req('POST', '/api/media', r.blob, r.type)
      .then(a => { r.ref = String(a.id || ''); return r.ref; })
      .finally(() => { r.uploading = null; });
  }
  const pending = r.uploading;
  try {
    return await mkBusy(btn, '上传中…', () => pending);
  } catch (e) {
    toast('上传失败：' + capMessage(e), true);
    return '';
  }
}

async function capKeep(btn) {
  const r = cap.result;
  const ref = await capUpload(btn);
  if (!ref) return;
  const title = await ask('存入素材库', '给这个素材起个标题', r.label + ' ' + msText(Date.now()), 1);
  if (title === undefined) return;
  const item = await saveToLibrary(title, ref);
  if (!item) return;
  // From now on the library's copy is the one that is sent.
  if (item.media) r.ref = item.media;
  r.label = item.title;
  if (cap.result === r) capDrawInfo();
}

async function capSend(btn) {
  const r = cap.result;
  const ref = await capUpload(btn);
  if (!ref) return;
  // The server's copy as preview: the page's own address dies with the next capture.
  setAttach({ id: ref, kind: r.kind, label: r.label, info: r.info, url: mediaURL(ref), size: r.blob.size });
  go('broadcast');
  toast('已作为附件放到“群通知”，选好群后点“开始发送”');
}
