// The console's audit page in the browser: the trail newest first with each change shown as the
// members it moved, its filters, the check of the chain, and the page kept from other roles.
export async function auditSteps({ step, expect, page, context, base, visit, shoot, accessible, apiSend }) {
  await step('the audit trail shows a change as the members it moved, newest first', async () => {
    const created = await apiSend('POST', '/admin/system-configs',
      { key: 'audit-step', title: 't', value: 'before-value', valueType: 'string' });
    await apiSend('PUT', `/admin/system-configs/${created.id}`,
      { key: 'audit-step', title: 't', value: 'after-value', valueType: 'string' });
    await visit('#/audit', 'tr[data-seq]');
    expect(await page.isVisible('nav a[href="#/audit"]'), 'no Audit entry in the navigation');
    const newest = page.locator('tbody tr').first();
    const text = await newest.innerText();
    expect(text.includes('update') && text.includes(`system_configs ${created.id}`), `newest row: ${text}`);
    expect(text.includes('value: before-value → after-value'), `the change is not shown: ${text}`);
    await shoot('audit');
    await accessible('audit');
  });

  await step('the trail filters by action, and the check of the trail says that it holds', async () => {
    await page.getByLabel('Action').selectOption('sign-in-failed');
    await page.getByRole('button', { name: 'Show entries' }).click();
    await page.waitForURL(/#\/audit\?action=sign-in-failed$/);
    // The filtered page replaces the whole one once its answer is in.
    await page.waitForFunction(() => {
      const cells = [...document.querySelectorAll('#main tbody tr[data-seq] td:nth-child(4)')];
      return cells.length > 0 && cells.every((c) => c.textContent === 'sign-in-failed');
    });
    const actions = await page.locator('tbody tr td:nth-child(4)').allInnerTexts();
    expect(actions.length > 0 && actions.every((a) => a === 'sign-in-failed'), `actions: ${actions}`);
    const rows = await page.locator('tbody tr').allInnerTexts();
    expect(rows.some((r) => r.includes('invalid account or password') && r.includes('admin')),
      `the refused sign-in is not listed: ${rows.join(' | ')}`);
    await page.getByRole('button', { name: 'Check the trail' }).click();
    await page.waitForSelector('p.notice:not([hidden])');
    const said = await page.textContent('p.notice');
    expect(/^The trail holds: entries \d+ to \d+ checked/.test(said), `the check said: ${said}`);
    await accessible('audit-filtered');
  });

  await step('a viewer sees no Audit entry, and the page answers it with the refusal', async () => {
    const user = await apiSend('POST', '/admin/admin-users',
      { account: 'audit-viewer', nickname: 'v', role: 'viewer', password: 'viewer-pass-123' });
    expect(user.id, `user not created: ${JSON.stringify(user)}`);
    const other = await context.newPage();
    try {
      await other.goto(`${base}/console/#/login`);
      await other.getByLabel('Account').fill('audit-viewer');
      await other.getByLabel('Password').fill('viewer-pass-123');
      await other.getByRole('button', { name: 'Sign in' }).click();
      await other.waitForURL(/#\/dashboard$/);
      await other.waitForSelector('nav:not([hidden])');
      expect(!(await other.isVisible('nav a[href="#/audit"]')), 'a viewer sees the Audit entry');
      await other.goto(`${base}/console/#/audit`);
      await other.waitForSelector('p.notice.error');
      const text = await other.textContent('p.notice.error');
      expect(text.includes('forbidden'), `a viewer was shown: ${text}`);
    } finally {
      await other.close();
    }
  });
}
