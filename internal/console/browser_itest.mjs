// Drives the web console in Debian's chromium against a real api (on the services of
// scripts/services.sh, in databases of its own) and checks each page with axe-core.
//
//   node browser_itest.mjs --api <api binary> --out <artefact folder> --modules <node_modules>
//
// Screenshots of every page at 1280 and 360 px wide go to <out>/screenshots, downloads to
// <out>/downloads. Every wait is for an element, an answer or a port; nothing sleeps. Exits 0
// when every step passed, 1 otherwise, 77 (skipped) without the services' settings.
import { spawn, spawnSync } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { formSteps } from './browser_steps_forms.mjs';
import { alertSteps } from './browser_steps_alertrules.mjs';
import { auditSteps } from './browser_steps_audit.mjs';
import { listsSteps } from './browser_steps_lists.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
for (const need of ['api', 'out', 'modules']) {
  if (!args[need]) {
    console.error(`missing --${need}`);
    process.exit(2);
  }
}
// The packages come from scripts/install.sh (scripts/lib/console_test.sh), outside the tree.
const require = createRequire(path.join(path.resolve(args.modules), 'noop.js'));
const { chromium } = require('playwright-core');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

if (!process.env.MONGO_USERNAME || !process.env.REDIS_ADDR) {
  console.log('skipped: no services (source the services.env of scripts/services.sh)');
  process.exit(77);
}

const out = path.resolve(args.out);
const shots = path.join(out, 'screenshots');
const downloads = path.join(out, 'downloads');
rmSync(out, { recursive: true, force: true });
mkdirSync(shots, { recursive: true });
mkdirSync(downloads, { recursive: true });

const PASSWORD = 'console-test-pw';
const SECRET = randomBytes(16).toString('hex');
const suffix = randomBytes(4).toString('hex');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts the api in a working folder of its own; resolves once the console answers.
async function startApi() {
  const port = await freePort();
  const work = mkdtempSync(path.join(os.tmpdir(), 'sc-console-'));
  const env = {
    PATH: process.env.PATH, HOME: process.env.HOME, TZ: process.env.TZ || 'Europe/Berlin',
    ...Object.fromEntries(['MONGO_HOST', 'MONGO_PORT', 'MONGO_USERNAME', 'MONGO_PASSWORD', 'MONGO_AUTHSOURCE',
      'REDIS_ADDR', 'ASAN_OPTIONS', 'UBSAN_OPTIONS'].filter((k) => process.env[k]).map((k) => [k, process.env[k]])),
    HTTP_PORT: String(port),
    SCHEDULER_MONGO_DATABASE: `console_meta_${suffix}`,
    MONGO_DATABASE: `console_biz_${suffix}`,
    DEFAULT_ADMIN_PASSWORD: PASSWORD,
    ADMIN_TOKEN_SECRET: SECRET,
    CONSOLE_ENABLED: 'true',
    // Low, so that a few seeded runs are more than a page counts.
    EXECUTION_TOTAL_CAP: '3',
  };
  const child = spawn(path.resolve(args.api), [], { cwd: work, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const base = `http://127.0.0.1:${port}`;
  for (;;) {
    const gone = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(r, 100, false))]);
    if (gone) throw new Error(`api exited before answering:\n${log}`);
    try {
      if ((await fetch(`${base}/console/`)).ok) break;
    } catch {
      // Not listening yet.
    }
  }
  return { base, child, work, log: () => log };
}

// A token of `valid` for the same account and password, signed like the api signs, that expired
// an hour ago.
function expiredToken(valid) {
  const b64 = (buf) => Buffer.from(buf).toString('base64url');
  const hmac = (key, data) => createHmac('sha256', key).update(data).digest();
  const parts = Buffer.from(valid.split('.')[0], 'base64url').toString().split('|');
  const now = Math.floor(Date.now() / 1000);
  parts[3] = String(now - 7200);
  parts[4] = String(now - 3600);
  const body = b64(parts.join('|'));
  return `${body}.${b64(hmac(hmac(SECRET, 'admin api token mac'), body))}`;
}

