// Console benchmark in Chromium: with a 20,000-row queue, the script time of
// one redraw during a run and the time from upload to a usable queue view,
// each beside the same figure for a five-row queue measured in the same run;
// and the page's poll through the real server (fetch, apply, redraw) when
// one row changed since the version it holds, beside a poll that takes the
// whole state, at each size; and, on the large queue, the page's own polls
// during a live run against the host simulator, one in three made to take
// the whole state.
//
//   node bench/console/console_bench.mjs [ROWS]      (after building build/)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from '../../web/test/harness.mjs';

const rows = Number(process.argv[2] || 20000);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-webbench-'));
const now = new Date();
const month = String(now.getFullYear()) + String(now.getMonth() + 1).padStart(2, '0');
const big = path.join(work, 'big-' + month + '.xlsx');
const small = path.join(work, 'small-' + month + '.xlsx');
execFileSync('/usr/bin/python3', [path.join(h.top, 'web/test/make_workbook.py'), big, String(rows)]);
execFileSync('/usr/bin/python3', [path.join(h.top, 'web/test/make_workbook.py'), small]);

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const max = (xs) => Math.max(...xs);

// The simulator's data: its users and, for the first rows of the large
// workbook, their meters, so that the run keys them.
function hostData(meters) {
  const data = JSON.parse(fs.readFileSync(path.join(h.top, 'tools/hostsim/default_data.json'), 'utf8'));
  for (let i = 0; i < meters; i++) {
    data.meters.push({ service: '0' + (100 + (i % 900)), meter: 'B' + String(i).padStart(6, '0'), month: 'current', meterType: 'W15', reading: '000100' });
  }
  const file = path.join(work, 'host.json');
  fs.writeFileSync(file, JSON.stringify(data));
  return file;
}

// Uploads a workbook into a fresh Tarvo and measures the page's figures;
// with run, also its polls during a live run.
async function measure(file, label, run = false) {
  const sim = run ? await h.startHostsim(['--data', hostData(2000)]) : null;
  const tarvo = await h.startTarvo(run ? { simPort: sim.port, config: { stopOnError: false, stepDelayMs: 20 } } : {});
  const browser = await h.launchBrowser();
  try {
    const page = await h.openConsole(browser.context, tarvo.url);
    await page.evaluate(() => switchView('queue'));
    const t0 = Date.now();
    await page.setInputFiles('#fileInput', file);
    await page.waitForSelector('tr.qr', { state: 'visible', timeout: 120000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    const uploadMs = Date.now() - t0;
    const n = await page.evaluate(() => appState.rows.length);

    // A run as the page sees it: each poll one more row done, the next row
    // active, one more log line; renderAll is timed with the layout it forces.
    const redraw = await page.evaluate(async () => {
      const script = [], withLayout = [], parse = [];
      const text = JSON.stringify(appState);
      appState.running = true;
      appState.runMode = 'live';
      appState.progressTot = appState.rows.length;
      for (let i = 0; i < 60; i++) {
        const t = performance.now();
        const s = JSON.parse(text);
        parse.push(performance.now() - t);
        s.running = true; s.runMode = 'live'; s.progressTot = s.rows.length; s.progressDone = i;
        for (let k = 0; k <= i && k < s.rows.length; k++) { s.rows[k].status = 'UPDATED'; s.rows[k].message = 'Data updated'; }
        s.activeRowId = (s.rows[i + 1] || {}).id || '';
        s.logs = s.logs.concat([{ time: '12:00:00', level: 'ok', message: 'row ' + i + ' updated' }]);
        appState = s;
        const t1 = performance.now();
        renderAll();
        const t2 = performance.now();
        void document.body.offsetHeight;
        const t3 = performance.now();
        script.push(t2 - t1);
        withLayout.push(t3 - t1);
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      }
      return { script, withLayout, parse };
    });

    // The page's own poll through the real server. Between polls one row
    // is edited (its reply is not the state); a delta poll asks since the
    // version held, a whole poll forgets it and takes the whole state.
    const poll = await page.evaluate(async () => {
      const ids = appState.rows.slice(0, 40).map((r) => r.id);
      const edit = (id, v) => fetch('/api/row/update', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id, newReading: String(v) }),
      });
      const bytes = () => {
        const e = performance.getEntriesByType('resource').filter((r) => r.name.includes('/api/state'));
        return e.length ? e[e.length - 1].encodedBodySize : -1;
      };
      performance.setResourceTimingBufferSize(10000);
      stateVersion = 0;
      await fetchState();
      const out = { delta: [], whole: [], deltaBytes: 0, wholeBytes: 0 };
      for (let i = 0; i < 30; i++) {
        const id = ids[i % ids.length], v = 30000 + i;
        await edit(id, v);
        const whole = i % 3 === 2;  // one whole poll in three
        if (whole) stateVersion = 0;
        const t = performance.now();
        await fetchState();
        const ms = performance.now() - t;
        const row = appState.rows[rowIndex.get(id)];
        if (!row || row.newReading !== String(v)) throw new Error('poll ' + i + ' did not bring the edit of ' + id);
        const shown = document.querySelector('tr[data-id="' + CSS.escape(id) + '"] input[data-k="newReading"]');
        if (shown && shown.value !== String(v)) throw new Error('poll ' + i + ' did not redraw ' + id);
        if (whole) { out.whole.push(ms); out.wholeBytes = bytes(); } else { out.delta.push(ms); out.deltaBytes = bytes(); }
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      }
      return out;
    });
    let inRun = null;
    if (run) {
      if (!(await h.api(tarvo.url, '/api/as400/connect', {})).ok) throw new Error('connect failed');
      const on = await h.api(tarvo.url, '/api/as400/signon', { username: 'DEMO', password: 'DEMO5250', runMacro: true });
      if (!on.parsedScreen || on.parsedScreen.state !== 'LOOKUP_READY') throw new Error('sign-on: ' + JSON.stringify(on.error));
      // The page's own polls, timed where its run poll calls them.
      await page.evaluate(() => {
        const own = fetchState;
        window.benchPolls = [];
        let k = 0;
        fetchState = async function () {
          const whole = ++k % 3 === 0;
          if (whole) stateVersion = 0;
          const before = performance.getEntriesByType('resource').length;
          const t = performance.now();
          await own();
          const ms = performance.now() - t;
          const e = performance.getEntriesByType('resource').slice(before).filter((r) => r.name.includes('/api/state'));
          window.benchPolls.push({ whole, ms, bytes: e.length ? e[e.length - 1].encodedBodySize : -1, running: !!appState.running, done: appState.progressDone });
        };
      });
      const started = await h.api(tarvo.url, '/api/run/start', { mode: 'live', rowId: '' });
      if (!started.ok) throw new Error('run start: ' + JSON.stringify(started));
      await page.waitForFunction(() => window.benchPolls.filter((p) => p.running).length >= 45, null, { timeout: 300000, polling: 500 });
      await h.api(tarvo.url, '/api/run/stop', {});
      const polls = await page.evaluate(() => window.benchPolls.filter((p) => p.running));
      inRun = {
        delta: polls.filter((p) => !p.whole).map((p) => p.ms), whole: polls.filter((p) => p.whole).map((p) => p.ms),
        deltaBytes: median(polls.filter((p) => !p.whole).map((p) => p.bytes)), wholeBytes: median(polls.filter((p) => p.whole).map((p) => p.bytes)),
        rowsDone: polls.at(-1).done,
      };
    }
    return { label, n, uploadMs, redraw, poll, inRun };
  } finally {
    await browser.close();
    await tarvo.stop();
    if (sim) await sim.stop();
  }
}

