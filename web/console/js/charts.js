// The dashboard's two plots as plain SVG: runs per bucket stacked by status, and run durations
// (median and 95th percentile) over time. Each plot has a text summary for screen readers.
import { h, fmtTime, fmtDuration } from './ui.js';

const W = 720;
const H = 220;
const PAD = { l: 44, r: 8, t: 10, b: 28 };
const STATUSES = ['success', 'failed', 'running'];
const COLOURS = { success: '#1a7f37', failed: '#cf222e', running: '#9a6700', p50: '#0550ae', p95: '#cf222e' };

const s = (tag, attrs, ...children) => h(`svg:${tag}`, attrs, ...children);
const hour = (iso) => fmtTime(iso).slice(11, 16);
// A bucket's start as its axis shows it: the hour, with the date ("05-01 14:00") when the plot
// spans more than one day in the browser's zone.
const day = (iso) => fmtTime(iso).slice(0, 10);
const spansDays = (starts) => starts.length > 1 && day(starts[0]) !== day(starts[starts.length - 1]);
const when = (iso, withDate) => (withDate ? `${fmtTime(iso).slice(5, 10)} ${hour(iso)}` : hour(iso));

function frame(label, max, format = String) {
  const svg = s('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': label });
  const y = (v) => H - PAD.b - (max ? (v / max) * (H - PAD.t - PAD.b) : 0);
  for (const f of [0, 0.5, 1]) {
    const v = Math.round(max * f);
    svg.append(s('line', { x1: PAD.l, x2: W - PAD.r, y1: y(v), y2: y(v), stroke: '#d0d7de' }),
      s('text', { x: PAD.l - 4, y: y(v) + 3, 'text-anchor': 'end', class: 'axis' }, format(v)));
  }
  return { svg, y };
}

function xLabels(svg, starts, x) {
  const withDate = spansDays(starts);
  const every = Math.max(1, Math.ceil(starts.length / (withDate ? 6 : 8)));
  starts.forEach((start, i) => {
    if (i % every === 0) {
      svg.append(s('text', { x: x(i), y: H - 8, 'text-anchor': 'middle', class: 'axis' }, when(start, withDate)));
    }
  });
}

export function legend(keys, names) {
  return h('ul', { class: 'legend' },
    keys.map((k) => h('li', {}, h('span', { class: `swatch ${k}`, 'aria-hidden': 'true' }), names[k] || k)));
}

// Stacked bars of success, failed and running runs per bucket.
export function runsChart(buckets) {
  const totals = buckets.map((b) => STATUSES.reduce((n, k) => n + b.counts[k], 0));
  const max = Math.max(1, ...totals);
  const { svg, y } = frame('Runs per hour by status', max);
  const withDate = spansDays(buckets.map((b) => b.start));
  const slot = (W - PAD.l - PAD.r) / Math.max(1, buckets.length);
  const x = (i) => PAD.l + slot * i + slot / 2;
  buckets.forEach((b, i) => {
    let base = 0;
    for (const k of STATUSES) {
      const n = b.counts[k];
      if (!n) continue;
      svg.append(s('rect', { x: x(i) - slot * 0.4, width: slot * 0.8, y: y(base + n), height: y(base) - y(base + n), fill: COLOURS[k] },
        s('title', {}, `${when(b.start, withDate)}: ${n} ${k}`)));
      base += n;
    }
  });
  xLabels(svg, buckets.map((b) => b.start), x);
  const sum = (k) => buckets.reduce((n, b) => n + b.counts[k], 0);
  const text = `${sum('success')} succeeded, ${sum('failed')} failed, ${sum('running')} running in the period.`;
  return h('figure', { class: 'chart' }, svg, legend(STATUSES, {}), h('figcaption', { class: 'hint' }, text));
}

// Lines of the median and 95th percentile duration per bucket; gaps where no run finished.
export function durationChart(buckets) {
  const max = Math.max(1, ...buckets.map((b) => b.p95Ms || 0));
  const { svg, y } = frame('Run duration over time', max, fmtDuration);
  const withDate = spansDays(buckets.map((b) => b.start));
  const step = (W - PAD.l - PAD.r) / Math.max(1, buckets.length - 1);
  const x = (i) => PAD.l + step * i;
  for (const key of ['p50', 'p95']) {
    let d = '';
    buckets.forEach((b, i) => {
      const v = b[`${key}Ms`];
      if (v === null || v === undefined) return;
      d += `${d && buckets[i - 1] && buckets[i - 1][`${key}Ms`] !== null ? 'L' : 'M'}${x(i).toFixed(1)} ${y(v).toFixed(1)} `;
      svg.append(s('circle', { cx: x(i), cy: y(v), r: 3, fill: COLOURS[key] },
        s('title', {}, `${when(b.start, withDate)}: ${key} ${fmtDuration(v)}`)));
    });
    if (d) svg.append(s('path', { d, fill: 'none', stroke: COLOURS[key], 'stroke-width': 2 }));
  }
  xLabels(svg, buckets.map((b) => b.start), x);
  const finished = buckets.filter((b) => b.p50Ms !== null);
  const text = finished.length
    ? `Median of the latest bucket with finished runs: ${fmtDuration(finished[finished.length - 1].p50Ms)}.`
    : 'No finished runs in the period.';
  return h('figure', { class: 'chart' }, svg, legend(['p50', 'p95'], { p50: 'median', p95: '95th percentile' }),
    h('figcaption', { class: 'hint' }, text));
}
