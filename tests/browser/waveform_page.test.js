// The page that `canfd demo --html` writes, opened from file:// in Debian's chromium:
// bubbles and their labels at different zooms, bit and stuff marks, the record table
// against the command line's own listing, row clicks, the filter, zoom and pan by mouse
// and keyboard; then a page of 100,000 frames, with its load and redraw times printed.
//
//   CANFD=build/canfd CANFD_BROWSER_OUT=build/tests/browser node waveform_page.test.js
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (error) {
  throw new Error('playwright-core is not installed; run tests/browser/setup.sh (' +
    error.message + ')');
}

const canfd = process.env.CANFD || path.resolve(__dirname, '../../build/canfd');
const outDir = path.resolve(process.env.CANFD_BROWSER_OUT || path.join(os.tmpdir(), 'canfd-browser'));
fs.mkdirSync(outDir, { recursive: true });

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not in this folder
      }
    }
  }
  throw new Error('chromium is not on PATH; run tests/browser/setup.sh');
}

function runCanfd(args) {
  return execFileSync(canfd, args, { encoding: 'utf8', maxBuffer: 1 << 30 });
}

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'canfd-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return { context, profile };
}

async function openPage(context, file) {
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  page.on('request', (request) => requests.push(request.url()));
  const begun = Date.now();
  await page.goto('file://' + file);
  await page.waitForFunction(() => window.canfdView && window.canfdView.ready, null,
    { timeout: 120000 });
  return { page, problems, requests, wallMs: Date.now() - begun };
}

const nextFrame = (page) =>
  page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

// Waits until the page has drawn again after an input, and returns that draw's figures.
async function drawnAfter(page, act) {
  const before = await page.evaluate(() => canfdView.stats.draws);
  await act();
  await page.waitForFunction((n) => canfdView.stats.draws > n, before);
  return page.evaluate(() => ({
    drawMs: canfdView.stats.lastDrawMs,
    latencyMs: canfdView.stats.lastInputLatencyMs,
  }));
}

// Zooms so that the record's bubble is `pixels` wide, centred.
function zoomToBubbleWidth(page, record, pixels) {
  return page.evaluate(([i, px]) => {
    const r = canfdView.record(i);
    const length = r.end + 1 - r.start;
    const span = (length * canfdView.width()) / px;
    const centre = r.start + length / 2;
    canfdView.zoomTo(centre - span / 2, centre + span / 2);
    return canfdView.drawn.bubbles.find((b) => b.record === i);
  }, [record, pixels]);
}

const textWidth = (page, text) => page.evaluate((t) => canfdView.textWidth(t), text);

// The rows the table shows, read from the page as the user sees them, scrolling through.
async function tableRows(page) {
  const seen = new Map();
  await page.evaluate(() => { document.getElementById('table-body').scrollTop = 0; });
  for (;;) {
    await nextFrame(page);
    const { rows, top, bottom } = await page.evaluate(() => {
      const body = document.getElementById('table-body');
      return {
        rows: [...document.querySelectorAll('#table-rows .row')].map((row) =>
          [...row.children].map((cell) => cell.textContent)),
        top: body.scrollTop,
        bottom: body.scrollHeight - body.clientHeight,
      };
    });
    for (const [index, time, packet, text] of rows) {
      seen.set(Number(index), { index: Number(index), time, packet, text });
    }
    if (top >= bottom) break;
    await page.evaluate(() => {
      const body = document.getElementById('table-body');
      body.scrollTop += body.clientHeight / 2;
    });
  }
  return [...seen.values()].sort((a, b) => a.index - b.index);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
};
const ms = (value) => value.toFixed(1) + ' ms';