// Runs `script` with Debian's pymongo, as the test fixtures of this project write records; the
// script finds `client` connected to the services' database server.
function withMongo(what, script, argv, input = '') {
  const preamble = `
import json, os, sys, datetime, urllib.parse
from pymongo import MongoClient
from bson import ObjectId
e = os.environ
uri = "mongodb://%s:%s@%s:%s/?authSource=%s" % (urllib.parse.quote_plus(e["MONGO_USERNAME"]),
    urllib.parse.quote_plus(e["MONGO_PASSWORD"]), e["MONGO_HOST"], e["MONGO_PORT"], e.get("MONGO_AUTHSOURCE", "admin"))
client = MongoClient(uri)
`;
  const r = spawnSync('/usr/bin/python3', ['-c', preamble + script, ...argv], { input, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${what} failed: ${r.stderr}`);
}

// Stores a run of `job` as a runner writes it, with `fields` over a finished manual run's.
// Returns its id.
function seedRun(job, fields, logText = '', id = randomBytes(12).toString('hex')) {
  const script = `
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
doc = {"_id": ObjectId(sys.argv[2]), "jobConfigId": ObjectId(sys.argv[3]), "triggerType": "manual",
    "status": "success", "paramsSnapshot": "", "startedAt": now, "finishedAt": now, "durationMs": 0,
    "resultSummary": "", "errorMessage": "", "logText": sys.stdin.read(), "createdAt": now}
doc.update(json.loads(sys.argv[4]))
doc = {k: v for k, v in doc.items() if v is not None}
client[sys.argv[1]].job_executions.insert_one(doc)
`;
  withMongo('seeding the run', script, [`console_meta_${suffix}`, id, job, JSON.stringify(fields)], logText);
  return id;
}

// `n` objects of the storage engine "old" for an S3 migration, named obj-0000, obj-0001, ... in
// the order the job reads them.
function seedObjects(n) {
  withMongo('seeding the objects', `
names = ["obj-%04d" % i for i in range(int(sys.argv[2]))]
client[sys.argv[1]].s3.insert_many([{"name": n, "engine": "old", "key": n, "size": 5} for n in names])
`, [`console_biz_${suffix}`, String(n)]);
}

// Two storage services on loopback for an S3 migration, whose source holds every download until
// `open()` and the download of `last` for good: a run over them stays going until it is stopped,
// with every copy before `last` done once opened. Bucket listings (the job's check of its keys)
// and uploads are answered at once.
async function heldStorage(last) {
  const waiting = [];
  let opened = false;
  const listing = (req, res) => {
    if (!req.url.includes('list-type=2')) return false;
    res.writeHead(200, { 'Content-Length': 0 }).end();
    return true;
  };
  const source = http.createServer((req, res) => {
    if (listing(req, res)) return;
    const answer = () => res.writeHead(200, { 'Content-Length': 5 }).end('hello');
    if (req.url.includes(last)) return;
    if (opened) answer();
    else waiting.push(answer);
  });
  const dest = http.createServer((req, res) => {
    if (listing(req, res)) return;
    req.resume();
    req.on('end', () => res.writeHead(200, { 'Content-Length': 0 }).end());
  });
  const listen = (srv) => new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${srv.address().port}`)));
  return {
    source: await listen(source),
    dest: await listen(dest),
    open() {
      opened = true;
      for (const answer of waiting.splice(0)) answer();
    },
    close() {
      for (const srv of [source, dest]) {
        srv.closeAllConnections();
        srv.close();
      }
    },
  };
}

// A finished run of `job` whose log is longer than a record keeps, as a run writes it: the full
// file in logs/joblog/ of the api's working folder, the last 2000 lines in the record.
function seedLongRun(job) {
  const lines = Array.from({ length: 2500 }, (_, i) => `line ${i + 1}`);
  const id = randomBytes(12).toString('hex');
  mkdirSync(path.join(api.work, 'logs', 'joblog'), { recursive: true });
  writeFileSync(path.join(api.work, 'logs', 'joblog', `${id}.log`), `${lines.join('\n')}\n`);
  seedRun(job, { resultSummary: 'long log', logFile: `${id}.log` }, lines.slice(-2000).join('\n'), id);
  return { id, text: `${lines.join('\n')}\n` };
}

const failures = [];
const consoleErrors = [];
async function step(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures.push(name);
    console.log(`FAIL ${name}: ${e.stack || e}`);
  }
}
function expect(cond, message) {
  if (!cond) throw new Error(message);
}

const api = await startApi();
const userData = mkdtempSync(path.join(os.tmpdir(), 'sc-chromium-'));
const context = await chromium.launchPersistentContext(userData, {
  executablePath: args.chromium || '/usr/bin/chromium',
  headless: true,
  chromiumSandbox: false,
  ignoreDefaultArgs: ['--enable-automation'],
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1280, height: 900 },
  acceptDownloads: true,
  timezoneId: 'Asia/Kolkata',
});
const page = context.pages()[0] || await context.newPage();
// An upper bound for each wait, generous for a loaded CI machine and the sanitizer build.
page.setDefaultTimeout(45000);
page.on('console', (msg) => {
  if (msg.type() === 'error') consoleErrors.push(msg.text());
});
page.on('pageerror', (e) => consoleErrors.push(String(e)));

