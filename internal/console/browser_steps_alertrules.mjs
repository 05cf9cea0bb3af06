// The console's alert pages in the browser: channels made, edited with the secret kept masked,
// tested (showing what the receiver answered) and deleted after a confirmation; a job's alert
// rules on the job form; the alerts list and one alert's delivery history. A web-hook receiver
// of the test's own on loopback takes the alerts and checks their signatures.
import { createHmac } from 'node:crypto';
import http from 'node:http';

// Answers every POST with `status` (200 unless set) and "taken", keeping each request;
// `arrived(pred)` settles with the first request (kept or later) that `pred` accepts.
async function receiver() {
  const me = { status: 200 };
  const got = [];
  const waiting = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const r = { headers: req.headers, body };
      got.push(r);
      for (const w of waiting.splice(0)) {
        if (w.pred(r)) w.resolve(r);
        else waiting.push(w);
      }
      res.writeHead(me.status, { 'Content-Type': 'text/plain' }).end('taken');
    });
  });
  const url = await new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${srv.address().port}/hook`)));
  return Object.assign(me, {
    url,
    got,
    arrived(pred, what) {
      const seen = got.find(pred);
      if (seen) return Promise.resolve(seen);
      return Promise.race([
        new Promise((resolve) => waiting.push({ pred, resolve })),
        new Promise((_, reject) => setTimeout(() => reject(new Error(`no ${what} within 45 s`)), 45000)),
      ]);
    },
    close() {
      srv.closeAllConnections();
      srv.close();
    },
  });
}

const signed = (secret, r) => r.headers['x-alert-signature'] ===
  `sha256=${createHmac('sha256', secret).update(`${r.headers['x-alert-timestamp']}.${r.body}`).digest('hex')}`;

export async function alertSteps({ page, step, expect, visit, shoot, accessible, apiGet, apiSend, suffix }) {
  const hook = await receiver();
  const secret = `hook-secret-${suffix}`;
  let channelId = '';
  try {
    await step('a new alert channel is made, its secret shown masked and kept on saving', async () => {
      await visit('#/alerts/channels/new', 'input[name="url"]');
      await shoot('alert-channel-new');
      await accessible('alert-channel-new');
      await page.getByLabel('Name').fill(`hook ${suffix}`);
      await page.getByLabel('URL').fill(hook.url);
      await page.getByLabel('Secret').fill(secret);
      await page.getByRole('button', { name: 'Create channel' }).click();
      await page.waitForURL(/#\/alerts\/channels\/[0-9a-f]{24}$/);
      channelId = page.url().split('/').pop();
      await page.waitForSelector('input[name="secret"]');
      const shown = await page.getByLabel('Secret').inputValue();
      expect(shown === '******', `the secret shows as ${shown}`);
      await page.getByLabel('Name').fill(`renamed hook ${suffix}`);
      const [put] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/admin/alerts/channels/${channelId}`)),
        page.getByRole('button', { name: 'Save channel' }).click(),
      ]);
      expect(JSON.parse(put.postData()).secret === '******', `sent: ${put.postData()}`);
      await page.waitForSelector('p.notice:text("Channel saved.")');
      await shoot('alert-channel-edit');
      await accessible('alert-channel-edit');
    });

    await step('a test alert shows what the receiver answered, signed with the secret as typed', async () => {
      await visit('#/alerts/channels', `a[href="#/alerts/channels/${channelId}"]`);
      await page.getByRole('button', { name: `Send a test alert: renamed hook ${suffix}` }).click();
      await page.waitForSelector('p.notice:text("delivered: 200 taken")');
      const test = await hook.arrived((r) => r.body.includes('"kind":"test"'), 'test alert');
      expect(signed(secret, test), `signature ${test.headers['x-alert-signature']} does not verify`);
      // A refusal is shown as the peer said it, as an error.
      hook.status = 502;
      await page.getByRole('button', { name: `Send a test alert: renamed hook ${suffix}` }).click();
      await page.waitForSelector('p.notice.error:text("not delivered: 502 taken")');
      hook.status = 200;
      await shoot('alert-channels');
      await accessible('alert-channels');
    });

    await step('deleting a channel asks first, and Cancel keeps it', async () => {
      const spare = await apiSend('POST', '/admin/alerts/channels',
        { name: `spare ${suffix}`, kind: 'webhook', url: hook.url, secret: 'spare', enabled: false });
      // From another page: the list is read afresh when it opens.
      await visit('#/alerts', 'table');
      await visit('#/alerts/channels', `a[href="#/alerts/channels/${spare.id}"]`);
      await page.getByRole('button', { name: `Delete: spare ${suffix}` }).click();
      await page.waitForSelector('dialog[open]');
      await accessible('alert-channel-delete');
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.waitForSelector('dialog', { state: 'detached' });
      const kept = (await apiGet('/admin/alerts/channels')).list.some((c) => c.id === spare.id);
      expect(kept, 'Cancel deleted the channel');
      await page.getByRole('button', { name: `Delete: spare ${suffix}` }).click();
      await page.getByRole('button', { name: 'Delete channel' }).click();
      await page.waitForSelector(`p.notice:text("spare ${suffix} deleted.")`);
      const left = (await apiGet('/admin/alerts/channels')).list.map((c) => c.id);
      expect(!left.includes(spare.id) && left.includes(channelId), `channels left: ${left}`);
    });

    await step('the job form edits the job\'s alert rules, refusing a bad duration in place', async () => {
      const job = await apiSend('POST', '/admin/scheduler/jobs',
        { name: `alert rules ${suffix}`, handlerKey: 'sample-handler', scheduleType: 'manual' });
      await visit(`#/jobs/${job.id}`, 'input[name="longerThan"]');
      const sends = [];
      const count = (r) => {
        if (r.method() === 'PUT' && r.url().endsWith(`/admin/scheduler/jobs/${job.id}`)) sends.push(r);
      };
      page.on('request', count);
      await page.fill('input[name="longerThan"]', 'an hour');
      await page.getByRole('button', { name: 'Save changes' }).click();
      await page.waitForSelector('input[name="longerThan"][aria-invalid="true"]');
      expect(sends.length === 0, 'a refused press sent the job');
      await page.fill('input[name="longerThan"]', '1h');
      await page.getByLabel('Running longer than usual (times)').fill('3');
      await page.getByLabel('Success within').fill('26h');
      await page.getByLabel('Alert on recovery').selectOption('false');
      await page.getByRole('button', { name: 'Save changes' }).click();
      await page.waitForSelector('p.notice:text("Saved.")');
      page.off('request', count);
      const stored = (await apiGet(`/admin/scheduler/jobs/${job.id}`)).alerts;
      const want = { onRecovery: false, longerThan: '1h', successWithin: '26h', longerThanUsual: 3 };
      expect(JSON.stringify(stored, Object.keys(want).sort()) === JSON.stringify(want, Object.keys(want).sort()),
        `stored: ${JSON.stringify(stored)}`);
      // Opened afresh, the form shows the stored rules.
      await visit('#/jobs', `a[href="#/jobs/${job.id}"]`);
      await visit(`#/jobs/${job.id}`, 'input[name="longerThan"]');
      expect(!(await page.isVisible('p.notice:text("Saved.")')), 'the page was not opened afresh');
      expect(await page.getByLabel('Success within').inputValue() === '26h', 'the stored rule is not shown');
      expect(await page.getByLabel('Alert on failure').inputValue() === '', 'an unset rule is not on its default');
      await shoot('job-alert-rules');
      await accessible('job-alert-rules');
    });

    await step('the alerts list shows a failed run\'s alert, and its page the delivery history', async () => {
      const job = await apiSend('POST', '/admin/scheduler/jobs',
        { name: `failing ${suffix}`, handlerKey: 'no-such-handler', scheduleType: 'manual' });
      const run = await apiSend('POST', `/admin/scheduler/jobs/${job.id}/run`, {});
      const key = `${run.executionID}:run_failed`;
      await hook.arrived((r) => r.headers['idempotency-key'] === key, `alert ${key}`);
      // The history is written once the send is done: wait for the api to say so.
      await page.waitForFunction(async (k) => {
        const res = await fetch(`/admin/alerts/${k}/attempts`,
          { headers: { Authorization: `Bearer ${sessionStorage.getItem('sc.console.token')}` } });
        return res.ok && (await res.json()).total > 0;
      }, key, { polling: 250 });
      await visit(`#/alerts?jobId=${job.id}`, `a[href="#/alerts/${key}"]`);
      const row = await page.locator(`tr:has(a[href="#/alerts/${key}"])`).innerText();
      expect(row.includes('run_failed') && row.includes('sent') && row.includes(`failing ${suffix}`), `row: ${row}`);
      await shoot('alerts');
      await accessible('alerts');
      await page.click(`a[href="#/alerts/${key}"]`);
      await page.waitForSelector('td:text("delivered")');
      const history = await page.locator('table').innerText();
      expect(history.includes('200 taken') && history.includes('webhook'), `history: ${history}`);
      await shoot('alert-attempts');
      await accessible('alert-attempts');
    });
  } finally {
    hook.close();
  }
}
