// Browser tests of the console page: the real build/tarvo and simulator,
// driven through Debian's Chromium. Screenshots go to build/console-shots/.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as h from './test/harness.mjs';

const shots = path.join(h.buildDir, 'console-shots');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-webtest-'));
const now = new Date();
const month = String(now.getFullYear()) + String(now.getMonth() + 1).padStart(2, '0');
const workbook = path.join(work, 'clerk-' + month + '.xlsx');
const dropped = path.join(work, 'dropped.xlsx');  // names no month
const journal = path.join(work, 'hostsim-journal.jsonl');

function makeWorkbook(out, rows) {
  const args = [path.join(h.top, 'web/test/make_workbook.py'), out];
  if (rows) args.push(String(rows));
  execFileSync('/usr/bin/python3', args);
}

const axeSource = fs.readFileSync(path.join(h.top, 'node_modules/axe-core/axe.min.js'), 'utf8');
async function axeViolations(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) }));
  });
}

// axe over the page as it stands, in both themes at 1280 and 1024 px.
async function axeEveryLook(page) {
  const report = [];
  const theme = await page.evaluate(() => document.documentElement.dataset.theme);
  for (const t of ['light', 'dark']) {
    await page.evaluate((x) => applyTheme(x), t);
    for (const width of [1280, 1024]) {
      await page.setViewportSize({ width, height: 800 });
      for (const v of await axeViolations(page)) report.push({ theme: t, width, ...v });
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate((x) => applyTheme(x), theme);
  return report;
}

const state = (page, fn) => page.evaluate(fn);
const text = (page, sel) => page.locator(sel).innerText();

describe('console', () => {
  let sim, tarvo, browser, page;

  before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    makeWorkbook(workbook);
    makeWorkbook(dropped);
    sim = await h.startHostsim(['--journal', journal]);
    tarvo = await h.startTarvo({ simPort: sim.port });
    browser = await h.launchBrowser();
    page = await h.openConsole(browser.context, tarvo.url);
    page.on('pageerror', (e) => { throw e; });
  });

  after(async () => {
    if (browser) await browser.close();
    if (tarvo) await tarvo.stop();
    if (sim) await sim.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('opens light, and a toggled theme survives a reload', async () => {
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
    assert.equal(await page.title(), 'Tarvo v2.0 — City of Velmora · AS/400 Billing Operations');
    await page.click('#themeBtn');
    await page.reload();
    await page.waitForFunction(() => typeof appState !== 'undefined' && appState !== null);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('tarvo_theme')), 'dark');
    await page.click('#themeBtn');
    assert.equal(await page.evaluate(() => localStorage.getItem('tarvo_theme')), 'light');
  });

  test('header pills follow the snapshot', async () => {
    const cases = [
      { name: 'offline whatever the state says', snap: { screen: { connected: false }, parsedScreen: { state: 'LOOKUP_READY' } },
        as400: 'AS/400 OFFLINE', as400Dot: 'dot red' },
      { name: 'lookup ready', snap: { screen: { connected: true }, parsedScreen: { state: 'LOOKUP_READY' } },
        as400: 'LOOKUP READY', as400Dot: 'dot green' },
      { name: 'sign-on is amber', snap: { screen: { connected: true }, parsedScreen: { state: 'SIGN_ON' } },
        as400: 'SIGN ON', as400Dot: 'dot amber' },
      { name: 'connected without a state', snap: { screen: { connected: true }, parsedScreen: { state: '' } },
        as400: 'CONNECTED', as400Dot: 'dot amber' },
      { name: 'folder sync with three machines', snap: { config: { syncMode: 'folder' }, sync: { state: 'SYNCED', machines: ['A', 'B', 'C'] } },
        sync: 'LAN Synced (3 PCs)', syncDot: 'dot green' },
      { name: 'cloud sync with no machine list', snap: { config: { syncMode: 'cloud' }, sync: { state: 'SYNCED', machines: null } },
        sync: 'D1 Synced (1 PC)', syncDot: 'dot green' },
      { name: 'local mode', snap: { config: { syncMode: 'local' }, sync: { state: 'SYNCED' } }, sync: 'Local DB', syncDot: 'dot grey' },
      { name: 'offline sync', snap: { config: { syncMode: 'cloud' }, sync: { state: '' } }, sync: 'Offline', syncDot: 'dot amber' },
      { name: 'no month', snap: { config: { month: '' } }, month: '------' },
    ];
    for (const c of cases) {
      const got = await page.evaluate((over) => {
        const s = JSON.parse(JSON.stringify(appState));
        for (const [k, v] of Object.entries(over)) s[k] = Object.assign({}, s[k], v);
        const saved = appState;
        appState = s;
        renderHeader();
        appState = saved;
        const t = (id) => document.getElementById(id);
        return { as400: t('as400Text').textContent, as400Dot: t('as400Dot').className, sync: t('syncText').textContent,
          syncDot: t('syncDot').className, month: t('monthPill').textContent };
      }, c.snap);
      for (const k of ['as400', 'as400Dot', 'sync', 'syncDot', 'month']) {
        if (c[k] !== undefined) assert.equal(got[k], c[k], c.name + ': ' + k);
      }
    }
    await page.evaluate(() => renderAll());
  });

  test('cancelling Exit sends nothing', async () => {
    const mark = page.requests.length;
    await page.click('#exitBtn');
    assert.equal(await h.answer(page, false), 'Disconnect AS/400 session and exit Tarvo cleanly?');
    await page.waitForTimeout(100);
    assert.deepEqual(h.postsTo(page, '/api/shutdown', mark), []);
  });

  test('upload with the file picker shows the queue, server text as text', async () => {
    await page.click('#tab-queue');
    await page.setInputFiles('#fileInput', workbook);
    await page.waitForSelector('tr.qr');
    assert.equal(await page.locator('tr.qr').count(), 5);
    assert.equal(await text(page, '#figLoaded'), '5');
    assert.equal(await text(page, '#figBlank'), '1');
    // The sheet named with an HTML snippet is shown as that text.
    assert.equal(await page.locator('#qWrap img').count(), 0);
    assert.match(await text(page, '#qWrap'), /R4 <img src=x onerror=alert\(1\)>/);
    const blank = page.locator('tr.qr[data-id="R0004"]');
    assert.equal(await blank.locator('input[data-k="reason"]').getAttribute('class'), 'cell blank');
    assert.match(await blank.innerText(), /Blank reason in workbook/);
    await page.click('.subtab[data-sub="skipped"]');
    assert.match(await text(page, '#qWrap'), /Non-numeric text note \("<b>gone<\/b>"\)/);
    assert.equal(await page.locator('#qWrap b').count(), 0);
    await page.click('.subtab[data-sub="sheets"]');
    assert.match(await text(page, '#qWrap'), /<img src=x onerror=alert\(1\)>/);
    assert.equal(await page.locator('#qWrap img').count(), 0);
    assert.equal(await page.locator('#qWrap .monthnote').count(), 0, 'the workbook names its month');
    await page.click('.subtab[data-sub="rows"]');
    assert.equal(await page.inputValue('#fileInput'), '');
  });

  test('a dropped workbook joins the queue', async () => {
    const bytes = fs.readFileSync(dropped).toString('base64');
    const dt = await page.evaluateHandle(({ b64, name }) => {
      const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const d = new DataTransfer();
      d.items.add(new File([bin], name, { type: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' }));
      return d;
    }, { b64: bytes, name: path.basename(dropped) });
    await page.dispatchEvent('#dropZone', 'dragover', { dataTransfer: dt });
    assert.match(await page.getAttribute('#dropZone', 'class'), /\bover\b/);
    await page.dispatchEvent('#dropZone', 'drop', { dataTransfer: dt });
    await page.waitForFunction(() => appState.fileCount === 2);
    assert.equal(await text(page, '#figLoaded'), '10');
    assert.deepEqual(await h.notices(page), ['5 new rows'], 'the reply\'s warning stays in the page');
    await h.dismissNotices(page);
    // Its two sheets say which month their rows took.
    await page.click('.subtab[data-sub="sheets"]');
    const note = 'No month found in dropped.xlsx or its name; its rows use ' + month + ', the month of the settings';
    assert.deepEqual(await page.locator('#qWrap .monthnote').allInnerTexts(), [note, note]);
    await page.click('.subtab[data-sub="rows"]');
    assert.doesNotMatch(await page.getAttribute('#dropZone', 'class'), /\bover\b/);
    // The second copy is cleared again so the run below keys one workbook.
    const mark = page.requests.length;
    await page.click('#clearBtn');
    assert.match(await h.answer(page, true), /^Clear all loaded workbooks/);
    await page.waitForFunction(() => (appState.rows || []).length === 0);
    assert.equal(h.postsTo(page, '/api/clear', mark).length, 1);
    await page.setInputFiles('#fileInput', workbook);
    await page.waitForFunction(() => (appState.rows || []).length === 5);
  });

  test('queue filter, cell edits and bulk actions', async () => {
    await page.fill('#qFilter', 'e34');
    assert.equal(await page.locator('tr.qr').count(), 1);
    await page.fill('#qFilter', 'pend');  // the status matches too
    assert.equal(await page.locator('tr.qr').count(), 5);
    await page.fill('#qFilter', '');

    let mark = page.requests.length;
    const nr = page.locator('tr.qr[data-id="R0002"] input[data-k="newReading"]');
    await nr.fill('19150');
    await nr.blur();
    await page.waitForFunction(() => appState.rows[1].newReading === '19150');
    assert.deepEqual(h.postsTo(page, '/api/row/update', mark), [{ id: 'R0002', newReading: '19150' }]);

    // A refused value goes back to the server's, marked, with the reason in words.
    const bad = page.locator('tr.qr[data-id="R0003"] input[data-k="newReading"]');
    await bad.fill('12,5x');
    await bad.blur();
    await page.waitForSelector('tr.qr[data-id="R0003"] .refused[role="alert"]');
    assert.equal(await bad.inputValue(), '27000');
    assert.equal(await bad.getAttribute('aria-invalid'), 'true');
    assert.equal(await text(page, 'tr.qr[data-id="R0003"] .mtext'), 'New reading not changed: "12,5x" is not a reading');
    await page.evaluate(() => { stateVersion = 0; return fetchState(); });
    assert.equal(await bad.inputValue(), '27000', 'a poll keeps the server value');
    assert.deepEqual(await h.notices(page), [], 'no error box for a refused cell');
    await bad.fill(' 27000 ');  // an accepted edit takes the mark away
    await bad.blur();
    await page.waitForFunction(() => !document.querySelector('tr.qr[data-id="R0003"] .refused'));
    assert.equal(await bad.inputValue(), '27000');

    mark = page.requests.length;
    await page.click('#fillBlankBtn');
    assert.equal(await page.inputValue('#askInput'), '21');
    assert.equal(await h.answer(page, true), 'Set all blank Reason cells to code:');
    await page.waitForFunction(() => appState.rows[3].reason === '21');
    assert.deepEqual(h.postsTo(page, '/api/rows/select', mark), [{ action: 'fill_blank_reason', value: '21' }]);

    for (const [name, yes, value] of [['cancelled', false, undefined], ['left blank', true, '  ']]) {
      mark = page.requests.length;
      await page.click('#fillBlankBtn');
      await h.answer(page, yes, value);
      await page.waitForTimeout(100);
      assert.deepEqual(h.postsTo(page, '/api/rows/select', mark), [], 'an answer ' + name + ' sends nothing');
    }

    await page.click('#selNone');
    await page.waitForFunction(() => appState.rows.every((r) => !r.selected));
    assert.equal(await text(page, '#figSelected'), '0');
    mark = page.requests.length;
    await page.click('#runBtn');
    await page.waitForTimeout(100);
    assert.deepEqual(await h.notices(page), ['No eligible selected rows to execute.']);
    assert.deepEqual(h.postsTo(page, '/api/run/start', mark), []);
    await h.dismissNotices(page);

    mark = page.requests.length;
    await page.locator('tr.qr[data-id="R0001"] input[data-k="selected"]').check();
    await page.waitForFunction(() => appState.rows[0].selected);
    assert.deepEqual(h.postsTo(page, '/api/row/update', mark), [{ id: 'R0001', selected: true }]);
    assert.equal(await text(page, '#figSelected'), '1');
  });

  test('a poll never overwrites the box being typed in', async () => {
    const typed = [
      { view: 'terminal', sel: '#tnHost', value: '10.9.9.9' },
      { view: 'audit', sel: '#cfgMonth', value: '209901' },
      { view: 'queue', sel: 'tr.qr[data-id="R0003"] input[data-k="meter"]', value: 'E3435X' },
    ];
    for (const c of typed) {
      await page.click('#tab-' + c.view);
      const before = await page.inputValue(c.sel);
      await page.locator(c.sel).fill(c.value);
      await page.evaluate(() => { stateVersion = 0; return fetchState(); });
      assert.equal(await page.inputValue(c.sel), c.value, c.sel + ' kept while focused');
      if (c.view === 'queue') {
        await page.locator(c.sel).fill(before);
        await page.locator(c.sel).blur();
      } else {
        await page.locator(c.sel).blur();
        await page.evaluate(() => { stateVersion = 0; return fetchState(); });
        assert.equal(await page.inputValue(c.sel), before, c.sel + ' refilled after the focus left');
      }
    }
  });

  test('connect, sign on and the macro reach QR417K', async () => {
    await page.click('#tab-terminal');
    await page.click('#connectBtn');
    await page.waitForFunction(() => appState.screen.connected);
    await page.waitForFunction(() => document.getElementById('signonCard').classList.contains('hl'));
    assert.equal(await text(page, '#as400Text'), 'SIGN ON');

    let mark = page.requests.length;
    await page.fill('#soUser', 'DEMO');
    await page.click('#signonBtn');
    assert.deepEqual(await h.notices(page), ['Enter your AS/400 User ID and Password.']);
    assert.deepEqual(h.postsTo(page, '/api/as400/signon', mark), [], 'a blank password sends nothing');
    await h.dismissNotices(page);

    await page.fill('#soPass', 'DEMO5250');
    await page.press('#soPass', 'Enter');
    await page.waitForFunction(() => appState.parsedScreen.state === 'LOOKUP_READY', null, { timeout: 20000 });
    assert.equal(await page.inputValue('#soPass'), '', 'the password box is cleared');
    assert.deepEqual(h.postsTo(page, '/api/as400/signon', mark), [{ username: 'DEMO', password: 'DEMO5250', runMacro: true }]);
    assert.equal(await text(page, '#as400Text'), 'LOOKUP READY');
    assert.match(await text(page, '#oia'), /^OIA: READY · CURSOR \d\d\/\d\d · /);
    assert.match(await text(page, '#termText'), /CORRECT UNPROCESSED READINGS/);

    // A click on a screen cell moves the host's cursor there.
    const box = await page.locator('#termText').boundingBox();
    const cell = await page.evaluate(() => cellSize());
    await page.mouse.click(box.x + cell.w * 9.5, box.y + cell.h * 21.5);
    await page.waitForFunction(() => appState.screen.cursorRow === 22 && appState.screen.cursorCol === 10);
    assert.match(await text(page, '#oia'), /CURSOR 22\/10/);
    assert.equal(await text(page, '#kbdChip'), 'KEYBOARD ACTIVE');
  });

  test('keys typed into the screen become key tags', async () => {
    // The host is not disturbed: input requests are answered with the snapshot as it is.
    const sent = [];
    const snap = await page.evaluate(() => JSON.stringify(appState));
    await page.route('**/api/terminal/input', (route) => {
      sent.push(JSON.parse(route.request().postData()));
      return route.fulfill({ status: 200, contentType: 'application/json', body: snap });
    });
    const cases = [
      { name: 'three quick letters, one request', keys: ['a', 'b', 'c'], want: ['abc'] },
      { name: 'two letters and Enter', keys: ['x', 'y', 'Enter'], want: ['xy[enter]'] },
      { name: 'Shift+F3', keys: ['Shift+F3'], want: ['[pf15]'] },
      { name: 'F12', keys: ['F12'], want: ['[pf12]'] },
      { name: 'End erases to the end of the field', keys: ['End'], want: ['[eraseeof]'] },
      { name: 'Field Exit on the keypad plus', keys: ['NumpadAdd'], want: ['[fldext]'] },
      { name: 'Tab and arrows wait, a letter joins them', keys: ['Tab', 'ArrowDown', 'z'], want: ['[tab][down]z'] },
      { name: 'Shift+Tab, Backspace, Delete', keys: ['Shift+Tab', 'Backspace', 'Delete'], want: ['[backtab][backspace][delete]'] },
      { name: 'Escape resets', keys: ['Escape'], want: ['[reset]'] },
      { name: 'Home and page keys', keys: ['Home', 'PageDown', 'PageUp'], want: ['[home]', '[pgdn]', '[pgup]'] },
    ];
    await page.locator('#termScreen').focus();
    // Real key presses: every key arrives, in order, as its tag. Keys that
    // send at once (Enter, function and page keys) end their request; how
    // the others split depends on how fast the keys came.
    for (const c of cases) {
      sent.length = 0;
      for (const k of c.keys) await page.keyboard.press(k);
      await page.waitForTimeout(120);
      const got = sent.map((b) => b.keys);
      assert.equal(got.join(''), c.want.join(''), c.name);
      if (c.want.length > 1) assert.deepEqual(got, c.want, c.name);
    }
    // Keys that come together (here within one task, so no timer can fire
    // between them) go in one request.
    for (const c of cases.filter((c) => c.keys.length > 1 && c.want.length === 1)) {
      sent.length = 0;
      await page.evaluate((keys) => {
        const scr = document.getElementById('termScreen');
        for (const k of keys) {
          const [mod, name] = k.includes('+') ? k.split('+') : ['', k];
          scr.dispatchEvent(new KeyboardEvent('keydown', {
            key: name, code: name.length === 1 ? 'Key' + name.toUpperCase() : name,
            shiftKey: mod === 'Shift', bubbles: true, cancelable: true,
          }));
        }
      }, c.keys);
      await page.waitForTimeout(120);
      assert.deepEqual(sent.map((b) => b.keys), c.want, c.name + ', together');
    }

    sent.length = 0;
    const box = await page.locator('#termText').boundingBox();
    await page.mouse.click(box.x + box.width - 1, box.y + box.height - 1);
    await page.mouse.click(box.x + box.width + 12, box.y + box.height + 8);
    await page.waitForTimeout(100);
    assert.deepEqual(sent, [{ row: 24, col: 80, keys: '' }, { row: 24, col: 80, keys: '' }], 'the bottom-right cell, clamped');

    sent.length = 0;
    await page.click('.tfoot [data-key="[pf3]"]');
    await page.waitForTimeout(50);
    assert.deepEqual(sent, [{ keys: '[pf3]' }]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'termScreen', 'a key button gives the focus back');
    await page.unroute('**/api/terminal/input');
    await page.locator('#tnHost').focus();
  });

  test('dry run, a live run of three rows, pause and stop, audit view and CSV export', async () => {
    await page.click('#tab-queue');
    await page.click('#selNone');
    await page.waitForFunction(() => appState.rows.every((r) => !r.selected));
    for (const id of ['R0001', 'R0002', 'R0003']) {
      await page.locator(`tr.qr[data-id="${id}"] input[data-k="selected"]`).check();
    }
    await page.waitForFunction(() => appState.rows.filter((r) => r.selected).length === 3);

    let mark = page.requests.length;
    await page.click('#dryRunBtn');
    await page.waitForFunction(() => appState.progressTot === 3 && !appState.running, null, { timeout: 30000 });
    assert.deepEqual(h.postsTo(page, '/api/run/start', mark), [{ mode: 'dry_run', rowId: '' }]);
    const afterDry = await page.evaluate(() => appState.rows.slice(0, 3).map((r) => r.status));
    assert.deepEqual(afterDry, ['VERIFIED', 'VERIFIED', 'VERIFIED']);
    assert.equal(await text(page, '#progressPill'), 'FINISHED 3/3');

    // A slower host settle delay keeps the live run long enough to watch.
    await h.api(tarvo.url, '/api/config', { stepDelayMs: 400 });
    mark = page.requests.length;
    const seen = [];
    const watch = setInterval(async () => {
      try {
        seen.push(await page.evaluate(() => ({ pill: document.getElementById('progressPill').textContent,
          updated: document.getElementById('figUpdated').textContent, running: appState.running,
          start: document.getElementById('runBtn').disabled })));
      } catch { /* page busy */ }
    }, 60);
    await page.click('#runBtn');
    assert.equal(await h.answer(page, true), ['Execute LIVE AS/400 updates on 3 selected meter row(s)?',
      'Billing month ' + month + ': 3 row(s)', 'Workbook(s): clerk-' + month + '.xlsx', 'Total: 3 row(s)',
      'Press ESC anytime to stop immediately.'].join('\n'));
    await page.waitForFunction(() => appState.running, null, { timeout: 10000 }).catch(() => {});
    await page.waitForFunction(() => !appState.running && appState.progressDone === 3, null, { timeout: 60000 });
    clearInterval(watch);
    assert.deepEqual(h.postsTo(page, '/api/run/start', mark), [{ mode: 'live', rowId: '' }]);
    assert.ok(seen.some((s) => /^LIVE [0-3]\/3$/.test(s.pill) && s.start), 'progress shown while running: ' + JSON.stringify(seen.slice(-5)));
    assert.ok(seen.some((s) => s.running && Number(s.updated) > 0), 'the queue updates during the run');
    assert.deepEqual(await page.evaluate(() => appState.rows.slice(0, 3).map((r) => r.status)), ['UPDATED', 'UPDATED', 'UPDATED']);
    assert.equal(await text(page, '#figUpdated'), '3');
    assert.equal(await text(page, '#progressLegend'), '3 updated · 0 skipped · 0 error(s) · 0 remaining');
    assert.equal(await text(page, '#runEnded'), 'Finished: 3 of 3 rows');
    // In Local PC Only mode the records wait in the outbox, and the page says why.
    await page.evaluate(() => { stateVersion = 0; return fetchState(); });
    const outbox = await page.evaluate(() => appState.sync.pendingOutbox);
    assert.ok(outbox > 0, 'records wait in the outbox');
    assert.equal(await page.locator('#syncLocalNote').textContent(), 'Local PC Only: the ' + outbox +
      ' record(s) in the outbox stay on this PC and are sent once Cloud Database or Shared LAN Folder is chosen.');
    assert.match(await page.getAttribute('tr.qr[data-id="R0001"]', 'class'), /\bdone\b/);
    const commits = fs.readFileSync(journal, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(commits.map((c) => c.meter), ['W-166084', 'W-157052', 'E34354']);

    // Run Selected with only an updated row selected: nothing is eligible, nothing is sent.
    await page.locator('tr.qr[data-id="R0001"] input[data-k="selected"]').check();
    await page.waitForFunction(() => appState.rows[0].selected && appState.rows.filter((r) => r.selected).length === 1);
    mark = page.requests.length;
    await page.click('#runBtn');
    await page.waitForTimeout(100);
    assert.deepEqual(await h.notices(page), ['No eligible selected rows to execute.']);
    assert.deepEqual(h.postsTo(page, '/api/run/start', mark), []);
    await h.dismissNotices(page);
    await page.locator('tr.qr[data-id="R0001"] input[data-k="selected"]').uncheck();
    await page.waitForFunction(() => !appState.rows[0].selected);

    // Pause, then stop, a run over the two rows left.
    await page.click('#selPending');
    await page.waitForFunction(() => appState.rows.filter((r) => r.selected).length === 2);
    await page.click('#runBtn');
    await h.answer(page, true);
    await page.waitForFunction(() => appState.running, null, { timeout: 10000 });
    // Pause and STOP from the keyboard, the focus anywhere in the view.
    await page.locator('#qFilter').focus();
    await page.keyboard.press('Alt+p');
    await page.waitForFunction(() => appState.paused);
    assert.match(await text(page, '#progressPill'), /^LIVE [0-2]\/2 \(PAUSED\)$/);
    assert.equal(await text(page, '#pauseBtn'), 'Resume');
    await page.keyboard.press('Alt+s');
    await page.waitForFunction(() => !appState.running, null, { timeout: 30000 });
    assert.match(await text(page, '#progressPill'), /^STOPPED [0-2]\/2$/);
    assert.equal(await page.isDisabled('#stopBtn'), true);
    assert.equal(await page.isDisabled('#runBtn'), false);
    assert.ok(await page.evaluate(() => appState.logs.some((l) => l.message.startsWith('Stop requested'))));

    await page.click('#tab-audit');
    await page.waitForFunction(() => document.querySelectorAll('#auditTable tbody tr').length >= 3);
    assert.match(await text(page, '#runCount'), /^[1-9]\d* run\(s\)$/);
    assert.match(await text(page, '#runTable'), /DEMO/);
    await page.selectOption('#auStatus', 'UPDATED');
    await page.fill('#auSearch', 'dem');
    await page.waitForFunction(() => [...document.querySelectorAll('#auditTable tbody tr')].every((tr) => /UPDATED/.test(tr.textContent)));
    assert.ok(await page.locator('#auditTable tbody tr').count() >= 3);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('text=Export Merged CSV')]);
    assert.equal(download.suggestedFilename(), 'tarvo_audit_log.csv');
    const csv = fs.readFileSync(await download.path(), 'utf8');
    for (const m of ['W-166084', 'W-157052', 'E34354']) assert.match(csv, new RegExp(m + '.*UPDATED'));
    await page.selectOption('#auStatus', '');
    await page.fill('#auSearch', '');

    // A row's Fill 1 starts a fill-and-pause run without a question.
    await page.click('#tab-queue');
    await page.click('#selNone');
    mark = page.requests.length;
    await page.click('tr.qr[data-id="R0005"] [data-fill]');
    await page.waitForFunction(() => appState.progressTot === 1 && !appState.running, null, { timeout: 30000 }).catch(() => {});
    assert.deepEqual(h.postsTo(page, '/api/run/start', mark), [{ mode: 'fill_pause', rowId: 'R0005' }]);
    assert.equal(await page.isHidden('#askBox'), true, 'no question asked');
    if (await page.evaluate(() => appState.running)) {
      await page.click('#stopBtn');
      await page.waitForFunction(() => !appState.running, null, { timeout: 30000 });
    }
  });

  test('every row can be read in full, and its pill says what it is', async () => {
    const long = 'Route 04 check of the north district readings';
    const cases = [
      { name: 'dry-run mark', row: { status: 'VERIFIED', message: 'DRY RUN OK: would lookup' }, pill: 'VERIFIED · DRY RUN' },
      { name: 'in doubt after a restart', row: { status: 'ERROR', message: 'IN DOUBT: meter X1 (service 0100, month 202701) was being saved' }, pill: 'HELD · IN DOUBT', hold: /may or may not have been saved/ },
      { name: 'in doubt in a run', row: { status: 'ERROR', message: 'Host timeout after commit Enter: closed — the host may have saved the reading: check meter X1 on the host before running this row again.' }, pill: 'HELD · IN DOUBT', hold: /release the row for keying/ },
      { name: 'filled, awaiting Enter', row: { status: 'READY_CONFIRM', message: 'Filled NR=1 Reason="3". Paused BEFORE Enter' }, pill: 'HELD · AWAITING ENTER', hold: /Enter has not been pressed/ },
      { name: 'a long safety message', row: { status: 'ERROR', message: 'SAFETY HALT BEFORE SAVE: Meter type changed from "W15" to "XX99"! Did another job change the record? Nothing was saved.' }, pill: 'ERROR' },
    ];
    await page.click('#tab-queue');
    for (const c of cases) {
      const got = await page.evaluate(({ row, long }) => {
        const saved = appState;
        appState = JSON.parse(JSON.stringify(saved));
        Object.assign(appState.rows[0], { sheetName: long, excelRow: 19999 }, row);
        detailId = appState.rows[0].id;
        renderQueueTable();
        const tr = document.querySelector('#qWrap tr[data-id="' + appState.rows[0].id + '"]');
        const xr = tr.querySelector('.xr').getBoundingClientRect(), cell = tr.querySelector('.c-sheet').getBoundingClientRect();
        const r = { pill: tr.querySelector('.st').textContent, rowNumberShown: xr.right <= cell.right && xr.left >= cell.left,
          detail: document.getElementById('rowDetail').innerText, hidden: document.getElementById('rowDetail').hidden };
        appState = saved;
        detailId = '';
        return r;
      }, { row: c.row, long });
      assert.equal(got.pill, c.pill, c.name);
      assert.ok(got.rowNumberShown, c.name + ': the Excel row number is never cut off');
      assert.equal(got.hidden, false, c.name);
      assert.match(got.detail, new RegExp('Sheet\\s+' + long), c.name);
      assert.match(got.detail, /Excel row\s+19999/, c.name);
      assert.ok(got.detail.includes(c.row.message), c.name + ': the whole message');
      if (c.hold) assert.match(got.detail, c.hold, c.name);
      else assert.doesNotMatch(got.detail, /Held:/, c.name);
    }
    await page.evaluate(() => renderAll());
    // The row's own button opens and closes its detail.
    await page.click('tr.qr[data-id="R0002"] [data-detail]');
    assert.match(await text(page, '#rowDetail'), /Meter\s+W-157052/);
    await page.click('#detailClose');
    assert.equal(await page.isHidden('#rowDetail'), true);
  });

  test('driver mode com shows the PCOMM panel with HACL COM chosen', async () => {
    const got = await page.evaluate(() => {
      const saved = appState;
      appState = JSON.parse(JSON.stringify(saved));
      appState.config.driverMode = 'com';
      document.activeElement.blur();
      renderTerminalSettings();
      const r = { direct: document.getElementById('panelDirect').hidden, pcomm: document.getElementById('panelPcomm').hidden,
        choice: document.getElementById('pcommMode').selectedOptions[0].textContent };
      appState = saved;
      renderAll();
      return r;
    });
    assert.deepEqual(got, { direct: true, pcomm: false, choice: 'PCOMM HACL COM (32-bit)' });
  });

  test('settings save sends the defaults for blank boxes', async () => {
    await page.click('#tab-audit');
    await page.click('[data-sync="cloud"]');
    await page.fill('#syncWs', '');
    await page.fill('#cfgDelay', '');
    await page.fill('#syncKey', '');
    const mark = page.requests.length;
    await page.click('#saveCfgBtn');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Settings saved');
    const [body] = h.postsTo(page, '/api/config', mark);
    assert.equal(body.syncWorkspace, 'ryx');
    assert.equal(body.stepDelayMs, 180);
    assert.equal('syncKey' in body, false, 'a blank key box keeps the key in force');
    assert.equal(body.syncMode, 'cloud');
    assert.equal(await page.inputValue('#syncWs'), 'ryx');
    await page.click('[data-sync="local"]');
    await page.click('#saveCfgBtn');
    await page.waitForFunction(() => appState.config.syncMode === 'local', null, { timeout: 5000 }).catch(async () => {
      assert.fail('not saved: ' + JSON.stringify([await h.notices(page), await page.evaluate(() => [appState.config.syncMode, appState.running, syncMode])]));
    });
  });

  test('a 304 reply keeps the snapshot shown', async () => {
    let asked = null;
    await page.route(/\/api\/state\?since=/, (route) => {
      asked = [new URL(route.request().url()).searchParams.get('since'), route.request().headers()['if-none-match'] || ''];
      return route.fulfill({ status: 304, headers: { ETag: '"v41"' } });
    });
    await page.evaluate(() => { stateVersion = 41; });
    const rowsBefore = await page.evaluate(() => appState.rows.length);
    await page.evaluate(() => fetchState());
    assert.deepEqual(asked, ['41', '"v41"']);
    assert.equal(await page.evaluate(() => appState.rows.length), rowsBefore);
    assert.equal(await page.locator('#connNotice').isHidden(), true);
    await page.unroute(/\/api\/state\?since=/);

    await page.route(/\/api\/state/, (route) => route.abort());
    await page.evaluate(() => fetchState());
    assert.equal(await page.locator('#connNotice').isVisible(), true, 'a failed poll says so');
    assert.match(await text(page, '#connNotice'), /^Console offline since \d\d:\d\d:\d\d \(.+\): what is shown is the last state received$/);
    assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), true, 'the whole page is marked stale');
    const since = await text(page, '#connNotice');
    await page.evaluate(() => fetchState());
    assert.equal(await text(page, '#connNotice'), since, 'the time is when it was lost');
    assert.equal(await page.evaluate(() => appState.rows.length), rowsBefore);
    await page.unroute(/\/api\/state/);
    await page.evaluate(() => fetchState());
    assert.equal(await page.locator('#connNotice').isHidden(), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), false);
  });

  test('screenshots of every view in both themes and widths, with axe', async () => {
    const report = [];
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => applyTheme(t), theme);
      for (const width of [1280, 1024]) {
        await page.setViewportSize({ width, height: 800 });
        for (const view of ['terminal', 'zimbra', 'queue', 'audit']) {
          await page.evaluate((v) => { switchView(v); document.getElementById('toast').classList.remove('show'); }, view);
          await page.waitForTimeout(view === 'audit' ? 250 : 200);
          await page.screenshot({ path: path.join(shots, `${view}-${theme}-${width}.png`) });
          for (const v of await axeViolations(page)) report.push({ view, theme, width, ...v });
        }
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate(() => applyTheme(localStorage.getItem('tarvo_theme') || 'light'));
    fs.writeFileSync(path.join(shots, 'axe-violations.json'), JSON.stringify(report, null, 2));
    assert.deepEqual(report, [], 'axe violations');
  });

  test('every control of a view is reached with Tab and has a name', async () => {
    for (const view of ['terminal', 'zimbra', 'queue', 'audit']) {
      await page.evaluate((v) => switchView(v), view);
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      const missing = await page.evaluate(async (v) => {
        const root = document.getElementById('view-' + v);
        const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
        const controls = [...root.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')]
          .filter((el) => !el.disabled && (visible(el) || el.id === 'fileInput'));
        return controls.map((el) => el.id || el.outerHTML.slice(0, 80));
      }, view);
      const reached = new Set();
      // The screen keeps Tab for the host once connected, so start after it.
      for (let i = 0; i < 200 && missing.some((id) => !reached.has(id)); i++) {
        await page.keyboard.press('Tab');
        const id = await page.evaluate(() => {
          const el = document.activeElement;
          if (el && el.id === 'termScreen') el.blur();
          return el ? (el.id || el.outerHTML.slice(0, 80)) : '';
        });
        reached.add(id);
        if (id === 'termScreen') {
          await page.locator('.tfoot [data-key]').first().focus();
          reached.add(await page.evaluate(() => document.activeElement.outerHTML.slice(0, 80)));
        }
      }
      const notReached = missing.filter((id) => !reached.has(id));
      assert.deepEqual(notReached, [], view + ': controls never reached by Tab');
    }
    await page.evaluate(() => switchView('terminal'));
  });
  test('mail view: attachment marks', async () => {
    const cases = [
      { a: { updatedCount: 3, loaded: true, size: 0 }, pill: 'DONE (3)', button: 'Re-Pull' },
      { a: { updatedCount: 0, loaded: true, size: 2048 }, pill: 'LOADED', button: 'Re-Pull', size: '2 KB' },
      { a: { updatedCount: 0, loaded: false, size: 5000 }, pill: 'NEW', button: 'Pull', size: '5 KB' },
    ];
    for (const c of cases) {
      const got = await page.evaluate((a) => {
        const saved = appState;
        appState = JSON.parse(JSON.stringify(saved));
        appState.zimbra = { connected: true, username: 'u', url: '', query: 'q', messages: [
          { id: '1', date: '2026-12-01 10:00', from: '<i>clerk</i>', subject: 'test', attachments: [Object.assign({ msgId: '1', part: '2', fileName: 'w.xlsx' }, a)] }] };
        renderZimbraTable();
        const r = { text: document.getElementById('zTable').innerText, button: document.querySelector('#zTable [data-pull]').textContent,
          italics: document.querySelectorAll('#zTable i').length };
        appState = saved;
        return r;
      }, c.a);
      assert.match(got.text, new RegExp(c.pill.replace(/[()]/g, '\\$&')), JSON.stringify(c.a));
      assert.equal(got.button, c.button, JSON.stringify(c.a));
      if (c.size) assert.match(got.text, new RegExp('w\\.xlsx\\s*' + c.size));
      assert.match(got.text, /<i>clerk<\/i>/);
      assert.equal(got.italics, 0);
    }
    await page.evaluate(() => renderAll());
  });

  test('mail: sign in, pull all new, sign out', async () => {
    const dir = fs.mkdtempSync(path.join(work, 'mail-'));
    fs.copyFileSync(workbook, path.join(dir, 'a.xlsx'));
    fs.writeFileSync(path.join(dir, 'mailbox.json'), JSON.stringify({
      accounts: [{ name: 'clerk@city.example', password: 'pw-5250' }],
      messages: [{ id: '401', subject: 'test readings', fromAddress: 'route7@city.example', dateMs: Date.now(),
        attachments: [{ fileName: 'mail-' + month + '.xlsx', file: 'a.xlsx' }] }],
    }));
    const mail = await h.startMailsim(path.join(dir, 'mailbox.json'));
    try {
      await page.click('#tab-zimbra');
      assert.equal(await page.isChecked('#zInsecure'), false, 'Allow Self-Signed TLS starts unticked');
      assert.match(await text(page, '#zTable'), /Zimbra Mail Ready/);
      await page.fill('#zUrl', mail.url);
      await page.fill('#zUser', 'clerk@city.example');
      await page.fill('#zPass', 'wrong');
      await page.press('#zPass', 'Enter');
      await page.waitForSelector('#notices .ntc');
      assert.equal(await page.inputValue('#zPass'), 'wrong');
      assert.match((await h.notices(page)).at(-1), /^Zimbra sign-in failed: Zimbra error: authentication failed/);
      await h.dismissNotices(page);

      const mark = page.requests.length;
      await page.fill('#zPass', 'pw-5250');
      await page.click('#zLoginBtn');
      await page.waitForFunction(() => appState.zimbra.connected);
      assert.equal(await page.inputValue('#zPass'), '');
      const [login] = h.postsTo(page, '/api/zimbra/login', mark);
      assert.deepEqual(login, { url: mail.url, username: 'clerk@city.example', password: 'pw-5250', query: 'test has:attachment', insecureTLS: false });
      assert.equal(await text(page, '#zSummary'), 'Connected as clerk@city.example (' + mail.url + ')');
      assert.match(await text(page, '#zTable'), new RegExp('mail-' + month + '\\.xlsx'));
      assert.match(await text(page, '#zTable'), /NEW/);
      assert.equal(await text(page, '#cntZimbra'), '1');
      // A new page while signed in shows who is signed in.
      const other = await h.openConsole(browser.context, tarvo.url);
      await other.click('#tab-zimbra');
      assert.equal(await other.inputValue('#zUser'), 'clerk@city.example');
      await other.close();

      const rows = await page.evaluate(() => appState.rows.length);
      await page.click('#zPullAllBtn');
      await page.waitForFunction((n) => appState.rows.length === n + 5, rows);
      assert.equal(await page.evaluate(() => activeView), 'queue');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'Loaded new Zimbra workbooks');

      await page.click('#tab-zimbra');
      assert.match(await text(page, '#zTable'), /LOADED/);
      assert.equal(await text(page, '#zTable [data-pull]'), 'Re-Pull');
      // Pulling a loaded workbook again asks first.
      const before = page.requests.length;
      await page.click('#zTable [data-pull]');
      assert.match(await h.answer(page, false), new RegExp('^Pull mail-' + month + '\\.xlsx again\\? The loaded copy is replaced'));
      await page.waitForTimeout(100);
      assert.deepEqual(h.postsTo(page, '/api/zimbra/pull', before), []);
      await page.click('#zLogoutBtn');
      await page.waitForFunction(() => !appState.zimbra.connected);
      assert.match(await text(page, '#zTable'), /Zimbra Mail Ready/);
      assert.equal(await page.isHidden('#zPullAllBtn'), true);
    } finally {
      await mail.stop();
    }
  });

  test('no browser dialog was ever opened: errors and questions are in the page', async () => {
    assert.deepEqual(page.dialogs, []);
  });
});

