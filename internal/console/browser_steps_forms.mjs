// The browser test's steps for the job form built from the handlers' parameter descriptions,
// the run policies, the jobs list's search and filters, and the URL rewrite as a guided flow
// (dry run, apply after a confirmation, roll back the batch). Called by browser_itest.mjs with
// its page, helpers and the suffix of its databases.
const OLD = 'https://old-cdn.example.com/';
const NEW = 'https://new-cdn.example.com/';

export async function formSteps(t) {
  const { page, step, expect, visit, shoot, accessible, apiGet, apiSend, suffix, withMongo } = t;
  const meta = `console_meta_${suffix}`;
  const biz = `console_biz_${suffix}`;
  // Whether the stored job's defaultParams hold `key` = `value`; the api only ever shows masks.
  const storedParam = (id, key, value) => withMongo('reading the stored job', `
doc = client[sys.argv[1]].job_configs.find_one({"_id": ObjectId(sys.argv[2])})
got = json.loads(doc["defaultParams"]).get(sys.argv[3])
if got != sys.argv[4]:
    sys.exit("stored %s is %r" % (sys.argv[3], got))
`, [meta, id, key, value]);
  // Whether every seeded avatar begins with `prefix`.
  const avatarsBeginWith = (prefix) => withMongo('reading the avatars', `
urls = [d["face_url"] for d in client[sys.argv[1]].user.find({"seeded": True})]
if len(urls) != 3 or not all(u.startswith(sys.argv[2]) for u in urls):
    sys.exit("avatars: %r" % urls)
`, [biz, prefix]);
  const handlers = (await apiGet('/admin/scheduler/handlers')).list;
  // The requests of `method` to paths ending in `tail` while `fn` runs.
  const counted = async (method, tail, fn) => {
    const seen = [];
    const count = (r) => {
      if (r.method() === method && new URL(r.url()).pathname.endsWith(tail)) seen.push(r);
    };
    page.on('request', count);
    try {
      await fn();
    } finally {
      page.off('request', count);
    }
    return seen;
  };
  const fieldError = (name) => page.locator(`label:has([name="param-${name}"]) .error`).textContent();

  await step('the parameter form of each handler is built from its description', async () => {
    for (const h of handlers) {
      await visit('#/jobs/new', 'input[name="scheduleValue"]');
      await page.selectOption('select[name="handlerKey"]', h.key);
      const shown = await page.$$eval('[name^="param-"]', (els) => els.map((e) => [e.name.slice(6), e.tagName, e.type, e.min, e.max]));
      expect(JSON.stringify(shown.map((s) => s[0])) === JSON.stringify(h.params.map((p) => p.name)),
        `${h.key}: fields ${shown.map((s) => s[0])}, described ${h.params.map((p) => p.name)}`);
      for (const [i, p] of h.params.entries()) {
        const [, tag, type, min, max] = shown[i];
        const want = p.enum ? ['SELECT', 'select-one'] : [
          'INPUT', { string: p.secret ? 'password' : 'text', integer: 'number', number: 'number', boolean: 'checkbox' }[p.type]];
        expect(tag === want[0] && type === want[1], `${h.key}.${p.name} is a ${tag} ${type}, not ${want}`);
        if (p.maximum !== undefined) expect(Number(max) === p.maximum, `${h.key}.${p.name} max ${max}`);
        if (p.minimum !== undefined && !p.zeroAllowed) expect(Number(min) === p.minimum, `${h.key}.${p.name} min ${min}`);
        if (p.enum) {
          const options = await page.$$eval(`select[name="param-${p.name}"] option`, (os) => os.map((o) => o.value).filter(Boolean));
          expect(JSON.stringify(options) === JSON.stringify(p.enum), `${p.name} offers ${options}`);
        }
      }
      // Without a description there is the raw editor alone.
      expect(await page.getByLabel('Default parameters (JSON)').isVisible() === !h.params.length, `${h.key}: raw editor shown wrongly`);
      await shoot(`job-form-${h.key}`);
      await accessible(`job-form-${h.key}`);
    }
  });

  let s3Job = '';
  await step('a wrong parameter is refused next to its field before sending; a secret stays masked on edit', async () => {
    await visit('#/jobs/new', 'input[name="scheduleValue"]');
    await page.getByLabel('Name', { exact: true }).fill(`migration form ${suffix}`);
    await page.selectOption('select[name="handlerKey"]', 's3-migrate');
    await page.getByLabel('Schedule type').selectOption('manual');
    const fill = async (name, value) => page.fill(`[name="param-${name}"]`, value);
    for (const side of ['source', 'dest']) {
      await fill(`${side}Engine`, `${side}-eng`);
      await fill(`${side}Endpoint`, 'http://127.0.0.1:9');
      await fill(`${side}AccessKey`, `${side}-ak`);
      await fill(`${side}SecretKey`, `${side}-s3cret`);
    }
    await fill('sourceBucket', 'b');
    await fill('concurrency', '65');
    const creates = await counted('POST', '/admin/scheduler/jobs', async () => {
      await page.getByRole('button', { name: 'Create job' }).click();
      await page.waitForSelector('[name="param-concurrency"][aria-invalid="true"]');
    });
    expect(creates.length === 0, `${creates.length} job(s) sent with a wrong concurrency`);
    expect((await fieldError('concurrency')) === 'concurrency must be 1 to 64.', await fieldError('concurrency'));
    expect((await fieldError('destBucket')) === 'Enter destBucket.', await fieldError('destBucket'));
    expect(await page.evaluate(() => document.activeElement.name) === 'param-destBucket', 'focus is not at the first field to fix');
    await accessible('job-form-refused');
    // The raw text shows what the form holds, and refuses the same way.
    await page.getByLabel('Edit as raw JSON').check();
    const raw = JSON.parse(await page.getByLabel('Default parameters (JSON)').inputValue());
    expect(raw.concurrency === 65 && raw.sourceSecretKey === 'source-s3cret', `raw: ${JSON.stringify(raw)}`);
    await page.getByRole('button', { name: 'Create job' }).click();
    await page.waitForSelector('textarea[aria-invalid="true"]');
    await page.getByLabel('Edit as raw JSON').uncheck();
    await fill('concurrency', '4');
    await fill('destBucket', 'b');
    await page.getByRole('button', { name: 'Create job' }).click();
    await page.waitForURL(/#\/jobs\/[0-9a-f]{24}$/);
    s3Job = page.url().split('/').pop();
    await page.waitForSelector('[name="param-sourceSecretKey"]');
    const job = await apiGet(`/admin/scheduler/jobs/${s3Job}`);
    const params = JSON.parse(job.defaultParams);
    expect(params.concurrency === 4 && params.sourceSecretKey === '******', `answered: ${job.defaultParams}`);
    storedParam(s3Job, 'sourceSecretKey', 'source-s3cret');
    expect(await page.inputValue('[name="param-sourceSecretKey"]') === '******', 'the secret is not shown masked');
    expect(await page.getAttribute('[name="param-sourceSecretKey"]', 'type') === 'password', 'the secret is not a password field');
    // Another member changed, the mask sent back: the stored key stays.
    await fill('maxObjectsPerSecond', '2.5');
    const [put] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/admin/scheduler/jobs/${s3Job}`)),
      page.getByRole('button', { name: 'Save changes' }).click(),
    ]);
    expect(JSON.parse(JSON.parse(put.postData()).defaultParams).sourceSecretKey === '******', `sent: ${put.postData()}`);
    await page.waitForSelector('p.notice:text("Saved.")');
    storedParam(s3Job, 'sourceSecretKey', 'source-s3cret');
    await shoot('job-form-secret');
    await accessible('job-form-secret');
  });

  await step('the run policies are shown, checked and saved', async () => {
    await visit(`#/jobs/${s3Job}`, 'input[name="timeout"]');
    await page.getByLabel('Retries').fill('11');
    const puts = await counted('PUT', `/admin/scheduler/jobs/${s3Job}`, async () => {
      await page.getByRole('button', { name: 'Save changes' }).click();
      await page.waitForSelector('input[name="retries"][aria-invalid="true"]');
    });
    expect(puts.length === 0, 'retries of 11 were sent');
    await page.getByLabel('Timeout').fill('90s');
    await page.getByLabel('While another run goes').selectOption('forbid');
    await page.getByLabel('Retries').fill('3');
    await page.getByLabel('Retry delay').fill('30s');
    await page.getByLabel('Catch-up window').fill('1h');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.waitForSelector('p.notice:text("Saved.")');
    const job = await apiGet(`/admin/scheduler/jobs/${s3Job}`);
    expect(job.timeout === '90s' && job.overlap === 'forbid' && job.retries === 3 && job.retryDelay === '30s' && job.catchUp === '1h',
      JSON.stringify(job));
    storedParam(s3Job, 'sourceSecretKey', 'source-s3cret');
    await visit(`#/jobs/${s3Job}`, 'input[name="timeout"]');
    expect(await page.inputValue('input[name="timeout"]') === '90s' && await page.inputValue('select[name="overlap"]') === 'forbid' &&
      await page.inputValue('input[name="retries"]') === '3', 'the saved policies are not shown');
    await shoot('job-policies');
    await accessible('job-policies');
  });

  await step('the jobs list searches and filters in a stable order, refreshes itself and shows why a job cannot be scheduled', async () => {
    for (const name of [`b filter ${suffix}`, `a filter ${suffix}`]) {
      await apiSend('POST', '/admin/scheduler/jobs', { name, handlerKey: 'sample-handler', enabled: false, scheduleType: 'manual' });
    }
    await visit('#/jobs', 'input[name="q"]');
    await page.getByLabel('Search by name').fill(`filter ${suffix}`);
    const names = () => page.$$eval('tbody tr a[href^="#/jobs/"]:not([href*="?"])', (as) => as.map((a) => a.textContent));
    await page.waitForFunction((n) => document.querySelectorAll('tbody tr[data-job]').length === n, 2);
    expect(JSON.stringify(await names()) === JSON.stringify([`a filter ${suffix}`, `b filter ${suffix}`]), `shown: ${await names()}`);
    await page.getByLabel('Search by name').fill('');
    await page.getByLabel('Handler').selectOption('s3-migrate');
    const s3Names = await names();
    const all = (await apiGet('/admin/scheduler/jobs')).list;
    const want = all.filter((j) => j.handlerKey === 's3-migrate').map((j) => j.name).sort((a, b) => a.localeCompare(b));
    expect(JSON.stringify(s3Names) === JSON.stringify(want), `s3-migrate jobs shown: ${s3Names}, want ${want}`);
    await page.getByLabel('Handler').selectOption('');
    await page.getByLabel('State').selectOption('disabled');
    const disabled = all.filter((j) => !j.enabled).length;
    expect((await page.$$('tbody tr[data-job]')).length === disabled, `disabled rows, want ${disabled}`);
    // A worker's word on a job, written while the list is shown, appears without a reload.
    await page.getByLabel('State').selectOption('');
    withMongo('marking the job', `
client[sys.argv[1]].job_configs.update_one({"_id": ObjectId(sys.argv[2])}, {"$set": {"scheduleError": "handler gone not found"}})
`, [meta, s3Job]);
    await page.waitForSelector(`tr[data-job="${s3Job}"] .schedule-error`);
    const told = await page.textContent(`tr[data-job="${s3Job}"] .schedule-error`);
    expect(told === 'Cannot be scheduled: handler gone not found', `error text: ${told}`);
    await page.getByLabel('State').selectOption('error');
    expect(JSON.stringify(await page.$$eval('tbody tr[data-job]', (trs) => trs.map((tr) => tr.dataset.job))) === JSON.stringify([s3Job]),
      'the filter of jobs that cannot be scheduled');
    await shoot('jobs-filtered');
    await accessible('jobs-filtered');
    withMongo('mending the job', `
client[sys.argv[1]].job_configs.update_one({"_id": ObjectId(sys.argv[2])}, {"$unset": {"scheduleError": ""}})
`, [meta, s3Job]);
  });

  await step('the guided rewrite: dry run, apply after naming the prefixes and counts, the batch, roll back', async () => {
    withMongo('seeding the avatars', `
client[sys.argv[1]].user.insert_many([{"seeded": True, "face_url": sys.argv[2] + "u%d.png" % i} for i in range(3)])
client[sys.argv[1]].group.insert_one({"face_url": sys.argv[2] + "g.png"})
`, [biz, OLD]);
    await visit('#/jobs/new', 'input[name="scheduleValue"]');
    await page.getByLabel('Name', { exact: true }).fill(`rewrite ${suffix}`);
    await page.selectOption('select[name="handlerKey"]', 'url-rewrite');
    await page.getByLabel('Schedule type').selectOption('manual');
    expect(await page.inputValue('select[name="param-mode"]') === 'dry-run', 'the mode does not default to dry-run');
    await page.fill('[name="param-oldPrefix"]', OLD);
    await page.fill('[name="param-newPrefix"]', NEW);
    await page.getByRole('button', { name: 'Create job' }).click();
    await page.waitForURL(/#\/jobs\/[0-9a-f]{24}$/);
    const job = page.url().split('/').pop();
    await page.click('#rewrite-dry-run');
    await page.waitForURL(/#\/history\/[0-9a-f]{24}$/);
    const dryId = page.url().split('/').pop();
    await page.waitForSelector('#run-status .status-success');
    await page.waitForSelector('#rewrite-samples');
    const dry = await apiGet(`/admin/scheduler/executions/${dryId}`);
    expect(dry.result.mode === 'dry-run' && dry.result.changed === 4, `dry run: ${JSON.stringify(dry.result)}`);
    const samples = await page.textContent('#rewrite-samples');
    expect(samples.includes(`${OLD}u0.png -> ${NEW}u0.png`), `samples: ${samples}`);
    avatarsBeginWith(OLD);
    await shoot('rewrite-dry-run');
    await accessible('rewrite-dry-run');
    // Apply asks first, naming the prefixes and the counts; cancelling sends nothing.
    const cancelled = await counted('POST', `/admin/scheduler/jobs/${job}/run`, async () => {
      await page.click('#rewrite-apply');
      await page.waitForSelector('dialog[open]');
      const text = await page.textContent('dialog[open] p');
      expect(text.includes(OLD) && text.includes(NEW) && text.includes('4 documents'), `confirmation: ${text}`);
      for (const p of dry.result.parts.filter((x) => x.changed > 0)) {
        expect(text.includes(`${p.changed} in ${p.name}`), `confirmation lacks ${p.name}: ${text}`);
      }
      await accessible('rewrite-apply-confirm');
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.waitForSelector('dialog', { state: 'detached' });
    });
    expect(cancelled.length === 0, 'a cancelled apply was sent');
    await page.click('#rewrite-apply');
    await page.getByRole('button', { name: 'Apply the rewrite' }).click();
    await page.waitForURL((u) => /#\/history\/[0-9a-f]{24}$/.test(u.hash) && !u.hash.endsWith(dryId));
    const applyId = page.url().split('/').pop();
    await page.waitForSelector('#run-status .status-success');
    await page.waitForSelector('#result-batch-id');
    const applied = await apiGet(`/admin/scheduler/executions/${applyId}`);
    const batch = applied.result.batchId;
    expect(/^urlrewrite-/.test(batch) && (await page.textContent('#result-batch-id')) === batch, `batch: ${batch}`);
    expect((await page.textContent('main')).includes(`This apply wrote batch ${batch}.`), 'the batch is not named');
    avatarsBeginWith(NEW);
    await shoot('rewrite-applied');
    await accessible('rewrite-applied');
    await page.click('#rewrite-rollback');
    await page.waitForSelector('dialog[open]');
    expect((await page.textContent('dialog[open] p')).includes(batch), 'the rollback confirmation does not name the batch');
    await page.getByRole('button', { name: 'Roll back the batch' }).click();
    await page.waitForURL((u) => /#\/history\/[0-9a-f]{24}$/.test(u.hash) && !u.hash.endsWith(applyId));
    const backId = page.url().split('/').pop();
    await page.waitForSelector('#run-status .status-success');
    const back = await apiGet(`/admin/scheduler/executions/${backId}`);
    expect(JSON.parse(back.paramsSnapshot).mode === 'rollback' && JSON.parse(back.paramsSnapshot).batchId === batch, back.paramsSnapshot);
    avatarsBeginWith(OLD);
    await accessible('rewrite-rolled-back');
    // "Run now" of a run that changes data asks first too.
    await visit(`#/jobs/${job}`, '#run-now');
    await page.getByLabel(/Parameters for this run/).fill('{"mode": "apply"}');
    const runs = await counted('POST', `/admin/scheduler/jobs/${job}/run`, async () => {
      await page.click('#run-now');
      await page.waitForSelector('dialog[open]');
      expect((await page.textContent('dialog[open] p')).includes(OLD), 'the run-now confirmation does not name the prefix');
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.waitForSelector('dialog', { state: 'detached' });
    });
    expect(runs.length === 0, 'a cancelled run now was sent');
  });
}
