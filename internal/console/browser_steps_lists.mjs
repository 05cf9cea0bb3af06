// The browser test's steps for the lists that stay true, the instances, the deletes and the
// reading comfort: called by browser_itest.mjs with its page, its checks and its helpers, while
// the console is signed in.
//
// Every wait is for an element, a URL, a dialog or an answer; nothing sleeps.

// A run's row in the history's table.
const rowOf = (id) => `#history-list tr:has(a[href="#/history/${id}"])`;

export async function listsSteps({
  page, base, password, metaDb, step, expect, shoot, accessible, visit, apiGet, apiSend, seedRun, withMongo,
}) {
  const suffix = Math.random().toString(16).slice(2, 8);
  const created = await apiSend('POST', '/admin/scheduler/jobs',
    { name: `lists ${suffix}`, handlerKey: 'sample-handler', scheduleType: 'manual' });
  const job = created.id;
  const failed = seedRun(job, { triggerType: 'schedule', status: 'failed', durationMs: 61000, errorMessage: 'disk full on /data' });
  const manual = seedRun(job, { durationMs: 850 });

  // Presses the dialog's button that says `yes`.
  const confirm = (yes) => page.locator('dialog.confirm').getByRole('button', { name: yes, exact: true }).click();

  // Answers `dialog`'s next native dialog (the unsaved-changes question) with `accept`; resolves
  // with its text.
  const nextDialog = (accept) => new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const text = d.message();
      await (accept ? d.accept() : d.dismiss());
      resolve(text);
    });
  });

  await step('the history filters by trigger and time, shows duration and error, and refreshes itself', async () => {
    await visit(`#/history?jobId=${job}&trigger=schedule`, rowOf(failed));
    expect(await page.locator(rowOf(manual)).count() === 0, 'a manual run is listed under the schedule trigger');
    const cells = await page.locator(`${rowOf(failed)} td`).allTextContents();
    expect(cells.includes('1 min 1 s'), `no human duration among ${cells.join(' | ')}`);
    expect(cells.includes('disk full on /data'), `no error among ${cells.join(' | ')}`);
    expect((await page.textContent('#history-total')).trim() === '1 matching run', 'the total is not in the singular');
    await shoot('history-filtered');
    await accessible('history-filtered');

    // The form writes the filters into the address.
    await page.getByLabel('Trigger').selectOption('manual');
    await page.getByRole('button', { name: 'Show' }).click();
    await page.waitForURL(/trigger=manual/);
    await page.waitForSelector(rowOf(manual));
    expect(await page.locator(rowOf(failed)).count() === 0, 'the schedule run is still listed');
    const tomorrow = new Date(Date.now() + 86400000);
    const pad = (n) => String(n).padStart(2, '0');
    await page.getByLabel('Created from').fill(
      `${tomorrow.getFullYear()}-${pad(tomorrow.getMonth() + 1)}-${pad(tomorrow.getDate())}T00:00`);
    await page.getByRole('button', { name: 'Show' }).click();
    await page.waitForURL(/from=/);
    await page.waitForSelector('#history-total:text("0 matching runs")');

    // A run recorded elsewhere shows up on the newest page without a reload.
    await visit(`#/history?jobId=${job}`, rowOf(manual));
    const later = seedRun(job, { resultSummary: 'recorded elsewhere' });
    await page.waitForSelector(rowOf(later));
  });

  await step('the dashboard\'s figures lead to the history they count', async () => {
    await visit('#/dashboard', '[data-figure-link="failedToday"]');
    await page.click('[data-figure-link="failedToday"]');
    await page.waitForURL(/#\/history\?status=failed&from=/);
    await page.waitForSelector(rowOf(failed));
    const today = await page.inputValue('input[name="from"]');
    expect(today.endsWith('T00:00'), `the history starts at ${today}, not at midnight`);
    await visit('#/dashboard', '[data-figure-link="executionToday"]');
    await page.click('[data-figure-link="executionToday"]');
    await page.waitForURL(/#\/history\?from=/);
    await page.waitForSelector(rowOf(manual));
  });

  let apiRunner = '';
  await step('the instances page shows this api live, by the server\'s clock', async () => {
    await visit('#/instances', '#instances tr[data-instance]');
    const { list } = await apiGet('/admin/instances');
    const mine = list.find((i) => i.kind === 'api' && i.live);
    expect(mine, `no live api in ${JSON.stringify(list)}`);
    apiRunner = mine.id;
    const row = page.locator(`tr[data-instance="${mine.id}"]`);
    expect((await row.textContent()).includes('live'), 'the api is not shown live');
    await shoot('instances');
    await accessible('instances');
  });

  await step('a system config, an admin user and a job are deleted after a confirmation; Cancel keeps them', async () => {
    const config = await apiSend('POST', '/admin/system-configs', { key: `gone.${suffix}`, title: 'to delete', valueType: 'string' });
    const user = await apiSend('POST', '/admin/admin-users', { account: `gone-${suffix}`, nickname: 'to delete', role: 'viewer' });
    const gone = await apiSend('POST', '/admin/scheduler/jobs', {
      name: `gone job ${suffix}`, handlerKey: 'sample-handler', scheduleType: 'manual', enabled: false,
    });
    for (const [hash, what, name, list, id] of [
      ['#/configs', 'system config', config.key, '/admin/system-configs', config.id],
      ['#/users', 'admin user', user.account, '/admin/admin-users', user.id],
      ['#/jobs', 'job', gone.name, '/admin/scheduler/jobs', gone.id]]) {
      await visit(hash, `button[aria-label="Delete ${what}: ${name}"]`);
      const button = page.locator(`button[aria-label="Delete ${what}: ${name}"]`);
      await button.click();
      await page.waitForSelector('dialog.confirm[open]');
      await shoot(`delete-${what.replace(' ', '-')}-dialog`);
      await accessible(`delete-${what} dialog`);
      await page.locator('dialog.confirm').getByRole('button', { name: 'Cancel', exact: true }).click();
      await page.waitForSelector('dialog.confirm', { state: 'detached' });
      expect((await apiGet(list)).list.some((r) => r.id === id), `Cancel deleted the ${what}`);
      await button.click();
      await confirm(`Delete ${what}`);
      await page.waitForSelector(`p.notice:text("deleted.")`);
      await page.waitForSelector(`button[aria-label="Delete ${what}: ${name}"]`, { state: 'detached' });
      expect(!(await apiGet(list)).list.some((r) => r.id === id), `the ${what} is still stored`);
    }
  });

  await step('a job with a run going is not deleted; without it, it is, and its runs stay in the history', async () => {
    const going = seedRun(job, { status: 'running', finishedAt: null, runnerId: apiRunner });
    await visit(`#/history?jobId=${job}`, `button[aria-label="Delete job: lists ${suffix}"]`);
    await page.click(`button[aria-label="Delete job: lists ${suffix}"]`);
    await confirm('Delete job');
    await page.waitForSelector(`p.notice.error:text("job has a run going (execution ${going})")`);
    expect((await apiGet(`/admin/scheduler/jobs/${job}`)).id === job, 'the job went with a run going');
    // The run ends (as its runner would record it); the delete goes through.
    withMongo('ending the run', `
client[sys.argv[1]].job_executions.update_one({"_id": ObjectId(sys.argv[2])},
    {"$set": {"status": "failed", "finishedAt": datetime.datetime.now(datetime.timezone.utc)}})
`, [metaDb, going]);
    await page.click(`button[aria-label="Delete job: lists ${suffix}"]`);
    await confirm('Delete job');
    await page.waitForSelector('p.notice:text("deleted.")');
    expect(!(await apiGet('/admin/scheduler/jobs')).list.some((j) => j.id === job), 'the job is still there');
    await page.waitForSelector(rowOf(failed));
    const filter = await page.locator('select[name="jobId"] option:checked').textContent();
    expect(filter.includes('(deleted)'), `the filter does not name the job deleted: ${filter}`);
    await shoot('history-deleted-job');
    await accessible('history-deleted-job');
  });

  await step('the 360 px jobs list needs no sideways scrolling and keeps its actions on screen', async () => {
    await page.setViewportSize({ width: 360, height: 740 });
    try {
      await visit('#/jobs', 'table');
      const widths = await page.evaluate(() => [...document.querySelectorAll('.scroll'), document.documentElement]
        .map((el) => ({ scroll: el.scrollWidth, client: el.clientWidth })));
      for (const w of widths) expect(w.scroll <= w.client, `the list scrolls sideways: ${JSON.stringify(widths)}`);
      const buttons = await page.locator('main table button').all();
      expect(buttons.length > 0, 'the jobs list shows no actions');
      for (const b of buttons) {
        const box = await b.boundingBox();
        expect(box && box.x >= 0 && box.x + box.width <= 360, `an action lies off screen: ${JSON.stringify(box)}`);
      }
    } finally {
      await page.setViewportSize({ width: 1280, height: 900 });
    }
    await shoot('jobs-list');
  });

  await step('the dark scheme follows the system and keeps its contrast', async () => {
    await page.emulateMedia({ colorScheme: 'dark' });
    try {
      await visit('#/dashboard', '[data-figure="jobTotal"]');
      const bg = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
      expect(bg === 'rgb(13, 17, 23)', `background in the dark scheme: ${bg}`);
      await shoot('dashboard-dark');
      await accessible('dashboard-dark');
      await visit(`#/history?status=failed`, 'table');
      await shoot('history-dark');
      await accessible('history-dark');
    } finally {
      await page.emulateMedia({ colorScheme: 'light' });
    }
  });

  await step('leaving a form with unsaved changes asks first', async () => {
    await visit('#/configs/new', 'input[name="key"]');
    await page.getByLabel('Key', { exact: true }).fill(`unsaved.${suffix}`);
    let asked = nextDialog(false);
    await page.click('nav a[href="#/dashboard"]');
    expect((await asked).includes('not saved'), 'the question does not say what is at stake');
    // Kept: the address goes back to the form's.
    await page.waitForURL(/#\/configs\/new$/);
    await page.waitForSelector('input[name="key"]');
    expect(await page.inputValue('input[name="key"]') === `unsaved.${suffix}`, 'the change was lost');
    asked = nextDialog(true);
    await page.click('nav a[href="#/dashboard"]');
    await asked;
    await page.waitForURL(/#\/dashboard$/);
    await page.waitForSelector('[data-figure="jobTotal"]');
  });

  await step('signing in returns to the page that was asked for', async () => {
    await page.evaluate(() => sessionStorage.removeItem('sc.console.token'));
    await page.goto(`${base}/console/#/instances`);
    await page.waitForURL(/#\/login\?next=%2Finstances$/);
    await page.getByLabel('Account').fill('admin');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(/#\/instances$/);
    await page.waitForSelector('#instances tr[data-instance]');
  });
}