// The audit view over a trail longer than it shows: 400 peer entries and 150
// runs in the files Tarvo loads at start.
describe('audit view over a long trail', () => {
  const machines = ['PC-A', 'PC-B', 'PC-C'];
  const statuses = ['UPDATED', 'SKIPPED', 'ERROR'];
  const entries = [];
  for (let i = 0; i < 400; i++) {
    const meter = 'M' + (1000 + i);
    entries.push({
      id: 'e' + String(i).padStart(23, '0'), timestamp: '2026-11-' + String(1 + Math.floor(i / 20)).padStart(2, '0') + ' 08:' + String(i % 60).padStart(2, '0') + ':00',
      key: 'route.xlsx|S1|' + (i + 2) + '|0123|' + meter + '|202611', fileName: 'route.xlsx', sheetName: 'S1', excelRow: i + 2,
      service: '0123', meter, month: '202611', newReading: String(500 + i), reason: '1', status: statuses[Math.floor(i / 3) % 3],
      message: 'Data updated', meterKey: '0123|' + meter + '|202611', machineName: machines[i % 3],
      operator: i % 7 === 0 ? 'Carla Ruiz' : (i % 2 ? 'anna' : 'boris'), createdAt: 1764576000000 + i * 1000,
    });
  }
  const runs = [];
  for (let i = 0; i < 150; i++) {
    runs.push({ id: 'run_' + String(i).padStart(20, '0'), startedAt: '2026-11-01 09:00:00', finishedAt: '', machineName: machines[i % 3],
      operator: 'anna', mode: 'live', month: '202611', totalRows: 3, updatedCount: 3, skippedCount: 0, errorCount: 0,
      workbooks: 'run' + i + '.xlsx', createdAt: 1764576000000 + i * 1000 });
  }
  const jsonl = (list) => list.map((o) => JSON.stringify(o) + '\n').join('');
  let tarvo, browser, page;

  before(async () => {
    tarvo = await h.startTarvo({ files: { 'tarvo_remote_cache.jsonl': jsonl(entries), 'tarvo_runs.jsonl': jsonl(runs) } });
    browser = await h.launchBrowser();
    page = await h.openConsole(browser.context, tarvo.url);
    page.on('pageerror', (e) => { throw e; });
  });

  after(async () => {
    if (browser) await browser.close();
    if (tarvo) await tarvo.stop();
  });

  // The parameters of the entries requests sent since the mark.
  const asked = (since) => page.requests.slice(since).map((r) => new URL(r.url()))
    .filter((u) => u.pathname === '/api/audit/entries').map((u) => Object.fromEntries(u.searchParams));
  const shownMeters = () => page.evaluate(() => [...document.querySelectorAll('#auditTable tbody tr')].map((tr) => tr.cells[5].textContent));
  // The meters the table should show, newest first.
  const expect = (keep) => entries.filter(keep).map((e) => e.meter).reverse().slice(0, 300);

  test('shows the newest 300 entries and 100 of 150 runs, and asks for no more', async () => {
    const mark = page.requests.length;
    await page.click('#tab-audit');
    await page.waitForFunction(() => document.querySelectorAll('#auditTable tbody tr').length > 0);
    assert.deepEqual(await shownMeters(), expect(() => true));
    assert.equal(await text(page, '#runCount'), '150 run(s)');
    assert.equal(await page.locator('#runTable tbody tr').count(), 100);
    assert.match(await text(page, '#runTable tbody tr:first-child'), /run149\.xlsx/);
    assert.match(await text(page, '#runTable tbody tr:last-child'), /run50\.xlsx/);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#auMachine option')].map((o) => o.textContent)),
      ['All Machines', ...machines]);
    assert.deepEqual(asked(mark)[0], { limit: '300', runLimit: '100' });
  });

  test('filters are asked of the server and shown as before', async () => {
    const cases = [
      { name: 'machine', machine: 'PC-B', params: { machine: 'PC-B' }, keep: (e) => e.machineName === 'PC-B' },
      { name: 'status', status: 'ERROR', params: { status: 'ERROR' }, keep: (e) => e.status === 'ERROR' },
      { name: 'part of an operator, other case', search: ' RUI ', params: { q: 'RUI' }, keep: (e) => e.operator === 'Carla Ruiz' },
      { name: 'meter', search: 'm139', params: { q: 'm139' }, keep: (e) => e.meter.startsWith('M139') },
      { name: 'all three', machine: 'PC-A', status: 'UPDATED', search: 'boris', params: { machine: 'PC-A', status: 'UPDATED', q: 'boris' },
        keep: (e) => e.machineName === 'PC-A' && e.status === 'UPDATED' && e.operator === 'boris' },
      { name: 'nothing left', search: 'zzz', params: { q: 'zzz' }, keep: () => false },
    ];
    for (const c of cases) {
      const mark = page.requests.length;
      await page.selectOption('#auMachine', c.machine || '');
      await page.selectOption('#auStatus', c.status || '');
      await page.fill('#auSearch', c.search || '');
      const want = expect(c.keep);
      await page.waitForFunction((w) => {
        const got = [...document.querySelectorAll('#auditTable tbody tr')].map((tr) => tr.cells[5].textContent);
        return JSON.stringify(got) === JSON.stringify(w);
      }, want, { timeout: 10000 }).catch(() => {});
      assert.deepEqual(await shownMeters(), want, c.name);
      if (!want.length) assert.match(await text(page, '#auditTable'), /No matching audit entries\./, c.name);
      assert.deepEqual(asked(mark).at(-1), { limit: '300', runLimit: '100', ...c.params }, c.name);
    }
    await page.selectOption('#auMachine', '');
    await page.selectOption('#auStatus', '');
    await page.fill('#auSearch', '');
  });

  test('the audit view over a long trail has no axe violation in either theme', async () => {
    await page.click('#tab-audit');
    await page.waitForFunction(() => document.querySelectorAll('#auditTable tbody tr').length > 0);
    const report = [];
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => applyTheme(t), theme);
      for (const width of [1280, 1024]) {
        await page.setViewportSize({ width, height: 800 });
        for (const v of await axeViolations(page)) report.push({ theme, width, ...v });
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate(() => applyTheme('light'));
    assert.deepEqual(report, []);
  });

  test('a poll keeps the chosen machine and is answered 304 when nothing changed', async () => {
    await page.selectOption('#auMachine', 'PC-C');
    const want = expect((e) => e.machineName === 'PC-C');
    await page.waitForFunction((n) => document.querySelectorAll('#auditTable tbody tr').length === n, want.length);
    const mark = page.requests.length;
    await page.evaluate(() => { stateVersion = 0; return fetchState(); });
    for (let i = 0; i < 50 && asked(mark).length === 0; i++) await page.waitForTimeout(50);
    const polls = page.requests.slice(mark).filter((r) => new URL(r.url()).pathname === '/api/audit/entries');
    assert.equal(polls.length, 1);
    assert.deepEqual(asked(mark), [{ limit: '300', runLimit: '100', machine: 'PC-C' }]);
    assert.notEqual(polls[0].headers()['if-none-match'] || '', '', 'the poll names the reply it has');
    assert.equal((await polls[0].response()).status(), 304);
    assert.equal(await page.inputValue('#auMachine'), 'PC-C');
    assert.deepEqual(await shownMeters(), want);
    await page.selectOption('#auMachine', '');
  });
});

