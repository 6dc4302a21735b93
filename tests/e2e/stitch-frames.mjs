// Synthetic frames of a window for the stitcher's tests and bench: a fixed
// header, a page of text-like lines that scrolls, and a fixed footer.

// A small deterministic random source (mulberry32).
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Rows of text: words as dark blocks on white, lines 20 rows apart with gaps.
function textRows(width, rows, rnd, ink) {
  const out = new Uint8ClampedArray(width * rows * 4).fill(255);
  for (let top = 0; top < rows; top += 20) {
    let x = 8 + Math.floor(rnd() * 40);
    const end = width - 8 - Math.floor(rnd() * width * 0.4);
    while (x < end) {
      const w = 10 + Math.floor(rnd() * 60);
      const shade = Math.floor(rnd() * 120);
      for (let y = top + 3; y < Math.min(rows, top + 15); y++) {
        for (let xi = x; xi < Math.min(end, x + w); xi++) {
          // glyph-like texture inside the word so rows differ from each other
          const v = (xi * 7 + y * 13) % 5 === 0 ? 255 : shade + ((xi ^ y) & 31);
          const i = (y * width + xi) * 4;
          out[i] = Math.min(255, v + ink[0]);
          out[i + 1] = Math.min(255, v + ink[1]);
          out[i + 2] = Math.min(255, v + ink[2]);
        }
      }
      x += w + 6 + Math.floor(rnd() * 10);
    }
  }
  return out;
}

function bar(width, rows, rgb) {
  const out = new Uint8ClampedArray(width * rows * 4);
  for (let y = 0; y < rows; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      const light = (Math.floor(x / 24) % 3 === 0) && y > rows * 0.25 && y < rows * 0.75;
      out[i] = light ? 240 : rgb[0];
      out[i + 1] = light ? 240 : rgb[1];
      out[i + 2] = light ? 240 : rgb[2];
      out[i + 3] = 255;
    }
  }
  return out;
}

// at(scroll): the window with its page scrolled down by `scroll` rows.
// longPicture(last, rows): what a perfect long screenshot down to `last` shows,
// with only `rows` rows of the page when it was cut short.
export function frameMaker({ width, height, header = 0, footer = 0, seed = 1, pageRows = 3000 }) {
  const rnd = random(seed);
  const rowBytes = width * 4;
  const view = height - header - footer;
  const head = bar(width, header, [40, 60, 120]);
  const foot = bar(width, footer, [200, 90, 40]);
  const page = textRows(width, pageRows, rnd, [seed % 40, 0, (seed * 3) % 40]);
  for (let i = 3; i < page.length; i += 4) page[i] = 255;
  return {
    width,
    height,
    at(scroll) {
      if (scroll + view > pageRows) throw new Error('scrolled past the page');
      const rgba = new Uint8ClampedArray(rowBytes * height);
      rgba.set(head, 0);
      rgba.set(page.subarray(scroll * rowBytes, (scroll + view) * rowBytes), header * rowBytes);
      rgba.set(foot, (header + view) * rowBytes);
      return { width, height, rgba };
    },
    longPicture(last, rows = last + view) {
      const out = new Uint8ClampedArray(rowBytes * (header + rows + footer));
      out.set(head, 0);
      out.set(page.subarray(0, rows * rowBytes), header * rowBytes);
      out.set(foot, (header + rows) * rowBytes);
      return out;
    },
  };
}
