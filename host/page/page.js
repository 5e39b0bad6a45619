// The waveform page: decodes the embedded data once, then draws only the visible window
// of the line, the bubbles and the bit marks on a canvas, and lists the records in a
// table that renders only its visible rows.
(function () {
  'use strict';

  const decodeStart = performance.now();
  const meta = JSON.parse(document.getElementById('canfd-meta').textContent);

  // ---- Embedded data -------------------------------------------------------------

  function base64Bytes(text) {
    if (typeof Uint8Array.fromBase64 === 'function') {
      return Uint8Array.fromBase64(text);
    }
    const lookup = new Uint8Array(128);
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    for (let i = 0; i < alphabet.length; i++) {
      lookup[alphabet.charCodeAt(i)] = i;
    }
    let length = text.length;
    while (length > 0 && text.charCodeAt(length - 1) === 61) {
      length--; // '='
    }
    const out = new Uint8Array(Math.floor((length * 3) / 4));
    let o = 0;
    let i = 0;
    for (; i + 4 <= length; i += 4) {
      const n = (lookup[text.charCodeAt(i)] << 18) | (lookup[text.charCodeAt(i + 1)] << 12) |
        (lookup[text.charCodeAt(i + 2)] << 6) | lookup[text.charCodeAt(i + 3)];
      out[o++] = n >> 16;
      out[o++] = (n >> 8) & 255;
      out[o++] = n & 255;
    }
    if (length - i >= 2) {
      const n = (lookup[text.charCodeAt(i)] << 18) | (lookup[text.charCodeAt(i + 1)] << 12) |
        (length - i === 3 ? lookup[text.charCodeAt(i + 2)] << 6 : 0);
      out[o++] = n >> 16;
      if (length - i === 3) {
        out[o++] = (n >> 8) & 255;
      }
    }
    return out;
  }

  function streamBytes(id) {
    return base64Bytes(document.getElementById('canfd-' + id).textContent);
  }

  // The first `count` LEB128 varints of a stream (seven bits a byte, least significant
  // first); values stay exact up to 2^53.
  function varints(id, count) {
    const bytes = streamBytes(id);
    const out = new Float64Array(count);
    let at = 0;
    for (let i = 0; i < count; i++) {
      let value = bytes[at++];
      if (value >= 128) {
        value &= 127;
        let scale = 128;
        let byte;
        do {
          byte = bytes[at++];
          value += (byte & 127) * scale;
          scale *= 128;
        } while (byte >= 128);
      }
      out[i] = value;
    }
    return out;
  }

  // Reads one varint at a time; the one-byte case is kept small enough to be inlined.
  class Reader {
    constructor(id) {
      this.bytes = streamBytes(id);
      this.at = 0;
    }
    next() {
      const byte = this.bytes[this.at];
      if (byte < 128) {
        this.at++;
        return byte;
      }
      return this.long();
    }
    long() {
      const bytes = this.bytes;
      let value = 0;
      let scale = 1;
      let byte;
      do {
        byte = bytes[this.at++];
        value += (byte & 127) * scale;
        scale *= 128;
      } while (byte >= 128);
      return value;
    }
  }

  // A difference as the writer stores it: the magnitude in units shifted left once,
  // the sign in the low bit.
  function difference(value, unit) {
    if (value < 0x80000000) {
      return (value & 1 ? -(value >>> 1) : value >>> 1) * unit;
    }
    const magnitude = Math.floor(value / 2) * unit;
    return value % 2 === 1 ? -magnitude : magnitude;
  }

  // The running sums of a stream of `count` differences: the samples they lead to.
  function runningSums(id, count, unit) {
    const bytes = streamBytes(id);
    const out = new Float64Array(count);
    let at = 0;
    let sum = 0;
    for (let i = 0; i < count; i++) {
      let value = bytes[at++];
      if (value < 128) {
        sum += (value & 1 ? -(value >>> 1) : value >>> 1) * unit;
      } else {
        value &= 127;
        let scale = 128;
        let byte;
        do {
          byte = bytes[at++];
          value += (byte & 127) * scale;
          scale *= 128;
        } while (byte >= 128);
        sum += difference(value, unit);
      }
      out[i] = sum;
    }
    return out;
  }

  const KIND_NAMES = ['StandardId', 'ExtendedId', 'FdStandardId', 'FdExtendedId', 'ControlField',
    'DataByteField', 'CrcField', 'AckField', 'ErrorFrame'];
  const ERROR_KIND = 8;

  const texts = meta.texts;
  const setCount = meta.sets.length;
  const setType = new Uint8Array(setCount);
  const setValue = new Float64Array(setCount);
  const setTable = new Uint32Array(setCount);
  const setLabels = new Array(setCount);
  for (let s = 0; s < setCount; s++) {
    const set = meta.sets[s];
    setType[s] = set[0];
    setValue[s] = set[1];
    setTable[s] = set[2];
    setLabels[s] = set.slice(3);
  }

  const recordCount = meta.records.count;
  const recStart = new Float64Array(recordCount);
  const recEnd = new Float64Array(recordCount);
  const recSet = new Uint32Array(recordCount);
  const recFrameId = new Float64Array(recordCount); // the identifier of the record's frame
  const recFrameStart = new Float64Array(recordCount); // the start of its identifier record
  const recPacket = new Int32Array(recordCount).fill(-1);
  let frameTotal = 0;
  let errorTotal = 0;
  let startsInOrder = true;
  {
    const stream = new Reader('records');
    const startUnit = meta.records.startUnit;
    const lengthUnit = meta.records.lengthUnit;
    let start = 0;
    let frameId = -1;
    let frameStart = 0;
    for (let i = 0; i < recordCount; i++) {
      const previous = start;
      start += difference(stream.next(), startUnit);
      startsInOrder = startsInOrder && start >= previous;
      recStart[i] = start;
      recEnd[i] = start + difference(stream.next(), lengthUnit);
      const set = stream.next();
      recSet[i] = set;
      const type = setType[set];
      if (type <= 3) {
        frameId = setValue[set];
        frameStart = start;
        frameTotal++;
      } else if (type === ERROR_KIND) {
        errorTotal++;
      }
      recFrameId[i] = frameId;
      recFrameStart[i] = type === ERROR_KIND && frameId < 0 ? start : frameStart;
    }
  }
  {
    const raw = varints('packets', meta.packets.count * 2);
    let next = 0;
    for (let p = 0; p < meta.packets.count; p++) {
      const first = next + difference(raw[2 * p], 1);
      const last = first + raw[2 * p + 1];
      recPacket.fill(p, first, Math.min(last + 1, recordCount));
      next = last + 1;
    }
  }

  // Records in drawing order (by start) with the running maximum of their ends, so that
  // the first record reaching into a window is found by bisection even if spans overlap.
  let drawOrder = null;
  if (!startsInOrder) {
    drawOrder = Uint32Array.from({ length: recordCount }, (_, k) => k);
    drawOrder.sort((a, b) => recStart[a] - recStart[b] || a - b);
  }
  const recordAt = (k) => (drawOrder ? drawOrder[k] : k);
  const drawStart = drawOrder ? Float64Array.from(drawOrder, (i) => recStart[i]) : recStart;
  const drawReach = new Float64Array(recordCount);
  const errorDraw = new Uint32Array(errorTotal);
  for (let k = 0, reach = -Infinity, e = 0; k < recordCount; k++) {
    const i = drawOrder === null ? k : drawOrder[k];
    const end = recEnd[i];
    reach = end > reach ? end : reach;
    drawReach[k] = reach;
    if (setType[recSet[i]] === ERROR_KIND) {
      errorDraw[e++] = k;
    }
  }
  const errorStart = Float64Array.from(errorDraw, (k) => drawStart[k]);

  const edgeCount = meta.edges.count;
  const edges = runningSums('edges', edgeCount, meta.edges.unit);

  // Markers as runs: the r-th run holds runCount[r] markers from runStart[r], runStep[r]
  // apart; runBefore[r] markers precede it.
  const runTotal = meta.markers.runs;
  const runStart = new Float64Array(runTotal);
  const runStep = new Float64Array(runTotal);
  const runCount = new Float64Array(runTotal);
  const runLast = new Float64Array(runTotal);
  const runBefore = new Float64Array(runTotal + 1);
  {
    const raw = varints('markers', runTotal * 2);
    const unit = meta.markers.unit;
    let at = 0;
    for (let r = 0; r < runTotal; r++) {
      const step = raw[2 * r] * unit;
      const count = raw[2 * r + 1];
      runStart[r] = at + step;
      runStep[r] = step;
      runCount[r] = count;
      at += step * count;
      runLast[r] = at;
      runBefore[r + 1] = runBefore[r] + count;
    }
  }
  const stuffTotal = meta.stuff.count;
  const stuffSamples = runningSums('stuff', stuffTotal, meta.stuff.unit);
  const decodeMs = performance.now() - decodeStart;

  // ---- Helpers ---------------------------------------------------------------------

  // The first index whose value is at least `value` (or above it when `strict`).
  function lowerBound(array, value, strict) {
    let lo = 0;
    let hi = array.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (strict ? array[mid] <= value : array[mid] < value) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  const rate = meta.rate > 0 ? meta.rate : 1;
  const trigger = meta.trigger;
  const captureEnd = meta.lastSample + 1;

  // The time of a sample as the host library writes it: seconds from the trigger, with
  // the fewest decimals that tell neighbouring samples apart.
  let timeDecimals = 0;
  for (let scale = 1; scale < meta.rate; scale *= 10) {
    timeDecimals++;
  }
  const timeScale = Math.pow(10, timeDecimals);
  function timeText(sample) {
    if (!(meta.rate > 0)) {
      return '?';
    }
    const negative = sample < trigger;
    const distance = negative ? trigger - sample : sample - trigger;
    const seconds = Math.floor(distance / meta.rate);
    const remainder = distance - seconds * meta.rate;
    let fraction;
    if (remainder * timeScale <= Number.MAX_SAFE_INTEGER) {
      fraction = Math.floor((remainder * timeScale) / meta.rate);
    } else {
      fraction = Number((BigInt(remainder) * BigInt(timeScale)) / BigInt(meta.rate));
    }
    let text = (negative ? '-' : '') + seconds;
    if (timeDecimals > 0) {
      text += '.' + String(fraction).padStart(timeDecimals, '0');
    }
    return text;
  }

  function levelAt(sample) {
    return (meta.initialLevel + lowerBound(edges, sample, true)) % 2;
  }

  function kindClass(type) {
    if (type <= 3) return 'id';
    return ['ctrl', 'data', 'crc', 'ack', 'error'][type - 4] || 'other';
  }

  const KIND_STYLE = {
    id: { fill: '#dbe7fb', stroke: '#4c8ee8', text: '#17396b', band: '#8fb5f0' },
    ctrl: { fill: '#e9e3fd', stroke: '#9775fa', text: '#3b2a7a', band: '#bba7fb' },
    data: { fill: '#dcf5e0', stroke: '#40c057', text: '#1d5128', band: '#93d9a1' },
    crc: { fill: '#fff0c2', stroke: '#f0a800', text: '#5c4200', band: '#f7cf5c' },
    ack: { fill: '#d5f3f7', stroke: '#15aabf', text: '#0b4a53', band: '#7fd3df' },
    nak: { fill: '#ffe8cc', stroke: '#f76707', text: '#7a3100', band: '#fbb577' },
    error: { fill: '#ffc9c9', stroke: '#e03131', text: '#8a1414', band: '#e03131' },
    other: { fill: '#e9ecef', stroke: '#868e96', text: '#343a40', band: '#adb5bd' },
  };
  function recordStyle(i) {
    const set = recSet[i];
    const type = setType[set];
    if (type === 7 && setValue[set] === 0) {
      return KIND_STYLE.nak;
    }
    return KIND_STYLE[kindClass(type)];
  }

  // ---- Canvas and view -------------------------------------------------------------

  const canvas = document.getElementById('wave');
  const box = document.getElementById('canvas-box');
  const tip = document.getElementById('tip');
  const ctx = canvas.getContext('2d');
  const FONT = '12px "DejaVu Sans", "Segoe UI", Helvetica, Arial, sans-serif';
  const LAYOUT = {
    axisBottom: 24,
    bubbleTop: 34,
    bubbleHeight: 24,
    high: 84,
    low: 134,
    overviewTop: 172,
    overviewHeight: 30,
    height: 212,
  };
  const BUBBLE_PADDING = 10; // room left and right of a label inside its bubble
  let width = 800;

  const view = { start: 0, end: Math.max(captureEnd, 1) };
  const MIN_SPAN = 4;
  const maxSpan = Math.max(captureEnd, 1) * 1.2;

  const labelWidth = new Float32Array(texts.length).fill(-1);
  function textWidth(text) {
    ctx.font = FONT;
    return ctx.measureText(text).width;
  }
  function labelWidthOf(index) {
    if (labelWidth[index] < 0) {
      labelWidth[index] = textWidth(texts[index]);
    }
    return labelWidth[index];
  }

  function xOf(sample) {
    return ((sample - view.start) / (view.end - view.start)) * width;
  }
  function sampleAt(x) {
    return view.start + (x / width) * (view.end - view.start);
  }

  function setView(start, end) {
    const span = Math.min(Math.max(end - start, MIN_SPAN), maxSpan);
    const centre = Math.min(Math.max((start + end) / 2, 0), Math.max(captureEnd, 1));
    view.start = centre - span / 2;
    view.end = centre + span / 2;
  }

  function resize() {
    const ratio = window.devicePixelRatio || 1;
    width = Math.max(200, box.clientWidth);
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(LAYOUT.height * ratio);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    overview = null;
  }

  // What the last draw put on the canvas, for tests and the pointer.
  let drawn = { bubbles: [], bits: 0, stuff: [], marksHidden: false, mode: 'records' };
  const stats = { draws: 0, lastDrawMs: 0, lastInputLatencyMs: null };
  let pendingInput = null;
  let selected = -1;

  // ---- Drawing -----------------------------------------------------------------------

  const UNITS = [
    { scale: 1, name: 's' },
    { scale: 1e-3, name: 'ms' },
    { scale: 1e-6, name: '\u00b5s' },
    { scale: 1e-9, name: 'ns' },
    { scale: 1e-12, name: 'ps' },
  ];
  function niceStep(rough) {
    const power = Math.pow(10, Math.floor(Math.log10(rough)));
    const m = rough / power;
    return (m <= 1 ? 1 : m <= 2 ? 2 : m <= 5 ? 5 : 10) * power;
  }
  function unitFor(seconds) {
    for (const unit of UNITS) {
      if (seconds >= unit.scale * 0.999) return unit;
    }
    return UNITS[UNITS.length - 1];
  }
  function formatSpan(seconds) {
    const unit = unitFor(Math.abs(seconds));
    const value = seconds / unit.scale;
    return (Math.abs(value) >= 100 ? value.toFixed(0) : value.toPrecision(3)) + ' ' + unit.name;
  }
  // Both ends of the window in the unit of its span, to a thousandth of the span.
  function windowDescription() {
    const span = (view.end - view.start) / rate;
    const unit = unitFor(span);
    const decimals = Math.max(0, Math.ceil(-Math.log10(span / unit.scale / 1000)));
    const at = (sample) => (((sample - trigger) / rate) / unit.scale).toFixed(decimals);
    return at(view.start) + ' to ' + at(view.end) + ' ' + unit.name + '  (' + formatSpan(span) +
      ' shown)';
  }

  function drawAxis() {
    const secondsPerPixel = (view.end - view.start) / rate / width;
    const step = niceStep(secondsPerPixel * 110);
    const unit = unitFor(step);
    const decimals = Math.max(0, -Math.floor(Math.log10(step / unit.scale) + 1e-9));
    const first = Math.ceil((view.start - trigger) / rate / step);
    const last = Math.floor((view.end - trigger) / rate / step);
    ctx.fillStyle = '#f7f9fb';
    ctx.fillRect(0, 0, width, LAYOUT.axisBottom);
    ctx.strokeStyle = '#d5dbe1';
    ctx.beginPath();
    ctx.moveTo(0, LAYOUT.axisBottom + 0.5);
    ctx.lineTo(width, LAYOUT.axisBottom + 0.5);
    ctx.stroke();
    ctx.font = '11px "DejaVu Sans", Helvetica, Arial, sans-serif';
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'left';
    for (let n = first; n <= last; n++) {
      const x = Math.round(xOf(trigger + n * step * rate)) + 0.5;
      ctx.strokeStyle = '#b8c2cc';
      ctx.beginPath();
      ctx.moveTo(x, LAYOUT.axisBottom - 6);
      ctx.lineTo(x, LAYOUT.axisBottom);
      ctx.stroke();
      ctx.strokeStyle = '#eef1f4';
      ctx.beginPath();
      ctx.moveTo(x, LAYOUT.axisBottom + 1);
      ctx.lineTo(x, LAYOUT.overviewTop - 6);
      ctx.stroke();
      ctx.fillStyle = '#52606d';
      const value = (n * step) / unit.scale;
      ctx.fillText(value.toFixed(decimals) + ' ' + unit.name, x + 3, LAYOUT.axisBottom / 2 - 1);
    }
  }

  // Calls paint(record, x0, x1) for the error frames in view, at least minWidth pixels
  // wide; those starting in pixels already painted are skipped, which bounds the work
  // by the width however many there are.
  function forEachErrorInView(minWidth, paint) {
    let e = Math.max(0, lowerBound(errorStart, view.start) - 1);
    const e1 = lowerBound(errorStart, view.end);
    while (e < e1) {
      const i = recordAt(errorDraw[e]);
      if (recEnd[i] + 1 < view.start) {
        e++;
        continue;
      }
      const x0 = Math.max(xOf(recStart[i]), 0);
      const x1 = Math.min(Math.max(xOf(recEnd[i] + 1), x0 + minWidth), width);
      paint(i, x0, x1);
      e = Math.max(e + 1, lowerBound(errorStart, sampleAt(x1)));
    }
  }

  function drawErrorBands() {
    ctx.fillStyle = 'rgba(224, 49, 49, 0.16)';
    forEachErrorInView(2, (i, x0, x1) => {
      ctx.fillRect(x0, LAYOUT.bubbleTop, x1 - x0, LAYOUT.low - LAYOUT.bubbleTop + 8);
    });
  }

  function drawLine() {
    const y = (level) => (level ? LAYOUT.high : LAYOUT.low);
    const xFirst = Math.max(0, xOf(0));
    const xLast = Math.min(width, xOf(captureEnd));
    if (xLast <= xFirst) return;
    const i0 = lowerBound(edges, view.start, true);
    const i1 = lowerBound(edges, view.end);
    ctx.strokeStyle = '#1f2933';
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    if (i1 - i0 <= width * 2) {
      let level = (meta.initialLevel + i0) % 2;
      ctx.moveTo(xFirst, y(level));
      for (let i = i0; i < i1; i++) {
        const x = xOf(edges[i]);
        ctx.lineTo(x, y(level));
        level ^= 1;
        ctx.lineTo(x, y(level));
      }
      ctx.lineTo(xLast, y(level));
    } else {
      // More edges than pixels: each column shows a level, or a bar where it changes.
      const c0 = Math.floor(xFirst);
      const c1 = Math.ceil(xLast);
      let previousY = null;
      for (let c = c0; c < c1; c++) {
        const a = sampleAt(c);
        const b = sampleAt(c + 1);
        const k = lowerBound(edges, a);
        if (k < edgeCount && edges[k] < b) {
          ctx.moveTo(c + 0.5, LAYOUT.high);
          ctx.lineTo(c + 0.5, LAYOUT.low);
          previousY = null;
        } else {
          const level = (meta.initialLevel + k) % 2;
          if (previousY !== y(level)) {
            ctx.moveTo(c, y(level));
          }
          ctx.lineTo(c + 1, y(level));
          previousY = y(level);
        }
      }
    }
    ctx.stroke();
    ctx.lineWidth = 1;
  }

  function roundedRect(x, yTop, w, h, r) {
    const radius = Math.min(r, w / 2, h / 2);
    ctx.beginPath();
    ctx.moveTo(x + radius, yTop);
    ctx.lineTo(x + w - radius, yTop);
    ctx.arcTo(x + w, yTop, x + w, yTop + radius, radius);
    ctx.lineTo(x + w, yTop + h - radius);
    ctx.arcTo(x + w, yTop + h, x + w - radius, yTop + h, radius);
    ctx.lineTo(x + radius, yTop + h);
    ctx.arcTo(x, yTop + h, x, yTop + h - radius, radius);
    ctx.lineTo(x, yTop + radius);
    ctx.arcTo(x, yTop, x + radius, yTop, radius);
    ctx.closePath();
  }

  // The longest label that fits `room` pixels, the labels being shortest first.
  function labelFor(record, room) {
    const labels = setLabels[recSet[record]];
    for (let l = labels.length - 1; l >= 0; l--) {
      if (labelWidthOf(labels[l]) + BUBBLE_PADDING <= room) {
        return texts[labels[l]];
      }
    }
    return null;
  }

  function drawBubbles(bubbles, withLabels) {
    const k0 = lowerBound(drawReach, view.start);
    const k1 = lowerBound(drawStart, view.end);
    const top = LAYOUT.bubbleTop;
    const h = LAYOUT.bubbleHeight;
    if (k1 - k0 <= width / 2) {
      ctx.font = FONT;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      for (let k = k0; k < k1; k++) {
        const i = recordAt(k);
        if (recEnd[i] < view.start) continue;
        const x0 = xOf(recStart[i]);
        const x1 = xOf(recEnd[i] + 1);
        const style = recordStyle(i);
        const left = Math.max(x0, -4);
        const right = Math.min(x1, width + 4);
        const w = Math.max(right - left - 1, 1);
        roundedRect(left + 0.5, top + 0.5, w, h, 6);
        ctx.fillStyle = style.fill;
        ctx.fill();
        ctx.strokeStyle = i === selected ? '#1f2933' : style.stroke;
        ctx.lineWidth = i === selected ? 2 : 1;
        ctx.stroke();
        ctx.lineWidth = 1;
        // The label goes in the visible part of the bubble.
        const visibleLeft = Math.max(x0, 0);
        const visibleRight = Math.min(x1, width);
        const text = withLabels ? labelFor(i, visibleRight - visibleLeft) : null;
        if (text !== null) {
          ctx.fillStyle = style.text;
          ctx.fillText(text, (visibleLeft + visibleRight) / 2, top + h / 2 + 1);
        }
        bubbles.push({ record: i, text, x0, x1 });
      }
      return 'records';
    }
    // More records than half the pixels: each column takes the colour of the first
    // record reaching into it, and error frames are drawn over them at least 2 px wide.
    let runStyle = null;
    let runFrom = 0;
    const flush = (to) => {
      if (runStyle !== null) {
        ctx.fillStyle = runStyle.band;
        ctx.fillRect(runFrom, top + 4, to - runFrom, h - 8);
      }
    };
    for (let c = 0; c < width; c++) {
      const a = sampleAt(c);
      const b = sampleAt(c + 1);
      const k = lowerBound(drawReach, a);
      const style = k < recordCount && drawStart[k] < b ? recordStyle(recordAt(k)) : null;
      if (style !== runStyle) {
        flush(c);
        runStyle = style;
        runFrom = c;
      }
    }
    flush(width);
    ctx.fillStyle = KIND_STYLE.error.stroke;
    forEachErrorInView(2, (i, x0, x1) => {
      ctx.fillRect(x0, top, x1 - x0, h);
    });
    return 'columns';
  }

  // How many markers lie before `sample`.
  function markersBefore(sample) {
    const r = lowerBound(runLast, sample);
    if (r >= runTotal) return runBefore[runTotal];
    if (sample <= runStart[r]) return runBefore[r];
    const inRun = runStep[r] === 0 ? runCount[r] : Math.ceil((sample - runStart[r]) / runStep[r]);
    return runBefore[r] + Math.min(inRun, runCount[r]);
  }

  function drawMarks(result) {
    const s0 = view.start;
    const s1 = view.end;
    const bitsInView = markersBefore(s1) - markersBefore(s0);
    const t0 = lowerBound(stuffSamples, s0);
    const t1 = lowerBound(stuffSamples, s1);
    const yOf = (sample) => (levelAt(sample) ? LAYOUT.high : LAYOUT.low);
    result.marksHidden = bitsInView > width / 3;
    if (!result.marksHidden) {
      ctx.fillStyle = '#1f2933';
      ctx.beginPath();
      let t = t0;
      for (let r = lowerBound(runLast, s0); r < runTotal && runStart[r] < s1; r++) {
        const step = runStep[r];
        const jFirst = step === 0 ? 0 : Math.max(0, Math.ceil((s0 - runStart[r]) / step));
        const jLast = step === 0 ? runCount[r] - 1
          : Math.min(runCount[r] - 1, Math.floor((s1 - runStart[r]) / step));
        for (let j = jFirst; j <= jLast; j++) {
          const sample = runStart[r] + j * step;
          if (sample < s0 || sample >= s1) continue;
          while (t < t1 && stuffSamples[t] < sample) t++;
          if (t < t1 && stuffSamples[t] === sample) continue; // drawn as a stuff mark
          const x = xOf(sample);
          const yDot = yOf(sample);
          ctx.moveTo(x + 2.5, yDot);
          ctx.arc(x, yDot, 2.5, 0, Math.PI * 2);
          result.bits++;
        }
      }
      ctx.fill();
    }
    if (t1 - t0 <= width / 3) {
      ctx.strokeStyle = '#d9480f';
      ctx.fillStyle = '#fff4e6';
      ctx.lineWidth = 2;
      for (let t = t0; t < t1; t++) {
        const sample = stuffSamples[t];
        const x = xOf(sample);
        const yMark = yOf(sample);
        ctx.beginPath();
        ctx.moveTo(x, yMark - 6);
        ctx.lineTo(x + 6, yMark);
        ctx.lineTo(x, yMark + 6);
        ctx.lineTo(x - 6, yMark);
        ctx.closePath();
        ctx.fill();
        ctx.stroke();
        result.stuff.push({ sample, x });
      }
      ctx.lineWidth = 1;
    } else {
      result.marksHidden = true;
    }
    if (result.marksHidden) {
      ctx.font = '11px "DejaVu Sans", Helvetica, Arial, sans-serif';
      ctx.textAlign = 'right';
      ctx.textBaseline = 'alphabetic';
      ctx.fillStyle = '#8a96a3';
      ctx.fillText('zoom in to see the bit marks', width - 8, LAYOUT.low + 24);
    }
  }

  // The whole capture in one strip, drawn once per size, with the window marked on it.
  let overview = null;
  function drawOverview() {
    const top = LAYOUT.overviewTop;
    const h = LAYOUT.overviewHeight;
    if (overview === null) {
      const saved = { start: view.start, end: view.end };
      view.start = 0;
      view.end = Math.max(captureEnd, 1);
      ctx.save();
      ctx.translate(0, top - LAYOUT.bubbleTop + 3);
      ctx.fillStyle = '#f7f9fb';
      ctx.fillRect(0, LAYOUT.bubbleTop - 3, width, h);
      ctx.beginPath();
      ctx.rect(0, LAYOUT.bubbleTop - 3, width, h);
      ctx.clip();
      drawBubbles([], false);
      ctx.restore();
      view.start = saved.start;
      view.end = saved.end;
      const ratio = window.devicePixelRatio || 1;
      overview = ctx.getImageData(0, Math.round(top * ratio), canvas.width, Math.round(h * ratio));
    } else {
      const ratio = window.devicePixelRatio || 1;
      ctx.putImageData(overview, 0, Math.round(top * ratio));
    }
    const full = Math.max(captureEnd, 1);
    const x0 = Math.max(0, (view.start / full) * width);
    const x1 = Math.min(width, Math.max((view.end / full) * width, x0 + 3));
    ctx.fillStyle = 'rgba(28, 109, 208, 0.14)';
    ctx.fillRect(x0, top, x1 - x0, h);
    ctx.strokeStyle = '#1c6dd0';
    ctx.strokeRect(Math.round(x0) + 0.5, top + 0.5, Math.max(Math.round(x1 - x0) - 1, 1), h - 1);
    ctx.fillStyle = '#8a96a3';
    ctx.font = '10px "DejaVu Sans", Helvetica, Arial, sans-serif';
    ctx.textAlign = 'left';
    ctx.textBaseline = 'alphabetic';
    ctx.fillText('whole capture', 4, top - 3);
  }

  const windowText = document.getElementById('window-text');
  function draw() {
    const begun = performance.now();
    ctx.clearRect(0, 0, width, LAYOUT.height);
    const result = { bubbles: [], bits: 0, stuff: [], marksHidden: false, mode: 'records' };
    drawAxis();
    drawErrorBands();
    drawLine();
    drawOverview();
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, LAYOUT.bubbleTop - 2, width, LAYOUT.bubbleHeight + 4);
    ctx.clip();
    result.mode = drawBubbles(result.bubbles, true);
    ctx.restore();
    drawMarks(result);
    drawn = result;
    windowText.textContent = windowDescription();
    const ms = performance.now() - begun;
    stats.draws++;
    stats.lastDrawMs = ms;
    if (pendingInput !== null) {
      stats.lastInputLatencyMs = performance.now() - pendingInput;
      pendingInput = null;
    }
    return ms;
  }

  let frameRequested = false;
  function requestDraw(inputTime) {
    if (inputTime !== undefined && pendingInput === null) {
      pendingInput = inputTime;
    }
    if (!frameRequested) {
      frameRequested = true;
      requestAnimationFrame(() => {
        frameRequested = false;
        draw();
      });
    }
  }

  // ---- Navigation --------------------------------------------------------------------

  function zoomAround(factor, x) {
    const anchor = sampleAt(x);
    const span = Math.min(Math.max((view.end - view.start) * factor, MIN_SPAN), maxSpan);
    const start = anchor - (x / width) * span;
    setView(start, start + span);
  }
  function panBy(pixels) {
    const shift = (pixels / width) * (view.end - view.start);
    setView(view.start + shift, view.end + shift);
  }
  function fitAll() {
    setView(0, Math.max(captureEnd, 1));
  }

  // Centres the view on a record, zoomed so that it takes at least a twelfth of it.
  function centreOn(record) {
    const length = recEnd[record] + 1 - recStart[record];
    const span = Math.min(Math.max(view.end - view.start, length * 1.25), length * 12);
    const centre = recStart[record] + length / 2;
    setView(centre - span / 2, centre + span / 2);
  }

  function recordUnder(x) {
    const sample = sampleAt(x);
    const k = lowerBound(drawReach, sample);
    for (let j = k; j < recordCount && drawStart[j] <= sample; j++) {
      const i = recordAt(j);
      if (recStart[i] <= sample && sample < recEnd[i] + 1) return i;
    }
    return -1;
  }

  document.getElementById('zoom-in').addEventListener('click', (e) => {
    zoomAround(0.5, width / 2);
    requestDraw(e.timeStamp);
  });
  document.getElementById('zoom-out').addEventListener('click', (e) => {
    zoomAround(2, width / 2);
    requestDraw(e.timeStamp);
  });
  document.getElementById('pan-left').addEventListener('click', (e) => {
    panBy(-width / 4);
    requestDraw(e.timeStamp);
  });
  document.getElementById('pan-right').addEventListener('click', (e) => {
    panBy(width / 4);
    requestDraw(e.timeStamp);
  });
  document.getElementById('fit-all').addEventListener('click', (e) => {
    fitAll();
    requestDraw(e.timeStamp);
  });

  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const pixels = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? width : 1;
    const rect = canvas.getBoundingClientRect();
    if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
      panBy((e.shiftKey ? e.deltaY || e.deltaX : e.deltaX) * pixels);
    } else {
      zoomAround(Math.exp(e.deltaY * pixels * 0.002), e.clientX - rect.left);
    }
    requestDraw(e.timeStamp);
  }, { passive: false });

  let drag = null;
  canvas.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    canvas.setPointerCapture(e.pointerId);
    drag = { x: e.clientX, y: e.clientY, start: view.start, end: view.end, moved: false };
    canvas.focus();
  });
  canvas.addEventListener('pointermove', (e) => {
    const rect = canvas.getBoundingClientRect();
    if (drag !== null) {
      if (Math.abs(e.clientX - drag.x) > 3) {
        drag.moved = true;
        canvas.classList.add('dragging');
      }
      if (drag.moved) {
        const shift = ((drag.x - e.clientX) / width) * (drag.end - drag.start);
        setView(drag.start + shift, drag.end + shift);
        requestDraw(e.timeStamp);
      }
      tip.hidden = true;
      return;
    }
    const x = e.clientX - rect.left;
    const y = e.clientY - rect.top;
    const i = y >= LAYOUT.bubbleTop && y <= LAYOUT.low + 8 ? recordUnder(x) : -1;
    if (i < 0) {
      tip.hidden = true;
      return;
    }
    tip.textContent = timeText(recStart[i]) + ' s   ' + (texts[setTable[recSet[i]]] || '');
    tip.hidden = false;
    tip.style.left = Math.min(x + 12, width - tip.offsetWidth - 4) + 'px';
    tip.style.top = (y + 14) + 'px';
  });
  canvas.addEventListener('pointerleave', () => {
    tip.hidden = true;
  });
  canvas.addEventListener('pointerup', (e) => {
    if (drag === null) return;
    const wasClick = !drag.moved;
    drag = null;
    canvas.classList.remove('dragging');
    const rect = canvas.getBoundingClientRect();
    const x = e.clientX - rect.left;
    const y = e.clientY - rect.top;
    if (wasClick && y >= LAYOUT.overviewTop) {
      const full = Math.max(captureEnd, 1);
      const centre = (x / width) * full;
      const span = view.end - view.start;
      setView(centre - span / 2, centre + span / 2);
      requestDraw(e.timeStamp);
    } else if (wasClick) {
      const i = recordUnder(x);
      if (i >= 0) {
        select(i, true);
        requestDraw(e.timeStamp);
      }
    }
  });

  document.addEventListener('keydown', (e) => {
    const target = e.target;
    if (target instanceof HTMLInputElement || target instanceof HTMLSelectElement ||
        e.ctrlKey || e.metaKey || e.altKey) {
      return;
    }
    if (target === tableBody && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
      return;
    }
    let handled = true;
    switch (e.key) {
      case '+':
      case '=':
        zoomAround(0.5, width / 2);
        break;
      case '-':
      case '_':
        zoomAround(2, width / 2);
        break;
      case 'ArrowLeft':
        panBy(-width / 4);
        break;
      case 'ArrowRight':
        panBy(width / 4);
        break;
      case 'f':
      case 'F':
      case '0':
        fitAll();
        break;
      case 'Home': {
        const span = view.end - view.start;
        setView(0, span);
        break;
      }
      case 'End': {
        const span = view.end - view.start;
        setView(captureEnd - span, captureEnd);
        break;
      }
      default:
        handled = false;
    }
    if (handled) {
      e.preventDefault();
      requestDraw(e.timeStamp);
    }
  });

  // ---- Record table ------------------------------------------------------------------

  const tableBody = document.getElementById('table-body');
  const tableSpacer = document.getElementById('table-spacer');
  const tableRows = document.getElementById('table-rows');
  const filterId = document.getElementById('filter-id');
  const filterKind = document.getElementById('filter-kind');
  const filterFrom = document.getElementById('filter-from');
  const filterTo = document.getElementById('filter-to');
  const filterCount = document.getElementById('filter-count');
  const ROW_HEIGHT = 22;
  const MAX_SPACER = 8000000; // browsers cap an element's height; taller lists are scaled
  let rows = null; // record indices shown, or null for all of them
  const rowTotal = () => (rows === null ? recordCount : rows.length);
  const rowRecord = (r) => (rows === null ? r : rows[r]);

  function firstVisibleRow() {
    const total = rowTotal();
    const visible = Math.ceil(tableBody.clientHeight / ROW_HEIGHT);
    if (total * ROW_HEIGHT <= MAX_SPACER) {
      return Math.floor(tableBody.scrollTop / ROW_HEIGHT);
    }
    const room = MAX_SPACER - tableBody.clientHeight;
    return Math.round((tableBody.scrollTop / Math.max(room, 1)) * Math.max(total - visible, 0));
  }

  function renderRows() {
    const total = rowTotal();
    tableSpacer.style.height = Math.min(total * ROW_HEIGHT, MAX_SPACER) + 'px';
    const visible = Math.ceil(tableBody.clientHeight / ROW_HEIGHT) + 1;
    const first = Math.min(firstVisibleRow(), Math.max(total - visible + 1, 0));
    const offset = total * ROW_HEIGHT <= MAX_SPACER ? first * ROW_HEIGHT
      : tableBody.scrollTop - (tableBody.scrollTop % ROW_HEIGHT);
    tableRows.style.transform = 'translateY(' + offset + 'px)';
    const count = Math.max(0, Math.min(visible, total - first));
    while (tableRows.children.length > count) {
      tableRows.lastChild.remove();
    }
    while (tableRows.children.length < count) {
      const row = document.createElement('div');
      row.setAttribute('role', 'row');
      for (const name of ['c-index', 'c-time', 'c-packet', 'c-text']) {
        const cell = document.createElement('span');
        cell.className = name;
        cell.setAttribute('role', 'cell');
        row.appendChild(cell);
      }
      tableRows.appendChild(row);
    }
    for (let n = 0; n < count; n++) {
      const i = rowRecord(first + n);
      const row = tableRows.children[n];
      const set = recSet[i];
      row.className = 'row k-' + kindClass(setType[set]) + (i === selected ? ' selected' : '');
      row.dataset.record = String(i);
      row.children[0].textContent = String(i);
      row.children[1].textContent = timeText(recStart[i]);
      row.children[2].textContent = recPacket[i] < 0 ? '-' : String(recPacket[i]);
      row.children[3].textContent = texts[setTable[set]];
    }
  }

  function scrollToRow(r) {
    const total = rowTotal();
    const visible = Math.floor(tableBody.clientHeight / ROW_HEIGHT);
    const target = Math.max(0, r - Math.floor(visible / 2));
    if (total * ROW_HEIGHT <= MAX_SPACER) {
      tableBody.scrollTop = target * ROW_HEIGHT;
    } else {
      const room = MAX_SPACER - tableBody.clientHeight;
      tableBody.scrollTop = (target / Math.max(total - visible, 1)) * room;
    }
    renderRows();
  }

  function rowOf(record) {
    if (rows === null) return record;
    const r = lowerBound(rows, record);
    return r < rows.length && rows[r] === record ? r : -1;
  }

  function select(record, scrollTable) {
    selected = record;
    const r = rowOf(record);
    if (scrollTable && r >= 0) {
      scrollToRow(r);
    } else {
      renderRows();
    }
  }

  tableBody.addEventListener('scroll', renderRows, { passive: true });
  tableRows.addEventListener('click', (e) => {
    const row = e.target.closest('.row');
    if (row === null) return;
    const i = Number(row.dataset.record);
    select(i, false);
    centreOn(i);
    requestDraw(e.timeStamp);
  });
  tableBody.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
    e.preventDefault();
    const total = rowTotal();
    if (total === 0) return;
    let r = rowOf(selected);
    r = r < 0 ? 0 : Math.min(Math.max(r + (e.key === 'ArrowDown' ? 1 : -1), 0), total - 1);
    const i = rowRecord(r);
    select(i, true);
    centreOn(i);
    requestDraw(e.timeStamp);
  });

  // Identifier terms as canfd --id and --not-id take them: 0x123 (hexadecimal after 0x,
  // else decimal), a range 0x100-0x1FF, a value and mask 0x18FF0000/0x1FFF0000; apart by
  // blanks or commas. A frame is kept when it matches one term (or there is none) and no
  // term after a '!'. Null when a term cannot be read.
  const MAX_IDENTIFIER = 0x1fffffff;
  function parseIdNumber(text) {
    let value;
    if (/^0x[0-9a-f]+$/i.test(text)) {
      value = parseInt(text.slice(2), 16);
    } else if (/^[0-9]+$/.test(text)) {
      value = parseInt(text, 10);
    } else {
      return null;
    }
    return value <= MAX_IDENTIFIER ? value : null;
  }
  function parseIdTerm(word) {
    const slash = word.indexOf('/');
    const dash = word.indexOf('-');
    if (slash >= 0 && dash >= 0) return null;
    if (slash >= 0) {
      const value = parseIdNumber(word.slice(0, slash));
      const mask = parseIdNumber(word.slice(slash + 1));
      if (value === null || mask === null) return null;
      return (id) => ((id & mask) >>> 0) === ((value & mask) >>> 0);
    }
    if (dash >= 0) {
      const low = parseIdNumber(word.slice(0, dash));
      const high = parseIdNumber(word.slice(dash + 1));
      if (low === null || high === null || high < low) return null;
      return (id) => id >= low && id <= high;
    }
    const value = parseIdNumber(word);
    return value === null ? null : (id) => id === value;
  }
  function parseIdFilter(text) {
    const keep = [];
    const drop = [];
    for (const word of text.split(/[\s,;]+/).filter((w) => w.length > 0)) {
      const not = word.startsWith('!');
      const term = parseIdTerm(not ? word.slice(1) : word);
      if (term === null) return null;
      (not ? drop : keep).push(term);
    }
    if (keep.length === 0 && drop.length === 0) return { any: true };
    return {
      any: false,
      keeps: (id) => (keep.length === 0 || keep.some((t) => t(id))) && !drop.some((t) => t(id)),
    };
  }
  // A time as canfd --from and --to take it, in seconds: 1.5, 1.5s, 250ms, 40us, 100ns.
  // Undefined for an empty field, null when it cannot be read.
  function parseTime(text) {
    const trimmed = text.trim();
    if (trimmed === '') return undefined;
    const match = /^([-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:e[-+]?[0-9]+)?)\s*(s|ms|us|\u00b5s|ns)?$/i
      .exec(trimmed);
    if (match === null) return null;
    const scale = { s: 1, ms: 1e-3, us: 1e-6, '\u00b5s': 1e-6, ns: 1e-9 }[
      (match[2] || 's').toLowerCase()];
    return Number(match[1]) * scale;
  }

  function applyFilter() {
    const ids = parseIdFilter(filterId.value);
    const from = parseTime(filterFrom.value);
    const to = parseTime(filterTo.value);
    filterId.classList.toggle('invalid', ids === null);
    filterFrom.classList.toggle('invalid', from === null);
    filterTo.classList.toggle('invalid', to === null);
    const kind = filterKind.value;
    const byId = ids !== null && !ids.any;
    const byTime = typeof from === 'number' || typeof to === 'number';
    if (!byId && !byTime && kind === '') {
      rows = null;
    } else {
      const kindCode = kind === '' || kind === 'id' ? -1 : Number(kind);
      // Times on the table's clock; a frame is kept by the start of its identifier record.
      const first = typeof from === 'number' ? trigger + from * rate : -Infinity;
      const last = typeof to === 'number' ? trigger + to * rate : Infinity;
      const kept = new Uint32Array(recordCount);
      let n = 0;
      for (let i = 0; i < recordCount; i++) {
        const type = setType[recSet[i]];
        if (kind === 'id' ? type > 3 : kindCode >= 0 && type !== kindCode) continue;
        if (byId && !ids.keeps(recFrameId[i])) continue;
        if (byTime && (recFrameStart[i] < first - 1e-6 || recFrameStart[i] > last + 1e-6)) continue;
        kept[n++] = i;
      }
      rows = kept.slice(0, n);
    }
    filterCount.textContent = rowTotal().toLocaleString('en-US') + ' of ' +
      recordCount.toLocaleString('en-US') + ' records';
    tableBody.scrollTop = 0;
    const r = selected >= 0 ? rowOf(selected) : -1;
    if (r >= 0) {
      scrollToRow(r);
    } else {
      renderRows();
    }
  }
  filterId.addEventListener('input', applyFilter);
  filterFrom.addEventListener('input', applyFilter);
  filterTo.addEventListener('input', applyFilter);
  filterKind.addEventListener('change', applyFilter);
  // The command line's filters, if it had any.
  if (meta.filter) {
    filterId.value = meta.filter.ids || '';
    filterFrom.value = meta.filter.from || '';
    filterTo.value = meta.filter.to || '';
  }

  // ---- Bus statistics ------------------------------------------------------------------

  function percent(share) {
    return (share * 100).toFixed(2) + ' %';
  }
  function loadText(load) {
    return percent(load.total) + ' (frames ' + percent(load.frames) + ', error frames ' +
      percent(load.errorFrames) + ', overload frames ' + percent(load.overloadFrames) + ')';
  }
  function hexId(id, extended) {
    return '0x' + id.toString(16).toUpperCase().padStart(extended ? 8 : 3, '0');
  }
  function formatName(row) {
    return (row.extended ? '29-bit' : '11-bit') + (row.fd ? ' FD' : ' classic') +
      (row.fd && row.brs ? ' BRS' : '') + (row.remote ? ' RTR' : '');
  }
  function showStatistics(stats) {
    const section = document.getElementById('bus');
    if (!stats) return;
    section.hidden = false;
    const busiest = stats.busiestWindow;
    let text = 'Bus load ' + loadText(stats.load) + ' over ' + formatSpan(stats.span.seconds);
    if (busiest && busiest.seconds < stats.span.seconds) {
      text += '; busiest ' + formatSpan(busiest.seconds) + ' window from ' +
        formatSpan(busiest.start) + ': ' + percent(busiest.load.total);
    }
    document.getElementById('bus-load').textContent = text + '.';
    const t = stats.totals;
    const cut = Object.entries(t.errorFramesCutting).filter(([, n]) => n > 0)
      .map(([field, n]) => n + ' in ' + field).join(', ');
    document.getElementById('bus-totals').textContent = t.frames + ' frames (' + t.classic +
      ' classic, ' + t.fd + ' FD), ' + t.failed + ' failed (CRC ' + t.crcErrors + ', stuff ' +
      t.stuffErrors + ', form ' + t.formErrors + '), ' + t.errorFrames + ' error frames' +
      (cut ? ' (' + cut + ')' : '') + ', ' + t.overloadFrames + ' overload frames, ' +
      t.cutByCapture + ' cut by the capture.';
    const body = document.querySelector('#bus-ids tbody');
    const ms = (seconds) => (seconds * 1e3).toFixed(3) + ' ms';
    for (const row of stats.identifiers) {
      const tr = document.createElement('tr');
      const period = row.period;
      const cells = [hexId(row.id, row.extended), formatName(row), String(row.frames),
        period ? ms(period.mean) : '-', period ? ms(period.min) : '-',
        period ? ms(period.max) : '-', period ? ms(period.jitter) : '-',
        row.lengths.join(',') || '-', String(row.failed), percent(row.load)];
      cells.forEach((value, c) => {
        const td = document.createElement('td');
        td.textContent = value;
        if (c === 8 && row.failed > 0) td.className = 'failed';
        tr.appendChild(td);
      });
      tr.dataset.id = String(row.id);
      tr.addEventListener('click', () => {
        filterId.value = hexId(row.id, row.extended);
        applyFilter();
      });
      body.appendChild(tr);
    }
  }
  showStatistics(meta.stats);

  // ---- Start ---------------------------------------------------------------------------

  {
    const number = (n) => n.toLocaleString('en-US');
    document.getElementById('summary').textContent = number(frameTotal) + ' frames, ' +
      number(meta.packets.count) + ' packets, ' + number(errorTotal) + ' error frames, ' +
      number(recordCount) + ' records, ' + number(runBefore[runTotal]) + ' bit marks (' +
      number(stuffTotal) + ' stuff bits); ' + formatSpan(captureEnd / rate) + ' at ' +
      number(meta.rate) + ' samples/s; values in ' +
      { bin: 'binary', dec: 'decimal', hex: 'hexadecimal', ascii: 'ASCII',
        asciihex: 'ASCII and hexadecimal' }[meta.base] + '.';
  }

  resize();
  fitAll();
  const firstDrawMs = draw();
  applyFilter();
  window.addEventListener('resize', () => {
    resize();
    requestDraw();
  });
  const loadedAt = performance.now();

  // What is drawn and where, for tests and for the curious at the console.
  window.canfdView = {
    ready: true,
    timing: { scriptStartMs: decodeStart, decodeMs, firstDrawMs, readyAtMs: loadedAt },
    counts: {
      records: recordCount, edges: edgeCount, markers: runBefore[runTotal], stuff: stuffTotal,
      packets: meta.packets.count,
    },
    stats,
    get drawn() { return drawn; },
    get selected() { return selected; },
    view: () => ({ start: view.start, end: view.end }),
    captureEnd,
    width: () => width,
    zoomTo(start, end) {
      setView(start, end);
      return draw();
    },
    fitAll() {
      fitAll();
      return draw();
    },
    panBy(pixels) {
      panBy(pixels);
      return draw();
    },
    zoomAround(factor, x) {
      zoomAround(factor, x);
      return draw();
    },
    xOf,
    textWidth,
    bubblePadding: BUBBLE_PADDING,
    record(i) {
      const set = recSet[i];
      return {
        start: recStart[i], end: recEnd[i], kind: KIND_NAMES[setType[set]] || 'Unknown',
        packet: recPacket[i], time: timeText(recStart[i]), text: texts[setTable[set]],
        labels: setLabels[set].map((l) => texts[l]), frameId: recFrameId[i],
      };
    },
    rowCount: rowTotal,
    rowRecord,
  };
})();