// A run as the operator sees it, against a host with faults: a run started
// from another window, a halt on an error, an update held in doubt, the
// session dropped and closed.
describe('a run as the operator sees it', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-webrun-'));
  const book = path.join(dir, 'clerk-' + month + '.xlsx');
  const data = JSON.parse(fs.readFileSync(path.join(h.top, 'tools/hostsim/default_data.json'), 'utf8'));
  for (const m of data.meters) {
    if (m.meter === 'W-157052' && m.month === 'current') m.fault = 'wrong-meter';
    if (m.meter === 'E34354' && m.month === 'current') m.fault = 'drop:updated';
  }
  let sim, tarvo, browser, page;

  before(async () => {
    makeWorkbook(book);
    fs.writeFileSync(path.join(dir, 'data.json'), JSON.stringify(data));
    sim = await h.startHostsim(['--data', path.join(dir, 'data.json')]);
    tarvo = await h.startTarvo({ simPort: sim.port, config: { stopOnError: true, stepDelayMs: 300 } });
    browser = await h.launchBrowser();
    page = await h.openConsole(browser.context, tarvo.url);
    page.on('pageerror', (e) => { throw e; });
    await page.click('#tab-queue');
    await page.setInputFiles('#fileInput', book);
    await page.waitForSelector('tr.qr');
    assert.equal((await h.api(tarvo.url, '/api/as400/connect', {})).ok, true);
    const on = await h.api(tarvo.url, '/api/as400/signon', { username: 'DEMO', password: 'DEMO5250', runMacro: true });
    assert.equal(on.parsedScreen.state, 'LOOKUP_READY', JSON.stringify(on.error));
  });

  after(async () => {
    if (browser) await browser.close();
    if (tarvo) await tarvo.stop();
    if (sim) await sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const shown = (p) => p.evaluate(() => ({
    pill: document.getElementById('progressPill').textContent, running: appState.running,
    legend: document.getElementById('progressLegend').textContent, ended: document.getElementById('runEnded').textContent,
    header: document.getElementById('runPill').hidden ? '' : document.getElementById('runPill').textContent,
    refused: ['clearBtn', 'fileInput', 'connectBtn', 'signonBtn', 'saveCfgBtn', 'runBtn'].filter((id) => document.getElementById(id).disabled),
    bar: document.getElementById('pbOk').style.width,
  }));

  test('pages follow a run started elsewhere to its halt, and say where it halted', async () => {
    await page.evaluate(() => { switchView('queue'); document.getElementById('qWrap').scrollTop = 0; });
    const seen = [];
    // The run is started by another window: here, straight through the API.
    const started = await h.api(tarvo.url, '/api/run/start', { mode: 'live', rowId: '' });
    assert.equal(started.ok, true, JSON.stringify(started));
    // The page that was open follows it from its next refresh (called here
    // rather than waited for); a page opened during the run follows it too.
    await page.evaluate(() => fetchState());
    assert.equal(await page.evaluate(() => appState.running), true);
    const late = await h.openConsole(browser.context, tarvo.url);
    await late.evaluate(() => switchView('queue'));
    const watch = setInterval(async () => { try { seen.push(await shown(late)); } catch { /* busy */ } }, 80);
    await late.waitForFunction(() => appState.runResult.ended === 'halted' && !appState.running, null, { timeout: 60000 });
    clearInterval(watch);
    await page.waitForFunction(() => appState.runResult.ended === 'halted' && !appState.running, null, { timeout: 10000 });
    const live = seen.filter((x) => x.running);
    assert.ok(live.some((x) => /^LIVE \d\/\d$/.test(x.pill)), 'progress while running: ' + JSON.stringify(seen.slice(0, 3)));
    assert.deepEqual(live.at(-1).refused, ['clearBtn', 'fileInput', 'connectBtn', 'signonBtn', 'saveCfgBtn', 'runBtn'], 'refused controls look disabled');
    for (const p of [page, late]) {
      const end = await shown(p);
      assert.match(end.pill, /^HALTED 2\/\d$/);
      assert.match(end.ended, /^Halted at meter W-157052 \(row R0002, Readings row 5\): SAFETY HALT/);
      assert.equal(end.header, end.ended, 'the header says how the run ended');
      assert.match(end.legend, /^1 updated · 0 skipped · 1 error\(s\) · \d remaining$/);
      assert.deepEqual(end.refused, []);
      assert.equal(await p.locator('#progressBar').getAttribute('aria-valuenow'), '2');
    }
    assert.ok(await page.evaluate(() => appState.logs.some((l) => /start a new run\.$/.test(l.message))), 'the halt names the next step');
    await late.screenshot({ path: path.join(shots, 'run-halted.png') });
    await late.close();
    // The run history says the same.
    await page.click('#tab-audit');
    await page.waitForFunction(() => /Halted at meter W-157052/.test(document.getElementById('runTable').textContent));
    await page.click('#tab-queue');
  });

  test('an update whose answer was lost is drawn as held, with what to do', async () => {
    await h.api(tarvo.url, '/api/config', { stopOnError: false });
    // The halt left the wrong meter's record with its cancel key: the
    // session is back at the lookup prompt.
    await page.evaluate(() => fetchState());
    assert.equal(await page.evaluate(() => appState.parsedScreen.state), 'LOOKUP_READY');
    await page.click('#selNone');
    await page.waitForFunction(() => appState.rows.every((r) => !r.selected));
    await page.locator('tr.qr[data-id="R0003"] input[data-k="selected"]').check();
    await page.waitForFunction(() => appState.rows.filter((r) => r.selected).length === 1);
    await page.keyboard.press('Alt+r');
    await h.answer(page, true);
    await page.waitForFunction(() => appState.progressTot === 1 && appState.runResult.ended && !appState.running, null, { timeout: 60000 });
    const row = page.locator('tr.qr[data-id="R0003"]');
    assert.equal(await row.locator('.st').first().innerText(), 'HELD · IN DOUBT', await row.innerText());
    await row.locator('[data-detail]').click();
    const detail = page.locator('#rowDetail');
    assert.match(await detail.innerText(), /Held: the update of meter E34354 may or may not have been saved on the host\./);
    assert.match(await detail.innerText(), /the host may have saved the reading: check meter E34354 on the host/);
    await detail.screenshot({ path: path.join(shots, 'held-row.png') });
    await page.screenshot({ path: path.join(shots, 'queue-held.png') });
    // Releasing asks first; a no sends nothing.
    let mark = page.requests.length;
    await detail.locator('[data-release]').click();
    assert.match(await h.answer(page, false), /^Release meter E34354 \(row R0003\) for keying\?/);
    assert.deepEqual(h.postsTo(page, '/api/holds/close', mark), []);
    mark = page.requests.length;
    await detail.locator('[data-release]').click();
    await h.answer(page, true);
    await page.waitForFunction(() => appState.logs.some((l) => /^Meter E34354 \(\d+\): Hold closed by .*: not on the host/.test(l.message)));
    assert.deepEqual(h.postsTo(page, '/api/holds/close', mark), [{ rowId: 'R0003', outcome: 'not_found' }]);
  });

  test('connecting again asks first; a disconnect clears the screen', async () => {
    await page.click('#tab-terminal');
    // The lost line above left a session that the run reconnected.
    if (!(await page.evaluate(() => appState.screen.connected))) {
      await h.api(tarvo.url, '/api/as400/connect', {});
      await page.evaluate(() => fetchState());
    }
    await page.waitForFunction(() => appState.screen.connected && /\S/.test(document.getElementById('termText').textContent));
    const mark = page.requests.length;
    await page.click('#connectBtn');
    assert.match(await h.answer(page, false), /^A session is connected \(.+\)\. Connecting again closes it, and its sign-on is lost\. Connect anyway\?$/);
    await page.waitForTimeout(100);
    assert.deepEqual(h.postsTo(page, '/api/as400/connect', mark), []);
    await page.click('#disconnectBtn');
    await page.waitForFunction(() => !appState.screen.connected);
    const screen = await text(page, '#termText');
    assert.match(screen, /^Disconnected: no session is open/);
    assert.doesNotMatch(screen, /QR417K|Sign On|CORRECT UNPROCESSED/i);
  });

  test('Clear puts the run controls back to idle', async () => {
    await page.click('#tab-queue');
    await page.click('#clearBtn');
    await h.answer(page, true);
    await page.waitForFunction(() => appState.progressTot === 0);
    const end = await shown(page);
    assert.equal(end.pill, 'IDLE');
    assert.equal(end.legend, 'No run yet');
    assert.equal(end.header, '');
    assert.equal(end.ended, '');
  });
});

// A long queue: following the keyed row and the log, the keyboard through
// redraws, windows of notes and overrides, small windows.
describe('a long queue', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-weblong-'));
  const long = path.join(dir, 'long-' + month + '.xlsx');
  const big = path.join(dir, 'big-' + month + '.xlsx');
  const notes = path.join(dir, 'notes-' + month + '.xlsx');
  const escHeld = path.join(dir, 'esc-held');  // Escape is down while it exists
  let sim, tarvo, browser, page;

  before(async () => {
    makeWorkbook(long, 45);
    makeWorkbook(big, 2000);
    // Every reading is a text note: the workbook gives no rows.
    execFileSync('/usr/bin/python3', ['-c', `
import sys, xlsxwriter
wb = xlsxwriter.Workbook(sys.argv[1]); red = wb.add_format({"font_color": "#FF0000"})
ws = wb.add_worksheet("Readings"); ws.write_string(0, 0, "INTERIM READ LIST")
for c, t in enumerate(["Account Number", "Meter", "Service", "Workload"]): ws.write_string(2, c, t)
for i in range(3000):
    r = i + 4
    ws.write_string(f"A{r}", str(5000 + i)); ws.write_string(f"B{r}", f"N{i:05d}"); ws.write_string(f"C{r}", "0100")
    ws.write_string(f"K{r}", f"see note {i}", red)
wb.close()`, notes]);
    sim = await h.startHostsim();
    tarvo = await h.startTarvo({ simPort: sim.port, config: { stepDelayMs: 60 }, env: { TARVO_TEST_ESC_FILE: escHeld } });
    browser = await h.launchBrowser();
    page = await h.openConsole(browser.context, tarvo.url);
    page.on('pageerror', (e) => { throw e; });
    await page.click('#tab-queue');
    await page.setInputFiles('#fileInput', long);
    await page.waitForFunction(() => (appState.rows || []).length === 45);
    assert.equal((await h.api(tarvo.url, '/api/as400/connect', {})).ok, true);
    const on = await h.api(tarvo.url, '/api/as400/signon', { username: 'DEMO', password: 'DEMO5250', runMacro: true });
    assert.equal(on.parsedScreen.state, 'LOOKUP_READY', JSON.stringify(on.error));
    await page.evaluate(() => fetchState());
  });

  after(async () => {
    if (browser) await browser.close();
    if (tarvo) await tarvo.stop();
    if (sim) await sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('Tab reaches every row while polls redraw the table', async () => {
    await page.locator('tr.qr[data-id="R0001"] input[data-k="selected"]').focus();
    const reached = new Set(['R0001']);
    let lost = 0, left = '';
    for (let i = 0; i < 45 * 7 + 10 && reached.size < 45; i++) {
      if (i % 6 === 5) {
        // Every row changes on the server, and the page redraws them.
        await h.api(tarvo.url, '/api/rows/select', { action: i % 12 === 5 ? 'none' : 'all', value: '' });
        await page.evaluate(() => { stateVersion = 0; return fetchState(); });
      }
      await page.keyboard.press('Tab');
      const at = await page.evaluate(() => {
        const el = document.activeElement, tr = el && el.closest('tr[data-id]');
        return el === document.body ? 'body' : tr ? tr.dataset.id : el.id;
      });
      if (at === 'body') lost++;
      if (/^R\d{4}$/.test(at)) reached.add(at);
      else { left = at; break; }  // past the table
    }
    assert.equal(lost, 0, 'the focus never falls to the page');
    assert.equal(reached.size, 45, 'rows reached: ' + [...reached].join(' ') + '; then ' + left);
    await h.api(tarvo.url, '/api/rows/select', { action: 'all', value: '' });
    await page.evaluate(() => { stateVersion = 0; return fetchState(); });
  });

  test('during a run the table and the log follow the keyed row unless scrolled, and STOP says so', async () => {
    await page.evaluate(() => { document.getElementById('qWrap').scrollTop = 0; });
    await page.locator('tr.qr[data-id="R0001"] input[data-k="meter"]').focus();
    // From a box in the queue: Alt+R, then Enter on the question.
    await page.keyboard.press('Alt+r');
    await page.waitForSelector('#askBox:not([hidden])');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'askYes');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => appState.running, null, { timeout: 10000 });
    // The polls of the run ask for what changed since the version held.
    const polls = [];
    const onPoll = async (r) => {
      const u = new URL(r.url());
      if (u.pathname !== '/api/state' || r.status() !== 200) return;
      try { polls.push({ since: Number(u.searchParams.get('since')), body: await r.json() }); } catch { /* page gone */ }
    };
    page.on('response', onPoll);
    const sample = () => page.evaluate(() => {
      const w = document.getElementById('qWrap'), log = document.getElementById('logBox');
      const tr = document.querySelector('#qWrap tr.qr.active');
      const r = tr && tr.getBoundingClientRect(), b = w.getBoundingClientRect();
      return { idx: appState.rows.findIndex((x) => x.id === appState.activeRowId), top: w.scrollTop,
        visible: !!tr && r.top >= b.top && r.bottom <= b.bottom, logEnd: log.scrollHeight - log.scrollTop - log.clientHeight <= 40, logTop: log.scrollTop };
    });
    await page.waitForFunction(() => appState.rows.findIndex((x) => x.id === appState.activeRowId) >= 15, null, { timeout: 30000 });
    await page.waitForTimeout(500);
    let s = await sample();
    assert.ok(s.visible && s.top > 0, 'the keyed row is in view: ' + JSON.stringify(s));
    page.off('response', onPoll);
    const deltas = polls.filter((p) => p.since > 0 && p.body.delta === true);
    assert.ok(deltas.length >= 3, 'polls that carry only changes: ' + deltas.length + ' of ' + polls.length);
    assert.ok(deltas.every((p) => p.body.rowsChanged.length <= 10 && p.body.rowCount === 45), 'a few rows at a time: ' +
      JSON.stringify(deltas.map((p) => [p.since, p.body.rowsChanged.length, p.body.rowCount])));
    assert.ok(deltas.some((p) => p.body.rowsChanged.length > 0 && 'logs' in p.body), 'rows and the log as they change');
    assert.ok(s.logEnd, 'the log shows its newest line');
    // The operator scrolls both up: they stay where he put them.
    const wrapBox = await page.locator('#qWrap').boundingBox();
    await page.mouse.move(wrapBox.x + 100, wrapBox.y + 100);
    await page.mouse.wheel(0, -20000);
    const logBox = await page.locator('#logBox').boundingBox();
    await page.mouse.move(logBox.x + 50, logBox.y + 50);
    await page.mouse.wheel(0, -400);
    await page.waitForTimeout(300);
    const held = await sample();
    await page.waitForTimeout(1500);
    s = await sample();
    assert.ok(s.idx > held.idx, 'the run went on');
    assert.ok(s.top < 50, 'the table stays scrolled up: ' + JSON.stringify(s));
    assert.equal(s.logTop, held.logTop, 'the log stays where it was scrolled');
    assert.equal(await page.isVisible('#followBtn'), true);
    await page.screenshot({ path: path.join(shots, 'queue-running.png') });
    await page.keyboard.press('Alt+s');
    await page.waitForFunction(() => !appState.running, null, { timeout: 30000 });
    assert.match(await text(page, '#progressPill'), /^STOPPED \d+\/45$/);
    assert.match(await text(page, '#runEnded'), /^Stopped by the operator after \d+ of 45 rows$/);
  });

  test('a run ended by Escape says so in the pill, the header and the run history', async () => {
    await page.click('#selPending');
    await page.waitForFunction(() => appState.rows.filter((r) => r.selected).length > 3);
    await page.click('#runBtn');
    await h.answer(page, true);
    await page.waitForFunction(() => appState.running && appState.progressDone >= 2, null, { timeout: 20000 });
    fs.writeFileSync(escHeld, '');
    try {
      await page.waitForFunction(() => !appState.running, null, { timeout: 30000 });
    } finally {
      fs.rmSync(escHeld, { force: true });
    }
    const pill = await text(page, '#progressPill');
    const [, done, tot] = pill.match(/^ENDED BY ESC (\d+)\/(\d+)$/) || [];
    assert.ok(done, pill);
    const ended = 'Ended by ESC after ' + done + ' of ' + tot + ' rows';
    assert.equal(await text(page, '#runEnded'), ended);
    assert.equal(await text(page, '#runPill'), ended);
    assert.equal(await page.getAttribute('#runPill', 'class'), 'pill stopped');
    await page.click('#tab-audit');
    await page.waitForFunction((e) => document.getElementById('runTable').textContent.includes(e), ended);
    await page.click('#tab-queue');
  });

  test('a workbook that gives no rows says why and where to look', async () => {
    await page.click('#clearBtn');
    await h.answer(page, true);
    await page.waitForFunction(() => !appState.rows);
    await page.setInputFiles('#fileInput', notes);
    await page.waitForFunction(() => (appState.skipped || []).length === 3000);
    assert.match(await text(page, '#qWrap'), new RegExp('notes-' + month + '\\.xlsx gave no rows: 3000 reading cell\\(s\\) skipped \\(3000 × Non-numeric text note\\)\\.'));
    await page.click('#qWrap [data-goto="skipped"]');
    assert.equal(await page.evaluate(() => activeSubTab), 'skipped');
  });

  test('Skipped Notes and Column Overrides are drawn a window at a time, without the bulk bar', async () => {
    await page.click('.subtab[data-sub="skipped"]');
    assert.equal(await page.isHidden('#bulkBar'), true);
    const drawn = await page.locator('#qWrap tbody tr:not(.spacer)').count();
    assert.ok(drawn > 5 && drawn < 100, drawn + ' lines drawn of 3000');
    await page.evaluate(() => fetchState());  // the poll after the upload's reply
    assert.equal(await text(page, '#cntSkipped'), '3000');
    assert.equal(await page.evaluate(() => appState.skipped.length), 500, 'the state brings the first page of notes');
    // Scrolled to the end, the list asks for the next pages.
    for (let i = 0; i < 20 && !(await page.evaluate(() => /see note 2999/.test(document.getElementById('qWrap').textContent))); i++) {
      await page.evaluate(() => { const w = document.getElementById('qWrap'); w.scrollTop = w.scrollHeight; });
      await page.waitForTimeout(150);
    }
    assert.match(await text(page, '#qWrap'), /see note 2999/);
    assert.ok(await page.locator('#qWrap tbody tr:not(.spacer)').count() < 100, 'still a window of lines');
    await page.click('.subtab[data-sub="sheets"]');
    assert.equal(await page.isHidden('#bulkBar'), true);
    const apply = await page.locator('#qWrap [data-reparse]').first().boundingBox();
    const wrap = await page.locator('#qWrap').boundingBox();
    await page.screenshot({ path: path.join(shots, 'queue-overrides.png') });
    assert.ok(apply.x + apply.width <= wrap.x + wrap.width, 'Apply is inside the table at 1280 px: ' + JSON.stringify([apply, wrap]));
    await page.click('.subtab[data-sub="rows"]');
    assert.equal(await page.isVisible('#bulkBar'), true);
  });

  test('rows scrolled away are let go', async () => {
    await page.setInputFiles('#fileInput', big);
    await page.waitForFunction(() => (appState.rows || []).length === 2000);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    for (let top = 0; ; top += 300) {
      const end = await page.evaluate((t) => {
        const w = document.getElementById('qWrap');
        w.scrollTop = t;
        return w.scrollTop + w.clientHeight >= w.scrollHeight;
      }, top);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      if (end) break;
    }
    assert.match(await page.evaluate(() => [...document.querySelectorAll('#qWrap tr.qr')].at(-1).textContent), /R2003/);
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const nodes = metrics.find((m) => m.name === 'Nodes').value;
    assert.ok(nodes < 8000, nodes + ' DOM nodes after scrolling through 2000 rows');
    await cdp.detach();
  });

  test('at 1024x768 the run controls, the progress and the log stay in view', async () => {
    for (const [width, height] of [[1024, 768], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => switchView('queue'));
      for (const sel of ['#runBtn', '#pauseBtn', '#stopBtn', '#progressBar', '#progressPill']) {
        const b = await page.locator(sel).boundingBox();
        assert.ok(b && b.y >= 0 && b.y + b.height <= height, sel + ' in view at ' + width + ': ' + JSON.stringify(b));
      }
      const log = await page.locator('#logBox').boundingBox();
      assert.ok(log.y + 100 <= height, 'the log starts in view at ' + width + ': ' + log.y);
      await page.screenshot({ path: path.join(shots, `queue-long-${width}.png`) });
    }
  });
});