// The API as the signed-in console sees it, from inside the page.
const apiSend = (method, p, body) => page.evaluate(async ([m, url, b]) => {
  const headers = { Authorization: `Bearer ${sessionStorage.getItem('sc.console.token')}` };
  if (b !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(url, { method: m, headers, body: b === undefined ? undefined : JSON.stringify(b) });
  return res.json();
}, [method, p, body]);
const apiGet = (p) => apiSend('GET', p);

async function shoot(name) {
  for (const width of [1280, 360]) {
    await page.setViewportSize({ width, height: width === 360 ? 740 : 900 });
    await page.screenshot({ path: path.join(shots, `${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

// axe-core over the page as it is; serious and critical findings fail the step. At 360 px too,
// where reflow problems show.
async function accessible(name) {
  for (const width of [1280, 360]) {
    await page.setViewportSize({ width, height: 800 });
    const found = await page.evaluate(async (src) => {
      if (!window.axe) (0, eval)(src);
      const r = await window.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] });
      return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    }, axeSource);
    expect(found.length === 0, `${name} at ${width} px: ${found.join('; ')}`);
    const stray = await page.evaluate(() => document.getElementById('main').innerText.match(/\b(null|undefined|NaN)\b|\[object /));
    expect(!stray, `${name} shows "${stray && stray[0]}"`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    expect(overflow <= 0, `${name} at ${width} px scrolls sideways by ${overflow} px`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

// Holds the page's requests to `url` (a glob of page.route), of `method` when given, until
// `release`; `first` settles when the first of them has arrived.
function held(url, method) {
  let release;
  let arrived;
  const open = new Promise((r) => { release = r; });
  const first = new Promise((r) => { arrived = r; });
  return {
    url,
    first,
    release,
    handler: async (route) => {
      if (method && route.request().method() !== method) {
        await route.continue();
        return;
      }
      arrived();
      await open;
      await route.continue();
    },
  };
}

async function visit(hash, ready) {
  await page.goto(`${api.base}/console/${hash}`);
  await page.waitForSelector(ready);
}

let jobId = '';
let executionId = '';
let token = '';

await step('the sign-in page comes first, and a wrong password is refused there', async () => {
  await page.goto(`${api.base}/console/`);
  await page.waitForURL(/#\/login$/);
  await shoot('sign-in');
  await accessible('sign-in');
  await page.getByLabel('Account').fill('admin');
  await page.getByLabel('Password').fill('not the password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForSelector('#login-error:not([hidden])');
  const text = await page.textContent('#login-error');
  expect(text.includes('invalid account or password'), `error shown: ${text}`);
  expect(await page.evaluate(() => sessionStorage.getItem('sc.console.token')) === null, 'a token was kept');
});

await step('signing in opens the dashboard, whose figures are the API\'s', async () => {
  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL(/#\/dashboard$/);
  await page.waitForSelector('[data-figure="jobTotal"]');
  token = await page.evaluate(() => sessionStorage.getItem('sc.console.token'));
  const overview = await apiGet('/admin/dashboard/overview');
  const figures = ['jobTotal', 'enabledJobTotal', 'executionToday', 'failedToday', 'failedJobTotal', 'adminUserTotal', 'systemConfigTotal'];
  for (const key of figures) {
    const shown = (await page.textContent(`[data-figure="${key}"]`)).trim();
    expect(shown === String(overview[key]), `${key}: shows ${shown}, the API says ${overview[key]}`);
  }
  await page.waitForSelector('figure.chart svg');
  await shoot('dashboard');
  await accessible('dashboard');
});

await step('a new cron job shows its next due times, refuses a bad schedule in place, and saves', async () => {
  await visit('#/jobs/new', 'input[name="scheduleValue"]');
  await page.getByLabel('Name').fill(`console job ${suffix}`);
  await page.getByLabel('Handler').selectOption('sample-handler');
  await page.getByLabel('Schedule type').selectOption('cron');
  await page.getByLabel('Schedule value').fill('61 * * * *');
  await page.waitForSelector('input[name="scheduleValue"][aria-invalid="true"]');
  const refusal = await page.locator('label:has(input[name="scheduleValue"]) .error').textContent();
  expect(refusal.startsWith('invalid scheduleValue: '), `refusal: ${refusal}`);
  await page.getByLabel('Schedule value').fill('*/5 * * * *');
  await page.waitForSelector('#preview-list li:nth-child(5)');
  const shown = await page.$$eval('#preview-list time', (ts) => ts.map((t) => t.getAttribute('datetime')));
  const want = await apiGet('/admin/scheduler/schedule-preview?scheduleType=cron&scheduleValue=*%2F5+*+*+*+*&count=5');
  expect(JSON.stringify(shown) === JSON.stringify(want.next), `preview ${shown} differs from ${want.next}`);
  const label = await page.textContent('#preview-list li');
  expect(/^\d{4}-\d\d-\d\d \d\d:[0-5]5:00 \+05:30$|^\d{4}-\d\d-\d\d \d\d:[0-5]0:00 \+05:30$/.test(label.trim()), `time shown as ${label}`);
  // A press with broken parameters is refused at the press, even when the text is mended before
  // any answer the page may be waiting for comes back: the schedule previews are held until the
  // mended text is in, and nothing may be sent.
  const previews = held('**/admin/scheduler/schedule-preview*');
  await page.route(previews.url, previews.handler);
  const creates = [];
  const countCreates = (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/admin/scheduler/jobs') creates.push(r);
  };
  page.on('request', countCreates);
  await page.getByLabel('Default parameters (JSON)').fill('{"note": ');
  await page.getByRole('button', { name: 'Create job' }).click();
  await page.getByLabel('Default parameters (JSON)').fill('{"note": "from the console", "sourceSecretKey": "s3cret"}');
  previews.release();
  await page.waitForFunction(() => location.hash !== '#/jobs/new' ||
    [...document.querySelectorAll('p.notice.error')].some((p) => p.textContent === 'Fix the fields marked above.'));
  expect(page.url().endsWith('#/jobs/new'), `the press made a job of the text typed after it: ${page.url()}`);
  expect(creates.length === 0, `${creates.length} job(s) sent for a refused press`);
  await page.unroute(previews.url, previews.handler);
  await shoot('job-new');
  await accessible('job-new');
  // A second press while the first one's request is under way sends nothing more.
  const saves = held('**/admin/scheduler/jobs', 'POST');
  await page.route(saves.url, saves.handler);
  await page.getByRole('button', { name: 'Create job' }).click();
  await saves.first;
  await page.evaluate(() => {
    const form = document.querySelector('form[aria-label="Job"]');
    form.requestSubmit();
    form.requestSubmit();
  });
  expect(await page.getByRole('button', { name: 'Create job' }).isDisabled(), 'the button is not busy while the job is sent');
  saves.release();
  await page.waitForURL(/#\/jobs\/[0-9a-f]{24}$/);
  page.off('request', countCreates);
  await page.unroute(saves.url, saves.handler);
  expect(creates.length === 1, `${creates.length} jobs sent for one press and two more while it was under way`);
  jobId = page.url().split('/').pop();
  const named = (await apiGet('/admin/scheduler/jobs')).list.filter((j) => j.name === `console job ${suffix}`);
  expect(named.length === 1 && named[0].id === jobId, `jobs of the name: ${JSON.stringify(named)}`);
  const job = await apiGet(`/admin/scheduler/jobs/${jobId}`);
  expect(job.scheduleValue === '*/5 * * * *' && job.handlerKey === 'sample-handler' && job.enabled, JSON.stringify(job));
  // The secret comes back masked, and saving sends the mask back unchanged, which keeps the key.
  await page.waitForSelector('textarea');
  const shownParams = await page.getByLabel('Default parameters (JSON)').inputValue();
  expect(shownParams.includes('"******"') && !shownParams.includes('s3cret'), `shown: ${shownParams}`);
  const [put] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/admin/scheduler/jobs/${jobId}`)),
    page.getByRole('button', { name: 'Save changes' }).click(),
  ]);
  expect(JSON.parse(put.postData()).defaultParams === shownParams, `sent: ${put.postData()}`);
  await page.waitForSelector('p.notice:text("Saved.")');
});