try {
  const base = await measure(small, 'baseline');
  const r = await measure(big, rows + ' rows', true);
  const row = (name, a, b, unit = 'ms') =>
    console.log(`${name.padEnd(44)} ${a.toFixed(2).padStart(9)} ${unit}  baseline ${b.toFixed(2).padStart(8)} ${unit}  ratio ${(a / b).toFixed(1)}x`);
  console.log(`queue rows: ${r.n} (baseline ${base.n})`);
  row('redraw during a run, script (median)', median(r.redraw.script), median(base.redraw.script));
  row('redraw during a run, script (max)', max(r.redraw.script), max(base.redraw.script));
  row('redraw during a run, script+layout (median)', median(r.redraw.withLayout), median(base.redraw.withLayout));
  row('snapshot JSON.parse (median)', median(r.redraw.parse), median(base.redraw.parse));
  row('whole poll: fetch, parse, redraw (median)', median(r.poll.whole), median(base.poll.whole));
  row('delta poll: fetch, apply, redraw (median)', median(r.poll.delta), median(base.poll.delta));
  row('upload to usable queue view', r.uploadMs, base.uploadMs);
  for (const m of [r, base]) {
    const d = median(m.poll.delta), w = median(m.poll.whole);
    console.log(`poll at ${m.n} rows: delta ${d.toFixed(2)} ms, ${m.poll.deltaBytes} bytes; whole ${w.toFixed(2)} ms, ` +
      `${m.poll.wholeBytes} bytes; delta/whole time ${(d / w).toFixed(4)}, bytes ${(m.poll.deltaBytes / m.poll.wholeBytes).toFixed(5)}`);
  }
  const run = r.inRun, d = median(run.delta), w = median(run.whole);
  console.log(`polls during a live run at ${r.n} rows (${run.delta.length} delta, ${run.whole.length} whole, ${run.rowsDone} rows done): ` +
    `delta ${d.toFixed(2)} ms (max ${max(run.delta).toFixed(2)}), ${run.deltaBytes} bytes; whole ${w.toFixed(2)} ms, ${run.wholeBytes} bytes; ` +
    `delta/whole time ${(d / w).toFixed(4)}, bytes ${(run.deltaBytes / run.wholeBytes).toFixed(5)}`);
  const ratio = d / w;
  console.log(`goal: the page's poll during a run at most 1/10 of a whole-state poll at ${r.n} rows: ${ratio <= 0.1 ? 'met' : 'MISSED'} (${ratio.toFixed(4)})`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