// A trail with a damaged record at start: the first run that keys values
// names it and asks once; declined, nothing is sent.
describe('console over a damaged trail', () => {
  let tarvo, browser, page;
  const own = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-webtest-trail-'));
  const book = path.join(own, 'clerk-' + month + '.xlsx');
  const header = 'timestamp,key,file,sheet,excel_row,service,meter,month,new_reading,reason,status,message,id,meter_key,machine,operator,created_at\n';

  before(async () => {
    makeWorkbook(book);
    tarvo = await h.startTarvo({ files: { 'qr417k_audit_log.csv': header + '"deadbeef,2026-11-30 10:00:00,torn\n' } });
    browser = await h.launchBrowser();
    page = await h.openConsole(browser.context, tarvo.url);
    page.on('pageerror', (e) => { throw e; });
  });

  after(async () => {
    if (browser) await browser.close();
    if (tarvo) await tarvo.stop();
    fs.rmSync(own, { recursive: true, force: true });
  });

  test('the first live start confirms the damaged records once', async () => {
    await page.click('#tab-queue');
    await page.setInputFiles('#fileInput', book);
    await page.waitForSelector('tr.qr');
    let mark = page.requests.length;
    // The live run's question, then the trail's in the same box.
    const trailAsked = () => page.waitForFunction(() => /audit trail had damaged/.test(document.getElementById('askText').innerText));
    await page.click('#runBtn');
    await page.waitForSelector('#askBox:not([hidden])');
    await page.click('#askYes');
    await trailAsked();
    const asked = await h.answer(page, false);
    assert.match(asked, /^The audit trail had damaged records at start/);
    assert.match(asked, /qr417k_audit_log\.csv: 1 damaged at line 2, 1 skipped/);
    await page.waitForTimeout(100);
    assert.deepEqual(h.postsTo(page, '/api/run/start', mark), []);

    mark = page.requests.length;
    await page.click('#runBtn');
    await page.waitForSelector('#askBox:not([hidden])');
    await page.click('#askYes');
    await trailAsked();
    await h.answer(page, true);
    await page.waitForTimeout(300);
    const sent = h.postsTo(page, '/api/run/start', mark);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].mode, 'live');
    assert.equal(sent[0].acknowledgeTrail, true);
    assert.equal((await h.api(tarvo.url, '/api/state')).auditLoad.acknowledged, true);
  });
});