await step('the job list shows the job; running it now opens the run, which ends in success there', async () => {
  await visit('#/jobs', `a[href="#/jobs/${jobId}"]`);
  await shoot('jobs');
  await accessible('jobs');
  await page.click(`a[href="#/jobs/${jobId}?run=1"]`);
  await page.waitForSelector('#run-now:focus');
  await page.getByLabel(/Parameters for this run/).fill('{"note": "now"}');
  await shoot('job-edit');
  await accessible('job-edit');
  await page.click('#run-now');
  await page.waitForURL(/#\/history\/[0-9a-f]{24}$/);
  executionId = page.url().split('/').pop();
  // Whether the page came before the end or after it, it shows the end without a reload.
  await page.waitForSelector('#run-status .status-success');
  const exec = await apiGet(`/admin/scheduler/executions/${executionId}`);
  expect(exec.triggerType === 'manual' && exec.jobConfigId === jobId, JSON.stringify(exec));
  expect(await page.locator('#stop-run').isHidden(), 'a finished run offers a stop');
});

await step('the run is in the history and its log reads as the API has it', async () => {
  await visit(`#/history?jobId=${jobId}`, `a[href="#/history/${executionId}"]`);
  expect((await page.textContent('#history-total')).startsWith('1 '), await page.textContent('#history-total'));
  await shoot('history');
  await accessible('history');
  await page.click(`a[href="#/history/${executionId}"]`);
  await page.waitForSelector('#log-text');
  const exec = await apiGet(`/admin/scheduler/executions/${executionId}`);
  expect(exec.logText.length > 0, 'the run logged nothing');
  expect((await page.textContent('#log-text')) === exec.logText, 'the log shown differs from the record');
  expect((await page.textContent('pre[aria-label="Parameters"]')).includes('"now"'), 'parameters of the moment missing');
  await shoot('history-run');
  await accessible('history-run');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-log')]);
  const saved = path.join(downloads, download.suggestedFilename());
  await download.saveAs(saved);
  expect(readFileSync(saved, 'utf8') === exec.logText, 'the downloaded log differs from the record');
});

await step('after the run the dashboard counts it, plots it and lists it among the newest', async () => {
  await visit('#/dashboard', '[data-figure="jobTotal"]');
  await page.waitForSelector(`a[href="#/history/${executionId}"]`);
  const overview = await apiGet('/admin/dashboard/overview');
  expect(overview.jobTotal === 1 && overview.executionToday === 1, JSON.stringify(overview));
  for (const key of ['jobTotal', 'enabledJobTotal', 'executionToday', 'failedToday']) {
    const shown = (await page.textContent(`[data-figure="${key}"]`)).trim();
    expect(shown === String(overview[key]), `${key}: shows ${shown}, the API says ${overview[key]}`);
  }
  const bars = await page.$$eval('figure.chart rect title', (ts) => ts.map((t) => t.textContent));
  expect(bars.length === 1 && bars[0].endsWith('1 success'), `bars: ${bars}`);
  await page.getByLabel('Job').selectOption(jobId);
  await page.waitForSelector('#durations circle');
  const points = await page.$$eval('#durations circle title', (ts) => ts.map((t) => t.textContent));
  expect(points.length === 2 && /p50 \d+ ms$/.test(points[0]), `duration points: ${points}`);
  await shoot('dashboard-after-run');
  await accessible('dashboard-after-run');
});

await step('the dashboard refreshes itself: a run made elsewhere shows up without a reload', async () => {
  await visit('#/dashboard', '[data-figure="executionToday"]');
  const before = Number(await page.textContent('[data-figure="executionToday"]'));
  // A run through the API behind the page's back, as another operator would make it.
  const status = await page.evaluate(async (id) => {
    const res = await fetch(`/admin/scheduler/jobs/${id}/run`, {
      method: 'POST', headers: { Authorization: `Bearer ${sessionStorage.getItem('sc.console.token')}` },
    });
    return res.status;
  }, jobId);
  expect(status === 200, `run answered ${status}`);
  await page.waitForFunction((n) => document.querySelector('[data-figure="executionToday"]').textContent === String(n), before + 1);
});

await step('a run whose log is longer than its record downloads the full file', async () => {
  const run = seedLongRun(jobId);
  await visit(`#/history/${run.id}`, '#log-text');
  expect((await page.textContent('main')).includes('the download has them all'), 'no word that the record is cut');
  expect((await page.textContent('#log-text')).startsWith('line 501\n'), 'the record shows more than its tail');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-log')]);
  expect(download.suggestedFilename() === `${run.id}.log`, `saved as ${download.suggestedFilename()}`);
  const saved = path.join(downloads, download.suggestedFilename());
  await download.saveAs(saved);
  expect(readFileSync(saved, 'utf8') === run.text, 'the download is not the whole file');
});

await step('a run going is stopped from its page; a finished one offers no stop', async () => {
  // Its runner never beat here: the run is marked at once, in the name of the signed-in account.
  const id = seedRun(jobId, { status: 'running', finishedAt: null, runnerId: `gone@${suffix}` });
  await visit(`#/history/${id}`, '#stop-run');
  // The stop asks first; keeping the run sends nothing.
  const stops = [];
  const countStops = (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/stop')) stops.push(r);
  };
  page.on('request', countStops);
  await page.click('#stop-run');
  await page.waitForSelector('dialog[open]');
  await accessible('history-stop-confirm');
  await page.getByRole('button', { name: 'Keep it running' }).click();
  await page.waitForSelector('dialog', { state: 'detached' });
  expect(stops.length === 0, 'keeping the run sent a stop');
  expect(await page.evaluate(() => document.activeElement.id) === 'stop-run', 'focus did not return to the stop button');
  await page.click('#stop-run');
  await page.getByRole('button', { name: 'Stop the run' }).click();
  await page.waitForSelector('p.notice:not([hidden])');
  page.off('request', countStops);
  expect(stops.length === 1, `${stops.length} stops sent`);
  const said = await page.textContent('p.notice:not([hidden])');
  expect(said.includes('run stopped by admin'), `notice: ${said}`);
  const exec = await apiGet(`/admin/scheduler/executions/${id}`);
  expect(exec.status === 'failed' && exec.errorMessage === 'run stopped by admin', `record: ${JSON.stringify(exec)}`);
  await page.waitForSelector('#run-status .status-failed');
  expect((await page.textContent('#run-error')) === 'run stopped by admin', await page.textContent('#run-error'));
  await accessible('history-stop');
  await visit(`#/history/${executionId}`, '#log-text');
  expect(await page.locator('#stop-run').isHidden(), 'a finished run offers a stop');
});

await step('"Run again" starts the job again with the run\'s parameters, masked secrets standing for the stored ones', async () => {
  await visit(`#/history/${executionId}`, '#run-again');
  const before = await apiGet(`/admin/scheduler/executions/${executionId}`);
  expect(before.paramsSnapshot.includes('"sourceSecretKey":"******"'), `snapshot: ${before.paramsSnapshot}`);
  await page.click('#run-again');
  await page.waitForURL((u) => /#\/history\/[0-9a-f]{24}$/.test(u.hash) && !u.hash.endsWith(executionId));
  const again = page.url().split('/').pop();
  await page.waitForSelector('#run-status .status-success');
  const exec = await apiGet(`/admin/scheduler/executions/${again}`);
  expect(exec.jobConfigId === jobId && exec.paramsSnapshot === before.paramsSnapshot,
    `again: ${exec.paramsSnapshot}, first: ${before.paramsSnapshot}`);
  await accessible('history-run-again');
});

await step('the log of a run going stays at its end while it grows, and where the operator scrolled up to', async () => {
  const lines = (n) => Array.from({ length: n }, (_, i) => `step ${i + 1}`).join('\n');
  // A run still going whose log the test writes as a runner would (the record's logText).
  const id = seedRun(jobId, { status: 'running', finishedAt: null }, lines(100));
  const writeLog = (n) => withMongo('writing the log', `
client[sys.argv[1]].job_executions.update_one({"_id": ObjectId(sys.argv[2])}, {"$set": {"logText": sys.stdin.read()}})
`, [`console_meta_${suffix}`, id], lines(n));
  const shows = (n) => page.waitForFunction((last) => document.getElementById('log-text').textContent.endsWith(last), `step ${n}`);
  const fromEnd = () => page.$eval('#log-text', (p) => p.scrollHeight - p.scrollTop - p.clientHeight);
  await visit(`#/history/${id}`, '#log-text');
  await shows(100);
  expect(await fromEnd() < 24, 'the log of a run going does not open at its end');
  await page.$eval('#log-text', (p) => { p.scrollTop = 0; });
  writeLog(200);
  await shows(200);
  expect(await page.$eval('#log-text', (p) => p.scrollTop) === 0, 'the log moved away from where the operator scrolled to');
  await page.$eval('#log-text', (p) => { p.scrollTop = p.scrollHeight; });
  writeLog(300);
  await shows(300);
  expect(await fromEnd() < 24, 'the log did not follow its end');
  // Stopped so that it leaves nothing going: its runner never beat, the stop marks it at once.
  await apiSend('POST', `/admin/scheduler/executions/${id}/stop`);
});

await step('a finished URL rewrite shows its counts, its batch id and its counts per target', async () => {
  const parts = [{ name: 'user.face_url', scanned: 12, changed: 5, failed: 0 }, { name: 'msg', scanned: 40, changed: 2, failed: 0 }];
  const id = seedRun(jobId, {
    progress: { done: 2, total: 2, unit: 'targets', rate: 4, scanned: 52, changed: 7, failed: 0, parts },
    result: { batchId: `urlrewrite-${suffix}`, mode: 'apply', scanned: 52, changed: 7, failed: 0, parts },
  }, 'apply complete');
  await visit(`#/history/${id}`, '#run-result');
  expect((await page.textContent('#result-batch-id')) === `urlrewrite-${suffix}`, await page.textContent('#result-batch-id'));
  const rows = await page.$$eval('#run-result tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent).join(' ')));
  expect(JSON.stringify(rows) === JSON.stringify(['user.face_url 12 5 0', 'msg 40 2 0']), `rows: ${rows}`);
  expect((await page.textContent('#progress-text')) === '2 of 2 targets · 4 targets/s', await page.textContent('#progress-text'));
  await shoot('history-result');
  await accessible('history-result');
});

await step('a long run is followed live; a reload leaves it going and follows it again; Stop ends it by name', async () => {
  const storage = await heldStorage('obj-1000');
  try {
    // Two batches of the migration: the first of 1000 objects, the second the last one, held.
    seedObjects(1001);
    const s3 = await apiSend('POST', '/admin/scheduler/jobs', {
      name: `long migration ${suffix}`, handlerKey: 's3-migrate', enabled: true, scheduleType: 'manual', scheduleValue: '',
      defaultParams: JSON.stringify({
        sourceEngine: 'old', sourceEndpoint: storage.source, sourceBucket: 'b', sourceAccessKey: 'k', sourceSecretKey: 's',
        destEngine: 'new', destEndpoint: storage.dest, destBucket: 'b', destAccessKey: 'k', destSecretKey: 's', concurrency: 8,
      }),
    });
    expect(/^[0-9a-f]{24}$/.test(s3.id || ''), `job: ${JSON.stringify(s3)}`);
    await visit(`#/jobs/${s3.id}`, '#run-now');
    await page.click('#run-now');
    await page.getByRole('button', { name: 'Start the migration' }).click();
    await page.waitForURL(/#\/history\/[0-9a-f]{24}$/);
    const id = page.url().split('/').pop();
    const progressIs = (text) => page.waitForFunction(
      (t) => (document.getElementById('progress-text')?.textContent || '').startsWith(t), text);
    // Nothing moves while the source holds its downloads.
    await progressIs('0 of 1001 objects');
    const first = await page.textContent('#log-text');
    expect(first.startsWith('source engine=old count=1001'), `log: ${first}`);
    const elapsed = await page.textContent('#run-elapsed');
    await page.waitForFunction((t) => document.getElementById('run-elapsed').textContent !== t, elapsed);
    await shoot('run-live');
    await accessible('run-live');
    // Without a reload the page shows the first batch done and the lines it logged.
    storage.open();
    await progressIs('1000 of 1001 objects');
    // The rate since the start, and the time the one object left takes at it.
    const told = await page.textContent('#progress-text');
    expect(/^1000 of 1001 objects · [0-9.]+ objects\/s · (about .+|less than a second) left$/.test(told), `progress: ${told}`);
    await page.waitForFunction(() => document.getElementById('log-text').textContent.includes('progress: migrated=1000'));
    const grown = await page.textContent('#log-text');
    expect(grown.startsWith(first) && grown.length > first.length, `log: ${grown}`);
    expect(await page.$eval('#run-progress progress', (p) => p.value === 1000 && p.max === 1001), 'the bar is not at 1000 of 1001');
    const bottom = await page.$eval('#log-text', (p) => p.scrollHeight - p.scrollTop - p.clientHeight);
    expect(bottom < 24, `the log is ${bottom} px above its end`);
    // A reload leaves the run going, and the page follows it again.
    await page.reload();
    await page.waitForSelector('#stop-run:visible');
    await progressIs('1000 of 1001 objects');
    const after = await page.textContent('#run-elapsed');
    await page.waitForFunction((t) => document.getElementById('run-elapsed').textContent !== t, after);
    expect((await apiGet(`/admin/scheduler/executions/${id}`)).status === 'running', 'the reload ended the run');
    await page.click('#stop-run');
    await page.getByRole('button', { name: 'Stop the run' }).click();
    await page.waitForSelector('#run-status .status-failed');
    expect((await page.textContent('#run-error')) === 'run stopped by admin', await page.textContent('#run-error'));
    const exec = await apiGet(`/admin/scheduler/executions/${id}`);
    expect(exec.stopRequestedBy === 'admin' && exec.errorMessage === 'run stopped by admin', JSON.stringify(exec));
    expect((await page.textContent('main')).includes(`by admin, `), 'the stopper is not named');
    const result = await page.textContent('#run-result');
    expect(result.includes('migrated1000') && result.includes('failed1'), `result: ${result}`);
    expect(await page.locator('#run-again').isVisible(), 'no "Run again" on the ended run');
    await shoot('run-stopped');
    await accessible('run-stopped');
  } finally {
    storage.close();
  }
});

await formSteps({ page, step, expect, visit, shoot, accessible, apiGet, apiSend, suffix, withMongo });

await step('an admin user is edited', async () => {
  await visit('#/users', 'a[href^="#/users/"]:not([href="#/users/new"])');
  await shoot('users');
  await accessible('users');
  const href = await page.getAttribute('a[href^="#/users/"]:not([href="#/users/new"])', 'href');
  await page.click(`a[href="${href}"]`);
  await page.waitForSelector('input[name="nickname"]');
  await page.getByLabel('Nickname').fill(`Edited ${suffix}`);
  await page.getByLabel('Remark').fill('changed in the console');
  await page.getByRole('button', { name: 'Save user' }).click();
  await page.waitForSelector('p.notice:text("User saved.")');
  const user = (await apiGet('/admin/admin-users')).list.find((u) => `#/users/${u.id}` === href);
  expect(user.nickname === `Edited ${suffix}` && user.remark === 'changed in the console', JSON.stringify(user));
  await shoot('user-edit');
  await accessible('user-edit');
});

await step('a new system config is created and its page opens', async () => {
  await visit('#/configs/new', 'input[name="key"]');
  const key = `console.created.${suffix}`;
  await page.getByLabel('Key', { exact: true }).fill(key);
  await page.getByLabel('Title', { exact: true }).fill('Made in the console');
  await page.getByRole('button', { name: 'Create config' }).click();
  await page.waitForURL(/#\/configs\/[0-9a-f]{24}$/);
  const id = page.url().split('/').pop();
  await page.waitForSelector(`h1:text("System config: ${key}")`);
  const made = (await apiGet('/admin/system-configs')).list.find((c) => c.id === id);
  expect(made && made.key === key && made.title === 'Made in the console' && made.valueType === 'string' && made.enabled,
    JSON.stringify(made));
});

await step('a broken global config is refused in place and nothing is sent', async () => {
  await visit('#/global', 'textarea');
  const before = await apiGet('/admin/scheduler/global-config');
  // The api under test applies nothing: the page says the members are stored only.
  const applies = await page.locator('p[data-applied]').textContent();
  expect(!before.applied && applies.startsWith('Stored only:'), `applied note: ${applies}`);
  await page.getByLabel('Global config (JSON)').fill('{"retries": 3,');
  await page.getByRole('button', { name: 'Save global config' }).click();
  await page.waitForSelector('p.notice.error:text("Not saved: the text is not valid JSON.")');
  const err = await page.locator('label:has(textarea) .error').textContent();
  expect(err.startsWith('Not valid JSON'), `error: ${err}`);
  expect(await page.evaluate(() => document.activeElement.tagName) === 'TEXTAREA', 'focus did not go to the editor');
  const after = await apiGet('/admin/scheduler/global-config');
  expect(after.updatedAt === before.updatedAt && after.config === before.config, 'the config changed');
  await shoot('global-config');
  await accessible('global-config');
  await page.getByLabel('Global config (JSON)').fill('{"retries": 3}');
  await page.getByRole('button', { name: 'Save global config' }).click();
  await page.waitForSelector('p.notice:text("Global config saved.")');
  expect(JSON.parse((await apiGet('/admin/scheduler/global-config')).config).retries === 3, 'valid config not saved');
});

await step('the other pages render and pass the checks', async () => {
  for (const [name, hash, ready] of [['profile', '#/profile', 'input[name="nickname"]'],
    ['configs', '#/configs', 'table'], ['config-new', '#/configs/new', 'input[name="key"]'],
    ['user-new', '#/users/new', 'input[name="password"]']]) {
    await visit(hash, ready);
    await shoot(name);
    await accessible(name);
  }
});

await alertSteps({ page, step, expect, visit, shoot, accessible, apiGet, apiSend, suffix });

await step('the pages work by keyboard alone, with visible focus', async () => {
  await visit('#/dashboard', '[data-figure="jobTotal"]');
  // From the top of the document, as after a fresh load.
  await page.evaluate(() => {
    document.body.tabIndex = -1;
    document.body.focus();
    document.body.removeAttribute('tabindex');
  });
  await page.keyboard.press('Tab');
  const active = () => page.evaluate(() => document.activeElement.textContent.trim());
  expect(await active() === 'Skip to content', `the first stop is ${await active()}`);
  for (let i = 0; i < 10 && (await active()) !== 'Jobs'; i++) await page.keyboard.press('Tab');
  expect(await active() === 'Jobs', 'the navigation cannot be reached by Tab');
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  expect(ring !== 'none', 'the focused link shows no outline');
  await page.keyboard.press('Enter');
  await page.waitForURL(/#\/jobs$/);
  await page.waitForSelector('a[href="#/jobs/new"]');
  // Focus moves to the new page's content, not back to the top of the document.
  expect(await page.evaluate(() => document.getElementById('main').contains(document.activeElement)), 'focus left the page content');
});

await step('a history longer than the api counts for a page says "N+", then the exact number', async () => {
  const busyJob = randomBytes(12).toString('hex');
  for (let i = 0; i < 5; i++) seedRun(busyJob, { triggerType: 'schedule' });
  // The exact count is held until the capped total has been seen.
  const counts = held('**/admin/scheduler/executions/count*');
  await page.route(counts.url, counts.handler);
  await visit(`#/history?jobId=${busyJob}`, '#history-total');
  expect((await page.textContent('#history-total')) === '3+ matching runs', await page.textContent('#history-total'));
  await counts.first;
  counts.release();
  await page.waitForFunction(() => document.getElementById('history-total').textContent === '5 matching runs');
  await page.unroute(counts.url, counts.handler);
  await accessible('history-capped');
});

await auditSteps({ step, expect, page, context, base: api.base, visit, shoot, accessible, apiSend });
await listsSteps({ page, base: api.base, password: PASSWORD, metaDb: `console_meta_${suffix}`,
  step, expect, shoot, accessible, visit, apiGet, apiSend, seedRun, withMongo });

await step('signing out ends the token on the server too', async () => {
  const before = await page.evaluate(() => sessionStorage.getItem('sc.console.token'));
  await page.click('#sign-out');
  await page.waitForURL(/#\/login$/);
  expect(await page.evaluate(() => sessionStorage.getItem('sc.console.token')) === null, 'the token was kept');
  const status = await page.evaluate(async (t) => {
    const res = await fetch('/admin/scheduler/jobs', { headers: { Authorization: `Bearer ${t}` } });
    return res.status;
  }, before);
  expect(status === 401, `the token still answers with ${status}`);
});

await step('an expired token returns to the sign-in page with the reason', async () => {
  await page.evaluate((t) => {
    sessionStorage.setItem('sc.console.token', t);
    location.hash = '#/configs';
  }, expiredToken(token));
  await page.waitForURL(/#\/login\?reason=/);
  await page.waitForSelector('#login-error:not([hidden])');
  const text = await page.textContent('#login-error');
  expect(text.includes('token expired'), `shown: ${text}`);
  expect(await page.evaluate(() => sessionStorage.getItem('sc.console.token')) === null, 'the token was kept');
});

await step('no page logged an error or a blocked inline script or style', async () => {
  // The wrong password's and the expired token's 401 answers are expected, and the refused
  // delete's 409.
  const unexpected = consoleErrors.filter((t) => !/status of (400|401|409)/.test(t));
  expect(unexpected.length === 0, unexpected.join('\n'));
});

await context.close();
api.child.kill('SIGTERM');
rmSync(userData, { recursive: true, force: true });
rmSync(api.work, { recursive: true, force: true });
if (failures.length) {
  console.log(`\n${failures.length} step(s) failed; api log:\n${api.log().slice(-4000)}`);
  process.exit(1);
}
console.log(`all steps passed; screenshots in ${shots}`);