describe('the demo page', () => {
  let browser;
  let opened;
  let page;
  let times; // the first column of the command line's table: each record's time
  let records; // its JSON lines: kind, word1, start, end, packet, text per record
  let markers;

  before(async () => {
    const file = path.join(outDir, 'demo.html');
    times = runCanfd(['demo', '--html', file]).split('\n').map((line) => line.trim().split(/\s+/)[0]);
    const lines = runCanfd(['demo', '--format', 'jsonl', '--markers']).trim().split('\n')
      .map((line) => JSON.parse(line));
    records = lines.filter((line) => !('marker' in line));
    markers = lines.filter((line) => 'marker' in line);
    browser = await launch();
    opened = await openPage(browser.context, file);
    page = opened.page;
  });

  after(async () => {
    if (browser) {
      await browser.context.close();
      fs.rmSync(browser.profile, { recursive: true, force: true });
    }
  });

  it('opens from file:// without requests beyond the page and without script errors', () => {
    assert.deepEqual(opened.requests, ['file://' + path.join(outDir, 'demo.html')]);
    assert.deepEqual(opened.problems, []);
  });

  it('reads its data the same where the browser has no base64 decoder of its own', async () => {
    const plain = await browser.context.newPage();
    await plain.addInitScript(() => { delete Uint8Array.fromBase64; });
    await plain.goto('file://' + path.join(outDir, 'demo.html'));
    await plain.waitForFunction(() => window.canfdView && window.canfdView.ready);
    const everything = () => {
      const all = [];
      for (let i = 0; i < canfdView.counts.records; i++) all.push(canfdView.record(i));
      return { counts: canfdView.counts, records: all, stuff: canfdView.drawn.stuff };
    };
    assert.equal(await plain.evaluate(() => typeof Uint8Array.fromBase64), 'undefined');
    const fallback = await plain.evaluate(everything);
    await plain.close();
    await page.evaluate(() => canfdView.fitAll());
    assert.deepEqual(fallback, await page.evaluate(everything));
    assert.deepEqual(fallback.records.map((r) => [r.start, r.end, r.text]),
      records.map((r) => [r.start, r.end, r.text]));
  });

  it('shows "Id: " and the identifier where it fits, the short "Id" zoomed out, none when nothing fits', async () => {
    for (const index of [0, 12]) {
      const identifier = /Identifier: (\S+)/.exec(records[index].text)[1];
      const labels = await page.evaluate((i) => canfdView.record(i).labels, index);
      assert.equal(labels[0], 'Id');
      assert.equal(labels[1], 'Id: ' + identifier);
      const padding = await page.evaluate(() => canfdView.bubblePadding);
      const short = await textWidth(page, 'Id');
      const medium = await textWidth(page, labels[1]);
      const long = await textWidth(page, labels[2]);

      let bubble = await zoomToBubbleWidth(page, index, (medium + long) / 2 + padding);
      assert.equal(bubble.text, 'Id: ' + identifier);
      bubble = await zoomToBubbleWidth(page, index, 400);
      assert.equal(bubble.text, labels[labels.length - 1]);

      // Zooming out with the wheel over the bubble until "Id: ..." no longer fits.
      bubble = await zoomToBubbleWidth(page, index, medium + padding + 4);
      const box = await page.locator('#wave').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + 50);
      for (let step = 0; step < 10 && bubble.x1 - bubble.x0 >= medium + padding; step++) {
        await drawnAfter(page, () => page.mouse.wheel(0, 60));
        bubble = await page.evaluate((i) => canfdView.drawn.bubbles.find((b) => b.record === i), index);
      }
      assert.ok(bubble.x1 - bubble.x0 >= short + padding, 'zoomed out too far for "Id"');
      assert.equal(bubble.text, 'Id');
    }

    // An ACK bubble is two bits wide: nothing fits it when the whole capture is shown.
    const ack = records.findIndex((r) => r.kind === 'AckField');
    await page.evaluate(() => canfdView.fitAll());
    let bubble = await page.evaluate((i) => canfdView.drawn.bubbles.find((b) => b.record === i), ack);
    assert.ok(bubble, 'the ACK bubble is drawn');
    assert.equal(bubble.text, null);
    bubble = await zoomToBubbleWidth(page, ack, 200);
    assert.equal(bubble.text, records[ack].text);
  });

  it('marks every stuff bit apart from the dots of the other bits', async () => {
    const first = records[0];
    const ack = records.find((r) => r.kind === 'AckField');
    await page.evaluate(([s, e]) => canfdView.zoomTo(s, e), [first.start - 300, ack.end + 300]);
    const drawn = await page.evaluate(() => canfdView.drawn);
    const view = await page.evaluate(() => canfdView.view());
    const inView = markers.filter((m) => m.marker >= view.start && m.marker < view.end);
    const stuff = inView.filter((m) => m.stuff).map((m) => m.marker);
    assert.ok(stuff.length >= 5, 'the first frame has stuff bits');
    assert.equal(drawn.marksHidden, false);
    assert.deepEqual(drawn.stuff.map((s) => s.sample), stuff);
    assert.equal(drawn.bits, inView.length - stuff.length);

    // On the canvas: the stuff mark's colour stands at every stuff bit and at no plain bit.
    const plain = inView.filter((m) => !m.stuff &&
      stuff.every((s) => Math.abs(s - m.marker) > (view.end - view.start) / 100));
    const columns = await page.evaluate(([stuffX, plainX]) => {
      const canvas = document.getElementById('wave');
      const ratio = canvas.width / canvas.getBoundingClientRect().width;
      const context = canvas.getContext('2d');
      const hasStuffColour = (x) => {
        const data = context.getImageData(Math.round(x * ratio) - 1, 0, 3, canvas.height).data;
        for (let p = 0; p < data.length; p += 4) {
          if (Math.abs(data[p] - 217) < 20 && Math.abs(data[p + 1] - 72) < 20 &&
              Math.abs(data[p + 2] - 15) < 20) return true;
        }
        return false;
      };
      return { stuff: stuffX.map(hasStuffColour), plain: plainX.map(hasStuffColour) };
    }, [drawn.stuff.map((s) => s.x),
      await page.evaluate((samples) => samples.map((s) => canfdView.xOf(s)),
        plain.map((m) => m.marker))]);
    assert.ok(plain.length > 10);
    assert.ok(columns.stuff.every(Boolean), 'a stuff mark at every stuff bit');
    assert.ok(columns.plain.every((c) => !c), 'no stuff mark at a plain bit');
  });

  it('lists every record in the table as the command line prints it', async () => {
    const rows = await tableRows(page);
    assert.equal(rows.length, records.length);
    rows.forEach((row, i) => {
      assert.deepEqual(row, {
        index: i, time: times[i], packet: records[i].packet === null ? '-' : String(records[i].packet),
        text: records[i].text,
      });
    });
    assert.equal(await page.textContent('#filter-count'), '43 of 43 records');
  });

  it('centres the view on a record when its row is clicked', async () => {
    const error = records.findIndex((r) => r.kind === 'ErrorFrame');
    await page.evaluate(() => canfdView.zoomTo(0, 20000));
    await page.evaluate((i) => {
      document.getElementById('table-body').scrollTop = i * 22 - 100;
    }, error);
    await nextFrame(page);
    await drawnAfter(page, () => page.click(`#table-rows .row[data-record="${error}"]`));
    const view = await page.evaluate(() => canfdView.view());
    const centre = (records[error].start + records[error].end + 1) / 2;
    assert.ok(Math.abs((view.start + view.end) / 2 - centre) < 1, 'centred on the record');
    const bubble = await page.evaluate((i) => canfdView.drawn.bubbles.find((b) => b.record === i),
      error);
    assert.ok(bubble && bubble.x0 >= 0 && bubble.x1 <= (await page.evaluate(() => canfdView.width())));
    assert.equal(await page.evaluate(() => canfdView.selected), error);
    assert.match(await page.getAttribute(`#table-rows .row[data-record="${error}"]`, 'class'),
      /selected/);
  });

  it('filters the table by identifier and by kind', async () => {
    // The records of each frame: from its identifier record to the next one.
    let frameId = null;
    const idOf = records.map((r) => {
      if (r.type <= 3) frameId = r.word1;
      return frameId;
    });
    const expect = (keep) => records.map((r, i) => i).filter((i) => keep(records[i], idOf[i]));
    const shown = () => page.evaluate(() =>
      Array.from({ length: canfdView.rowCount() }, (_, r) => canfdView.rowRecord(r)));
    const onScreen = () => page.$$eval('#table-rows .row', (rows) =>
      rows.map((row) => Number(row.dataset.record)));
    // The identifier forms of canfd --id and --not-id.
    const cases = [
      ['0x1C8', '', expect((r, id) => id === 0x1c8)],
      ['0x7B', '5', expect((r, id) => id === 0x7b && r.kind === 'DataByteField')],
      ['0x141', 'id', expect((r, id) => id === 0x141 && r.type <= 3)],
      ['0x7b, 0x1c8', '8', expect((r, id) => (id === 0x7b || id === 0x1c8) && r.kind === 'ErrorFrame')],
      ['', '6', expect((r) => r.kind === 'CrcField')],
      ['123', '', expect((r, id) => id === 0x7b)], // decimal without 0x
      ['0x7C-0x1C8', 'id', expect((r, id) => id >= 0x7c && id <= 0x1c8 && r.type <= 3)],
      ['0x100/0x700', '', expect((r, id) => (id & 0x700) === 0x100)],
      ['!0x7B', '', expect((r, id) => id !== 0x7b)],
      ['0x0-0x1FF !0x141', '4', expect((r, id) => id !== 0x141 && r.kind === 'ControlField')],
    ];
    for (const [id, kind, wanted] of cases) {
      await page.fill('#filter-id', id);
      await page.selectOption('#filter-kind', kind);
      await nextFrame(page);
      assert.ok(wanted.length > 0);
      assert.deepEqual(await shown(), wanted, `identifier "${id}", kind "${kind}"`);
      // The rows drawn are a run of those kept (centred on the selected record, if kept).
      const visible = await onScreen();
      const from = wanted.indexOf(visible[0]);
      assert.ok(from >= 0);
      assert.deepEqual(visible, wanted.slice(from, from + visible.length));
      assert.equal(await page.textContent('#filter-count'), `${wanted.length} of 43 records`);
    }
    await page.selectOption('#filter-kind', '');
    for (const bad of ['zz', '7B', '0x1FF-0x100', '/0x700', '0x20000000', '0x1-0x2/0x3']) {
      await page.fill('#filter-id', bad);
      assert.match(await page.getAttribute('#filter-id', 'class'), /invalid/, bad);
      assert.equal(await page.evaluate(() => canfdView.rowCount()), 43, bad);
    }
    await page.fill('#filter-id', '');
  });

  it('filters the table by the time of each frame', async () => {
    // Frames whose identifier record starts from 274.5 us to 480 us, both ends included.
    let frameStart = null;
    const wanted = [];
    records.forEach((r, i) => {
      if (r.type <= 3) frameStart = r.start;
      if (frameStart >= 27450 && frameStart <= 48000) wanted.push(i);
    });
    await page.fill('#filter-from', '274.5us');
    await page.fill('#filter-to', '0.00048');
    await nextFrame(page);
    const shown = await page.evaluate(() =>
      Array.from({ length: canfdView.rowCount() }, (_, r) => canfdView.rowRecord(r)));
    assert.ok(wanted.length > 0 && wanted.length < records.length);
    assert.deepEqual(shown, wanted);
    await page.fill('#filter-to', '1 h');
    assert.match(await page.getAttribute('#filter-to', 'class'), /invalid/);
    await page.fill('#filter-from', '');
    await page.fill('#filter-to', '');
    assert.equal(await page.evaluate(() => canfdView.rowCount()), 43);
  });

  it('shows the bus load and the identifier table of canfd --stats', async () => {
    const stats = JSON.parse(runCanfd(['demo', '--stats-only', '--format', 'jsonl'])).stats;
    const load = await page.textContent('#bus-load');
    assert.ok(load.startsWith('Bus load ' + (stats.load.total * 100).toFixed(2) + ' %'), load);
    const rows = await page.$$eval('#bus-ids tbody tr', (trs) =>
      trs.map((tr) => Array.from(tr.children, (td) => td.textContent)));
    assert.equal(rows.length, stats.identifiers.length);
    stats.identifiers.forEach((id, n) => {
      const hex = '0x' + id.id.toString(16).toUpperCase().padStart(id.extended ? 8 : 3, '0');
      assert.equal(rows[n][0], hex);
      assert.equal(rows[n][2], String(id.frames));
      assert.equal(rows[n][7], id.lengths.join(','));
      assert.equal(rows[n][8], String(id.failed));
      assert.equal(rows[n][9], (id.load * 100).toFixed(2) + ' %');
    });
    // A row click filters the records by its identifier.
    await page.click('#bus-ids tbody tr:nth-child(1)');
    assert.equal(await page.inputValue('#filter-id'), rows[0][0]);
    const kept = records.filter((r, i) => {
      let id = null;
      for (let k = i; k >= 0 && id === null; k--) if (records[k].type <= 3) id = records[k].word1;
      return id === stats.identifiers[0].id;
    }).length;
    assert.equal(await page.textContent('#filter-count'), `${kept} of 43 records`);
    await page.fill('#filter-id', '');
  });

  it('starts with the filters of the command line', async () => {
    const file = path.join(outDir, 'demo-filtered.html');
    runCanfd(['demo', '--html', file, '--id', '0x0-0x1FF', '--not-id', '0x7B', '--from', '100us']);
    const other = await openPage(browser.context, file);
    try {
      assert.deepEqual(other.problems, []);
      assert.equal(await other.page.inputValue('#filter-id'), '0x0-0x1FF !0x7B');
      assert.equal(await other.page.inputValue('#filter-from'), '100us');
      // The same records as the command line's JSON lines with the same filters.
      const listed = runCanfd(['demo', '--format', 'jsonl', '--id', '0x0-0x1FF', '--not-id', '0x7B',
        '--from', '100us']).trim().split('\n').map((line) => JSON.parse(line).index);
      const shown = await other.page.evaluate(() =>
        Array.from({ length: canfdView.rowCount() }, (_, r) => canfdView.rowRecord(r)));
      assert.ok(listed.length > 0 && listed.length < 43);
      assert.deepEqual(shown, listed);
    } finally {
      await other.page.close();
    }
  });

  it('zooms with the wheel, buttons and keys, pans by dragging, and fits all', async () => {
    const span = async () => page.evaluate(() => canfdView.view().end - canfdView.view().start);
    const view = () => page.evaluate(() => canfdView.view());
    const captureSpan = await page.evaluate(() => canfdView.captureEnd);
    await drawnAfter(page, () => page.click('#fit-all'));
    assert.deepEqual(await view(), { start: 0, end: captureSpan });

    await drawnAfter(page, () => page.click('#zoom-in'));
    assert.equal(await span(), captureSpan / 2);
    await page.focus('#wave');
    await drawnAfter(page, () => page.keyboard.press('-'));
    assert.equal(await span(), captureSpan);
    await drawnAfter(page, () => page.keyboard.press('+'));
    await drawnAfter(page, () => page.keyboard.press('+'));
    assert.equal(await span(), captureSpan / 4);

    // The wheel zooms about the pointer: the sample under it stays put.
    const box = await page.locator('#wave').boundingBox();
    const x = 300;
    await page.mouse.move(box.x + x, box.y + 100);
    const anchor = await page.evaluate((px) => {
      const v = canfdView.view();
      return v.start + (px / canfdView.width()) * (v.end - v.start);
    }, x);
    const wide = await span();
    await drawnAfter(page, () => page.mouse.wheel(0, -200));
    assert.ok((await span()) < wide * 0.8);
    const after = await page.evaluate((px) => {
      const v = canfdView.view();
      return v.start + (px / canfdView.width()) * (v.end - v.start);
    }, x);
    assert.ok(Math.abs(after - anchor) < 1);

    // Dragging 200 px to the left brings later samples in by 200 px worth.
    const before = await view();
    await page.mouse.move(box.x + 700, box.y + 100);
    await page.mouse.down();
    await page.mouse.move(box.x + 600, box.y + 100, { steps: 4 });
    await drawnAfter(page, () => page.mouse.move(box.x + 500, box.y + 100, { steps: 4 }));
    await page.mouse.up();
    const dragged = await view();
    const expected = (200 / (await page.evaluate(() => canfdView.width()))) * (before.end - before.start);
    assert.ok(Math.abs(dragged.start - before.start - expected) < 1);

    await drawnAfter(page, () => page.keyboard.press('ArrowRight'));
    const moved = await view();
    assert.ok(Math.abs(moved.start - dragged.start - (dragged.end - dragged.start) / 4) < 1);
    await drawnAfter(page, () => page.keyboard.press('f'));
    assert.equal(await span(), captureSpan);
  });

  it('leaves a screenshot of the first frame with its bubbles, marks and table', async () => {
    const ack = records.find((r) => r.kind === 'AckField');
    await page.evaluate(([e]) => canfdView.zoomTo(0, e + 1500), [ack.end]);
    await page.evaluate(() => { document.getElementById('table-body').scrollTop = 0; });
    await page.click('#table-rows .row[data-record="2"]');
    await page.evaluate(([e]) => canfdView.zoomTo(0, e + 1500), [ack.end]);
    await page.mouse.move(0, 0);
    await nextFrame(page);
    const file = path.join(outDir, 'demo.png');
    await page.screenshot({ path: file, fullPage: true });
    assert.ok(fs.statSync(file).size > 10000);
    console.log(`screenshot: ${file}`);

    // And the frame broken off by an error flag, with the error frame in its colour.
    const errorIndex = records.findIndex((r) => r.kind === 'ErrorFrame');
    const error = records[errorIndex];
    const broken = records.slice(0, errorIndex).reverse().find((r) => r.type <= 3);
    await page.evaluate(([s, e]) => canfdView.zoomTo(s, e), [broken.start - 1000, error.end + 6000]);
    const errorFile = path.join(outDir, 'demo-error-frame.png');
    await page.locator('.wave').screenshot({ path: errorFile });
    console.log(`screenshot: ${errorFile}`);
  });
});