// The operator's day in one Tarvo against a host that answers late: a
// fill-and-pause saved by Enter on the terminal, an edit kept through a
// re-upload, a second billing month, a mail pull, a copied workbook and one
// live run over it all; the host's journal and the audit trail agree.
describe("the operator's day", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-webday-'));
  const dayJournal = path.join(dir, 'journal.jsonl');
  const last = new Date(now.getFullYear(), now.getMonth() - 1, 1);
  const prev = String(last.getFullYear()) + String(last.getMonth() + 1).padStart(2, '0');
  const prevTitle = 'INTERIM READ LIST ' + last.toLocaleString('en-US', { month: 'long' }).toUpperCase() + ' ' + last.getFullYear();
  const route7 = path.join(dir, 'route7-' + month + '.xlsx');
  const route9 = path.join(dir, 'route9.xlsx');  // its month is in the title
  const copy = path.join(dir, 'route7-' + month + ' (copy).xlsx');
  const morning = [
    ['1001', 'W-166084', '0100', 17000, '3'], ['1002', 'W-157052', '0100', 19100, '5'], ['1003', 'E34354', '0200', 27000, '12'],
    ['1004', 'E82631', '0200', 43600, '4'], ['1005', 'G/30557', '0300', 29500, '7'], ['1006', 'S53860', '0450', 47100, '4'],
  ];
  // The clerk's second version: W-157052's reading changed.
  const resent = morning.map((r) => (r[1] === 'W-157052' ? [...r.slice(0, 3), 19200, r[4]] : r));
  const write = (out, rows, title) => execFileSync('/usr/bin/python3',
    [path.join(h.top, 'web/test/make_workbook.py'), out, '--rows', JSON.stringify(rows), ...(title ? ['--title', title] : [])]);
  let sim, tarvo, mail, browser, page;

  before(async () => {
    write(route7, morning);
    write(route9, [['2001', 'W-166084', '0100', 5000, '2'], ['2002', 'W-153201', '0100', 81500, '3'], ['2003', 'E24838', '0200', 66000, '1']], prevTitle);
    write(path.join(dir, 'mailed.xlsx'), [['3001', 'G/72251', '0300', 31500, '6'], ['3002', 'S17677', '0450', 72300, '8']]);
    fs.writeFileSync(path.join(dir, 'mailbox.json'), JSON.stringify({
      accounts: [{ name: 'clerk@city.example', password: 'pw-5250' }],
      messages: [{ id: '501', subject: 'test readings route 3', fromAddress: 'route3@city.example', dateMs: Date.now(),
        attachments: [{ fileName: 'route3-' + month + '.xlsx', file: 'mailed.xlsx' }] }],
    }));
    sim = await h.startHostsim(['--journal', dayJournal, '--interim-ms', '120', '--delay-ms', '120']);
    mail = await h.startMailsim(path.join(dir, 'mailbox.json'));
    tarvo = await h.startTarvo({ simPort: sim.port, config: { stepDelayMs: 60 } });
    browser = await h.launchBrowser();
    page = await h.openConsole(browser.context, tarvo.url);
    page.on('pageerror', (e) => { throw e; });
  });

  after(async () => {
    if (browser) await browser.close();
    if (tarvo) await tarvo.stop();
    if (mail) await mail.stop();
    if (sim) await sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // Refreshes the page's state until fn(arg) holds in it.
  async function until(fn, arg, ms = 30000) {
    const end = Date.now() + ms;
    for (;;) {
      await page.evaluate(() => fetchState());
      if (await page.evaluate(fn, arg)) return;
      if (Date.now() > end) {
        const rows = await page.evaluate(() => list(appState.rows).map((r) => [r.id, r.fileName, r.meter, r.status, r.message]));
        assert.fail('not within ' + ms + ' ms: ' + fn + ' ' + JSON.stringify(arg) + '\n' + JSON.stringify(rows));
      }
      await page.waitForTimeout(150);
    }
  }
  // The row detail's group of that name, opened from the row's own button.
  async function detailGroup(id, label) {
    if (await page.evaluate(() => detailId) !== id) await page.click(`tr.qr[data-id="${id}"] [data-detail]`);
    return page.locator(`#rowDetail [role="group"][aria-label="${label}"]`).innerText();
  }
  // The queue's row of a workbook's meter, as the page holds it.
  const row = (file, meter) => page.evaluate(([f, m]) => {
    const r = list(appState.rows).find((x) => x.fileName === f && x.meter === m);
    return r && { id: r.id, status: r.status || 'PENDING', selected: r.selected, newReading: r.newReading, month: r.month,
      message: r.message || '', warning: r.warning || '' };
  }, [path.basename(file), meter]);

  test('a fill and pause on a slow host is saved by Enter on the terminal, once', async () => {
    await page.click('#tab-queue');
    await page.setInputFiles('#fileInput', route7);
    await until(() => list(appState.rows).length === 6);
    await page.click('#tab-terminal');
    await page.click('#connectBtn');
    // The host's first screens come late, behind a locked keyboard: the page
    // follows them by itself to the sign-on.
    await page.waitForFunction(() => appState.parsedScreen.state === 'SIGN_ON' && !appState.screen.keyboardLocked &&
      document.getElementById('signonCard').classList.contains('hl'), null, { timeout: 10000 });
    await page.fill('#soUser', 'DEMO');
    await page.fill('#soPass', 'DEMO5250');
    await page.click('#signonBtn');
    await until(() => appState.parsedScreen.state === 'LOOKUP_READY', null, 30000);
    assert.ok(await page.evaluate(() => !appState.logs.some((l) => /stayed on Sign-On/.test(l.message))), 'signed on at the first try');

    await page.click('#tab-queue');
    const first = await row(route7, 'W-166084');
    await page.click(`tr.qr[data-id="${first.id}"] [data-fill]`);
    await until((id) => !appState.running && appState.rows.find((r) => r.id === id).status === 'READY_CONFIRM', first.id);
    assert.equal(await page.locator(`tr.qr[data-id="${first.id}"] .st`).first().innerText(), 'HELD · AWAITING ENTER');
    assert.equal((await row(route7, 'W-166084')).selected, false, 'a held row is not selected');
    assert.deepEqual(h.readJournal(dayJournal), [], 'nothing saved before Enter');

    // The operator checks the host's screen and presses Enter on it.
    await page.click('#tab-terminal');
    await page.locator('#termScreen').focus();
    await page.keyboard.press('Enter');
    await until((id) => appState.rows.find((r) => r.id === id).status === 'UPDATED', first.id);
    assert.match((await row(route7, 'W-166084')).message, /^Confirmed by the operator's Enter/);
    assert.deepEqual(h.readJournal(dayJournal).map((c) => [c.meter, c.month, c.newReading]), [['W-166084', month, '17000']]);
    await until(() => appState.parsedScreen.state === 'DATA_UPDATED' && !appState.screen.keyboardLocked);
    await page.locator('#termScreen').focus();
    await page.keyboard.press('Enter');
    await until(() => appState.parsedScreen.state === 'LOOKUP_READY');
  });

  test('an edit and an unticked row survive the re-sent workbook, with both readings', async () => {
    await page.click('#tab-queue');
    const second = await row(route7, 'W-157052'), sixth = await row(route7, 'S53860');
    const nr = page.locator(`tr.qr[data-id="${second.id}"] input[data-k="newReading"]`);
    await nr.fill('19150');
    await nr.blur();
    await page.locator(`tr.qr[data-id="${sixth.id}"] input[data-k="selected"]`).uncheck();
    await until(([a, b]) => appState.rows.find((r) => r.id === a).newReading === '19150' && !appState.rows.find((r) => r.id === b).selected,
      [second.id, sixth.id]);

    write(route7, resent);
    await page.setInputFiles('#fileInput', route7);
    await until(() => /Workbook value changed/.test(list(appState.rows)[1].message || ''));
    const kept = await row(route7, 'W-157052');
    assert.equal(kept.newReading, '19150');
    assert.equal(kept.message, 'Workbook value changed under your edit: kept your reading 19150; the workbook now has 19200');
    assert.equal((await row(route7, 'S53860')).selected, false, 'the unticked row stays unticked');
    assert.equal((await row(route7, 'W-166084')).status, 'ALREADY_DONE');
    // The reply's warnings stay in the page; the row shows both readings.
    assert.deepEqual(await h.notices(page), ['1 row kept your edits',
      kept.id + ' (route7-' + month + '.xlsx / Readings row 5): kept your reading 19150; the workbook now has 19200']);
    assert.equal(await text(page, `tr.qr[data-id="${kept.id}"] .rd2`), '19150 · 19200');
    assert.match(await detailGroup(kept.id, 'Two readings'), /Your edit \(keyed\)\s+19150\s+The workbook now\s+19200\s+The workbook was changed under your edit: your reading is kept and is the one keyed\./);
    await page.locator('#rowDetail').screenshot({ path: path.join(shots, 'row-two-readings.png') });
    await page.screenshot({ path: path.join(shots, 'queue-two-readings.png') });
    assert.deepEqual(await axeEveryLook(page), [], 'axe with the warnings and the two readings shown');
    await h.dismissNotices(page);
    await page.click('#detailClose');
  });

  test('a second billing month and a mail pull join the queue', async () => {
    await page.setInputFiles('#fileInput', route9);
    await until(() => list(appState.rows).length === 9);
    for (const m of ['W-166084', 'W-153201', 'E24838']) assert.equal((await row(route9, m)).month, prev, m);
    assert.equal((await row(route7, 'W-166084')).month, month);
    assert.equal(await page.evaluate(() => appState.config.month), month, 'the settings month stays');
    assert.match((await h.notices(page)).join('\n'), new RegExp('^The queue now holds two months: ' + month + ' and ' + prev + ' \\(route9\\.xlsx\\)'));
    await h.dismissNotices(page);

    await page.click('#tab-zimbra');
    await page.fill('#zUrl', mail.url);
    await page.fill('#zUser', 'clerk@city.example');
    await page.fill('#zPass', 'pw-5250');
    await page.click('#zLoginBtn');
    await until(() => appState.zimbra.connected);
    await page.click('#zPullAllBtn');
    await until(() => list(appState.rows).length === 11);
    assert.equal((await row(path.join(dir, 'route3-' + month + '.xlsx'), 'G/72251')).month, month);
  });

  test('a copied workbook: done rows found, the same meter flagged, then one live run over both months', async () => {
    fs.copyFileSync(route7, copy);
    await page.click('#tab-queue');
    await page.setInputFiles('#fileInput', copy);
    await until(() => list(appState.rows).length === 17);
    const warned = await h.notices(page);
    assert.equal(warned.length, 2, 'the last load\'s warnings take the place of the mail pull\'s: ' + warned.join(' | '));
    assert.match(warned[0], /^The queue now holds two months: .* \(route7-\d{6} \(copy\)\.xlsx\)/);
    assert.equal(warned[1], '1 row kept your edits; 6 new rows');
    assert.equal((await row(copy, 'W-166084')).status, 'ALREADY_DONE', 'found done at upload');
    // The clerk's 19200 beside the operator's 19150: neither is keyed until one is chosen.
    for (const f of [route7, copy]) {
      const r = await row(f, 'W-157052');
      assert.equal(r.selected, false, f);
      assert.match(r.warning, /^Meter W-157052 is named by 2 rows with different readings \(R\d{4}: 19150, R\d{4}: 19200\)/);
    }
    assert.match((await row(copy, 'E34354')).warning, /^Same meter and reading as R\d{4} \(route7-\d{6}\.xlsx, sheet Readings, row 6\)/);
    const mine = await row(route7, 'W-157052'), theirs = await row(copy, 'W-157052');
    await page.locator(`tr.qr[data-id="${theirs.id}"]`).scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, 'queue-copied-workbook.png') });
    const both = await detailGroup(theirs.id, 'Two readings');
    assert.match(both, new RegExp(mine.id + ' · route7-' + month + '\\.xlsx, Readings row 5\\s+19150\\s+' +
      theirs.id + ' · route7-' + month + ' \\(copy\\)\\.xlsx, Readings row 5 \\(this row\\)\\s+19200'));
    assert.match(both, /none is keyed until only one of them is selected\./);
    await page.click('#detailClose');
    await h.dismissNotices(page);
    await page.locator(`tr.qr[data-id="${mine.id}"] input[data-k="selected"]`).check();
    await until((id) => appState.rows.find((r) => r.id === id).selected, mine.id);

    await page.click('#dryRunBtn');
    // The fill and pause run before it also ended finished: wait for the dry run's own end.
    await until(() => !appState.running && appState.runMode === 'dry_run' && appState.progressTot > 0 && appState.runResult.ended === 'finished');
    const checked = await page.evaluate(() => appState.rows.filter((r) => r.status === 'VERIFIED').map((r) => r.id));
    assert.equal(checked.length, 13, 'dry-run marks: ' + checked);

    await page.click('#runBtn');
    const question = await h.answer(page, true);
    assert.equal(question, ['Execute LIVE AS/400 updates on 13 selected meter row(s)?',
      'Billing month ' + prev + ': 3 row(s)', 'Billing month ' + month + ': 10 row(s)',
      'Workbook(s): route3-' + month + '.xlsx, route7-' + month + ' (copy).xlsx, route7-' + month + '.xlsx, route9.xlsx',
      'Total: 13 row(s)', 'Press ESC anytime to stop immediately.'].join('\n'));
    await until(() => appState.running, null, 10000);
    // The live start took the dry run's marks off the rows it runs.
    assert.deepEqual(await page.evaluate((ids) => appState.rows.filter((r) => ids.includes(r.id) && r.status === 'VERIFIED').map((r) => r.id), checked), []);
    await until(() => !appState.running, null, 120000);
    assert.equal(await text(page, '#runEnded'), 'Finished: 13 of 13 rows');
    assert.equal(await text(page, '#progressLegend'), '10 updated · 3 skipped · 0 error(s) · 0 remaining');
    const cases = [
      [route7, 'W-157052', 'UPDATED'], [route7, 'E34354', 'UPDATED'], [route7, 'S53860', 'PENDING'],
      [route9, 'W-166084', 'UPDATED'], [route9, 'E24838', 'UPDATED'],
      [copy, 'W-157052', 'PENDING'], [copy, 'E34354', 'SKIPPED'], [copy, 'G/30557', 'SKIPPED'], [copy, 'S53860', 'UPDATED'],
    ];
    for (const [f, m, st] of cases) assert.equal((await row(f, m)).status, st, path.basename(f) + ' ' + m);
    assert.match((await row(copy, 'E82631')).message, /^Meter E82631 already updated from route7-\d{6}\.xlsx, sheet Readings, row 7 \(NR=43600, .+\); not keyed again$/);
  });

  test('pulled again, the mail keeps its rows, and a done meter shows the reading keyed beside the copy\'s', async () => {
    await page.click('#tab-zimbra');
    await page.click('#zTable [data-pull]');
    assert.match(await h.answer(page, true), /your edits and unticked rows in it are kept\.$/);
    await until(() => list(appState.rows).length === 17 && activeView === 'queue');
    const done = await row(copy, 'W-157052');
    assert.equal(done.status, 'ALREADY_DONE');
    assert.match(done.message, /; keyed with reading 19150; this workbook has 19200/);
    assert.match(await detailGroup(done.id, 'Two readings'), new RegExp('Keyed on the host\\s+19150\\s+This workbook\\s+19200\\s+Meter W-157052 is already updated for ' + month));
    await page.click('#detailClose');
    await h.dismissNotices(page);
  });

  test("the host's journal and the audit trail agree", async () => {
    await page.click('#tab-audit');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('text=Export Merged CSV')]);
    const trail = h.parseCsv(fs.readFileSync(await download.path(), 'utf8'));
    const commits = h.readJournal(dayJournal);
    const key = (service, meter, m) => service + '|' + meter + '|' + m;
    const want = [
      ['0100', 'W-166084', month, '17000'], ['0100', 'W-157052', month, '19150'], ['0200', 'E34354', month, '27000'],
      ['0200', 'E82631', month, '43600'], ['0300', 'G/30557', month, '29500'], ['0100', 'W-166084', prev, '5000'],
      ['0100', 'W-153201', prev, '81500'], ['0200', 'E24838', prev, '66000'], ['0300', 'G/72251', month, '31500'],
      ['0450', 'S17677', month, '72300'], ['0450', 'S53860', month, '47100'],
    ];
    const sorted = (l) => l.map((x) => x.join(' ')).sort();
    assert.deepEqual(sorted(commits.map((c) => [c.service, c.meter, c.month, c.newReading])), sorted(want), 'every commit, with its value and month');
    const committed = commits.map((c) => key(c.service, c.meter, c.month));
    assert.equal(new Set(committed).size, committed.length, 'no meter committed twice: ' + committed);
    const updated = trail.filter((e) => e.status === 'UPDATED');
    assert.equal(updated.length, commits.length, 'one UPDATED record per commit');
    for (const c of commits) {
      const audited = updated.filter((e) => key(e.service, e.meter, e.month) === key(c.service, c.meter, c.month));
      assert.equal(audited.length, 1, 'audited once: ' + c.meter + ' ' + c.month);
      assert.equal(audited[0].new_reading, c.newReading, c.meter + ' ' + c.month);
      assert.equal(audited[0].operator, 'DEMO', 'the signed-on user, not the mailbox');
    }
    assert.equal(trail.filter((e) => e.status === 'SKIPPED').length, 3);
  });
});

