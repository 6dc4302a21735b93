// Our lunar calendar against lunar-javascript, an independent implementation,
// on every day it converts: tests/tools/lunar_dump prints one line per solar
// day, "YYYY-MM-DD year month day leap".
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { it } from 'node:test';
import lunarJs from 'lunar-javascript';
import { buildDir } from './harness.mjs';

const { Solar } = lunarJs;
const dumpPath = path.join(buildDir, 'tests', 'lunar_dump');

// Days where our table and lunar-javascript's astronomical calendar part (a
// month boundary a day apart, or the leap month one place off). The table is
// ours to keep; any difference outside these spans is a fault in reading it.
const knownSpans = [
  ['1917-03-23', '1917-05-20'],  // leap month after the 3rd here, after the 2nd there
  ['1922-06-25', '1922-08-22'],  // leap month after the 6th here, after the 5th there
  ['1954-02-03', '1954-03-04'],  // New Year a day later here
  ['1955-02-22', '1955-03-23'],
  ['1987-07-26', '1987-09-22'],  // leap month after the 7th here, after the 6th there
  ['1999-01-17', '1999-02-15'],
  ['2012-08-17', '2012-09-15'],
  ['2018-11-07', '2018-12-06'],
  ['2027-02-06', '2027-03-07'],  // New Year a day later here
  ['2030-02-02', '2030-03-03'],  // New Year a day earlier here
  ['2070-03-12', '2070-04-10'],
];

it('agrees with lunar-javascript from 1900-01-31 to 2101-01-28', () => {
  const out = execFileSync(dumpPath, {
    encoding: 'utf8',
    maxBuffer: 64 << 20,
    env: { ...process.env, TZ: process.env.TZ || 'Asia/Shanghai' },
  });
  const lines = out.trimEnd().split('\n');
  assert.equal(lines.length, 73412);
  assert.match(lines[0], /^1900-01-31 /);
  assert.match(lines.at(-1), /^2101-01-28 /);

  const differing = [];
  let expectedDay = Date.UTC(1900, 0, 31);
  for (const line of lines) {
    const [date, ...fields] = line.split(' ');
    const [y, m, d] = date.split('-').map(Number);
    assert.equal(Date.UTC(y, m - 1, d), expectedDay, `no gap or repeat at ${date}`);
    expectedDay += 86400000;

    const [year, month, day, leap] = fields.map(Number);
    const l = Solar.fromYmd(y, m, d).getLunar();
    const theirs = [l.getYear(), Math.abs(l.getMonth()), l.getDay(), l.getMonth() < 0 ? 1 : 0];
    if (theirs.join(' ') !== [year, month, day, leap].join(' ')) differing.push(date);
  }
  assert.deepEqual(spansOf(differing), knownSpans);
});

// Consecutive dates joined into [first, last] spans.
function spansOf(dates) {
  const spans = [];
  let previous = 0;
  for (const date of dates) {
    const day = Date.parse(date);
    if (spans.length && day - previous === 86400000) spans.at(-1)[1] = date;
    else spans.push([date, date]);
    previous = day;
  }
  return spans;
}