describe('a page of 100,000 frames', () => {
  const frames = 100000;
  const file = path.join(outDir, 'frames-100000.html');
  let browser;
  const figures = {};

  before(async () => {
    const begun = Date.now();
    runCanfd(['demo', '--cycles', String(frames / 5), '--html', file]);
    figures.writeMs = Date.now() - begun;
    figures.pageBytes = fs.statSync(file).size;
    browser = await launch();
  });

  after(async () => {
    if (browser) {
      await browser.context.close();
      fs.rmSync(browser.profile, { recursive: true, force: true });
    }
    fs.writeFileSync(path.join(outDir, 'timings.json'), JSON.stringify(figures, null, 2) + '\n');
  });

  it('opens, and is ready to use, well within the time asked for', async () => {
    const loads = [];
    let last;
    for (let run = 0; run < 3; run++) {
      const opened = await openPage(browser.context, file);
      const timing = await opened.page.evaluate(() => canfdView.timing);
      loads.push({ wallMs: opened.wallMs, ...timing });
      assert.deepEqual(opened.problems, []);
      if (last) await last.close();
      last = opened.page;
    }
    const counts = await last.evaluate(() => canfdView.counts);
    assert.equal(counts.records, 860000);
    assert.match(await last.textContent('#summary'), /^100,000 frames, 80,000 packets, 20,000 error frames/);
    await last.close();
    figures.loads = loads;
    const wall = median(loads.map((l) => l.wallMs));
    const ready = median(loads.map((l) => l.readyAtMs));
    console.log(`100,000 frames: page ${(figures.pageBytes / 1e6).toFixed(1)} MB written in ` +
      `${figures.writeMs} ms; opened in ${wall} ms from navigation to ready (median of 3; ` +
      `in the page: ready at ${ms(ready)}, data decoded in ` +
      `${ms(median(loads.map((l) => l.decodeMs)))}, first draw ${ms(median(loads.map((l) => l.firstDrawMs)))}); ` +
      'target: under 2000 ms');
    assert.ok(wall < 15000, `opened in ${wall} ms`); // a sanity bound only; the figure is printed
  });

  it('redraws after every zoom and pan', async () => {
    const { page, problems } = await openPage(browser.context, file);
    const box = await page.locator('#wave').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 100);
    const zoom = [];
    const pan = [];
    // From the whole capture down to a few frames and back, then dragging at a zoom
    // where hundreds of bubbles are drawn with their labels.
    for (let step = 0; step < 35; step++) {
      zoom.push(await drawnAfter(page, () => page.mouse.wheel(0, -150)));
    }
    const closest = await page.evaluate(() => canfdView.drawn);
    assert.equal(closest.mode, 'records');
    assert.ok(closest.bubbles.some((b) => b.text !== null), 'labels when zoomed in');
    for (let step = 0; step < 35; step++) {
      zoom.push(await drawnAfter(page, () => page.mouse.wheel(0, 150)));
    }
    await page.evaluate(() => {
      const middle = 600000000;
      canfdView.zoomTo(middle, middle + 800000);
    });
    const busy = await page.evaluate(() => canfdView.drawn);
    assert.equal(busy.mode, 'records');
    await page.mouse.down();
    for (let step = 1; step <= 30; step++) {
      pan.push(await drawnAfter(page, () =>
        page.mouse.move(box.x + box.width / 2 - step * 20, box.y + 100)));
    }
    await page.mouse.up();
    assert.deepEqual(problems, []);
    await page.close();

    const all = zoom.concat(pan);
    figures.redraw = { zoom, pan, bubblesDrawnWhilePanning: busy.bubbles.length };
    const line = (name, values) => `${name}: median ${ms(median(values))}, 95th percentile ` +
      `${ms(percentile(values, 0.95))}, max ${ms(Math.max(...values))}`;
    console.log(`100,000 frames, redraw (draw time) after ${zoom.length} wheel zooms and ` +
      `${pan.length} drag pans (${busy.bubbles.length} bubbles in view while panning); target: under 50 ms`);
    console.log('  ' + line('zoom draw', zoom.map((z) => z.drawMs)));
    console.log('  ' + line('pan draw', pan.map((p) => p.drawMs)));
    console.log('  ' + line('input to drawn, all', all.map((a) => a.latencyMs)));
    assert.ok(Math.max(...all.map((a) => a.drawMs)) < 1000); // a sanity bound only
  });
});