// A meter another station is keying: PC-B has filled it and waits for its
// operator's Enter, so PC-A skips it and says who and since when; once
// PC-B's claim has run out, PC-A holds the meter instead of keying it.
describe('a meter being keyed on another station', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvo-webclaim-'));
  const shared = path.join(dir, 'share');
  const book = path.join(dir, 'clerk-' + month + '.xlsx');
  const claimJournal = path.join(dir, 'journal.jsonl');
  let sim, pcA, pcB, browser, page, claimedAt;

  before(async () => {
    fs.mkdirSync(shared);
    makeWorkbook(book);
    sim = await h.startHostsim(['--journal', claimJournal]);
    // PC-B's wait limit makes its claim run out 7.5 s after it was made.
    pcB = await h.startTarvo({ simPort: sim.port, config: { syncMode: 'folder', syncFolder: shared, waitTimeoutMs: 1500 },
      env: { TARVO_TEST_MACHINE_NAME: 'PC-B' } });
    pcA = await h.startTarvo({ simPort: sim.port, config: { syncMode: 'folder', syncFolder: shared },
      env: { TARVO_TEST_MACHINE_NAME: 'PC-A' } });
    for (const [pc, user, pass] of [[pcB, 'TRAIN01', 'TRAIN5250'], [pcA, 'DEMO', 'DEMO5250']]) {
      assert.equal((await h.uploadFile(pc.url, book)).rows.length, 5);
      assert.equal((await h.api(pc.url, '/api/as400/connect', {})).ok, true);
      const on = await h.api(pc.url, '/api/as400/signon', { username: user, password: pass, runMacro: true });
      assert.equal(on.parsedScreen.state, 'LOOKUP_READY', JSON.stringify(on.error));
    }
    browser = await h.launchBrowser();
    page = await h.openConsole(browser.context, pcA.url);
    page.on('pageerror', (e) => { throw e; });
    await page.click('#tab-queue');
    await page.click('#selNone');
    await page.waitForFunction(() => appState.rows.every((r) => !r.selected));
    claimedAt = Date.now();
    assert.equal((await h.api(pcB.url, '/api/run/start', { mode: 'fill_pause', rowId: 'R0001' })).ok, true);
    const b = await h.waitIdle(pcB.url);
    assert.equal(b.rows[0].status, 'READY_CONFIRM', b.rows[0].message);
  });

  after(async () => {
    if (browser) await browser.close();
    for (const p of [pcA, pcB]) if (p) await p.stop();
    if (sim) await sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // A live run of the first row from the page, waited for by its record.
  async function runFirstRow() {
    const runs = (await h.api(pcA.url, '/api/state')).runs.length;
    await page.locator('tr.qr[data-id="R0001"] input[data-k="selected"]').check();
    await page.waitForFunction(() => appState.rows[0].selected);
    await page.click('#runBtn');
    await h.answer(page, true);
    await page.waitForFunction((n) => !appState.running && list(appState.runs).length > n, runs, { timeout: 30000 });
  }

  test('the row is skipped, and its detail names the station, its operator and since when', async () => {
    await runFirstRow();
    const r = await page.evaluate(() => appState.rows[0]);
    assert.equal(r.status, 'SKIPPED', 'PC-A ran ' + (Date.now() - claimedAt) + ' ms after the claim: ' + r.message);
    const [, since] = r.message.match(/^Being keyed on PC-B by TRAIN01 since (\d\d:\d\d:\d\d)$/) || [];
    assert.ok(since, r.message);
    await page.click('tr.qr[data-id="R0001"] [data-detail]');
    const box = page.locator('#rowDetail [role="group"][aria-label="Being keyed elsewhere"]');
    assert.equal(await box.isVisible(), true);
    assert.match(await box.innerText(), new RegExp('^Skipped: meter W-166084 was being keyed on another workstation\\.\\s+' +
      'Workstation\\s+PC-B\\s+Operator\\s+TRAIN01\\s+Since\\s+' + since + '\\s+Nothing was keyed here and the row is not done'));
    await page.locator('#rowDetail').screenshot({ path: path.join(shots, 'row-keyed-elsewhere.png') });
    assert.deepEqual(await axeEveryLook(page), [], 'axe with the skipped row\'s detail open');
    await page.click('#detailClose');
    assert.deepEqual(h.readJournal(claimJournal), []);
  });

  test('once that claim has run out, the meter is held with the old holder named, not keyed', async () => {
    await page.waitForTimeout(Math.max(0, claimedAt + 9000 - Date.now()));
    await runFirstRow();
    const row = page.locator('tr.qr[data-id="R0001"]');
    assert.equal(await row.locator('.st').first().innerText(), 'HELD · CLAIM RAN OUT');
    await row.locator('[data-detail]').click();
    const hold = page.locator('#rowDetail [role="group"][aria-label="Hold"]');
    assert.match(await hold.innerText(), /^Held: meter W-166084 was being keyed on PC-B, and that station's claim ran out before its record arrived\.\s+Workstation\s+PC-B\s+Operator\s+TRAIN01\s+Since\s+\d\d:\d\d:\d\d/);
    assert.equal(await hold.locator('[data-found]').count(), 1);
    assert.equal(await hold.locator('[data-release]').count(), 1);
    assert.equal(await page.evaluate(() => appState.holdCount), 1);
    await page.locator('#rowDetail').screenshot({ path: path.join(shots, 'row-claim-ran-out.png') });
    await page.screenshot({ path: path.join(shots, 'queue-claim-ran-out.png') });
    assert.deepEqual(await axeEveryLook(page), [], 'axe with the hold open');
    assert.deepEqual(h.readJournal(claimJournal), []);
  });

  test('the hold closed as found on the host is recorded with the reading typed, and nothing is keyed', async () => {
    const mark = page.requests.length;
    await page.click('#rowDetail [data-found]');
    assert.match(await h.answer(page, true, '17000'), /^Meter W-166084 \(row R0001\) is on the host: type the reading the host shows\./);
    await page.waitForFunction(() => appState.rows[0].status === 'UPDATED' && appState.holdCount === 0, null, { timeout: 10000 });
    assert.deepEqual(h.postsTo(page, '/api/holds/close', mark), [{ rowId: 'R0001', outcome: 'found', reading: '17000' }]);
    const trail = h.parseCsv(fs.readFileSync(path.join(pcA.dir, 'qr417k_audit_log.csv'), 'utf8'));
    const done = trail.filter((e) => e.meter === 'W-166084' && e.status === 'UPDATED');
    assert.equal(done.length, 1, JSON.stringify(trail));
    assert.equal(done[0].new_reading, '17000');
    assert.equal(done[0].operator, 'DEMO');
    assert.equal(done[0].machine, 'PC-A');
    assert.deepEqual(h.readJournal(claimJournal), [], 'closing a hold keys nothing');
  });

  test('with the server gone the whole page is marked stale, since when', async () => {
    await pcA.stop();
    await page.evaluate(() => fetchState());
    assert.match(await text(page, '#connNotice'), /^Console offline since \d\d:\d\d:\d\d \(.+\): what is shown is the last state received$/);
    assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), true);
    pcA = null;
  });
});

// Trails in the program's folder and in the working folder: the audit view
// lists both, and the one kept is opened by the next start.
describe('console over trails in two folders', () => {
  let tarvo, browser, page;
  const header = 'timestamp,key,file,sheet,excel_row,service,meter,month,new_reading,reason,status,message,id,meter_key,machine,operator,created_at\n';

  before(async () => {
    tarvo = await h.startTarvo({ files: { 'qr417k_audit_log.csv': header }, workFiles: { 'qr417k_audit_log.csv': header } });
    browser = await h.launchBrowser();
    page = await h.openConsole(browser.context, tarvo.url);
    page.on('pageerror', (e) => { throw e; });
  });

  after(async () => {
    if (browser) await browser.close();
    if (tarvo) await tarvo.stop();
  });

  test('the audit view lists both trails and keeps the one chosen', async () => {
    const work = path.join(tarvo.dir, 'work');
    await page.click('#tab-audit');
    await page.waitForSelector('#dataFolderCard:not([hidden])');
    const rows = await page.locator('#dataFolderList tbody tr').allInnerTexts();
    assert.equal(rows.length, 2);
    assert.match(rows[0], new RegExp('^' + tarvo.dir + ' OPEN'));
    assert.ok(rows[1].startsWith(work), rows[1]);
    assert.match(await text(page, '#dataFolderNote'), /Live and fill-and-pause runs wait until you keep one/);
    assert.equal(await text(page, '#auditPath'),
      'Settings: ' + tarvo.dir + '/tarvo_config.json · Audit trail: ' + tarvo.dir + '/qr417k_audit_log.csv');
    assert.deepEqual(await axeViolations(page), []);
    await page.screenshot({ path: path.join(shots, 'audit-two-trails.png') });

    let mark = page.requests.length;
    await page.locator('#dataFolderList button[data-trail="1"]').click();
    assert.equal(await h.answer(page, false), 'Keep the audit trail in ' + work + ' and set the others aside?');
    assert.deepEqual(h.postsTo(page, '/api/datafolder/choose', mark), []);

    mark = page.requests.length;
    await page.locator('#dataFolderList button[data-trail="1"]').click();
    await h.answer(page, true);
    await page.waitForFunction(() => /Exit and start Tarvo again/.test(document.getElementById('dataFolderNote').innerText));
    assert.deepEqual(h.postsTo(page, '/api/datafolder/choose', mark), [{ folder: work }]);
    assert.equal(await page.locator('#dataFolderList button').count(), 0);
    const df = (await h.api(tarvo.url, '/api/state')).dataFolder;
    assert.equal(df.restartNeeded, true);
    assert.equal(df.chosen, work);
  });
});
